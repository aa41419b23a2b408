// The fleet view's model in node, without a browser or a broker: each case
// plays the messages a page would receive, and the moments the page lost and
// regained its broker, at given times, then asks what the page would show
// at a later one. Times are seconds after T0.
import { describe, test } from "node:test";
import assert from "node:assert/strict";
import { spawnSync } from "node:child_process";
import fs from "node:fs";
import os from "node:os";
import path from "node:path";
import { shellQuote } from "../model/command.js";
import { Fleet } from "../model/fleet.js";
import { DEFAULT_RULES, rulesFrom } from "../model/rules.js";

const T0 = Date.parse("2024-05-01T12:00:00.000Z");
const ms = (seconds) => T0 + seconds * 1000;
const seconds = (at) => (at - T0) / 1000;

// A channel as the bridge reports it, streaming at 42 messages/s.
const streaming = (fields = {}) => ({
  channel: 1, state: "subscribed", reason: null, since_s: 50, messages: 0, messages_per_s: 42, bytes_per_s: 4200,
  last_message_age_s: 0.05, ...fields,
});

// A status as the bridge publishes it, published at `time` by the device's
// clock.
function bridgeStatus(time, fields) {
  return {
    state: "online",
    device: "dev",
    time: new Date(ms(time)).toISOString(),
    since: new Date(ms(-50)).toISOString(),
    uptime_s: 100,
    status_interval_s: 1,
    library: "0.4.0",
    broker: "mqtt://127.0.0.1:1883",
    mqtt_version: "5",
    service: "subscribed",
    data_format: 2,
    channels: [streaming()],
    messages: 0,
    bytes: 0,
    published: 0,
    dropped: 0,
    losses: 0,
    broker_reconnects: 0,
    service_reconnects: 0,
    ...fields,
  };
}

// The will that the broker publishes (retained) when a bridge's connection
// goes without a goodbye.
const WILL = {
  state: "offline",
  reason: "connection lost",
  device: "dev",
  status_interval_s: 1,
  library: "0.4.0",
  mqtt_version: "5",
  data_format: 2,
};

// The events of a case: a status that arrives live at `at` (published then,
// unless `time` says otherwise), the same retained, a will, and the page
// losing and regaining its broker.
const live = (at, fields = {}, time = at) => ({ at, message: () => bridgeStatus(time, fields), retained: false });
const retained = (at, fields = {}, time = at) => ({ at, message: () => bridgeStatus(time, fields), retained: true });
const will = (at, { isRetained = false } = {}) => ({ at, message: () => WILL, retained: isRetained });
const raw = (at, text) => ({ at, text, retained: true });
const lost = (at) => ({ lost: at });
const back = (at) => ({ back: at });

function play(events, rules = {}, id = "dev") {
  const fleet = new Fleet("tarvik", { ...DEFAULT_RULES, ...rules });
  deliver(fleet, events, id);
  return fleet;
}

function deliver(fleet, events, id) {
  for (const event of events) {
    if ("lost" in event) fleet.brokerLost(ms(event.lost));
    else if ("back" in event) fleet.brokerBack(ms(event.back));
    else {
      const text = event.text ?? JSON.stringify(event.message());
      fleet.receive(`tarvik/${id}/status`, new TextEncoder().encode(text), event.retained, ms(event.at));
    }
  }
}

// A status every second from `from` to `to`, each with `fields`.
function everySecond(from, to, fields = {}) {
  const events = [];
  for (let at = from; at <= to; at += 1) events.push(live(at, typeof fields === "function" ? fields(at) : fields));
  return events;
}

const viewAt = (fleet, now, id = "dev") => fleet.view(fleet.devices.get(id), ms(now));
const kinds = (view) => view.alerts.map((alert) => alert.kind);

