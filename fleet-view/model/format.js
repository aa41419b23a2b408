// What the page writes for the values of a row, the detail and the CSV:
// "–" for a value that is not there, bytes and durations in units that
// keep them short, times of day, and CSV fields that a spreadsheet takes as
// text.

export const DASH = "–";

export function text(value) {
  return value === null || value === undefined || value === "" ? DASH : String(value);
}

export function fixed(value, digits) {
  return value === null || value === undefined || !Number.isFinite(value) ? DASH : value.toFixed(digits);
}

// Bytes in the unit that keeps them short: 512 B, 25.8 kB, 9.18 MB.
export function bytes(value) {
  if (value === null || value === undefined || !Number.isFinite(value)) return DASH;
  const units = [["GB", 1e9], ["MB", 1e6], ["kB", 1e3]];
  for (const [unit, size] of units) {
    if (Math.abs(value) >= size) {
      const scaled = value / size;
      return `${scaled.toFixed(scaled < 10 ? 2 : scaled < 100 ? 1 : 0)} ${unit}`;
    }
  }
  return `${Math.round(value)} B`;
}

// The time `ms`, of day if it is of the day of `now`, else with its date.
export function clock(ms, now) {
  if (!ms) return DASH;
  const date = new Date(ms);
  return date.toDateString() === new Date(now).toDateString()
    ? date.toLocaleTimeString([], { hour12: false })
    : date.toLocaleString([], { hour12: false });
}

export function duration(ms) {
  const seconds = Math.max(0, Math.round(ms / 1000));
  if (seconds < 60) return `${seconds} s`;
  if (seconds < 3600) return `${Math.floor(seconds / 60)} min ${seconds % 60} s`;
  return `${Math.floor(seconds / 3600)} h ${Math.floor((seconds % 3600) / 60)} min`;
}

export function age(ms, now) {
  return ms ? `${duration(now - ms)} ago` : DASH;
}

// Since when: a time, or how long at most (the device went away after it)
// or at least (offline when this page first heard of it).
export function sinceText(view, now) {
  if (!view.since) return DASH;
  if (view.sinceBound === "after") return `at most ${age(view.since, now)}`;
  if (view.sinceBound === "before") return `at least ${age(view.since, now)}`;
  return clock(view.since, now);
}

export const iso = (ms) => (ms ? new Date(ms).toISOString() : "");

// A field that a spreadsheet would take for a formula is led by an
// apostrophe; nothing is an empty field.
export function csvField(value) {
  if (value === null || value === undefined) return "";
  let field = typeof value === "number" ? String(Math.round(value * 1000) / 1000) : String(value);
  if (/^[=+\-@\t\r]/.test(field) && typeof value !== "number") field = `'${field}`;
  return /[",\n\r']/.test(field) ? `"${field.replace(/"/g, '""')}"` : field;
}

// The top of a chart's value axis: a round number above `max`; of counts,
// one whose half is a count too.
export function roundUp(max, counts) {
  if (counts && max <= 2) return 2;
  if (!(max > 0)) return 1;
  const step = 10 ** Math.floor(Math.log10(max));
  for (const factor of counts ? [1, 2, 4, 10] : [1, 2, 2.5, 5, 10]) if (factor * step >= max) return factor * step;
  return 10 * step;
}
