// The fleet under one topic prefix, as the page has heard of it from the
// statuses and classification tables that the broker hands it: each
// device's row at a given moment, the alerts and their acknowledgements,
// the counts. Nothing here touches the page, a clock or the network.
import { commands } from "./command.js";
import { parseJson, readClasses, readStatus } from "./fields.js";
import { DEFAULT_RULES } from "./rules.js";
import { INTERVALS, applyStatus, dropping, interval, judge, lastInterval, newDevice, rates, reconnectsIn10Minutes } from "./device.js";
import { order, passes, searchWords } from "./table.js";

function plural(n, word) {
  return `${n}\u00a0${word}${n === 1 ? "" : "s"}`;
}

// The fleet's messages come from an MQTT broker, as topics PREFIX/ID/status
// and PREFIX/ID/CHANNEL/classes, or with `stream` from that JetStream
// stream's NAME-status, as subjects P.ID.status and P.ID.CHANNEL.classes (P
// the prefix with its slashes as dots), each the last of its subject.
export class Fleet {
  constructor(prefix, rules = { ...DEFAULT_RULES }, { stream = null } = {}) {
    this.stream = stream;
    this.separator = stream === null ? "/" : ".";
    this.prefix = stream === null ? prefix : prefix.replaceAll("/", ".");
    this.prefixParts = this.prefix.split(this.separator).length;
    this.rules = rules;
    this.devices = new Map();
    this.unreadable = 0;
    this.lastUnreadable = null;
    // While this page has lost the broker, silence tells nothing of the
    // devices: they are judged as of the moment the page went blind, and
    // shown as unknown.
    this.blindSince = 0;
    this.lastMessageAt = 0;
    this.connectedAt = 0;
  }

  brokerLost(now) {
    if (!this.blindSince) this.blindSince = now;
  }

  brokerBack(now) {
    this.blindSince = 0;
    this.connectedAt = now;
  }

  // Since when the broker has said nothing while at least one device
  // should have published (three of its intervals), or 0: a broker that
  // holds messages back still looks connected. (One that stops answering
  // altogether is lost at its keep-alive.)
  quietSince(now) {
    if (this.blindSince) return 0;
    const last = Math.max(this.lastMessageAt, this.connectedAt);
    if (!last) return 0;
    let limit = Infinity;
    for (const device of this.devices.values()) {
      if (device.status && device.status.state === "online") limit = Math.min(limit, INTERVALS * interval(device) * 1000);
    }
    return now - last > limit ? last : 0;
  }

  // A message on `topic` with `payload` (bytes), `retained` as the broker
  // flagged it, arrived at `now`.
  receive(topic, payload, retained, now) {
    this.lastMessageAt = now;
    const rest = topic.split(this.separator).slice(this.prefixParts);
    if (rest.length === 2 && rest[1] === "status") {
      const id = rest[0];
      if (payload.length === 0) {
        this.devices.delete(id);
        return;
      }
      const status = readStatus(parseJson(payload));
      if (!status) return this.noteUnreadable(topic);
      applyStatus(this.device(id), status, retained, now);
    } else if (rest.length === 3 && rest[2] === "classes") {
      const id = rest[0];
      const channel = /^\d{1,9}$/.test(rest[1]) ? Number(rest[1]) : null;
      if (channel === null) return this.noteUnreadable(topic);
      const device = this.devices.get(id);
      // Tables of devices that never reported are not kept.
      if (!device) return;
      if (payload.length === 0) {
        device.classes.delete(channel);
        return;
      }
      const table = readClasses(parseJson(payload));
      if (!table) return this.noteUnreadable(topic);
      device.classes.set(channel, table);
    }
  }

  device(id) {
    let device = this.devices.get(id);
    if (!device) {
      device = newDevice(id);
      this.devices.set(id, device);
    }
    return device;
  }

  noteUnreadable(topic) {
    this.unreadable += 1;
    this.lastUnreadable = topic;
  }