describe("a device's state", () => {
  const lostAt = (since) => ({ service: "waiting", channels: [streaming({ state: "lost", reason: "provider gone", since_s: since, messages_per_s: 0 })] });
  const silent = (age) => ({ channels: [streaming({ last_message_age_s: age, messages_per_s: 0 })] });
  // [case, events, judged at, state, was, last seen (s) or undefined]
  const cases = [
    ["online up to three announced intervals of silence", [live(0)], 3, "online"],
    ["stale past three announced intervals", [live(0)], 3.001, "stale"],
    ["a longer announced interval allows a longer silence", [live(0, { status_interval_s: 60 })], 179, "online"],
    ["no interval announced: the longest gap between live statuses",
      [live(0, { status_interval_s: undefined }), live(2, { status_interval_s: undefined }),
        live(3, { status_interval_s: undefined })], 9.5, "stale"],
    ["no interval announced and one status: 10 s", [live(0, { status_interval_s: undefined })], 29, "online"],
    ["a channel lost for three intervals is still online", [live(0, lostAt(2.5))], 0.5, "online"],
    ["a channel lost for longer than three intervals: degraded", [live(0, lostAt(2.5))], 0.6, "degraded"],
    ["a channel waiting for longer than three intervals: degraded",
      [live(0, { channels: [streaming({ state: "waiting", since_s: 3.5 })] })], 0, "degraded"],
    ["a subscribed channel silent for longer than three intervals: degraded", [live(0, silent(3.2))], 0, "degraded"],
    ["a silence is what the status says: online until the next one", [live(0, silent(2))], 2.9, "online"],
    ["a subscribed channel that never had a message, for long: degraded",
      [live(0, { channels: [streaming({ last_message_age_s: null, since_s: 4 })] })], 0, "degraded"],
    ["a subscribed channel silent for a moment: online", [live(0, silent(1))], 0.5, "online"],
    ["the page lost the broker: unknown, judged as of then", [live(0), lost(1)], 600, "unknown", "online"],
    ["the page lost the broker after the device went silent", [live(0), lost(5)], 600, "unknown", "stale"],
    ["a loss while the page is still blind keeps the first", [live(0), lost(1), lost(50)], 600, "unknown", "online"],
    ["the broker back: silence counts again", [live(0), lost(1), back(2)], 2, "online"],
    ["the broker back, with the device silent since before", [live(0), lost(1), back(2)], 3.5, "stale"],
    ["an old retained status was seen when it was published", [retained(600, {}, 0)], 600, "stale", "stale", 0],
    ["a retained status from the page's future was seen on arrival", [retained(600, {}, 900)], 602, "online", "online", 600],
    ["a live status was seen on arrival whatever the device's clock", [live(600, {}, 0)], 602, "online", "online", 600],
    ["the will: offline", [live(0), will(5)], 5, "offline", "offline", 0],
  ];
  for (const [name, events, now, state, was = state, seen] of cases) {
    test(name, () => {
      const view = viewAt(play(events), now);
      assert.deepEqual({ state: view.state, was: view.was }, { state, was });
      if (seen !== undefined) assert.equal(seconds(view.seenAt), seen);
    });
  }
});

describe("a broker that goes quiet", () => {
  // [case, events, judged at, quiet since (s) or 0, state]
  const cases = [
    ["statuses coming: not quiet", everySecond(0, 10), 10.5, 0, "online"],
    ["no status for three intervals of an online device: quiet since the last message",
      [back(0), ...everySecond(0, 10)], 13.001, 10, "stale"],
    ["connected again, and nothing came since: quiet since the connect", [live(0), lost(0.5), back(1)], 4.5, 1, "stale"],
    ["only offline devices: silence is what they say", [back(0), live(0), live(1, { state: "offline", reason: "stopped" })], 100, 0, "offline"],
    ["the broker lost: that is said instead", [back(0), live(0), lost(1)], 100, 0, "unknown"],
  ];
  for (const [name, events, now, quiet, state] of cases) {
    test(name, () => {
      const fleet = play(events);
      assert.equal(fleet.quietSince(ms(now)) && seconds(fleet.quietSince(ms(now))), quiet);
      assert.equal(viewAt(fleet, now).state, state);
    });
  }
});

