// One device as the page has heard of it: its last status, the samples of
// its counters over the last ten minutes, when it was seen, and what its
// state is at a given moment. Every call that depends on the time is given
// it, in ms.

export const HISTORY_MS = 10 * 60 * 1000;
const HISTORY_SAMPLES = 600;
// Stale, degraded, quiet and the offline alert's default all count in a
// device's own status intervals.
export const INTERVALS = 3;
const DEFAULT_INTERVAL_S = 10;

export function newDevice(id) {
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

export function applyStatus(device, status, retained, now) {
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
export function interval(device) {
  const announced = device.status && device.status.status_interval_s;
  if (announced) return announced;
  // A bridge that does not announce its interval publishes on it: the
  // longest of the recent gaps between its statuses is the interval.
  if (device.arrivalGaps.length >= 2) return Math.max(...device.arrivalGaps) / 1000;
  return DEFAULT_INTERVAL_S;
}

// Messages and bytes a second over the last interval only: the bridge's
// own, per channel; from its last two statuses when it has none.
export function rates(device) {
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

export function lastInterval(device, field) {
  const samples = device.samples;
  if (samples.length < 2) return null;
  return samples[samples.length - 1][field] - samples[samples.length - 2][field];
}

export function reconnectsIn10Minutes(device, now) {
  if (device.reconnectEvents.length === 0) return 0;
  device.reconnectEvents = device.reconnectEvents.filter((event) => event.t >= now - HISTORY_MS);
  return device.reconnectEvents.reduce((total, event) => total + event.count, 0);
}

// The rate and the drops and losses of each interval of the last ten
// minutes, at the time each interval's status arrived.
export function history(device) {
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
export function trouble(device, now) {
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
export function dropping(state, view) {
  return state !== "offline" && ((view.dropsLast || 0) > 0 || (view.lossesLast || 0) > 0);
}


// The device's state at `now` (offline, stale, degraded or online), since
// when (`sinceBound` "after" or "before" when that is a bound only), and
// why. Without a will (`hasWill` false: NATS has none) a bridge that died
// leaves its last status, online, behind: a status older than three
// intervals then says that the device is gone, since after that status.
export function judge(device, now, hasWill = true) {
  const status = device.status;
  if (status.state !== "online") {
    const { since, bound } = device.offline || { since: device.seenAt, bound: null };
    return { state: "offline", since, sinceBound: bound, reason: status.reason ?? null };
  }
  if (now - device.seenAt > INTERVALS * interval(device) * 1000) {
    if (!hasWill)
      return { state: "offline", since: device.seenAt, sinceBound: "after", reason: `no status for ${INTERVALS} intervals` };
    return { state: "stale", since: device.seenAt, sinceBound: null, reason: "no status" };
  }
  const found = trouble(device, now);
  return {
    state: found.degraded ? "degraded" : "online",
    since: found.degraded ? found.began : device.onlineSince,
    sinceBound: null,
    reason: found.reason,
  };
}
