// The fleet view in Debian's chromium against a real fleet: a mosquitto of
// the test's own (MQTT for the bridges, WebSockets with the page's files for
// the browser, and a WebSockets listener that wants a password), and three
// devices, each a private bus, a tarvik-sim and a tarvik-bridge, at
// different rates; hostile devices are retained statuses published beside
// them. Every wait is on a condition that the page or a process shows; the
// timeouts only bound a failure.
//
// ctest passes the programs and folders: TARVIK_MOSQUITTO, TARVIK_SIM,
// TARVIK_BRIDGE, TARVIK_PRIVATE_BUS, TARVIK_FLEET_VIEW_WWW and
// TARVIK_SCREENSHOTS.
import { after, before, describe, test } from "node:test";
import assert from "node:assert/strict";
import { spawnSync } from "node:child_process";
import { once } from "node:events";
import fs from "node:fs";
import net from "node:net";
import os from "node:os";
import path from "node:path";
import { chromium } from "playwright-core";
import { env, firstLine, freePort, start, stop } from "./processes.mjs";

const MOSQUITTO = env("TARVIK_MOSQUITTO");
const SIM = env("TARVIK_SIM");
const BRIDGE = env("TARVIK_BRIDGE");
const PRIVATE_BUS = env("TARVIK_PRIVATE_BUS");
const WWW = env("TARVIK_FLEET_VIEW_WWW");
const SCREENSHOTS = env("TARVIK_SCREENSHOTS");
const PASSWORD = "fleet-operator-secret";

// Rates in an order that is not the ids' order, so that sorting by rate shows.
const DEVICES = [
  { id: "dev-1", rate: 25, size: 2000 },
  { id: "dev-2", rate: 50, size: 1000 },
  { id: "dev-3", rate: 10, size: 4000 },
];

async function accepts(port) {
  return new Promise((resolve) => {
    const socket = net.connect(port, "127.0.0.1");
    socket.once("connect", () => {
      socket.destroy();
      resolve(true);
    });
    socket.once("error", () => resolve(false));
  });
}

const folder = fs.mkdtempSync(path.join(os.tmpdir(), "tarvik-fleet-view-"));
const ports = {};
let broker;
let brokerConfig;
const devices = [];
let browser;
let page;
const scriptErrors = [];
const failedRequests = [];
const servedFiles = new Set();

// Every page's script errors, and the files it asked the broker for: each
// must come (no error status, no failed request).
function watch(opened) {
  opened.on("pageerror", (error) => scriptErrors.push(error.message));
  opened.on("requestfailed", (request) => failedRequests.push(`${request.failure()?.errorText} ${request.url()}`));
  opened.on("response", (response) => {
    const url = new URL(response.url());
    if (response.status() >= 400) failedRequests.push(`${response.status()} ${url}`);
    // The broker serves its folder's index.html for "/".
    else if (url.port === String(ports.web)) servedFiles.add(url.pathname.replace(/\/$/, "/index.html"));
  });
}

// A self-signed certificate for 127.0.0.1, for the wss:// listener.
function makeCertificate() {
  const cert = path.join(folder, "server.crt");
  const key = path.join(folder, "server.key");
  const made = spawnSync("openssl", ["req", "-x509", "-newkey", "ec", "-pkeyopt", "ec_paramgen_curve:prime256v1",
    "-nodes", "-keyout", key, "-out", cert, "-subj", "/CN=fleet view test", "-days", "2",
    "-addext", "subjectAltName=IP:127.0.0.1"]);
  assert.equal(made.status, 0, `openssl: ${made.stderr}`);
  return { cert, key };
}

async function startBroker() {
  ports.mqtt = await freePort();
  ports.web = await freePort();
  ports.locked = await freePort();
  ports.secure = await freePort();
  const certificate = makeCertificate();
  const passwords = path.join(folder, "passwords");
  const made = spawnSync("mosquitto_passwd", ["-b", "-c", passwords, "operator", PASSWORD]);
  assert.equal(made.status, 0, `mosquitto_passwd: ${made.stderr}`);
  // Started as root, mosquitto would become the user "mosquitto", who
  // cannot read this folder.
  const user = os.userInfo().username;
  const config = path.join(folder, "mosquitto.conf");
  // mosquitto 2.0.11 binds a WebSockets listener given 127.0.0.1 to every
  // interface unless its sockets are IPv4 only.
  const webSockets = ["socket_domain ipv4", "protocol websockets"];
  fs.writeFileSync(config, [
    `user ${user}`,
    "per_listener_settings true",
    `log_dest file ${folder}/mosquitto.log`,
    "log_type error", "log_type warning", "log_type notice",
    `listener ${ports.mqtt} 127.0.0.1`, "allow_anonymous true",
    `listener ${ports.web} 127.0.0.1`, ...webSockets, `http_dir ${WWW}`, "allow_anonymous true",
    `listener ${ports.locked} 127.0.0.1`, ...webSockets, "allow_anonymous false",
    `password_file ${passwords}`,
    `listener ${ports.secure} 127.0.0.1`, ...webSockets, "allow_anonymous true",
    `certfile ${certificate.cert}`, `keyfile ${certificate.key}`,
    "",
  ].join("\n"));
  brokerConfig = config;
  await runBroker();
}

