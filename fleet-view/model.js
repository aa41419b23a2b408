// The fleet view's model: what the page knows of each device from the
// statuses and classification tables that the broker hands it, and what
// it makes of them (states, staleness, rates, drops, alerts, counts, the
// rows of the table). Nothing here touches the page, a clock or the
// network: every call that depends on the time is given it, in ms.
//
// A classic script, not an ES module: mosquitto serves the page's files
// without a Content-Type, and browsers run a module only when it comes as
// JavaScript. The page finds it as the global tarvikFleetModel, node's
// tests as the CommonJS module's exports.
"use strict";

((exported) => {
  const HISTORY_MS = 10 * 60 * 1000;
  const STALE_FACTOR = 3;
  const DEFAULT_INTERVAL_S = 10;
  const RATE_WINDOW_MS = 10 * 1000;
  const STATE_ORDER = { offline: 0, stale: 1, online: 2 };

  const DEFAULT_RULES = Object.freeze({
    offline: true,
    offlineSeconds: 60,
    drops: true,
    reconnects: true,
    reconnectsCount: 3,
  });

  // The rules kept from an earlier visit, over the defaults; what cannot be
  // read leaves the defaults.
  function rulesFrom(savedText) {
    const rules = { ...DEFAULT_RULES };
    try {
      const saved = JSON.parse(savedText || "{}");
      if (saved && typeof saved === "object") Object.assign(rules, saved);
    } catch {
      // Not JSON: the defaults.
    }
    return rules;
  }

  // Device

  function newDevice(id) {
    return {
      id,
      status: null,
      samples: [], // {t (device time, ms), arrived, messages, bytes, dropped, losses, reconnects}
      seenAt: 0, // when the last status was published, as well as this page can tell
      arrivedAt: 0,
      onlineSince: 0,
      offlineSince: 0,
      reconnectEvents: [], // {t, count}
      classes: new Map(), // channel -> [{id, name}]
      acknowledged: new Map(), // alert kind -> start of the episode acknowledged
      alertStarts: new Map(), // alert kind -> when it began
      arrivalGaps: [],
    };
  }

  function number(value) {
    return typeof value === "number" && Number.isFinite(value) ? value : null;
  }

  function deviceTime(status) {
    const parsed = typeof status.time === "string" ? Date.parse(status.time) : NaN;
    return Number.isFinite(parsed) ? parsed : null;
  }

  function reconnectTotal(status) {
    const broker = number(status.broker_reconnects);
    const service = number(status.service_reconnects);
    return broker === null && service === null ? null : (broker || 0) + (service || 0);
  }

  function applyStatus(device, status, retained, now) {
    const published = deviceTime(status);
    if (status.reason === "connection lost") {
      // The will comes from the broker, not from the device: it says when
      // the device went away (when it arrives live), not when it was seen.
      if (!device.status || device.status.state === "online" || !device.offlineSince)
        device.offlineSince = retained ? device.seenAt || now : now;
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

    const wasOnline = device.status && device.status.state === "online";
    if (status.state === "online") {
      const uptime = number(status.uptime_s);
      if (uptime !== null && published !== null) device.onlineSince = published - uptime * 1000;
      else if (!wasOnline) device.onlineSince = seenAt;
      device.offlineSince = 0;
    } else if (wasOnline || !device.offlineSince) {
      device.offlineSince = seenAt;
    }
    if (typeof status.messages !== "number") {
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
    device.status = Object.assign({}, previous, {
      state: status.state,
      reason: status.reason,
      status_interval_s: number(status.status_interval_s) ?? previous.status_interval_s,
    });
  }

  function addSample(device, status, t, now) {
    const sample = {
      t,
      arrived: now,
      messages: status.messages,
      bytes: number(status.bytes) ?? 0,
      dropped: number(status.dropped) ?? 0,
      losses: number(status.losses) ?? 0,
      reconnects: reconnectTotal(status),
    };
    const last = device.samples[device.samples.length - 1];
    if (last && (sample.messages < last.messages || sample.t < last.t)) {
      // Counters went back: the bridge started again.
      device.samples = [];
    } else if (last && sample.t === last.t) {
      // The same status again (this page subscribed again): no interval.
      device.samples.pop();
    } else if (last && last.reconnects !== null && sample.reconnects !== null && sample.reconnects > last.reconnects) {
      device.reconnectEvents.push({ t: now, count: sample.reconnects - last.reconnects });
    }
    device.samples.push(sample);
    while (device.samples.length > 2 && device.samples[0].t < t - HISTORY_MS) device.samples.shift();
  }

  // The seconds between a device's statuses.
  function interval(device) {
    const announced = device.status && number(device.status.status_interval_s);
    if (announced && announced > 0) return announced;
    // A bridge that does not announce its interval publishes on it: the
    // longest of the recent gaps between its statuses is the interval.
    if (device.arrivalGaps.length >= 2) return Math.max(...device.arrivalGaps) / 1000;
    return DEFAULT_INTERVAL_S;
  }

  function since(device, state) {
    if (state === "online") return device.onlineSince;
    if (state === "stale") return device.seenAt;
    return device.offlineSince;
  }

  // Rates over the last ten seconds or two intervals of counters, whichever
  // is longer; the bridge's own over its last interval until two statuses
  // have arrived.
  function rates(device) {
    const samples = device.samples;
    const last = samples[samples.length - 1];
    const window = Math.max(RATE_WINDOW_MS, 2 * interval(device) * 1000);
    let first = null;
    for (const sample of samples) {
      if (sample !== last && sample.t >= last.t - window) {
        first = sample;
        break;
      }
    }
    if (!first && samples.length >= 2) first = samples[samples.length - 2];
    if (first) {
      const seconds = (last.t - first.t) / 1000;
      return {
        messages: (last.messages - first.messages) / seconds,
        bytes: (last.bytes - first.bytes) / seconds,
      };
    }
    const channels = (device.status && Array.isArray(device.status.channels) && device.status.channels) || [];
    const sum = (field) => {
      const values = channels.map((c) => number(c[field])).filter((v) => v !== null);
      return values.length ? values.reduce((a, b) => a + b, 0) : null;
    };
    return { messages: sum("messages_per_s"), bytes: sum("bytes_per_s") };
  }

  function lastInterval(device, field) {
    const samples = device.samples;
    if (samples.length < 2) return null;
    return samples[samples.length - 1][field] - samples[samples.length - 2][field];
  }

  function reconnectsIn10Minutes(device, now) {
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

  // An online bridge whose provider is away or refusing says so per channel.
  function channelTrouble(status) {
    const channels = Array.isArray(status.channels) ? status.channels : [];
    const troubled = channels.filter((c) => typeof c.state === "string" && c.state !== "subscribed");
    // An older bridge says it of the service as a whole.
    if (troubled.length === 0) return status.service === "waiting" ? "service waiting" : null;
    return troubled.map((c) => `channel ${c.channel} ${c.state}${c.reason ? `: ${c.reason}` : ""}`).join("; ");
  }

  // An offline device has no current interval: what it dropped before it
  // went is in its totals.
  function dropping(view) {
    return view.state !== "offline" && ((view.dropsLast || 0) > 0 || (view.lossesLast || 0) > 0);
  }

  function parse(payload) {
    try {
      const value = JSON.parse(new TextDecoder().decode(payload));
      return value && typeof value === "object" && !Array.isArray(value) ? value : null;
    } catch {
      return null;
    }
  }

  // The fleet under one topic prefix, as this page has heard of it.
  class Fleet {
    constructor(prefix, rules = { ...DEFAULT_RULES }) {
      this.prefix = prefix;
      this.rules = rules;
      this.devices = new Map();
      this.unreadable = 0;
      this.lastUnreadable = null;
      // While this page has lost the broker, silence tells nothing of the
      // devices: their staleness is judged as of the moment the page went
      // blind.
      this.blindSince = 0;
    }

    brokerLost(now) {
      if (!this.blindSince) this.blindSince = now;
    }

    brokerBack() {
      this.blindSince = 0;
    }

    // A message on `topic` with `payload` (bytes), `retained` as the broker
    // flagged it, arrived at `now`.
    receive(topic, payload, retained, now) {
      const parts = topic.split("/");
      const rest = parts.slice(this.prefix.split("/").length);
      if (rest.length === 2 && rest[1] === "status") {
        const id = rest[0];
        if (payload.length === 0) {
          this.devices.delete(id);
          return;
        }
        const status = parse(payload);
        if (!status || typeof status.state !== "string") return this.noteUnreadable(topic);
        // Everything below may count on a list of channel objects.
        status.channels = Array.isArray(status.channels)
          ? status.channels.filter((c) => c && typeof c === "object" && !Array.isArray(c))
          : undefined;
        applyStatus(this.device(id), status, retained, now);
      } else if (rest.length === 3 && rest[2] === "classes") {
        const id = rest[0];
        const channel = Number(rest[1]);
        if (!Number.isInteger(channel)) return this.noteUnreadable(topic);
        const device = this.device(id);
        if (payload.length === 0) {
          device.classes.delete(channel);
        } else {
          const table = parse(payload);
          if (!table || !Array.isArray(table.classes)) return this.noteUnreadable(topic);
          device.classes.set(channel, table.classes.filter((entry) => entry && typeof entry === "object"));
        }
      }
    }

    device(id) {
      if (!this.devices.has(id)) this.devices.set(id, newDevice(id));
      return this.devices.get(id);
    }

    noteUnreadable(topic) {
      this.unreadable += 1;
      this.lastUnreadable = topic;
    }

    stateOf(device, now) {
      if (!device.status || device.status.state !== "online") return "offline";
      const judged = this.blindSince ? Math.min(now, this.blindSince) : now;
      return judged - device.seenAt > STALE_FACTOR * interval(device) * 1000 ? "stale" : "online";
    }

    conditions(view, now) {
      const rules = this.rules;
      const raised = [];
      if (rules.offline && view.state !== "online" && now - view.since >= rules.offlineSeconds * 1000)
        raised.push(["offline", `${view.state} for more than ${rules.offlineSeconds}\u00a0s`]);
      if (rules.drops && dropping(view))
        raised.push(["drops", "drops or losses in the last interval"]);
      if (rules.reconnects && view.reconnects10 > rules.reconnectsCount)
        raised.push(["reconnects", `${view.reconnects10} reconnects in 10 min`]);
      return raised;
    }

    // The alerts raised now, each acknowledged or not; an alert that clears
    // ends its episode, and its acknowledgement with it.
    updateAlerts(device, raised, now) {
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

    // What a device's row shows at `now`.
    view(device, now) {
      const state = this.stateOf(device, now);
      const status = device.status || {};
      const rate = rates(device);
      const result = {
        state,
        since: since(device, state),
        seenAt: device.seenAt,
        reason: state === "online" ? channelTrouble(status) : status.reason || (state === "stale" ? "no status" : null),
        library: status.library,
        format: number(status.data_format),
        channels: Array.isArray(status.channels) ? status.channels.map((c) => c.channel).join(", ") : null,
        rate: rate.messages,
        megabytes: rate.bytes === null ? null : rate.bytes / 1e6,
        dropsLast: lastInterval(device, "dropped"),
        dropsTotal: number(status.dropped),
        lossesLast: lastInterval(device, "losses"),
        lossesTotal: number(status.losses),
        brokerReconnects: number(status.broker_reconnects),
        serviceReconnects: number(status.service_reconnects),
        reconnects10: reconnectsIn10Minutes(device, now),
        broker: status.broker,
      };
      result.flapping = result.reconnects10 > this.rules.reconnectsCount;
      result.dropping = dropping(result);
      result.alerts = this.updateAlerts(device, this.conditions(result, now), now);
      return result;
    }

    // The table at `now`: the rows that pass the search (words that the id
    // or the state holds) and the state filter (a state, "alert" or none),
    // in the order asked for; the counts are of every device, whatever the
    // search and filter show.
    table(now, { search = "", filter = "", sortKey = "id", ascending = true } = {}) {
      const all = [...this.devices.values()].filter((d) => d.status).map((d) => [d, this.view(d, now)]);
      all.sort(order(sortKey, ascending));
      const counts = { online: 0, offline: 0, stale: 0, dropping: 0, alerts: 0 };
      let openAlerts = 0;
      const words = search.trim().toLowerCase().split(/\s+/).filter(Boolean);
      const rows = [];
      for (const [device, v] of all) {
        counts[v.state] += 1;
        if (v.dropping) counts.dropping += 1;
        counts.alerts += v.alerts.length;
        openAlerts += v.alerts.filter((a) => !a.acknowledged).length;
        if (filter === "alert" ? v.alerts.length === 0 : filter && v.state !== filter) continue;
        const haystack = `${device.id} ${v.state}`.toLowerCase();
        if (words.every((word) => haystack.includes(word))) rows.push([device, v]);
      }
      return { rows, counts, openAlerts, reported: all.length };
    }
  }

  function order(sortKey, ascending) {
    return ([da, va], [db, vb]) => {
      let result = 0;
      if (sortKey === "state") result = STATE_ORDER[va.state] - STATE_ORDER[vb.state];
      else if (sortKey === "last-seen") result = va.seenAt - vb.seenAt;
      else if (sortKey === "rate") result = (va.rate ?? -1) - (vb.rate ?? -1);
      else if (sortKey === "drops") result = (va.dropsTotal ?? -1) - (vb.dropsTotal ?? -1);
      if (result === 0) result = da.id < db.id ? -1 : da.id > db.id ? 1 : 0;
      return ascending ? result : -result;
    };
  }

  Object.assign(exported, { HISTORY_MS, DEFAULT_RULES, rulesFrom, number, interval, history, Fleet });
})(typeof module === "object" && module.exports
  ? module.exports
  : (globalThis.tarvikFleetModel = {}));
