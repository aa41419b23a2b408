// A status and a classification table as the page uses them, from whatever
// a device published: every field is taken by its type, and one of the
// wrong type is left out and named, so that a hostile or broken device
// shows "invalid" in its own row and harms nothing else.

function number(value) {
  return typeof value === "number" && Number.isFinite(value) ? value : null;
}

export function count(value) {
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

const CHANNEL_STATES = new Set(["subscribed", "waiting", "lost"]);

// Each field that a status may hold and what reads it; a reader gives null
// for a value of the wrong type.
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
// object, or no state of the two a bridge publishes). `invalid` names the
// fields left out for their type.
export function readStatus(raw) {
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

// A classification table's entries, each an integer id and a name, and how
// many entries were not.
export function readClasses(raw) {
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

// The JSON in `payload` (bytes), or null.
export function parseJson(payload) {
  try {
    return JSON.parse(new TextDecoder().decode(payload));
  } catch {
    return null;
  }
}