async function runBroker() {
  broker = start(MOSQUITTO, ["-c", brokerConfig]);
  for (const port of [ports.mqtt, ports.web, ports.locked, ports.secure]) {
    while (!(await accepts(port))) {
      if (broker.exitCode !== null) {
        const log = fs.existsSync(`${folder}/mosquitto.log`) ? fs.readFileSync(`${folder}/mosquitto.log`, "utf8") : "";
        throw new Error(`mosquitto exited (${broker.exitCode}): ${broker.output}${log}`);
      }
      await new Promise((resolve) => setTimeout(resolve, 20));
    }
  }
}

async function startDevice(device) {
  // Each device on a bus of its own, whatever bus the suites were pointed at.
  const { TARVIK_TEST_BUS_ADDRESS, ...ownBus } = process.env;
  const bus = start(PRIVATE_BUS, [], { env: ownBus });
  const address = await firstLine(bus, "the private bus");
  assert.match(address, /^unix:path=/);
  const childEnv = { ...process.env, DBUS_SYSTEM_BUS_ADDRESS: address };
  const entry = { ...device, bus, env: childEnv };
  await startProvider(entry);
  entry.bridge = start(BRIDGE, ["--broker", `mqtt://127.0.0.1:${ports.mqtt}`, "--device-id", device.id,
    "--status-interval", "1"], { env: childEnv });
  devices.push(entry);
}

async function startProvider(entry) {
  entry.sim = start(SIM, ["--channels", "1", "--classes", "0=unknown,1=car,2=person",
    "--rate", String(entry.rate), "--size", String(entry.size)], { env: entry.env });
  assert.equal(await firstLine(entry.sim, `tarvik-sim of ${entry.id}`), "ready");
}

// A retained message, from a file: a command line does not take the large
// ones.
function publish(topic, payload) {
  const file = path.join(folder, "payload");
  fs.writeFileSync(file, payload);
  const sent = spawnSync("mosquitto_pub", ["-h", "127.0.0.1", "-p", String(ports.mqtt), "-q", "1", "-r",
    "-t", topic, ...(payload === "" ? ["-n"] : ["-f", file])]);
  assert.equal(sent.status, 0, `mosquitto_pub: ${sent.stderr}`);
}

// Runs `line` in bash as pasted, with tarvik-sim a function that writes the
// arguments it was given, one per line, in a folder of its own: what the
// folder holds afterwards is all that the line did.
function paste(line) {
  const where = fs.mkdtempSync(path.join(folder, "paste-"));
  const ran = spawnSync("bash", ["-c", `tarvik-sim() { printf '%s\\n' "$@" > arguments; }\n${line}\n`], { cwd: where, encoding: "utf8" });
  const files = fs.readdirSync(where).sort();
  const args = files.includes("arguments") ? fs.readFileSync(path.join(where, "arguments"), "utf8").split("\n").slice(0, -1) : null;
  return { status: ran.status, files, args };
}

const row = (id) => `tr[data-device="${id}"]`;
const ids = () => page.$$eval("#devices tbody tr[data-device]", (rows) => rows.map((r) => r.dataset.device));
const device = (id) => devices.find((d) => d.id === id);

async function rowsAre(expected) {
  await page.waitForFunction((want) =>
    JSON.stringify([...document.querySelectorAll("#devices tbody tr[data-device]")].map((r) => r.dataset.device)) === JSON.stringify(want),
  expected, { timeout: 5000 }).catch(() => {});
  assert.deepEqual(await ids(), expected);
}

async function cells(id, fields) {
  return page.$eval(row(id), (tr, names) =>
    Object.fromEntries(names.map((n) => [n, tr.querySelector(`[data-field="${n}"]`).textContent])), fields);
}

async function openRules() {
  if (!(await page.$eval("#rules", (details) => details.open))) await page.click("#rules summary");
}

async function screenshot(name) {
  fs.mkdirSync(SCREENSHOTS, { recursive: true });
  await page.screenshot({ path: path.join(SCREENSHOTS, `${name}.png`), fullPage: true });
}

async function waitForState(id, state, timeout) {
  await page.waitForSelector(`${row(id)}[data-state="${state}"]`, { timeout });
}