  // The alerts that `view` of `device` raises, judged in `state` at `now`.
  conditions(view, state, device, now) {
    const rules = this.rules;
    const raised = [];
    const offlineLimit = rules.offlineIntervals * interval(device) * 1000;
    if (rules.offline && (state === "offline" || state === "stale") && now - view.since >= offlineLimit)
      raised.push(["offline", `${state} for more than ${plural(rules.offlineIntervals, "interval")}`]);
    if (rules.degraded && state === "degraded") raised.push(["degraded", `degraded: ${view.reason}`]);
    if (rules.drops && view.dropping) raised.push(["drops", "drops or losses in the last interval"]);
    if (rules.reconnects && view.reconnects10 > rules.reconnectsCount)
      raised.push(["reconnects", `${view.reconnects10} reconnects in 10 min`]);
    return raised;
  }

  // The alerts raised now, each acknowledged or not; an alert that clears
  // ends its episode, and its acknowledgement with it.
  updateAlerts(device, raised, now) {
    if (raised.length === 0 && device.alertStarts.size === 0) return [];
    const kinds = new Set(raised.map(([kind]) => kind));
    for (const kind of [...device.alertStarts.keys()]) {
      if (!kinds.has(kind)) {
        device.alertStarts.delete(kind);
        device.acknowledged.delete(kind);
      }
    }
    for (const kind of kinds) if (!device.alertStarts.has(kind)) device.alertStarts.set(kind, now);
    return raised.map(([kind, text]) => ({
      kind,
      text,
      acknowledged: device.acknowledged.get(kind) === device.alertStarts.get(kind),
    }));
  }

  acknowledge(device) {
    for (const [kind, start] of device.alertStarts) device.acknowledged.set(kind, start);
  }

  acknowledgeAll() {
    for (const device of this.devices.values()) this.acknowledge(device);
  }

  // What a device's row shows at `now`. While the page is blind, the
  // device is judged as of the moment it went blind and shown as unknown,
  // with the state it had then in `was`.
  view(device, now, blindAt = this.blindSince) {
    const judged = blindAt ? Math.min(now, blindAt) : now;
    const status = device.status;
    const { state, since, sinceBound, reason } = judge(device, judged, this.stream === null);
    const rate = rates(device);
    const result = {
      state: blindAt ? "unknown" : state,
      was: state,
      since,
      sinceBound,
      seenAt: device.seenAt,
      reason,
      invalid: status.invalid,
      library: status.library ?? null,
      format: status.data_format ?? null,
      channels: status.channels ? status.channels.map((c) => c.channel).join(", ") : null,
      rate: rate.messages,
      bytesPerSecond: rate.bytes,
      dropsLast: lastInterval(device, "dropped"),
      dropsTotal: status.dropped ?? null,
      lossesLast: lastInterval(device, "losses"),
      lossesTotal: status.losses ?? null,
      brokerReconnects: status.broker_reconnects ?? null,
      serviceReconnects: status.service_reconnects ?? null,
      reconnects10: reconnectsIn10Minutes(device, judged),
      broker: status.broker ?? null,
    };
    result.flapping = result.reconnects10 > this.rules.reconnectsCount;
    result.dropping = dropping(state, result);
    result.alerts = this.updateAlerts(device, this.conditions(result, state, device, judged), judged);
    return result;
  }

  // The table at `now`: the rows that pass the search (words that the id
  // or the state holds) and the state filter (a state, "alert" or none),
  // in the order asked for, if asked after those with open alerts and then
  // those with acknowledged ones; the counts are of every device, whatever
  // the search and filter show.
  table(now, { search = "", filter = "", sortKey = "id", ascending = true, alertsFirst = false } = {}) {
    const blindAt = this.blindSince;
    const counts = { online: 0, degraded: 0, stale: 0, offline: 0, unknown: 0, dropping: 0, alerts: 0 };
    let openAlerts = 0;
    let reported = 0;
    const words = searchWords(search);
    const rows = [];
    for (const device of this.devices.values()) {
      if (!device.status) continue;
      reported += 1;
      const v = this.view(device, now, blindAt);
      counts[v.state] += 1;
      if (v.dropping) counts.dropping += 1;
      counts.alerts += v.alerts.length;
      for (const alert of v.alerts) if (!alert.acknowledged) openAlerts += 1;
      if (passes(device, v, filter, words)) rows.push([device, v]);
    }
    rows.sort(order(sortKey, ascending, alertsFirst));
    return { rows, counts, openAlerts, reported, blindAt };
  }

  // The command for each channel of a device that a workstation runs to
  // serve that channel's stream, or the reason there is none.
  commands(device) {
    return commands(device, this.prefix, this.stream);
  }
}