describe("since when, and the offline alert at three intervals by default", () => {
  // [case, events, [[at, state, since (s), its bound, offline alert raised]]]
  const cases = [
    ["online since the time the bridge states", [live(0)], [[0.5, "online", -50, null, false]]],
    ["online since its uptime, from a bridge that states no time", [live(0, { since: undefined })],
      [[0.5, "online", -100, null, false]]],
    ["a live will: offline since after the last status",
      [live(0), live(1), will(8)],
      [[8, "offline", 1, "after", true]]],
    ["a retained will met on coming back: offline since after the last status",
      [live(0), lost(1), back(500), will(500, { isRetained: true })],
      [[500, "offline", 0, "after", true]]],
    ["a retained will of a device never seen: offline since before it arrived",
      [will(500, { isRetained: true })],
      [[500, "offline", 500, "before", false], [502.9, "offline", 500, "before", false], [503, "offline", 500, "before", true]]],
    ["the bridge's own goodbye: offline since the time it states",
      [live(0), live(1, { state: "offline", reason: "stopped", since: new Date(ms(0.8)).toISOString(), messages: 10 })],
      [[1, "offline", 0.8, null, false], [3.8, "offline", 0.8, null, true]]],
    ["stale since its last status", [live(0), live(1)],
      [[4.5, "stale", 1, null, true]]],
  ];
  for (const [name, events, checks] of cases) {
    test(name, () => {
      const fleet = play(events);
      for (const [at, state, since, bound, alerted] of checks) {
        const view = viewAt(fleet, at);
        assert.deepEqual(
          { state: view.state, since: seconds(view.since), bound: view.sinceBound, alert: kinds(view).includes("offline") },
          { state, since, bound, alert: alerted }, `at ${at} s`);
      }
    });
  }

  test("a degraded device alerts at once, since its trouble began, and clears with it", () => {
    const lostFor = (since) => ({ channels: [streaming({ state: "lost", reason: "gone", since_s: since, messages_per_s: 0 })] });
    const fleet = play([live(0), live(1, lostFor(0.5)), live(2, lostFor(1.5)), live(3, lostFor(2.5)), live(4, lostFor(3.5))]);
    const view = viewAt(fleet, 4.2);
    assert.equal(view.state, "degraded");
    assert.equal(seconds(view.since), 0.5);
    assert.deepEqual(view.alerts.map((a) => a.text), ["degraded: channel 1 lost: gone (4\u00a0s)"]);
    assert.equal(fleet.table(ms(4.2)).counts.degraded, 1);
    deliver(fleet, [live(5)], "dev");
    assert.deepEqual(kinds(viewAt(fleet, 5.1)), []);
  });
});

describe("the last interval's rates and drops", () => {
  const first = { messages: 0, bytes: 0, dropped: 0 };
  const second = { messages: 50, bytes: 5000, dropped: 5 };
  const noRates = (fields) => ({ ...fields, channels: [{ channel: 1, state: "subscribed" }] });
  // [case, events, judged at, {rate, bytes/s, drops in the last interval,
  // counted as dropping, drops alert}]
  const cases = [
    ["the bridge's own rates, over its last interval",
      [live(0, first), live(1, second)], 1.5,
      { rate: 42, bytes: 4200, dropsLast: 5, dropping: 1, alert: true }],
    ["a bridge without rates: from its last two statuses",
      [live(0, noRates(first)), live(1, noRates({ messages: 10, bytes: 100, dropped: 0 })), live(2, noRates(second))], 2.5,
      { rate: 40, bytes: 4900, dropsLast: 5, dropping: 1, alert: true }],
    ["drops of an earlier interval are over",
      [live(0, first), live(1, second), live(2, { ...second, messages: 90 })], 2.5,
      { rate: 42, bytes: 4200, dropsLast: 0, dropping: 0, alert: false }],
    ["the last status again, retained when the page subscribes again, makes no interval",
      [live(0, first), live(1, second), lost(1.2), back(1.3), retained(1.3, second, 1)], 1.5,
      { rate: 42, bytes: 4200, dropsLast: 5, dropping: 1, alert: true }],
    ["one status: no interval yet",
      [live(0, noRates(second)), retained(0.5, noRates(second), 0)], 1,
      { rate: null, bytes: null, dropsLast: null, dropping: 0, alert: false }],
    ["an offline device's last drops are history: not counted as dropping",
      [live(0, first), live(1, second), will(2)], 2.5,
      { rate: 42, bytes: 4200, dropsLast: 5, dropping: 0, alert: false }],
  ];
  for (const [name, events, now, expected] of cases) {
    test(name, () => {
      const fleet = play(events);
      const view = viewAt(fleet, now);
      const { counts } = fleet.table(ms(now));
      assert.deepEqual(
        { rate: view.rate, bytes: view.bytesPerSecond, dropsLast: view.dropsLast, dropping: counts.dropping, alert: kinds(view).includes("drops") },
        expected);
    });
  }
});

