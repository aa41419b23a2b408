// The fleet view over a NATS cluster in Debian's chromium: three
// nats-server nodes with JetStream and WebSocket listeners on loopback, two
// devices (each a private bus, a tarvik-sim and a tarvik-bridge publishing
// to the cluster natively), and the page opened as a file, reading the
// stream tarvik-status over the first node's WebSocket listener. Every wait
// is on a condition that the page or a process shows; the timeouts only
// bound a failure.
//
// ctest passes the programs and folders: TARVIK_NATS_SERVER, TARVIK_SIM,
// TARVIK_BRIDGE, TARVIK_PRIVATE_BUS and TARVIK_FLEET_VIEW_WWW.
import { after, before, describe, test } from "node:test";
import assert from "node:assert/strict";
import { once } from "node:events";
import fs from "node:fs";
import os from "node:os";
import path from "node:path";
import mqtt from "mqtt";
import { chromium } from "playwright-core";
import { env, firstLine, freePort, start, stop } from "./processes.mjs";

const NATS_SERVER = env("TARVIK_NATS_SERVER");
const SIM = env("TARVIK_SIM");
const BRIDGE = env("TARVIK_BRIDGE");
const PRIVATE_BUS = env("TARVIK_PRIVATE_BUS");
const WWW = env("TARVIK_FLEET_VIEW_WWW");

const DEVICES = [
  { id: "dev-1", rate: 25, size: 2000 },
  { id: "dev-2", rate: 10, size: 4000 },
];

const folder = fs.mkdtempSync(path.join(os.tmpdir(), "tarvik-fleet-view-nats-"));
const nodes = [];
const devices = [];
let browser;
let context;
let page;
const scriptErrors = [];

// Three nodes, each with its JetStream store, a WebSocket listener for the
// page and an MQTT listener that takes connections only once JetStream is
// up, which is how the test knows that a node is ready.
async function startCluster() {
  for (let i = 0; i < 3; i++)
    nodes.push({ name: `n${i}`, client: await freePort(), route: await freePort(), ws: await freePort(), mqtt: await freePort() });
  for (const node of nodes) {
    node.config = path.join(folder, `${node.name}.conf`);
    const routes = nodes.filter((other) => other !== node).map((other) => `nats-route://127.0.0.1:${other.route}`);
    fs.writeFileSync(node.config, [
      `server_name: ${node.name}`,
      `listen: 127.0.0.1:${node.client}`,
      `jetstream { store_dir: "${folder}/${node.name}", max_memory_store: 64MB, max_file_store: 1GB }`,
      `websocket { listen: "127.0.0.1:${node.ws}", no_tls: true }`,
      `mqtt { listen: 127.0.0.1:${node.mqtt} }`,
      `cluster { name: tarvik, listen: 127.0.0.1:${node.route}, routes: [${routes.join(", ")}] }`,
      "",
    ].join("\n"));
  }
  for (const node of nodes) node.process = start(NATS_SERVER, ["-c", node.config, "-l", path.join(folder, `${node.name}.log`)]);
  for (const node of nodes) {
    const probe = await mqtt.connectAsync(`mqtt://127.0.0.1:${node.mqtt}`, { protocolVersion: 4, reconnectPeriod: 100, connectTimeout: 60000 });
    await probe.endAsync();
  }
}

async function startDevice(device) {
  const { TARVIK_TEST_BUS_ADDRESS, ...ownBus } = process.env;
  const bus = start(PRIVATE_BUS, [], { env: ownBus });
  const address = await firstLine(bus, "the private bus");
  assert.match(address, /^unix:path=/);
  const childEnv = { ...process.env, DBUS_SYSTEM_BUS_ADDRESS: address };
  const entry = { ...device, bus, env: childEnv };
  entry.sim = start(SIM, ["--channels", "1", "--classes", "0=unknown,1=car,2=person",
    "--rate", String(device.rate), "--size", String(device.size)], { env: childEnv });
  assert.equal(await firstLine(entry.sim, `tarvik-sim of ${device.id}`), "ready");
  entry.bridge = start(BRIDGE, [...nodes.flatMap((node) => ["--broker", `nats://127.0.0.1:${node.client}`]),
    "--device-id", device.id, "--status-interval", "1", "--stream-max-bytes", "64M"], { env: childEnv });
  devices.push(entry);
}

const row = (id) => `tr[data-device="${id}"]`;
const pageUrl = () => `file://${WWW}/index.html?protocol=nats&broker=ws://127.0.0.1:${nodes[0].ws}&connect=1`;

async function cells(on, id, fields) {
  return on.$eval(row(id), (tr, names) =>
    Object.fromEntries(names.map((n) => [n, tr.querySelector(`[data-field="${n}"]`).textContent])), fields);
}

async function openPage() {
  const opened = await context.newPage();
  opened.on("pageerror", (error) => scriptErrors.push(error.message));
  await opened.goto(pageUrl());
  return opened;
}

