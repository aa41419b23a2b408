// The Node that runs the fleet view's test against what every package that
// package-lock.json pins says it needs: a pin that asks for a newer Node
// than Debian's fails here by name, instead of as an error deep in the
// browser test (or as a warning that `npm ci` may hide).
//
// npm reads `engines` as an object with a semver range under `node`; the
// older list form (`["node >= 6.0"]`) is a note that npm ignores, and so
// does this check. Of semver's ranges it reads what npm's lock files hold:
// comparators (`>=`, `>`, `<=`, `<`, `=`, `^`, `~`, none) on versions whose
// parts may be missing or `x`, joined by spaces and `||`. Anything else (a
// hyphen range, a prerelease) is an error, never a pass.
import { describe, test } from "node:test";
import assert from "node:assert/strict";
import fs from "node:fs";

const PART = "(\\d+|[xX*])";
const COMPARATOR = new RegExp(`^(<=|>=|<|>|=|\\^|~)?v?${PART}(?:\\.${PART}(?:\\.${PART})?)?$`);

function compare(a, b) {
  for (let i = 0; i < 3; i++) {
    if (a[i] !== b[i]) return a[i] - b[i];
  }
  return 0;
}

// The versions that one comparator allows, as [low, high): low included,
// high excluded, either missing for no bound. Node's versions have no
// prerelease, so ">1.2.3" is ">=1.2.4" and "<=1.2.3" is "<1.2.4".
function bounds(comparator) {
  const match = COMPARATOR.exec(comparator);
  if (!match) throw new Error(`cannot read the comparator "${comparator}"`);
  const [, operator = "=", ...parts] = match;
  // The parts given, up to the first one missing or "x".
  const given = [];
  for (const part of parts) {
    if (part === undefined || /^[xX*]$/.test(part)) break;
    given.push(Number(part));
  }
  const floor = [...given, 0, 0, 0].slice(0, 3);
  // The first version above all those that share the first n parts given.
  const above = (n) => (n === 0 ? undefined : [...given.slice(0, n - 1), given[n - 1] + 1, 0, 0].slice(0, 3));
  const none = { high: [0, 0, 0] };
  switch (operator) {
    case ">=":
      return { low: floor };
    case ">":
      return given.length === 0 ? none : { low: above(given.length) };
    case "<":
      return given.length === 0 ? none : { high: floor };
    case "<=":
      return { high: above(given.length) };
    case "~":
      return { low: floor, high: above(Math.min(given.length, 2)) };
    case "^": {
      const firstNonZero = given.findIndex((part) => part !== 0);
      return { low: floor, high: above(firstNonZero === -1 ? given.length : firstNonZero + 1) };
    }
    default:
      return { low: floor, high: above(given.length) };
  }
}

function satisfies(version, range) {
  const parsed = version.split(".").map(Number);
  if (parsed.length !== 3 || parsed.some((part) => !Number.isInteger(part))) {
    throw new Error(`cannot read the version "${version}"`);
  }
  // Every comparator read before any is tried, so that a part that cannot
  // be read fails even where an earlier one would decide.
  const sets = range.split("||").map((set) =>
    set.trim().replace(/(<=|>=|<|>|=|\^|~)\s+/g, "$1").split(/\s+/).filter(Boolean).map(bounds));
  return sets.some((set) => set.every(({ low, high }) =>
    (!low || compare(parsed, low) >= 0) && (!high || compare(parsed, high) < 0)));
}

const lock = JSON.parse(fs.readFileSync(new URL("../package-lock.json", import.meta.url), "utf8"));

describe("package-lock.json's engines", () => {
  test(`every package pinned allows this Node (${process.versions.node})`, () => {
    const ranges = Object.entries(lock.packages)
      .filter(([, entry]) => typeof entry.engines?.node === "string")
      .map(([name, entry]) => ({ name, version: entry.version, node: entry.engines.node }));
    // A lock whose entries lost their engines would pass on any Node.
    assert.ok(ranges.some(({ name }) => name === "node_modules/playwright-core"),
      "the lock records no engines for playwright-core");
    const excluding = ranges.filter(({ node }) => !satisfies(process.versions.node, node));
    assert.deepEqual(excluding, [], `pinned versions that need another Node than ${process.versions.node}`);
  });

  test("ranges are read as npm reads them", () => {
    const cases = [
      [">=18", "18.0.0", true],
      [">=18", "17.9.9", false],
      [">=20", "18.20.4", false],
      [">=20", "20.0.0", true],
      [">=18.2.0", "18.19.1", true],
      [">=18.2.0", "18.1.9", false],
      [">= 12", "12.0.0", true],
      [">= 10.x", "10.0.0", true],
      [">= 10.x", "9.11.2", false],
      [">=0.8.x", "0.8.0", true],
      [">=6.5", "6.4.9", false],
      ["^12.22.0 || ^14.17.0 || >=16.0.0", "18.20.4", true],
      ["^12.22.0 || ^14.17.0 || >=16.0.0", "14.16.9", false],
      ["^12.22.0 || ^14.17.0 || >=16.0.0", "13.0.0", false],
      ["^18.20.4", "19.0.0", false],
      ["^0.2.3", "0.3.0", false],
      ["^0.2.3", "0.2.9", true],
      ["^0.0.3", "0.0.4", false],
      ["^0.x", "0.9.0", true],
      ["^0.x", "1.0.0", false],
      ["~18.20.0", "18.21.0", false],
      ["~18.20.0", "18.20.9", true],
      ["~18", "19.0.0", false],
      [">18", "18.99.0", false],
      [">18", "19.0.0", true],
      [">18.20.3", "18.20.4", true],
      ["<20", "19.9.9", true],
      ["<20", "20.0.0", false],
      ["<=18", "18.99.0", true],
      ["<=18", "19.0.0", false],
      ["<=18.20.4", "18.20.5", false],
      [">=16 <20", "18.20.4", true],
      [">=16 <18", "18.20.4", false],
      ["18.x", "18.20.4", true],
      ["18", "19.0.0", false],
      ["=18.20.4", "18.20.4", true],
      ["18.20.4", "18.20.5", false],
      ["v18.20.4", "18.20.4", true],
      ["*", "18.20.4", true],
      ["", "18.20.4", true],
    ];
    const wrong = cases.filter(([range, version, expected]) => satisfies(version, range) !== expected);
    assert.deepEqual(wrong, []);
  });

  test("a range that cannot be read is an error, not a pass", () => {
    for (const range of ["16 - 20", ">=18 || >=18.0.0-rc.1", "node >= 6", ">=18.0.0.1", "latest"]) {
      assert.throws(() => satisfies("18.20.4", range), /cannot read the comparator/, range);
    }
  });
});
