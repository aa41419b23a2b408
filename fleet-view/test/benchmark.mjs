// The fleet view at fleet sizes, in Debian's chromium: for each N, a
// mosquitto of its own on loopback, the load generator's N retained
// statuses (each again every 10 s), and the page served by the broker. It
// measures the time from opening the page until every device is counted
// (and how many of them online) and the table's last row is reachable,
// then for `--seconds` the
// page's refreshes: the time of each render (the page's "fleet-view render"
// measures, when it has them) and every task of the page's main thread
// longer than 50 ms. Figures, not a test: it prints one JSON line per N.
//
//   node benchmark.mjs --www BUILD/fleet-view/www [--devices 1000,5000,10000]
//        [--seconds 15] [--mosquitto /usr/sbin/mosquitto]
import { spawn } from "node:child_process";
import { once } from "node:events";
import fs from "node:fs";
import net from "node:net";
import os from "node:os";
import path from "node:path";
import readline from "node:readline";
import { parseArgs } from "node:util";
import { fileURLToPath } from "node:url";
import { chromium } from "playwright-core";

const { values: options } = parseArgs({
  options: {
    www: { type: "string" },
    devices: { type: "string", default: "1000,5000,10000" },
    seconds: { type: "string", default: "15" },
    mosquitto: { type: "string", default: "/usr/sbin/mosquitto" },
  },
});
const sizes = options.devices.split(",").map(Number);
if (!options.www || !fs.existsSync(path.join(options.www, "index.html")) || sizes.some((n) => !(n > 0))) {
  process.stderr.write("usage: benchmark.mjs --www FOLDER [--devices N,N,...] [--seconds S] [--mosquitto PATH]\n");
  process.exit(2);
}
const GENERATOR = path.join(path.dirname(fileURLToPath(import.meta.url)), "load-generator.mjs");

async function freePort() {
  const server = net.createServer().listen(0, "127.0.0.1");
  await once(server, "listening");
  const { port } = server.address();
  server.close();
  await once(server, "close");
  return port;
}

const accepts = (port) => new Promise((resolve) => {
  const socket = net.connect(port, "127.0.0.1");
  socket.once("connect", () => {
    socket.destroy();
    resolve(true);
  });
  socket.once("error", () => resolve(false));
});

async function startBroker(folder) {
  const mqttPort = await freePort();
  const webPort = await freePort();
  const config = path.join(folder, "mosquitto.conf");
  fs.writeFileSync(config, [
    `user ${os.userInfo().username}`,
    // As the shipped snippet sets them: every retained status goes to the
    // page at once when it subscribes.
    "max_queued_messages 20000", "max_queued_bytes 67108864",
    `listener ${mqttPort} 127.0.0.1`, "allow_anonymous true",
    `listener ${webPort} 127.0.0.1`, "socket_domain ipv4", "protocol websockets", `http_dir ${options.www}`,
    "",
  ].join("\n"));
  const broker = spawn(options.mosquitto, ["-c", config], { stdio: "ignore" });
  for (const port of [mqttPort, webPort]) {
    while (!(await accepts(port))) {
      if (broker.exitCode !== null) throw new Error(`mosquitto exited (${broker.exitCode})`);
      await new Promise((resolve) => setTimeout(resolve, 20));
    }
  }
  return { broker, mqttPort, webPort };
}

async function startGenerator(mqttPort, devices) {
  const generator = spawn(process.execPath, [GENERATOR, "--broker", `mqtt://127.0.0.1:${mqttPort}`,
    "--devices", String(devices)], { stdio: ["ignore", "pipe", "inherit"] });
  const lines = readline.createInterface({ input: generator.stdout });
  const [line] = await Promise.race([once(lines, "line"), once(generator, "exit").then(([code]) => {
    throw new Error(`the load generator exited (${code})`);
  })]);
  if (line !== `published ${devices}`) throw new Error(`the load generator said "${line}"`);
  return generator;
}

const quantile = (values, q) => {
  if (values.length === 0) return null;
  const sorted = [...values].sort((a, b) => a - b);
  return Math.round(sorted[Math.min(sorted.length - 1, Math.floor(q * sorted.length))]);
};

async function measure(browser, webPort, devices) {
  const context = await browser.newContext({ viewport: { width: 1280, height: 800 } });
  const page = await context.newPage();
  const errors = [];
  page.on("pageerror", (error) => errors.push(error.message));
  await page.addInitScript(() => {
    window.longTasks = [];
    new PerformanceObserver((list) => {
      for (const entry of list.getEntries()) window.longTasks.push([entry.startTime, entry.duration]);
    }).observe({ type: "longtask", buffered: true });
  });
  const opened = Date.now();
  await page.goto(`http://127.0.0.1:${webPort}/?connect=1`);
  // Every device counted, in whatever state the page judges it.
  await page.waitForFunction((n) => [...document.querySelectorAll("#counts [data-count]")]
    .filter((count) => count.dataset.count !== "dropping" && count.dataset.count !== "alerts")
    .reduce((sum, count) => sum + Number(count.textContent), 0) === n, devices, { timeout: 600000, polling: 200 });
  // The last row in reach: the table scrolled to its end shows it.
  const last = `dev-${String(devices).padStart(5, "0")}`;
  await page.evaluate(() => {
    const frame = document.querySelector(".table-frame");
    frame.scrollTop = frame.scrollHeight;
    window.scrollTo(0, document.body.scrollHeight);
  });
  await page.waitForSelector(`tr[data-device="${last}"]`, { timeout: 600000 });
  const allRows = Date.now() - opened;
  const renderedRows = await page.$$eval("#devices tbody tr", (rows) => rows.length);

  const from = await page.evaluate(() => performance.now());
  await page.waitForTimeout(Number(options.seconds) * 1000);
  const { renders, tasks } = await page.evaluate((start) => ({
    renders: performance.getEntriesByName("fleet-view render").filter((e) => e.startTime >= start).map((e) => e.duration),
    tasks: window.longTasks.filter(([startTime]) => startTime >= start).map(([, duration]) => duration),
  }), from);
  const online = Number(await page.textContent('[data-count="online"]'));
  await context.close();
  return {
    devices, allRowsMs: allRows, renderedRows, onlineAtEnd: online,
    renders: renders.length, renderMedianMs: quantile(renders, 0.5), renderP95Ms: quantile(renders, 0.95),
    renderMaxMs: quantile(renders, 1),
    longTasks: tasks.length, longTaskMedianMs: quantile(tasks, 0.5), longTaskMaxMs: quantile(tasks, 1),
    seconds: Number(options.seconds), errors: errors.length, firstError: errors[0] ?? null,
  };
}

const args = process.getuid() === 0 ? ["--no-sandbox"] : [];
const browser = await chromium.launch({ executablePath: "/usr/bin/chromium", headless: true, args });
try {
  for (const devices of sizes) {
    const folder = fs.mkdtempSync(path.join(os.tmpdir(), "tarvik-fleet-bench-"));
    const { broker, mqttPort, webPort } = await startBroker(folder);
    let generator = null;
    try {
      generator = await startGenerator(mqttPort, devices);
      process.stdout.write(`${JSON.stringify(await measure(browser, webPort, devices))}\n`);
    } finally {
      if (generator && generator.exitCode === null) {
        generator.kill("SIGTERM");
        await once(generator, "exit");
      }
      broker.kill("SIGTERM");
      if (broker.exitCode === null) await once(broker, "exit");
      fs.rmSync(folder, { recursive: true, force: true });
    }
  }
} finally {
  await browser.close();
}