before(async () => {
  await startCluster();
  for (const d of DEVICES) await startDevice(d);
  const args = process.getuid() === 0 ? ["--no-sandbox"] : [];
  browser = await chromium.launch({ executablePath: "/usr/bin/chromium", headless: true, args });
  context = await browser.newContext({ viewport: { width: 1280, height: 800 } });
  page = await openPage();
});

after(async () => {
  await browser?.close();
  for (const d of devices) {
    await stop(d.bridge);
    await stop(d.sim);
    d.bus.stdin.end();
    if (d.bus.exitCode === null) await once(d.bus, "exit");
  }
  for (const node of nodes) if (node.process) await stop(node.process);
  fs.rmSync(folder, { recursive: true, force: true });
});

describe("fleet view over a NATS cluster", () => {
  test("the page reads the status stream over the WebSocket listener and shows both devices online at their rates", async () => {
    await page.waitForSelector('#connection[data-state="connected"]', { timeout: 20000 });
    assert.equal(await page.textContent("#connection"), `Connected to ws://127.0.0.1:${nodes[0].ws}, watching tarvik.*.status in tarvik-status.`);
    await page.waitForFunction((list) => list.every(({ id, rate }) => {
      const tr = document.querySelector(`tr[data-device="${id}"]`);
      const shown = tr && Number(tr.querySelector('[data-field="rate"]').dataset.value);
      return tr && tr.dataset.state === "online" && Math.abs(shown - rate) <= 0.1 * rate;
    }), DEVICES, { timeout: 60000 }).catch(async (error) => {
      const rows = await page.$$eval("#devices tbody tr[data-device]", (trs) => trs.map((tr) => `${tr.dataset.device} ${tr.dataset.state}`));
      throw new Error(`${error.message}; the page says "${await page.textContent("#connection")}", rows: ${rows.join(", ")}; ` +
        devices.map((d) => `${d.id}'s bridge: ${d.bridge.output}`).join("; "));
    });
    assert.equal(await page.textContent('[data-count="online"]'), "2");
    for (const d of DEVICES) {
      const shown = await cells(page, d.id, ["drops", "losses", "last-seen", "broker"]);
      assert.match(shown.broker, /^nats:\/\/127\.0\.0\.1:\d+$/);
      assert.equal(shown.drops.endsWith("/ 0"), true, shown.drops);
      assert.equal(shown.losses.endsWith("/ 0"), true, shown.losses);
      assert.match(shown["last-seen"], /^\d s ago$/);
    }
  });

  test("the detail shows the classification table from the stream and the command that replays the channel from the cluster", async () => {
    await page.click(`${row("dev-2")} [data-field="id"] button`);
    await page.waitForSelector('[data-detail="classes"] table[data-channel="1"]', { timeout: 10000 });
    const classes = await page.$$eval('[data-detail="classes"] table[data-channel="1"] tbody tr', (rows) =>
      rows.map((r) => [...r.cells].map((c) => c.textContent).join("=")));
    assert.deepEqual(classes, ["0=unknown", "1=car", "2=person"]);
    const broker = (await cells(page, "dev-2", ["broker"])).broker;
    assert.equal(await page.textContent('[data-detail="commands"] code'),
      `tarvik-sim --from-nats '${broker}' --stream 'tarvik' --subject 'tarvik.dev-2.1.scene'`);
    await page.keyboard.press("Escape");
    await page.waitForSelector("#detail:not([open])", { state: "attached" });
  });

  test("a bridge killed with SIGKILL leaves its last status online behind, and its age turns the device offline", async () => {
    devices[0].bridge.kill("SIGKILL");
    await page.waitForSelector(`${row("dev-1")}[data-state="offline"]`, { timeout: 10000 });
    const shown = await cells(page, "dev-1", ["reason", "since", "rate"]);
    assert.equal(shown.reason, "no status for 3 intervals");
    assert.match(shown.since, /^at most \d+ s ago$/);
    assert.notEqual(shown.rate, "–");
    assert.equal(await page.getAttribute(row("dev-2"), "data-state"), "online");
    assert.equal(await page.textContent('[data-count="offline"]'), "1");
    assert.equal(await page.textContent('[data-count="stale"]'), "0");

    // A page opened now gets the last status of each subject from the
    // stream: the dead device's, old, is offline at once.
    const late = await openPage();
    await late.waitForSelector(`${row("dev-1")}[data-state="offline"]`, { timeout: 20000 });
    await late.waitForSelector(`${row("dev-2")}[data-state="online"]`, { timeout: 5000 });
    assert.equal((await cells(late, "dev-1", ["reason"])).reason, "no status for 3 intervals");
    await late.close();
  });

  test("a bridge stopped with SIGTERM says so in its last status", async () => {
    await stop(devices[1].bridge);
    await page.waitForSelector(`${row("dev-2")}[data-state="offline"]`, { timeout: 10000 });
    assert.equal((await cells(page, "dev-2", ["reason"])).reason, "stopped");
  });

  test("no script error was raised in the pages", () => {
    assert.deepEqual(scriptErrors, []);
  });
});