describe("the reconnect alert", () => {
  // [case, broker and service reconnects in the second status, the rule's
  // count, judged at, the alert's text or null]
  const cases = [
    ["as many reconnects as the rule allows", { broker_reconnects: 1, service_reconnects: 2 }, 3, 2, null],
    ["one more than the rule allows", { broker_reconnects: 2, service_reconnects: 2 }, 3, 2, "4 reconnects in 10 min"],
    ["a rule that allows none", { service_reconnects: 1 }, 0, 2, "1 reconnects in 10 min"],
    ["reconnects more than ten minutes ago", { broker_reconnects: 2, service_reconnects: 2 }, 3, 601.001, null],
  ];
  for (const [name, reconnects, count, now, text] of cases) {
    test(name, () => {
      const view = viewAt(play([live(0), ...everySecond(1, now, reconnects)], { reconnectsCount: count }), now);
      assert.equal(view.state, "online");
      assert.deepEqual(view.alerts.filter((a) => a.kind === "reconnects").map((a) => a.text), text ? [text] : []);
      assert.equal(view.flapping, text !== null);
    });
  }
});

test("the counts are of the whole fleet, whatever the search and the filter show; alerting rows first when asked", () => {
  // dev-1 online, dev-2 offline, dev-3 stale, dev-4 degraded; at 70 s
  // dev-2, dev-3 and dev-4 alert.
  const fleet = new Fleet("tarvik", { ...DEFAULT_RULES });
  deliver(fleet, everySecond(0, 70), "dev-1");
  deliver(fleet, [live(0), will(1)], "dev-2");
  deliver(fleet, [live(0)], "dev-3");
  deliver(fleet, everySecond(0, 70, (at) => ({ channels: [streaming({ state: "lost", since_s: at })] })), "dev-4");
  const counts = { online: 1, degraded: 1, stale: 1, offline: 1, unknown: 0, dropping: 0, alerts: 3 };
  for (const [options, rows] of [
    [{}, ["dev-1", "dev-2", "dev-3", "dev-4"]],
    [{ search: "DEV-1" }, ["dev-1"]],
    [{ search: "stale" }, ["dev-3"]],
    [{ filter: "offline" }, ["dev-2"]],
    [{ filter: "degraded" }, ["dev-4"]],
    [{ filter: "alert" }, ["dev-2", "dev-3", "dev-4"]],
    [{ search: "no such device" }, []],
    [{ alertsFirst: true, ascending: false }, ["dev-4", "dev-3", "dev-2", "dev-1"]],
    [{ alertsFirst: true, sortKey: "state" }, ["dev-2", "dev-3", "dev-4", "dev-1"]],
  ]) {
    const table = fleet.table(ms(70), options);
    assert.deepEqual({ rows: table.rows.map(([device]) => device.id), counts: table.counts, reported: table.reported },
      { rows, counts, reported: 4 }, JSON.stringify(options));
  }
  fleet.acknowledge(fleet.devices.get("dev-3"));
  assert.deepEqual(fleet.table(ms(70), { alertsFirst: true }).rows.map(([device]) => device.id), ["dev-2", "dev-4", "dev-3", "dev-1"]);
  // The broker lost: every row unknown, with what it was.
  fleet.brokerLost(ms(70));
  const blind = fleet.table(ms(80));
  assert.deepEqual(blind.counts, { ...counts, online: 0, degraded: 0, stale: 0, offline: 0, unknown: 4 });
  assert.deepEqual(blind.rows.map(([, v]) => v.was), ["online", "offline", "stale", "degraded"]);
});

describe("the reason an online device shows", () => {
  const subscribed = { channel: 1, state: "subscribed", reason: null };
  // [case, status fields, reason]
  const cases = [
    ["every channel subscribed", { channels: [subscribed] }, null],
    ["a channel waiting for its provider, for how long",
      { service: "waiting", channels: [subscribed, { channel: 2, state: "waiting", reason: "no such channel", since_s: 1.2 }] },
      "channel 2 waiting: no such channel (2\u00a0s)"],
    ["two channels in trouble, one without a reason",
      { service: "waiting", channels: [{ channel: 1, state: "lost", reason: null }, { channel: 2, state: "waiting", reason: "refused" }] },
      "channel 1 lost; channel 2 waiting: refused"],
    ["a bridge that says it of the service only", { service: "waiting", channels: [{ channel: 1 }] }, "service waiting"],
  ];
  for (const [name, fields, reason] of cases) {
    test(name, () => {
      const view = viewAt(play([live(0, fields)]), 0.5);
      assert.equal(view.state, "online");
      assert.equal(view.reason, reason);
    });
  }
});

