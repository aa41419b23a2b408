// The fleet view's model: what the page knows of each device from the
// statuses and classification tables that the broker hands it, and what
// it makes of them (states, rates, drops, alerts, counts, the rows of the
// table, the command for a workstation). Nothing here touches the page, a
// clock or the network: every call that depends on the time is given it,
// in ms.
//
// A classic script, not an ES module: mosquitto serves the page's files
// without a Content-Type, and browsers run a module only when it comes as
// JavaScript. The page finds it as the global tarvikFleetModel, node's
// tests as the CommonJS module's exports.
"use strict";

((exported) => {
  const HISTORY_MS = 10 * 60 * 1000;
  const HISTORY_SAMPLES = 600;
  // Stale, degraded, quiet and the offline alert's default all count in a
  // device's own status intervals.
  const INTERVALS = 3;
  const DEFAULT_INTERVAL_S = 10;
  const STATE_ORDER = { offline: 0, stale: 1, degraded: 2, online: 3 };
  const CHANNEL_STATES = new Set(["subscribed", "waiting", "lost"]);
  // What tarvik-bridge accepts as a device id: only such an id goes into a
  // command.
  const PLAIN_ID = /^[A-Za-z0-9_-]{1,128}$/;

  const DEFAULT_RULES = Object.freeze({
    offline: true,
    offlineIntervals: INTERVALS,
    degraded: true,
    drops: true,
    reconnects: true,
    reconnectsCount: 3,
  });

  // The rules kept from an earlier visit, over the defaults: only the known
  // rules, each of its own type; anything else leaves the default.
  function rulesFrom(savedText) {
    const rules = { ...DEFAULT_RULES };
    let saved = null;
    try {
      saved = JSON.parse(savedText || "null");
    } catch {
      // Not JSON: the defaults.
    }
    if (saved === null || typeof saved !== "object") return rules;
    for (const key of Object.keys(DEFAULT_RULES)) {
      if (!Object.hasOwn(saved, key)) continue;
      const value = saved[key];
      if (typeof DEFAULT_RULES[key] === "boolean" ? typeof value === "boolean" : count(value) !== null)
        rules[key] = value;
    }
    return rules;
  }

  // A device's fields, each taken by its type

  function number(value) {
    return typeof value === "number" && Number.isFinite(value) ? value : null;
  }

  function count(value) {
    return typeof value === "number" && Number.isFinite(value) && value >= 0 ? value : null;
  }

  function time(value) {
    const parsed = typeof value === "string" ? Date.parse(value) : NaN;
    return Number.isFinite(parsed) ? parsed : null;
  }

  const text = (value) => (typeof value === "string" ? value : null);
  const textOrNull = (value) => (value === null ? null : text(value));
  const integer = (value) => (Number.isInteger(value) ? value : null);
  const positive = (value) => (number(value) !== null && value > 0 ? value : null);
  const ageOrNull = (value) => (value === null ? null : count(value));

  // Each field that a status may hold and what reads it; a reader gives
  // null for a value of the wrong type.
  const STATUS_FIELDS = {
    reason: textOrNull,
    device: text,
    time,
    since: time,
    uptime_s: count,
    status_interval_s: positive,
    library: text,
    broker: text,
    mqtt_version: text,
    service: text,
    data_format: integer,
    messages: count,
    bytes: count,
    published: count,
    dropped: count,
    losses: count,
    broker_reconnects: count,
    service_reconnects: count,
  };
  const CHANNEL_FIELDS = {
    state: text,
    reason: textOrNull,
    since_s: count,
    messages: count,
    bytes: count,
    published: count,
    dropped: count,
    queued: count,
    losses: count,
    failed_attempts: count,
    messages_per_s: count,
    bytes_per_s: count,
    last_message_age_s: ageOrNull,
  };

  const isObject = (value) => value !== null && typeof value === "object" && !Array.isArray(value);

  // The fields of `raw` that `fields` knows, on an object without a
  // prototype; a field of the wrong type is left out and its name (after
  // `path`) added to `invalid`.
  function take(raw, fields, invalid, path) {
    const clean = Object.create(null);
    for (const key of Object.keys(fields)) {
      if (!Object.hasOwn(raw, key) || raw[key] === undefined) continue;
      const value = fields[key](raw[key]);
      if (value === null && raw[key] !== null) invalid.push(path + key);
      else clean[key] = value;
    }
    return clean;
  }

  // A status as this page uses it, or null when it is no status at all (no
  // object, or no state of the two a bridge publishes).
  function readStatus(raw) {
    if (!isObject(raw) || (raw.state !== "online" && raw.state !== "offline")) return null;
    const invalid = [];
    const status = take(raw, STATUS_FIELDS, invalid, "");
    status.state = raw.state;
    if (Object.hasOwn(raw, "channels")) {
      if (!Array.isArray(raw.channels)) invalid.push("channels");
      else {
        status.channels = [];
        raw.channels.forEach((entry, index) => {
          if (!isObject(entry) || integer(entry.channel) === null) {
            invalid.push(`channels[${index}]`);
            return;
          }
          const channel = take(entry, CHANNEL_FIELDS, invalid, `channels[${index}].`);
          channel.channel = entry.channel;
          if (channel.state !== undefined && !CHANNEL_STATES.has(channel.state)) {
            invalid.push(`channels[${index}].state`);
            delete channel.state;
          }
          status.channels.push(channel);
        });
      }
    }
    status.invalid = invalid;
    return status;
  }

  // A classification table's entries, each an integer id and a name.
  function readClasses(raw) {
    if (!isObject(raw) || !Array.isArray(raw.classes)) return null;
    const entries = [];
    let invalid = 0;
    for (const entry of raw.classes) {
      if (isObject(entry) && integer(entry.id) !== null && typeof entry.name === "string")
        entries.push({ id: entry.id, name: entry.name });
      else invalid += 1;
    }
    return { entries, invalid };
  }

  function parse(payload) {
    try {
      return JSON.parse(new TextDecoder().decode(payload));
    } catch {
      return null;
    }
  }

  // Device

  function newDevice(id) {
    return {
      id,
      key: id.toLowerCase(),
      status: null,
      samples: [], // {t (device time, ms), arrived, messages, bytes, dropped, losses, reconnects}
      seenAt: 0, // when the last status was published, as well as this page can tell
      arrivedAt: 0,
      firstArrival: 0,
      onlineSince: 0,
      offline: null, // {since, bound}: bound "after" or "before" when the time is a bound only
      reconnectEvents: [], // {t, count}
      classes: new Map(), // channel -> {entries, invalid}
      acknowledged: new Map(), // alert kind -> start of the episode acknowledged
      alertStarts: new Map(), // alert kind -> when it began
      arrivalGaps: [],
    };
  }

  function reconnectTotal(status) {
    const broker = status.broker_reconnects;
    const service = status.service_reconnects;
    return broker === undefined && service === undefined ? null : (broker || 0) + (service || 0);
  }

  function applyStatus(device, status, retained, now) {
    if (!device.firstArrival) device.firstArrival = now;
    const published = status.time ?? null;
    const previous = device.status;
    if (status.state === "offline" && status.reason === "connection lost") {
      // The will: the broker's word, published when the connection ended,
      // which the bridge never knew. The device was there at its last
      // status, so it has been offline since after that; met without one,
      // since before this page heard of it.
      if (!previous || previous.state === "online" || !device.offline)
        device.offline = device.seenAt ? { since: device.seenAt, bound: "after" } : { since: now, bound: "before" };
      keepLastValues(device, status);
      return;
    }
    // A retained status may be old: it was seen when it was published, if
    // the device's clock says so and that is not in this page's future.
    const seenAt = retained && published !== null ? Math.min(published, now) : now;
    if (device.arrivedAt && !retained) {
      device.arrivalGaps.push(now - device.arrivedAt);
      if (device.arrivalGaps.length > 5) device.arrivalGaps.shift();
    }
    device.arrivedAt = now;
    device.seenAt = seenAt;

    if (status.state === "online") {
      if (status.since !== undefined) device.onlineSince = Math.min(status.since, seenAt);
      else if (status.uptime_s !== undefined && published !== null) device.onlineSince = published - status.uptime_s * 1000;
      else if (!previous || previous.state !== "online") device.onlineSince = seenAt;
      device.offline = null;
    } else {
      device.offline = { since: status.since ?? seenAt, bound: null };
    }
    if (status.messages === undefined) {
      keepLastValues(device, status);
      return;
    }
    device.status = status;
    addSample(device, status, published ?? now, now);
  }

  // A status without counters (the will) keeps the device's last values.
  function keepLastValues(device, status) {
    const previous = device.status;
    if (!previous) {
      device.status = status;
      return;
    }
    const kept = Object.assign(Object.create(null), previous);
    kept.state = status.state;
    kept.reason = status.reason;
    if (status.status_interval_s !== undefined) kept.status_interval_s = status.status_interval_s;
    kept.invalid = status.invalid;
    device.status = kept;
  }

  function addSample(device, status, t, now) {
    const sample = {
      t,
      arrived: now,
      messages: status.messages,
      bytes: status.bytes ?? 0,
      dropped: status.dropped ?? 0,
      losses: status.losses ?? 0,
      reconnects: reconnectTotal(status),
    };
    const samples = device.samples;
    const last = samples[samples.length - 1];
    if (last && (sample.messages < last.messages || sample.t < last.t)) {
      // Counters went back: the bridge started again.
      device.samples = [];
    } else if (last && sample.t === last.t) {
      // The same status again (this page subscribed again): no interval.
      samples.pop();
    } else if (last && last.reconnects !== null && sample.reconnects !== null && sample.reconnects > last.reconnects) {
      device.reconnectEvents.push({ t: now, count: sample.reconnects - last.reconnects });
    }
    device.samples.push(sample);
    while (device.samples.length > 2 && (device.samples[0].t < t - HISTORY_MS || device.samples.length > HISTORY_SAMPLES))
      device.samples.shift();
  }

  // The seconds between a device's statuses.
  function interval(device) {
    const announced = device.status && device.status.status_interval_s;
    if (announced) return announced;
    // A bridge that does not announce its interval publishes on it: the
    // longest of the recent gaps between its statuses is the interval.
    if (device.arrivalGaps.length >= 2) return Math.max(...device.arrivalGaps) / 1000;
    return DEFAULT_INTERVAL_S;
  }

  // Messages and bytes a second over the last interval only: the bridge's
  // own, per channel; from its last two statuses when it has none.
  function rates(device) {
    const channels = (device.status && device.status.channels) || [];
    let messages = null;
    let bytes = null;
    for (const channel of channels) {
      if (channel.messages_per_s !== undefined) messages = (messages || 0) + channel.messages_per_s;
      if (channel.bytes_per_s !== undefined) bytes = (bytes || 0) + channel.bytes_per_s;
    }
    if (messages !== null) return { messages, bytes };
    const samples = device.samples;
    if (samples.length < 2) return { messages: null, bytes: null };
    const a = samples[samples.length - 2];
    const b = samples[samples.length - 1];
    const seconds = (b.t - a.t) / 1000;
    return { messages: (b.messages - a.messages) / seconds, bytes: (b.bytes - a.bytes) / seconds };
  }

  function lastInterval(device, field) {
    const samples = device.samples;
    if (samples.length < 2) return null;
    return samples[samples.length - 1][field] - samples[samples.length - 2][field];
  }

  function reconnectsIn10Minutes(device, now) {
    if (device.reconnectEvents.length === 0) return 0;
    device.reconnectEvents = device.reconnectEvents.filter((event) => event.t >= now - HISTORY_MS);
    return device.reconnectEvents.reduce((total, event) => total + event.count, 0);
  }

  // The rate and the drops and losses of each interval of the last ten
  // minutes, at the time each interval's status arrived.
  function history(device) {
    const rate = [];
    const drops = [];
    for (let i = 1; i < device.samples.length; i++) {
      const a = device.samples[i - 1];
      const b = device.samples[i];
      const seconds = (b.t - a.t) / 1000;
      if (seconds <= 0) continue;
      rate.push({ t: b.arrived, value: (b.messages - a.messages) / seconds });
      drops.push({ t: b.arrived, value: b.dropped - a.dropped + b.losses - a.losses });
    }
    return { rate, drops };
  }

  function describeChannel(channel) {
    return `channel ${channel.channel} ${channel.state}${channel.reason ? `: ${channel.reason}` : ""}`;
  }

  // What keeps an online bridge from its streams at `now`: each channel not
  // subscribed, and each subscribed channel without a message, with the
  // seconds that has lasted; `degraded` once one has lasted longer than
  // three intervals. The bridge publishes at each change of a channel's
  // state, so a state holds until the next status says otherwise; of a
  // silence only the status's own age of the last message is known.
  function trouble(device, now) {
    const status = device.status;
    const age = Math.max(0, now - device.seenAt) / 1000;
    const limit = INTERVALS * interval(device);
    const parts = [];
    let degraded = false;
    let began = null;
    for (const channel of status.channels || []) {
      let lasted = null;
      let said = null;
      if (channel.state !== undefined && channel.state !== "subscribed") {
        said = describeChannel(channel);
        if (channel.since_s !== undefined) lasted = channel.since_s + age;
      } else if (channel.last_message_age_s !== undefined) {
        // Subscribed: silent since its last message, or since it was
        // subscribed when it has had none.
        lasted = channel.last_message_age_s ?? channel.since_s ?? 0;
        if (lasted > limit) said = `channel ${channel.channel} silent`;
      }
      if (said === null) continue;
      if (lasted !== null && lasted > limit) {
        degraded = true;
        const start = now - lasted * 1000;
        began = began === null ? start : Math.min(began, start);
      }
      parts.push(lasted === null ? said : `${said} (${Math.round(lasted)}\u00a0s)`);
    }
    // An older bridge says it of the service as a whole.
    if (parts.length === 0 && status.service === "waiting") parts.push("service waiting");
    return { degraded, began, reason: parts.length ? parts.join("; ") : null };
  }

  // An offline device has no current interval: what it dropped before it
  // went is in its totals.
  function dropping(state, view) {
    return state !== "offline" && ((view.dropsLast || 0) > 0 || (view.lossesLast || 0) > 0);
  }

  function plural(n, word) {
    return `${n}\u00a0${word}${n === 1 ? "" : "s"}`;
  }

  // The command that serves a device's channel on a workstation, with every
  // value in single quotes for the shell: pasted into a shell, it runs the
  // relay and nothing else.
  function shellQuote(value) {
    return `'${String(value).replace(/'/g, "'\\''")}'`;
  }

  // The fleet under one topic prefix, as this page has heard of it.
  class Fleet {
    constructor(prefix, rules = { ...DEFAULT_RULES }) {
      this.prefix = prefix;
      this.prefixParts = prefix.split("/").length;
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
      const rest = topic.split("/").slice(this.prefixParts);
      if (rest.length === 2 && rest[1] === "status") {
        const id = rest[0];
        if (payload.length === 0) {
          this.devices.delete(id);
          return;
        }
        const status = readStatus(parse(payload));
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
        const table = readClasses(parse(payload));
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
      let state;
      let since;
      let sinceBound = null;
      let reason = null;
      if (status.state !== "online") {
        state = "offline";
        ({ since, bound: sinceBound } = device.offline || { since: device.seenAt, bound: null });
        reason = status.reason ?? null;
      } else if (judged - device.seenAt > INTERVALS * interval(device) * 1000) {
        state = "stale";
        since = device.seenAt;
        reason = "no status";
      } else {
        const found = trouble(device, judged);
        state = found.degraded ? "degraded" : "online";
        since = found.degraded ? found.began : device.onlineSince;
        reason = found.reason;
      }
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
    // those with acknowledged ones; the counts
    // are of every device, whatever the search and filter show.
    table(now, { search = "", filter = "", sortKey = "id", ascending = true, alertsFirst = false } = {}) {
      const blindAt = this.blindSince;
      const counts = { online: 0, degraded: 0, stale: 0, offline: 0, unknown: 0, dropping: 0, alerts: 0 };
      let openAlerts = 0;
      let reported = 0;
      const words = search.trim().toLowerCase().split(/\s+/).filter(Boolean);
      const rows = [];
      for (const device of this.devices.values()) {
        if (!device.status) continue;
        reported += 1;
        const v = this.view(device, now, blindAt);
        counts[v.state] += 1;
        if (v.dropping) counts.dropping += 1;
        counts.alerts += v.alerts.length;
        for (const alert of v.alerts) if (!alert.acknowledged) openAlerts += 1;
        if (filter === "alert" ? v.alerts.length === 0 : filter && v.state !== filter && v.was !== filter) continue;
        if (words.length && !words.every((word) => device.key.includes(word) || v.state.includes(word) || v.was.includes(word)))
          continue;
        rows.push([device, v]);
      }
      rows.sort(order(sortKey, ascending, alertsFirst));
      return { rows, counts, openAlerts, reported, blindAt };
    }

    // The command for each channel of a device that a workstation runs to
    // serve that channel's stream, or the reason there is none.
    commands(device) {
      if (!PLAIN_ID.test(device.id))
        return { reason: "the device's id is not a plain name (letters, digits, - and _): no command is built from it" };
      const status = device.status || {};
      const broker = typeof status.broker === "string" && /^mqtts?:\/\/[^\s]+$/.test(status.broker) ? status.broker : null;
      const numbers = new Set([...(status.channels || []).map((c) => c.channel), ...device.classes.keys()]);
      const lines = [...numbers].sort((a, b) => a - b).map((channel) => ({
        channel,
        text: `tarvik-sim --from-mqtt ${shellQuote(broker || "mqtt://BROKER:1883")} --topic ${shellQuote(`${this.prefix}/${device.id}/${channel}/scene`)}`,
      }));
      return { lines, brokerKnown: broker !== null };
    }
  }

  function byId(a, b) {
    return a.id < b.id ? -1 : a.id > b.id ? 1 : 0;
  }

  // Open alerts first, then acknowledged ones, then none.
  function alertRank(view) {
    if (view.alerts.length === 0) return 2;
    return view.alerts.some((alert) => !alert.acknowledged) ? 0 : 1;
  }

  function order(sortKey, ascending, alertsFirst) {
    const direction = ascending ? 1 : -1;
    return ([da, va], [db, vb]) => {
      if (alertsFirst) {
        const rank = alertRank(va) - alertRank(vb);
        if (rank !== 0) return rank;
      }
      let result = 0;
      if (sortKey === "state") result = STATE_ORDER[va.was] - STATE_ORDER[vb.was];
      else if (sortKey === "last-seen") result = va.seenAt - vb.seenAt;
      else if (sortKey === "rate") result = (va.rate ?? -1) - (vb.rate ?? -1);
      else if (sortKey === "drops") result = (va.dropsTotal ?? -1) - (vb.dropsTotal ?? -1);
      if (result === 0) result = byId(da, db);
      return direction * result;
    };
  }

  Object.assign(exported, {
    HISTORY_MS, INTERVALS, DEFAULT_RULES, rulesFrom, readStatus, shellQuote, interval, history, Fleet,
  });
})(typeof module === "object" && module.exports
  ? module.exports
  : (globalThis.tarvikFleetModel = {}));
