// The fleet view's model in node, without a browser or a broker: each case
// plays the messages a page would receive, and the moments the page lost and
// regained its broker, at given times, then asks what the page would show
// at a later one. Times are seconds after T0.
import { describe, test } from "node:test";
import assert from "node:assert/strict";
import model from "../model.js";

const { Fleet, DEFAULT_RULES } = model;

const T0 = Date.parse("2024-05-01T12:00:00.000Z");
const ms = (seconds) => T0 + seconds * 1000;

// A status as the bridge publishes it, published at `time` by the device's
// clock.
function bridgeStatus(time, fields) {
  return {
    state: "online",
    device: "dev",
    time: new Date(ms(time)).toISOString(),
    uptime_s: 100,
    status_interval_s: 1,
    library: "0.4.0",
    broker: "mqtt://127.0.0.1:1883",
    mqtt_version: "5",
    service: "subscribed",
    data_format: 2,
    channels: [{ channel: 1, state: "subscribed", reason: null, messages: 0, messages_per_s: 42, bytes_per_s: 4200 }],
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
const lost = (at) => ({ lost: at });
const back = () => ({ back: true });

function play(events, rules = {}, id = "dev") {
  const fleet = new Fleet("tarvik", { ...DEFAULT_RULES, ...rules });
  deliver(fleet, events, id);
  return fleet;
}

function deliver(fleet, events, id) {
  for (const event of events) {
    if ("lost" in event) fleet.brokerLost(ms(event.lost));
    else if ("back" in event) fleet.brokerBack();
    else {
      const payload = new TextEncoder().encode(JSON.stringify(event.message()));
      fleet.receive(`tarvik/${id}/status`, payload, event.retained, ms(event.at));
    }
  }
}

const viewAt = (fleet, now, id = "dev") => fleet.view(fleet.devices.get(id), ms(now));
const kinds = (view) => view.alerts.map((alert) => alert.kind);

describe("a device's state", () => {
  // [case, events, judged at, state, last seen (s) or undefined]
  const cases = [
    ["online up to three announced intervals of silence", [live(0)], 3, "online"],
    ["stale past three announced intervals", [live(0)], 3.001, "stale"],
    ["a longer announced interval allows a longer silence", [live(0, { status_interval_s: 60 })], 179, "online"],
    ["no interval announced: the longest gap between live statuses",
      [live(0, { status_interval_s: undefined }), live(2, { status_interval_s: undefined }),
        live(3, { status_interval_s: undefined })], 9.5, "stale"],
    ["no interval announced and one status: 10 s", [live(0, { status_interval_s: undefined })], 29, "online"],
    ["the page lost the broker: silence since then tells nothing", [live(0), lost(1)], 600, "online"],
    ["the page lost the broker after the device went silent", [live(0), lost(5)], 600, "stale"],
    ["a loss while the page is still blind keeps the first", [live(0), lost(1), lost(50)], 600, "online"],
    ["the broker back: silence counts again", [live(0), lost(1), back()], 600, "stale"],
    ["an old retained status was seen when it was published", [retained(600, {}, 0)], 600, "stale", 0],
    ["a retained status from the page's future was seen on arrival", [retained(600, {}, 900)], 602, "online", 600],
    ["a live status was seen on arrival whatever the device's clock", [live(600, {}, 0)], 602, "online", 600],
    ["the will: offline", [live(0), will(5)], 5, "offline", 0],
  ];
  for (const [name, events, now, state, seen] of cases) {
    test(name, () => {
      const view = viewAt(play(events), now);
      assert.equal(view.state, state);
      if (seen !== undefined) assert.equal((view.seenAt - T0) / 1000, seen);
    });
  }
});

describe("since when a device is offline or stale, and the offline alert", () => {
  // [case, events, [[at, state, since (s), offline alert raised]]], the
  // alert rule at 60 s.
  const cases = [
    ["a live will dates the going offline, not the last status",
      [live(0, { status_interval_s: 10 }), live(50, { status_interval_s: 10 }), will(100)],
      [[100, "offline", 100, false], [159.9, "offline", 100, false], [160, "offline", 100, true]]],
    ["a retained will met on coming back: offline since last seen, as well as the page can tell",
      [live(0), lost(10), back(), will(500, { isRetained: true })],
      [[500, "offline", 0, true]]],
    ["a retained will of a device never seen: offline since it arrived",
      [will(500, { isRetained: true })],
      [[500, "offline", 500, false], [560, "offline", 500, true]]],
    ["the bridge's own goodbye: offline since it was published",
      [live(0), live(1, { state: "offline", reason: "stopped", messages: 10 })],
      [[1, "offline", 1, false], [61, "offline", 1, true]]],
    ["stale since its last status",
      [live(0), live(1)],
      [[4.5, "stale", 1, false], [60.9, "stale", 1, false], [61, "stale", 1, true]]],
  ];
  for (const [name, events, checks] of cases) {
    test(name, () => {
      const fleet = play(events);
      for (const [at, state, since, alerted] of checks) {
        const view = viewAt(fleet, at);
        assert.deepEqual({ state: view.state, since: (view.since - T0) / 1000, alert: kinds(view).includes("offline") },
          { state, since, alert: alerted }, `at ${at} s`);
      }
    });
  }
});

describe("the last interval's drops and the rate", () => {
  const first = { messages: 0, bytes: 0, dropped: 0 };
  const second = { messages: 50, bytes: 5000, dropped: 5 };
  // [case, events, judged at, {rate, drops in the last interval, counted
  // as dropping, drops alert}]
  const cases = [
    ["two statuses: the interval between them",
      [live(0, first), live(1, second)], 1.5,
      { rate: 50, dropsLast: 5, dropping: 1, alert: true }],
    ["the last status again, retained when the page subscribes again, makes no interval",
      [live(0, first), live(1, second), lost(1.2), back(), retained(2, second, 1)], 2.5,
      { rate: 50, dropsLast: 5, dropping: 1, alert: true }],
    ["the first status twice: still the bridge's own rate, and no interval",
      [live(0, second), retained(0.5, second, 0)], 1,
      { rate: 42, dropsLast: null, dropping: 0, alert: false }],
    ["an offline device's last drops are history: not counted as dropping",
      [live(0, first), live(1, second), will(2)], 2.5,
      { rate: 50, dropsLast: 5, dropping: 0, alert: false }],
  ];
  for (const [name, events, now, expected] of cases) {
    test(name, () => {
      const fleet = play(events);
      const view = viewAt(fleet, now);
      const { counts } = fleet.table(ms(now));
      assert.deepEqual(
        { rate: view.rate, dropsLast: view.dropsLast, dropping: counts.dropping, alert: kinds(view).includes("drops") },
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
      // A status every second until `now`, so that the device stays online.
      const events = [live(0), live(1, reconnects)];
      for (let at = 2; at <= now; at += 1) events.push(live(at, reconnects));
      const view = viewAt(play(events, { reconnectsCount: count }), now);
      assert.equal(view.state, "online");
      assert.deepEqual(view.alerts.filter((a) => a.kind === "reconnects").map((a) => a.text), text ? [text] : []);
      assert.equal(view.flapping, text !== null);
    });
  }
});

test("the counts are of the whole fleet, whatever the search and the filter show", () => {
  // dev-1 online, dev-2 offline, dev-3 stale; at 70 s dev-3 has been stale
  // for over the rule's 60 s and so alerts, and so does dev-2.
  const fleet = new Fleet("tarvik", { ...DEFAULT_RULES });
  const everySecond = [];
  for (let at = 0; at <= 70; at += 1) everySecond.push(live(at));
  deliver(fleet, everySecond, "dev-1");
  deliver(fleet, [live(0), will(1)], "dev-2");
  deliver(fleet, [live(0)], "dev-3");
  const counts = { online: 1, offline: 1, stale: 1, dropping: 0, alerts: 2 };
  for (const [search, filter, rows] of [
    ["", "", ["dev-1", "dev-2", "dev-3"]],
    ["dev-1", "", ["dev-1"]],
    ["stale", "", ["dev-3"]],
    ["", "offline", ["dev-2"]],
    ["", "alert", ["dev-2", "dev-3"]],
    ["no such device", "", []],
  ]) {
    const table = fleet.table(ms(70), { search, filter });
    assert.deepEqual({ rows: table.rows.map(([device]) => device.id), counts: table.counts, reported: table.reported },
      { rows, counts, reported: 3 }, `search "${search}", filter "${filter}"`);
  }
});

describe("the reason an online device shows", () => {
  const subscribed = { channel: 1, state: "subscribed", reason: null };
  // [case, status fields, reason]
  const cases = [
    ["every channel subscribed", { channels: [subscribed] }, null],
    ["a channel waiting for its provider",
      { service: "waiting", channels: [subscribed, { channel: 2, state: "waiting", reason: "no such channel" }] },
      "channel 2 waiting: no such channel"],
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