describe("a hostile or broken status harms only its own device", () => {
  // [case, the status's text, the fields shown as invalid]
  const cases = [
    ["an object where text belongs", '{"state":"online","messages":1,"library":{"toString":1}}', ["library"]],
    ["toString, __proto__ and constructor as keys",
      '{"state":"online","messages":1,"toString":1,"__proto__":{"state":"offline"},"constructor":{"prototype":1},"reason":{"toString":null}}',
      ["reason"]],
    ["numbers as text and text as numbers",
      '{"state":"online","messages":"12","bytes":-1,"dropped":true,"data_format":1.5,"status_interval_s":0,"library":7}',
      ["status_interval_s", "library", "data_format", "messages", "bytes", "dropped"]],
    ["channels that are not objects, and a channel's fields of the wrong type",
      '{"state":"online","messages":1,"channels":[null,7,{"channel":"2"},{"channel":3,"state":{"toString":1},"reason":[1],"messages_per_s":"fast","last_message_age_s":{}}]}',
      ["channels[0]", "channels[1]", "channels[2]", "channels[3].state", "channels[3].reason", "channels[3].messages_per_s", "channels[3].last_message_age_s"]],
    ["channels that are no list", '{"state":"online","messages":1,"channels":{"length":1}}', ["channels"]],
    ["times that are no times", '{"state":"online","messages":1,"time":"yesterday","since":5}', ["time", "since"]],
    ["a channel state that no bridge publishes", '{"state":"online","messages":1,"channels":[{"channel":1,"state":"constructor"}]}',
      ["channels[0].state"]],
  ];
  for (const [name, text, invalid] of cases) {
    test(name, () => {
      const fleet = play(everySecond(0, 5));
      deliver(fleet, [raw(5, text)], "evil");
      deliver(fleet, [raw(5, text)], "toString");
      const table = fleet.table(ms(5.5));
      assert.deepEqual(table.rows.map(([device, v]) => [device.id, v.state]), [["dev", "online"], ["evil", "online"], ["toString", "online"]]);
      assert.deepEqual(table.counts, { online: 3, degraded: 0, stale: 0, offline: 0, unknown: 0, dropping: 0, alerts: 0 });
      const evil = viewAt(fleet, 5.5, "evil");
      assert.deepEqual(evil.invalid, invalid);
      for (const value of Object.values(evil))
        assert.ok(value === null || ["string", "number", "boolean"].includes(typeof value) || Array.isArray(value), JSON.stringify(value));
      assert.equal(viewAt(fleet, 5.5).rate, 42);
      assert.deepEqual(viewAt(fleet, 5.5).invalid, []);
      assert.equal({}.state, undefined);
    });
  }

  // [case, the status's text]: no status at all, counted as unreadable.
  const unreadable = [
    ["no JSON", "{not json"],
    ["an array", "[1]"],
    ["a state of the wrong type", '{"state":{"toString":1}}'],
    ["a state that no bridge publishes", '{"state":"__proto__"}'],
  ];
  for (const [name, text] of unreadable) {
    test(`unreadable: ${name}`, () => {
      const fleet = play([live(0)]);
      deliver(fleet, [raw(0.5, text)], "__proto__");
      assert.equal(fleet.unreadable, 1);
      assert.equal(fleet.lastUnreadable, "tarvik/__proto__/status");
      assert.deepEqual(fleet.table(ms(0.5)).rows.map(([d]) => d.id), ["dev"]);
    });
  }

  test("classification tables: entries of the wrong type are left out and counted; no table for an unknown device", () => {
    const fleet = play([live(0)]);
    const table = '{"channel":1,"classes":[{"id":0,"name":"unknown"},{"id":"1","name":"car"},{"id":2,"name":{"toString":1}},null,{"id":3,"name":"person"}]}';
    fleet.receive("tarvik/dev/1/classes", new TextEncoder().encode(table), true, ms(0));
    fleet.receive("tarvik/other/1/classes", new TextEncoder().encode(table), true, ms(0));
    fleet.receive("tarvik/dev/constructor/classes", new TextEncoder().encode(table), true, ms(0));
    assert.deepEqual(fleet.devices.get("dev").classes.get(1),
      { entries: [{ id: 0, name: "unknown" }, { id: 3, name: "person" }], invalid: 3 });
    assert.equal(fleet.devices.has("other"), false);
    assert.equal(fleet.unreadable, 1);
  });
});

