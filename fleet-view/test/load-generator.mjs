// A fleet without devices: N retained statuses as tarvik-bridge publishes
// them, on `PREFIX/dev-NNNNN/status` of a broker, then each again every
// interval with its counters moved on, spread over the interval as a real
// fleet's are. It prints "published N" once the first round is acknowledged
// and runs until it is stopped; on SIGTERM or SIGINT it clears the retained
// statuses again, so that the broker holds nothing of it.
//
//   node load-generator.mjs --broker mqtt://127.0.0.1:1883 --devices 1000
//        [--interval 10] [--prefix tarvik] [--rate 20]
import { parseArgs } from "node:util";
import mqtt from "mqtt";

const { values: options } = parseArgs({
  options: {
    broker: { type: "string" },
    devices: { type: "string" },
    interval: { type: "string", default: "10" },
    prefix: { type: "string", default: "tarvik" },
    rate: { type: "string", default: "20" },
  },
});
const devices = Number(options.devices);
const interval = Number(options.interval);
const rate = Number(options.rate);
if (!options.broker || !/^mqtts?:\/\//.test(options.broker) || !Number.isInteger(devices) || devices < 1 ||
    !(interval > 0) || !(rate >= 0)) {
  process.stderr.write("usage: load-generator.mjs --broker mqtt://HOST:PORT --devices N [--interval S] [--prefix P] [--rate HZ]\n");
  process.exit(2);
}

const SIZE = 2048; // bytes of each scene message
const started = Date.now();
const ids = Array.from({ length: devices }, (_, i) => `dev-${String(i + 1).padStart(5, "0")}`);
const topic = (id) => `${options.prefix}/${id}/status`;

function status(id, now) {
  const uptime = (now - started) / 1000 + 100;
  const messages = Math.floor(uptime * rate);
  const channel = {
    channel: 1, state: "subscribed", reason: null, since_s: uptime, messages, bytes: messages * SIZE,
    published: messages, dropped: 0, queued: 0, losses: 0, failed_attempts: 0,
    messages_per_s: rate, bytes_per_s: rate * SIZE, last_message_age_s: 0.02,
  };
  return JSON.stringify({
    state: "online", device: id, time: new Date(now).toISOString(), since: new Date(started).toISOString(),
    uptime_s: uptime, status_interval_s: interval, library: "0.4.0", broker: options.broker, mqtt_version: "5",
    service: "subscribed", data_format: 3, channels: [channel], messages, bytes: messages * SIZE,
    published: messages, dropped: 0, losses: 0, broker_reconnects: 0, service_reconnects: 0,
  });
}

const client = await mqtt.connectAsync(options.broker, { protocolVersion: 5, clean: true });
const publish = (id, payload) => client.publishAsync(topic(id), payload, { qos: 1, retain: true });

await Promise.all(ids.map((id) => publish(id, status(id, Date.now()))));
process.stdout.write(`published ${devices}\n`);

// Each device again once an interval, a tenth of a second's share at a time.
const TICK_MS = 100;
const perTick = Math.max(1, Math.ceil(devices / ((interval * 1000) / TICK_MS)));
let next = 0;
const timer = setInterval(() => {
  const now = Date.now();
  for (let i = 0; i < perTick; i++) {
    const id = ids[next];
    next = (next + 1) % devices;
    publish(id, status(id, now)).catch(() => {});
  }
}, TICK_MS);

// The statuses are cleared while the broker is there to take them; a broker
// gone leaves nothing to clear.
async function finish() {
  clearInterval(timer);
  client.once("close", () => process.exit(0));
  if (client.connected) {
    await Promise.all(ids.map((id) => publish(id, "")));
    await client.endAsync();
  }
  process.exit(0);
}
process.on("SIGTERM", finish);
process.on("SIGINT", finish);
