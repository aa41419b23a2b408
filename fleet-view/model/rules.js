// The alert rules: the defaults, and those kept from an earlier visit.
import { count } from "./fields.js";
import { INTERVALS } from "./device.js";

export const DEFAULT_RULES = Object.freeze({
  offline: true,
  offlineIntervals: INTERVALS,
  degraded: true,
  drops: true,
  reconnects: true,
  reconnectsCount: 3,
});

// The rules saved as `savedText`, over the defaults: only the known rules,
// each of its own type; anything else leaves the default.
export function rulesFrom(savedText) {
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