test("saved rules: only the known ones, each of its own type, over the defaults", () => {
  assert.deepEqual(rulesFrom('{"offline":false,"offlineIntervals":5,"reconnectsCount":"7","drops":1,"__proto__":{"degraded":false},"extra":1}'),
    { ...DEFAULT_RULES, offline: false, offlineIntervals: 5 });
  for (const text of [null, "", "not json", "[]", "3", '{"offlineIntervals":-1}'])
    assert.deepEqual(rulesFrom(text), { ...DEFAULT_RULES }, String(text));
});

describe("the command for a workstation", () => {
  // Runs `line` in bash as pasted, with tarvik-sim a function that writes
  // the arguments it was given, one per line, in a folder of its own.
  function paste(line) {
    const folder = fs.mkdtempSync(path.join(os.tmpdir(), "tarvik-fleet-paste-"));
    try {
      const ran = spawnSync("bash", ["-c", `tarvik-sim() { printf '%s\\n' "$@" > arguments; }\n${line}\n`], { cwd: folder, encoding: "utf8" });
      const files = fs.readdirSync(folder).sort();
      const args = files.includes("arguments") ? fs.readFileSync(path.join(folder, "arguments"), "utf8").split("\n").slice(0, -1) : null;
      return { status: ran.status, files, args };
    } finally {
      fs.rmSync(folder, { recursive: true, force: true });
    }
  }

  const hostile = [
    "mqtt://127.0.0.1:1883; touch PWNED; #",
    "mqtt://h/$(touch PWNED)",
    "mqtts://h:8883/`touch PWNED`",
    "mqtt://h/'; touch PWNED; '",
    "mqtt://h/\\'; touch PWNED #",
    "mqtt://h/&&touch${IFS}PWNED",
  ];
  for (const broker of hostile) {
    test(`a broker of ${JSON.stringify(broker)} is one argument, and pasted runs nothing else`, () => {
      const fleet = play([live(0, { broker, channels: [streaming(), streaming({ channel: 2 })] })], {}, "cam-1");
      const { lines } = fleet.commands(fleet.devices.get("cam-1"));
      assert.equal(lines.length, 2);
      const shown = lines[0].text;
      const expectedBroker = /\s/.test(broker) ? "mqtt://BROKER:1883" : broker;
      assert.deepEqual(paste(shown), { status: 0, files: ["arguments"], args: ["--from-mqtt", expectedBroker, "--topic", "tarvik/cam-1/1/scene"] });
    });
  }

  test("a device id that is not a plain name gets no command", () => {
    for (const id of ["cam$(touch${IFS}PWNED)", "a b", "x'y", "dev;rm", ""]) {
      const fleet = play([live(0)], {}, id);
      const built = fleet.commands(fleet.devices.get(id));
      assert.equal(built.lines, undefined, id);
      assert.match(built.reason, /not a plain name/);
    }
  });

  test("over NATS: the stream and the subject, a nats:// or tls:// broker of the status or BROKER", () => {
    // [broker in the status, the broker in the command]
    const cases = [
      ["nats://127.0.0.1:4222", "nats://127.0.0.1:4222"],
      ["tls://n1:4222; touch PWNED", "nats://BROKER:4222"],
      ["tls://n1:4222/$(touch${IFS}PWNED)", "tls://n1:4222/$(touch${IFS}PWNED)"],
      ["mqtt://127.0.0.1:1883", "nats://BROKER:4222"],
    ];
    for (const [broker, expected] of cases) {
      const fleet = new Fleet("site/a", { ...DEFAULT_RULES }, { stream: "fleet 'x'" });
      fleet.receive("site.a.cam-1.status", new TextEncoder().encode(JSON.stringify(bridgeStatus(0, { broker }))), true, ms(0));
      const { lines, brokerKnown } = fleet.commands(fleet.devices.get("cam-1"));
      assert.deepEqual(paste(lines[0].text), { status: 0, files: ["arguments"],
        args: ["--from-nats", expected, "--stream", "fleet 'x'", "--subject", "site.a.cam-1.1.scene"] }, broker);
      assert.equal(brokerKnown, broker === expected, broker);
    }
  });

  test("a prefix with quotes and blanks stays within its argument", () => {
    const fleet = new Fleet("site 'a'/$(x)", { ...DEFAULT_RULES });
    fleet.receive("site 'a'/$(x)/dev/status", new TextEncoder().encode(JSON.stringify(bridgeStatus(0, {}))), false, ms(0));
    const [line] = fleet.commands(fleet.devices.get("dev")).lines;
    assert.deepEqual(paste(line.text).args, ["--from-mqtt", "mqtt://127.0.0.1:1883", "--topic", "site 'a'/$(x)/dev/1/scene"]);
    assert.equal(shellQuote("it's"), "'it'\\''s'");
  });
});