before(async () => {
  await startBroker();
  for (const d of DEVICES) await startDevice(d);
  // As root, chromium runs only without its sandbox.
  const args = process.getuid() === 0 ? ["--no-sandbox"] : [];
  browser = await chromium.launch({ executablePath: "/usr/bin/chromium", headless: true, args });
  const context = await browser.newContext({ viewport: { width: 1280, height: 800 }, acceptDownloads: true });
  context.on("page", watch);
  page = await context.newPage();
  await page.goto(`http://127.0.0.1:${ports.web}/?connect=1`);
});

after(async () => {
  await browser?.close();
  for (const d of devices) {
    d.bridge.kill("SIGCONT");
    await stop(d.bridge);
    await stop(d.sim);
    d.bus.stdin.end();
    if (d.bus.exitCode === null) await once(d.bus, "exit");
  }
  if (broker) await stop(broker);
  fs.rmSync(folder, { recursive: true, force: true });
});

describe("fleet view", () => {
  test("the page served by the broker connects to it and shows three devices online at their rates", async () => {
    await page.waitForSelector('#connection[data-state="connected"]', { timeout: 10000 });
    assert.equal(await page.inputValue("#broker"), `ws://127.0.0.1:${ports.web}`);
    assert.equal(await page.isVisible("#connect"), false);
    assert.equal(await page.isVisible("#disconnect"), true);
    // The rate is the bridges' own over their last interval: within 10 % of
    // what each provider sends, once the drops of the last interval are
    // known (two statuses at least).
    await page.waitForFunction((list) => list.every(({ id, rate }) => {
      const tr = document.querySelector(`tr[data-device="${id}"]`);
      const shown = tr && Number(tr.querySelector('[data-field="rate"]').dataset.value);
      return tr && tr.dataset.state === "online" && Math.abs(shown - rate) <= 0.1 * rate &&
        tr.querySelector('[data-field="drops"]').textContent !== "– / 0";
    }), DEVICES, { timeout: 30000 });
    for (const [name, value] of [["online", "3"], ["degraded", "0"], ["stale", "0"], ["offline", "0"], ["unknown", "0"], ["dropping", "0"]])
      assert.equal(await page.textContent(`[data-count="${name}"]`), value, name);
    for (const d of DEVICES) {
      const shown = await cells(d.id, ["state", "since", "drops", "losses", "reconnects", "last-seen", "throughput"]);
      assert.equal(shown.state, "online");
      // Online since the bridge's connect, a time of day.
      assert.match(shown.since, /^\d\d:\d\d:\d\d$/);
      assert.equal(shown.drops, "0 / 0");
      assert.equal(shown.losses, "0 / 0");
      assert.equal(shown.reconnects, "0 / 0");
      assert.match(shown["last-seen"], /^\d s ago$/);
      assert.match(shown.throughput, /^\d+(\.\d+)? kB\/s$/);
    }
    // At 1280 px the whole table fits, without a scroll bar of its own.
    assert.ok(await page.$eval(".table-frame", (frame) => frame.scrollWidth <= frame.clientWidth));
    await screenshot("overview");
  });

  test("a bridge killed with SIGKILL turns offline within 5 s, offline since at most its last status, and raises an alert that is acknowledged", async () => {
    await openRules();
    assert.equal(await page.inputValue("#rule-offline-intervals"), "3");
    await page.fill("#rule-offline-intervals", "1");
    await page.press("#rule-offline-intervals", "Tab");
    const fields = ["library", "format", "channels", "drops", "broker"];
    const earlier = await cells("dev-1", fields);
    assert.notEqual(earlier.library, "–");
    assert.equal(earlier.channels, "1");

    device("dev-1").bridge.kill("SIGKILL");
    await waitForState("dev-1", "offline", 5000);
    const shown = await cells("dev-1", ["reason", "since", "rate", ...fields]);
    assert.equal(shown.reason, "connection lost");
    assert.match(shown.since, /^at most \d+ s ago$/);
    assert.notEqual(shown.rate, "–");
    assert.deepEqual(Object.fromEntries(fields.map((f) => [f, shown[f]])), earlier);
    assert.equal(await page.textContent('[data-count="offline"]'), "1");
    assert.equal(await page.textContent('[data-count="online"]'), "2");

    await page.waitForSelector(`${row("dev-1")}[data-alert="open"]`, { timeout: 5000 });
    assert.match(await page.title(), /^\(1\) ⚠ Fleet view$/);
    assert.equal((await cells("dev-1", ["alert"])).alert, "offline for more than 1\u00a0intervalAcknowledge");
    // From the keyboard: the focus stays on the button while the table
    // updates (the last-seen time moves on), and Enter presses it.
    await page.focus(`${row("dev-1")} .acknowledge`);
    const seen = (await cells("dev-1", ["last-seen"]))["last-seen"];
    await page.waitForFunction(({ selector, previous }) =>
      document.querySelector(`${selector} [data-field="last-seen"]`).textContent !== previous,
    { selector: row("dev-1"), previous: seen }, { timeout: 5000 });
    assert.equal(await page.evaluate(() => document.activeElement.className), "acknowledge");
    await page.keyboard.press("Enter");
    await page.waitForSelector(`${row("dev-1")}[data-alert="acknowledged"]`, { timeout: 2000 });
    assert.equal(await page.title(), "Fleet view");
    assert.equal(await page.isVisible(`${row("dev-1")} .acknowledge`), false);
  });

  test("a bridge stopped with SIGSTOP turns stale, neither online nor offline", async () => {
    device("dev-2").bridge.kill("SIGSTOP");
    // Three status intervals of silence, while the broker still holds the
    // stopped bridge's connection and so publishes no will.
    await waitForState("dev-2", "stale", 10000);
    assert.equal(await page.textContent('[data-count="stale"]'), "1");
    assert.equal(await page.textContent('[data-count="online"]'), "1");
    assert.notEqual((await cells("dev-2", ["rate"])).rate, "–");
  });

  test("search, state filter and sort change the rows", async () => {
    await rowsAre(["dev-1", "dev-2", "dev-3"]);
    await page.fill("#search", "dev-3");
    await rowsAre(["dev-3"]);
    await page.fill("#search", "stale");
    await rowsAre(["dev-2"]);
    await page.fill("#search", "");
    for (const [state, expected] of [["offline", ["dev-1"]], ["stale", ["dev-2"]], ["online", ["dev-3"]], ["degraded", []], ["", ["dev-1", "dev-2", "dev-3"]]]) {
      await page.selectOption("#state-filter", state);
      await rowsAre(expected);
    }
    await page.selectOption("#sort", "rate");
    await rowsAre(["dev-3", "dev-1", "dev-2"]);
    await page.click("#sort-direction");
    await rowsAre(["dev-2", "dev-1", "dev-3"]);
    // A column's header sorts by it; a second press turns the order round.
    await page.click('#devices th[data-sort="id"] button');
    await rowsAre(["dev-1", "dev-2", "dev-3"]);
    await page.click('#devices th[data-sort="id"] button');
    await rowsAre(["dev-3", "dev-2", "dev-1"]);
    assert.equal(await page.getAttribute('#devices th[data-sort="id"]', "aria-sort"), "descending");
    await page.click('#devices th[data-sort="id"] button');
  });

  test("the CSV export holds one value a column, ISO times and empty cells for nothing", async () => {
    const [download] = await Promise.all([page.waitForEvent("download"), page.click("#export")]);
    const lines = fs.readFileSync(await download.path(), "utf8").trimEnd().split("\r\n");
    assert.equal(lines.length, 4);
    const header = lines[0].split(",");
    const rows = lines.slice(1).map((line) => Object.fromEntries(line.split(",").map((value, i) => [header[i], value])));
    assert.deepEqual(rows.map((r) => [r.device, r.state]), [["dev-1", "offline"], ["dev-2", "stale"], ["dev-3", "online"]]);
    const ISO = /^\d{4}-\d\d-\d\dT\d\d:\d\d:\d\d\.\d{3}Z$/;
    for (const r of rows) {
      assert.match(r.since, ISO);
      assert.match(r["last seen"], ISO);
      for (const field of ["messages/s", "bytes/s", "drops in all", "losses in all", "broker reconnects", "service reconnects"])
        assert.match(r[field], /^\d+(\.\d+)?$/, `${r.device} ${field}: ${r[field]}`);
      assert.equal(r["invalid fields"], "");
    }
    assert.equal(rows[0].reason, "connection lost");
    assert.equal(rows[0]["since is"], "at most");
    assert.equal(rows[2]["since is"], "exact");
    assert.equal(rows[2].reason, "");
    assert.equal(rows[2]["drops in the interval"], "0");
    assert.ok(!lines.some((line) => line.includes("–") || line.includes(" / ")), lines.join("\n"));
  });

  test("the detail view shows the channel, its history on charts with axes, the classes and the quoted command", async () => {
    await page.click(`${row("dev-3")} [data-field="id"] button`);
    await page.waitForSelector("#detail[open]");
    assert.equal(await page.textContent("#detail-title"), "dev-3: online");
    const channel = await page.$$eval('[data-detail="channels"] tbody tr', (rows) =>
      rows.map((r) => [...r.cells].map((c) => c.textContent)));
    assert.equal(channel.length, 1);
    assert.equal(channel[0][0], "1");
    assert.ok(Number(channel[0][4]) > 0, `messages of channel 1: ${channel[0][4]}`);
    assert.match(channel[0][5], /^\d+(\.\d+)? (kB|MB)$/);
    // The tables come over the detail's own connection.
    await page.waitForSelector('[data-detail="classes"] table[data-channel="1"]', { timeout: 10000 });
    const classes = await page.$$eval('[data-detail="classes"] table[data-channel="1"] tbody tr', (rows) =>
      rows.map((r) => [...r.cells].map((c) => c.textContent).join("=")));
    assert.deepEqual(classes, ["0=unknown", "1=car", "2=person"]);
    const command = `tarvik-sim --from-mqtt 'mqtt://127.0.0.1:${ports.mqtt}' --topic 'tarvik/dev-3/1/scene'`;
    assert.equal(await page.textContent('[data-detail="commands"] code'), command);
    await page.context().grantPermissions(["clipboard-read", "clipboard-write"]);
    await page.click('[data-detail="commands"] button');
    await page.waitForSelector('[data-detail="commands"] button:text("Copied")', { timeout: 5000 });
    assert.equal(await page.evaluate(() => navigator.clipboard.readText()), command);
    await page.waitForFunction(() => {
      const line = document.querySelector('svg[data-chart="rate"] .series');
      return line && line.getAttribute("points").split(" ").length >= 5;
    }, null, { timeout: 15000 });
    // Five clock times under the time axis, three values beside the value
    // axis, from 0 up to a round number above the rate.
    const ticks = await page.$$eval('svg[data-chart="rate"] .tick', (texts) => texts.map((t) => t.textContent));
    assert.equal(ticks.length, 8);
    assert.equal(ticks[0], "0.0");
    assert.ok(Number(ticks[2]) >= device("dev-3").rate, ticks.join(" "));
    for (const tick of ticks.slice(3)) assert.match(tick, /^\d\d:\d\d:\d\d$/);
    await screenshot("detail");
    await page.keyboard.press("Escape");
    await page.waitForSelector("#detail:not([open])", { state: "attached" });
  });

  test("a device whose provider is killed turns degraded within three intervals and alerts", async () => {
    const dev3 = device("dev-3");
    dev3.sim.kill("SIGKILL");
    const killed = Date.now();
    await waitForState("dev-3", "degraded", 15000);
    const shown = await cells("dev-3", ["state", "reason", "rate", "since"]);
    // Three intervals of a lost channel by the bridge's own count, with
    // the status the last of them brought.
    assert.ok(Date.now() - killed >= 3000, `degraded after ${Date.now() - killed} ms`);
    assert.equal(shown.state, "degraded");
    assert.match(shown.reason, /^channel 1 lost: .+ \(\d+\u00a0s\)$/);
    assert.equal(shown.rate, "0.0");
    assert.equal(await page.textContent('[data-count="degraded"]'), "1");
    await page.waitForSelector(`${row("dev-3")}[data-alert="open"]`, { timeout: 5000 });
    assert.match((await cells("dev-3", ["alert"])).alert, /^degraded: channel 1 lost/);
    // Long reasons and alerts keep to one line, and the table to the width.
    assert.ok(await page.$eval(".table-frame", (frame) => frame.scrollWidth <= frame.clientWidth));
    const heights = await page.$$eval("#devices tbody tr[data-device]", (rows) => rows.map((r) => r.getBoundingClientRect().height));
    assert.ok(heights.every((h) => Math.abs(h - heights[0]) < 1), heights.join(" "));
    await screenshot("degraded-desktop");
  });

  test("at a phone's 390 px each device is a compact card, alerting devices first with the alert on top", async () => {
    await page.setViewportSize({ width: 390, height: 844 });
    // dev-2 (stale) and dev-3 (degraded) alert, dev-1's alert is
    // acknowledged: by id they would come 1, 2, 3.
    await rowsAre(["dev-2", "dev-3", "dev-1"]);
    await page.waitForFunction(() => document.documentElement.scrollWidth <= 390, null, { timeout: 5000 }).catch(() => {});
    assert.ok(await page.evaluate(() => document.documentElement.scrollWidth) <= 390);
    for (const id of ["dev-1", "dev-2", "dev-3"]) {
      const card = await page.locator(row(id)).boundingBox();
      assert.ok(card.x >= 0 && card.x + card.width <= 390, `${id} spans ${card.x}..${card.x + card.width}`);
      assert.ok(card.height <= 130, `${id} is ${card.height} px high`);
      // Each line it shows lies within it.
      const lines = await page.$$eval(`${row(id)} > *`, (shownCells) => shownCells.filter((c) => c.offsetParent)
        .map((c) => { const box = c.getBoundingClientRect(); return [c.dataset.field, box.top, box.bottom]; }));
      assert.ok(lines.length >= 7, JSON.stringify(lines));
      for (const [field, top, bottom] of lines)
        assert.ok(top >= card.y && bottom <= card.y + card.height + 0.5, `${id} ${field} at ${top}..${bottom} in ${card.y}..${card.y + card.height}`);
    }
    const alert = await page.locator(`${row("dev-3")} [data-field="alert"]`).boundingBox();
    const name = await page.locator(`${row("dev-3")} [data-field="id"]`).boundingBox();
    assert.ok(alert.y < name.y, `the alert at ${alert.y}, the name at ${name.y}`);
    assert.ok(await page.isVisible(`${row("dev-3")} [data-field="alert"] .acknowledge`));
    await screenshot("degraded-phone");
    await page.setViewportSize({ width: 1280, height: 800 });
    await rowsAre(["dev-1", "dev-2", "dev-3"]);
  });

  test("a provider that comes back shows a loss and a service reconnect; more reconnects than the rule allows mark the row flapping", async () => {
    await openRules();
    await page.fill("#rule-reconnects-count", "0");
    await page.press("#rule-reconnects-count", "Tab");
    const dev3 = device("dev-3");
    await stop(dev3.sim);
    await startProvider(dev3);
    await page.waitForFunction((selector) => {
      const tr = document.querySelector(selector);
      const text = (field) => tr.querySelector(`[data-field="${field}"]`).textContent;
      return tr.dataset.state === "online" && /^0 \/ [1-9]\d* flapping$/.test(text("reconnects")) &&
        /\/ [1-9]\d*$/.test(text("losses"));
    }, row("dev-3"), { timeout: 30000 });
    assert.match((await cells("dev-3", ["alert"])).alert, /[1-9]\d* reconnects in 10 min/);
    assert.equal(await page.getAttribute(row("dev-3"), "data-alert"), "open");
    // The stream is back at its rate after the reconnect.
    await page.waitForFunction(({ selector, rate }) => {
      const shown = Number(document.querySelector(`${selector} [data-field="rate"]`).dataset.value);
      return Math.abs(shown - rate) <= 0.1 * rate;
    }, { selector: row("dev-3"), rate: dev3.rate }, { timeout: 30000 });
  });

  test("hostile statuses harm only their own rows: wrong types, toString keys, markup and shell in every field and in the topic", async (t) => {
    const SHELL = "$(touch PWNED)`touch PWNED`; touch PWNED #'\"";
    const markup = '<img src=x onerror="document.title=1">';
    const shellTopic = "cam$(touch${IFS}PWNED)";
    const statuses = {
      evil: { state: "online", messages: 1, library: { toString: 1 }, reason: { toString: 1 }, constructor: 1, toString: 1,
        channels: [{ channel: 1, state: "subscribed", reason: { toString: null } }] },
      [markup]: { state: "online", device: markup, channels: [null, 7, { channel: 2 }] },
      [shellTopic]: { state: "online", messages: 1, broker: `mqtt://127.0.0.1:${ports.mqtt}` },
      "shell-1": Object.fromEntries(["reason", "device", "library", "mqtt_version", "service"].map((k) => [k, SHELL])),
    };
    Object.assign(statuses["shell-1"], {
      state: "online", messages: 1, reason: null, status_interval_s: 600,
      broker: `mqtt://127.0.0.1:${ports.mqtt};touch\${IFS}PWNED;#'$(touch\${IFS}PWNED)'`,
      channels: [{ channel: 1, state: "subscribed", reason: SHELL, last_message_age_s: 0.1 }],
    });
    t.after(() => {
      for (const id of [...Object.keys(statuses), "broken", "__proto__"]) publish(`tarvik/${id}/status`, "");
    });
    publish("tarvik/broken/status", "{not json");
    publish("tarvik/__proto__/status", '{"state":{"toString":1}}');
    for (const [id, status] of Object.entries(statuses)) publish(`tarvik/${id}/status`, JSON.stringify(status));
    const all = ["dev-1", "dev-2", "dev-3", ...Object.keys(statuses)];
    await page.waitForFunction((n) => document.querySelectorAll("#devices tbody tr[data-device]").length === n, all.length, { timeout: 10000 });
    await page.waitForSelector("#unreadable:not([hidden])", { timeout: 5000 });
    assert.match(await page.textContent("#unreadable"), /^2 messages could not be read, the last on tarvik\/(broken|__proto__)\/status\.$/);
    // The fleet's own rows and counts are whole: dev-3 still streams.
    assert.equal((await cells("dev-3", ["state"])).state, "online");
    assert.equal(await page.textContent('[data-count="online"]'), String(1 + Object.keys(statuses).length));
    const evil = await cells("evil", ["library", "reason", "state"]);
    assert.deepEqual(evil, { library: "invalid", reason: "invalid", state: "online" });
    assert.equal(await page.getAttribute(row("evil"), "data-invalid"), "reason library channels[0].reason");
    const added = `tr[data-device="${markup.replace(/"/g, '\\"')}"]`;
    assert.equal(await page.$$eval(`${added} img`, (images) => images.length), 0);
    assert.equal(await page.textContent(`${added} [data-field="id"]`), markup);
    assert.equal(await page.$eval(added, (tr) => tr.querySelector('[data-field="channels"]').textContent), "invalid");

    // The device of the shell topic is shown, and given no command.
    await page.click(`tr[data-device="${shellTopic}"] [data-field="id"] button`);
    await page.waitForSelector("#detail[open]");
    assert.match(await page.textContent('[data-detail="commands"]'), /^No command: the device's id is not a plain name/);
    await page.keyboard.press("Escape");
    // The command of the device with shell in every field runs the relay,
    // and nothing else.
    await page.click(`${row("shell-1")} [data-field="id"] button`);
    await page.waitForSelector("#detail[open]");
    await page.click('[data-detail="commands"] button');
    await page.waitForSelector('[data-detail="commands"] button:text("Copied")', { timeout: 5000 });
    const copied = await page.evaluate(() => navigator.clipboard.readText());
    assert.deepEqual(paste(copied), {
      status: 0, files: ["arguments"],
      args: ["--from-mqtt", statuses["shell-1"].broker, "--topic", "tarvik/shell-1/1/scene"],
    });
    await page.keyboard.press("Escape");
    await page.waitForSelector("#detail:not([open])", { state: "attached" });
    // A retained status cleared on the broker takes the device away.
    publish("tarvik/evil/status", "");
    await page.waitForSelector(row("evil"), { state: "detached", timeout: 5000 });
  });

  test("a large classification table delays only the detail that asked for it, never the fleet's rows", async (t) => {
    const classes = (count) => JSON.stringify({ channel: 1, classes: Array.from({ length: count }, (_, id) => ({ id, name: `c${String(id).padStart(28, "0")}` })) });
    t.after(() => {
      for (const id of ["big-1", "mid-1"]) {
        publish(`tarvik/${id}/1/classes`, "");
        publish(`tarvik/${id}/status`, "");
      }
    });
    // About 40 kB and 240 kB: an idle mosquitto writes the larger to a
    // WebSockets client for seconds.
    for (const [id, count] of [["big-1", 6000], ["mid-1", 1000]]) {
      publish(`tarvik/${id}/status`, JSON.stringify({ state: "online", messages: 1, status_interval_s: 600, channels: [{ channel: 1, state: "subscribed" }] }));
      publish(`tarvik/${id}/1/classes`, classes(count));
    }
    const tableRows = () => page.$$eval('[data-detail="classes"] table[data-channel="1"] tbody tr', (rows) => rows.length);
    await page.waitForSelector(row("mid-1"), { timeout: 10000 });
    await page.click(`${row("mid-1")} [data-field="id"] button`);
    await page.waitForSelector('[data-detail="classes"] table[data-channel="1"]', { timeout: 10000 });
    assert.equal(await tableRows(), 1000);
    await page.keyboard.press("Escape");

    await page.click(`${row("big-1")} [data-field="id"] button`);
    // The fleet's statuses come while the table is on its way, and the
    // table comes whole.
    const seen = Number(await page.getAttribute(`${row("dev-3")} [data-field="last-seen"]`, "data-value"));
    await page.waitForFunction(({ selector, previous }) =>
      Number(document.querySelector(`${selector} [data-field="last-seen"]`).dataset.value) >= previous + 2000,
    { selector: row("dev-3"), previous: seen }, { timeout: 10000 });
    await page.waitForSelector('[data-detail="classes"] table[data-channel="1"]', { timeout: 30000 });
    assert.equal(await tableRows(), 6000);
    await page.keyboard.press("Escape");
    await page.waitForSelector("#detail:not([open])", { state: "attached" });
  });

  test("a broker that says nothing while connected is said to be quiet", async () => {
    // dev-2 is stopped already and dev-1 gone: with dev-3 stopped, nothing
    // comes.
    const dev3 = device("dev-3");
    dev3.bridge.kill("SIGSTOP");
    try {
      await page.waitForSelector('#connection[data-state="quiet"]', { timeout: 15000 });
      assert.match(await page.textContent("#connection"), /^Connected to .*, but no messages for \d+ s/);
    } finally {
      dev3.bridge.kill("SIGCONT");
    }
    await page.waitForSelector('#connection[data-state="connected"]', { timeout: 10000 });
  });

  test("a wrong password shows the refusal, an unreachable broker says so, and the password stays in the form", async () => {
    const other = await page.context().newPage();
    await other.goto(`http://127.0.0.1:${ports.web}/`);
    await other.fill("#broker", `ws://127.0.0.1:${ports.locked}`);
    await other.fill("#username", "operator");
    await other.fill("#password", "not-the-password");
    await other.click("#connect");
    await other.waitForSelector('#connection[data-state="refused"]', { timeout: 10000 });
    assert.match(await other.textContent("#connection"), /refused the login: (bad user name or password|not authorised)/);
    assert.equal(await other.isVisible("#connect"), true);

    await other.fill("#password", PASSWORD);
    await other.press("#password", "Enter");
    await other.waitForSelector('#connection[data-state="connected"]', { timeout: 10000 });
    await other.waitForSelector(row("dev-3"), { timeout: 10000 });
    assert.ok(!other.url().includes(PASSWORD));
    const stored = await other.evaluate(() => JSON.stringify({ ...localStorage }) + JSON.stringify({ ...sessionStorage }) + document.cookie);
    assert.ok(!stored.includes(PASSWORD), stored);
    assert.ok(!(await other.content()).includes(PASSWORD));
    // The detail's own connection logs in as the page does.
    await other.click(`${row("dev-3")} [data-field="id"] button`);
    await other.waitForSelector('[data-detail="classes"] table[data-channel="1"]', { timeout: 10000 });
    await other.keyboard.press("Escape");

    const closed = await freePort();
    await other.click("#disconnect");
    await other.fill("#broker", `ws://127.0.0.1:${closed}`);
    await other.click("#connect");
    await other.waitForSelector('#connection[data-state="error"]', { timeout: 10000 });
    assert.match(await other.textContent("#connection"), /cannot be reached/);
    await other.close();
  });

  test("over wss:// the page shows the fleet as over ws://", async () => {
    // The browser is told to take the test's own certificate.
    const context = await browser.newContext({ ignoreHTTPSErrors: true });
    context.on("page", watch);
    const secure = await context.newPage();
    await secure.goto(`http://127.0.0.1:${ports.web}/?broker=${encodeURIComponent(`wss://127.0.0.1:${ports.secure}`)}&connect=1`);
    await secure.waitForSelector('#connection[data-state="connected"]', { timeout: 10000 });
    await secure.waitForSelector(`${row("dev-3")}[data-state="online"]`, { timeout: 10000 });
    assert.deepEqual(await secure.$$eval("#devices tbody tr[data-device]", (rows) => rows.map((r) => r.dataset.device)),
      ["dev-1", "dev-2", "dev-3"]);
    await context.close();
  });

  test("while the broker is stopped every row is unknown, and the rows come back with it", async () => {
    // dev-2, stopped long ago, is stale or, once the broker's keep-alive
    // for its bridge ran out, offline by its will.
    const states = () => page.$$eval("#devices tbody tr[data-device]", (rows) => rows.map((r) => [r.dataset.device, r.dataset.was]));
    const earlier = await states();
    assert.deepEqual(earlier.map(([id]) => id), ["dev-1", "dev-2", "dev-3"]);
    await stop(broker);
    await page.waitForSelector('#connection[data-state="error"]', { timeout: 10000 });
    for (const id of ["dev-1", "dev-2", "dev-3"]) await waitForState(id, "unknown", 5000);
    assert.equal(await page.textContent('[data-count="unknown"]'), "3");
    assert.equal(await page.textContent('[data-count="online"]'), "0");
    assert.deepEqual(await states(), earlier);
    assert.equal((await cells("dev-3", ["state"])).state, "unknown (was online)");
    await screenshot("broker-stopped");
    // Restarted without its retained messages: dev-3's bridge publishes
    // its status again at its connect.
    await runBroker();
    await page.waitForSelector('#connection[data-state="connected"]', { timeout: 20000 });
    await waitForState("dev-3", "online", 30000);
    assert.equal(await page.textContent('[data-count="unknown"]'), "0");
  });

  test("no script error was raised in the pages, and every file they asked for was served", () => {
    assert.deepEqual(scriptErrors, []);
    assert.deepEqual(failedRequests, []);
    // The page asks for each file of its folder (the bundle's licence is
    // there for its readers), and for nothing else.
    const folderFiles = fs.readdirSync(WWW).filter((name) => !/\.LICENSE(\.md)?$/.test(name)).map((name) => `/${name}`);
    assert.deepEqual([...servedFiles].sort(), folderFiles.sort());
  });
});
