// The columns of the table and of the CSV export: what each shows of a
// device's view.
import { DASH, age, bytes, csvField, fixed, iso, sinceText, text } from "./format.js";

export const INVALID = "invalid";

const pair = (last, total) => `${text(last)} / ${text(total)}`;
const alertsText = (v) => v.alerts.map((a) => a.text + (a.acknowledged ? " (acknowledged)" : "")).join("; ");

// Each column: its field name (the tests' and scripts' hook), the label a
// phone's card shows, the status fields it comes from (a field of the
// wrong type shows as invalid), and the cell's text.
export const COLUMNS = [
  ["id", "device", [], (d) => d.id],
  ["state", "state", [], (d, v) => (v.state === "unknown" ? `unknown (was ${v.was})` : v.state)],
  ["since", "since", ["since", "time", "uptime_s"], (d, v, now) => sinceText(v, now)],
  ["last-seen", "last seen", ["time"], (d, v, now) => age(v.seenAt, now)],
  ["reason", "reason", ["reason"], (d, v) => text(v.reason)],
  ["library", "library", ["library"], (d, v) => text(v.library)],
  ["format", "data format", ["data_format"], (d, v) => text(v.format)],
  ["channels", "channels", ["channels"], (d, v) => text(v.channels)],
  ["rate", "msg/s", ["messages"], (d, v) => fixed(v.rate, 1)],
  ["throughput", "throughput", ["bytes"], (d, v) => (v.bytesPerSecond === null ? DASH : `${bytes(v.bytesPerSecond)}/s`)],
  ["drops", "drops", ["dropped"], (d, v) => pair(v.dropsLast, v.dropsTotal)],
  ["losses", "losses", ["losses"], (d, v) => pair(v.lossesLast, v.lossesTotal)],
  ["reconnects", "reconnects", ["broker_reconnects", "service_reconnects"], (d, v) =>
    `${text(v.brokerReconnects)} / ${text(v.serviceReconnects)}${v.flapping ? " flapping" : ""}`],
  ["broker", "broker", ["broker"], (d, v) => text(v.broker)],
  ["alert", "alert", [], (d, v) => alertsText(v)],
].map(([field, label, sources, value]) => ({ field, label, sources, value }));

// The text of each cell of the row of `device` seen as `view` at `now`,
// and whether it stands for an invalid field.
export function cells(device, view, now) {
  const invalid = new Set(view.invalid.map((name) => name.replace(/\[.*$/, "")));
  return COLUMNS.map(({ field, sources, value }) => {
    const bad = sources.some((name) => invalid.has(name));
    return { field, invalid: bad, text: bad ? INVALID : value(device, view, now) };
  });
}

// CSV: one value per column, times in ISO 8601.
const CSV_COLUMNS = [
  ["device", (d) => d.id],
  ["state", (d, v) => v.state],
  ["last known state", (d, v) => v.was],
  ["since", (d, v) => iso(v.since)],
  ["since is", (d, v) => (v.since ? { after: "at most", before: "at least" }[v.sinceBound] || "exact" : null)],
  ["last seen", (d, v) => iso(v.seenAt)],
  ["reason", (d, v) => v.reason],
  ["invalid fields", (d, v) => v.invalid.join(" ")],
  ["library", (d, v) => v.library],
  ["data format", (d, v) => v.format],
  ["channels", (d, v) => v.channels],
  ["messages/s", (d, v) => v.rate],
  ["bytes/s", (d, v) => v.bytesPerSecond],
  ["drops in the interval", (d, v) => v.dropsLast],
  ["drops in all", (d, v) => v.dropsTotal],
  ["losses in the interval", (d, v) => v.lossesLast],
  ["losses in all", (d, v) => v.lossesTotal],
  ["broker reconnects", (d, v) => v.brokerReconnects],
  ["service reconnects", (d, v) => v.serviceReconnects],
  ["reconnects in 10 min", (d, v) => v.reconnects10],
  ["broker", (d, v) => v.broker],
  ["alerts", (d, v) => alertsText(v)],
];

// The CSV of the [device, view] `rows`, a header line first, each line
// ended by CR LF.
export function csv(rows) {
  const lines = [CSV_COLUMNS.map(([label]) => csvField(label)).join(",")];
  for (const [device, v] of rows) lines.push(CSV_COLUMNS.map(([, value]) => csvField(value(device, v))).join(","));
  return lines.join("\r\n") + "\r\n";
}