describe("over a NATS stream: no will, the status's age tells", () => {
  // The same statuses through a NATS stream and through MQTT: each is the
  // last of its subject, and so taken as of its own time.
  function both(events, now) {
    const nats = new Fleet("tarvik", { ...DEFAULT_RULES }, { stream: "tarvik" });
    const mqtt = play([]);
    for (const event of events) {
      const payload = new TextEncoder().encode(JSON.stringify(event.message()));
      nats.receive("tarvik.dev.status", payload, true, ms(event.at));
      mqtt.receive("tarvik/dev/status", payload, event.retained, ms(event.at));
    }
    return { nats: viewAt(nats, now), mqtt: viewAt(mqtt, now) };
  }

  // [case, events, when asked, the state over NATS, since, bound, the state over MQTT]
  const cases = [
    ["a status of 2 intervals ago when the page opens", [retained(10, {}, 8)], 10, "online", -50, null, "online"],
    ["a status of 4 intervals ago when the page opens", [retained(10, {}, 6)], 10, "offline", 6, "after", "stale"],
    ["statuses, then silence for 3.5 intervals", everySecond(0, 5), 8.5, "offline", 5, "after", "stale"],
    ["a status again after the silence", [...everySecond(0, 5), live(9)], 9.5, "online", -50, null, "online"],
    ["a bridge that said it stopped", [live(0), live(1, { state: "offline", reason: "stopped", since: new Date(ms(1)).toISOString() })], 10,
      "offline", 1, null, "offline"],
  ];
  for (const [name, events, now, state, since, bound, overMqtt] of cases) {
    test(name, () => {
      const { nats, mqtt } = both(events, now);
      assert.deepEqual([nats.state, seconds(nats.since), nats.sinceBound], [state, since, bound]);
      assert.equal(mqtt.state, overMqtt);
      if (state === "offline" && bound === "after") assert.equal(nats.reason, "no status for 3 intervals");
    });
  }

  test("the gone device's offline alert counts the rule's intervals from its last status", () => {
    const fleet = new Fleet("tarvik", { ...DEFAULT_RULES, offlineIntervals: 5 }, { stream: "tarvik" });
    fleet.receive("tarvik.dev.status", new TextEncoder().encode(JSON.stringify(bridgeStatus(0, {}))), true, ms(0));
    assert.deepEqual([viewAt(fleet, 2.5).state, kinds(viewAt(fleet, 2.5))], ["online", []]);
    assert.deepEqual([viewAt(fleet, 3.5).state, kinds(viewAt(fleet, 3.5))], ["offline", []]);
    assert.deepEqual(kinds(viewAt(fleet, 4.9)), []);
    assert.deepEqual(kinds(viewAt(fleet, 5)), ["offline"]);
  });

  test("subjects: the prefix's slashes as dots; topics, other subjects and other tokens are not statuses", () => {
    const fleet = new Fleet("site/a", { ...DEFAULT_RULES }, { stream: "tarvik" });
    const status = new TextEncoder().encode(JSON.stringify(bridgeStatus(0, {})));
    for (const subject of ["site.a.dev.status", "site/a/dev/status", "site.a.dev.1.status", "site.a.other.1.scene"])
      fleet.receive(subject, status, true, ms(0));
    fleet.receive("site.a.dev.1.classes", new TextEncoder().encode('{"classes":[{"id":1,"name":"car"}]}'), true, ms(0));
    assert.deepEqual([...fleet.devices.keys()], ["dev"]);
    assert.deepEqual(fleet.devices.get("dev").classes.get(1), { entries: [{ id: 1, name: "car" }], invalid: 0 });
  });
});
