// What the page writes for a device: the cells of its row (a hostile field
// shows "invalid" in its own cell only), the CSV (a spreadsheet takes every
// field as text), the rows drawn of a long table, and the units of bytes and
// chart axes. In node, without a browser.
import { describe, test } from "node:test";
import assert from "node:assert/strict";
import { cells, csv } from "../model/columns.js";
import { Fleet } from "../model/fleet.js";
import { bytes, roundUp } from "../model/format.js";
import { visibleRows } from "../model/table.js";

const T0 = Date.parse("2024-05-01T12:00:00.000Z");

function fleetOf(statuses) {
  const fleet = new Fleet("tarvik");
  for (const [id, status] of Object.entries(statuses))
    fleet.receive(`tarvik/${id}/status`, new TextEncoder().encode(typeof status === "string" ? status : JSON.stringify(status)), false, T0);
  return fleet;
}

const good = {
  state: "online", time: new Date(T0).toISOString(), status_interval_s: 1, library: "0.4.0", messages: 10, bytes: 2000,
  dropped: 0, losses: 0, broker: "mqtt://127.0.0.1:1883", channels: [{ channel: 1, state: "subscribed", messages_per_s: 5, bytes_per_s: 1000 }],
};

function shown(fleet, id) {
  const device = fleet.devices.get(id);
  return Object.fromEntries(cells(device, fleet.view(device, T0 + 500), T0 + 500).map((c) => [c.field, c.text]));
}

describe("a row's cells", () => {
  // [case, the status, the cells that show "invalid"]
  const cases = [
    ["an object as the library", { ...good, library: { toString: 1 } }, ["library"]],
    ["a channel's state of the wrong type marks the channels", { ...good, channels: [{ channel: 1, state: 7 }] }, ["channels"]],
    ["counters as text", { ...good, messages: "10", dropped: "0" }, ["rate", "drops"]],
    ["a time that is no time", { ...good, time: "yesterday" }, ["since", "last-seen"]],
  ];
  for (const [name, status, invalid] of cases) {
    test(name, () => {
      const fleet = fleetOf({ dev: good, evil: status });
      const clean = shown(fleet, "dev");
      const evil = shown(fleet, "evil");
      assert.deepEqual(Object.keys(evil).filter((field) => evil[field] === "invalid"), invalid);
      assert.equal(Object.values(clean).includes("invalid"), false);
      assert.equal(evil.id, "evil");
      assert.equal(evil.state, "online");
    });
  }

  test("a fresh device: its values in their units, a field it does not publish as a dash", () => {
    const row = shown(fleetOf({ dev: good }), "dev");
    assert.equal(row.rate, "5.0");
    assert.equal(row.throughput, "1.00 kB/s");
    assert.equal(row.drops, "– / 0");
    assert.equal(row.reconnects, "– / –");
    assert.equal(row["last-seen"], "1 s ago");
  });

  test("markup in an id or reason stays text", () => {
    const id = "<img src=x onerror=alert(1)>";
    const row = shown(fleetOf({ [id]: { ...good, channels: [{ channel: 1, state: "lost", reason: "<b>gone</b>" }] } }), id);
    assert.equal(row.id, id);
    assert.match(row.reason, /^channel 1 lost: <b>gone<\/b>/);
  });
});

test("the CSV: a header, one line a device, fields that a spreadsheet reads as text", () => {
  const fleet = fleetOf({ "=cmd": { ...good, library: '-1+1, "quoted"\nnext' }, dev: good });
  const lines = csv(fleet.table(T0 + 500).rows).split("\r\n");
  assert.equal(lines.length, 4);
  assert.equal(lines[3], "");
  const header = lines[0].split(",");
  assert.equal(header[0], "device");
  assert.equal(header.length, 22);
  // Each field of the hostile line is led by an apostrophe when it would be
  // a formula, quoted when it holds a comma, a quote or a line break.
  assert.ok(lines[1].startsWith(`"'=cmd",online,online,`), lines[1]);
  assert.ok(lines[1].includes(`,"'-1+1, ""quoted""\nnext",`), lines[1]);
  // A number stays a number, negative or not.
  assert.ok(lines[2].startsWith("dev,online,online,"), lines[2]);
  assert.ok(lines[2].includes(",5,1000,"), lines[2]);
});

test("the rows drawn of a long table and the spacers for the others", () => {
  // [case, the window, first, last, above, below]
  const cases = [
    ["at the top", { count: 10000, rowHeight: 30, bodyTop: 100, viewportHeight: 600, overscan: 10 }, 0, 40, 0, 9960 * 30],
    ["scrolled into the middle", { count: 10000, rowHeight: 30, bodyTop: -30000, viewportHeight: 600, overscan: 10 }, 990, 1030, 990 * 30, 8970 * 30],
    ["at the end", { count: 100, rowHeight: 30, bodyTop: -3000, viewportHeight: 600, overscan: 10 }, 90, 100, 2700, 0],
    ["scrolled past a table that shrank", { count: 5, rowHeight: 30, bodyTop: -30000, viewportHeight: 600, overscan: 10 }, 5, 5, 150, 0],
    ["fewer rows than fit", { count: 3, rowHeight: 30, bodyTop: 100, viewportHeight: 600, overscan: 10 }, 0, 3, 0, 0],
    ["no rows", { count: 0, rowHeight: 30, bodyTop: 100, viewportHeight: 600, overscan: 10 }, 0, 0, 0, 0],
  ];
  for (const [name, window, first, last, above, below] of cases)
    assert.deepEqual(visibleRows(window), { first, last, above, below }, name);
});

test("bytes in the unit that keeps them short, and chart axes that end on round numbers", () => {
  const sizes = [[0, "0 B"], [999, "999 B"], [1000, "1.00 kB"], [25800, "25.8 kB"], [999999, "1000 kB"], [9.18e6, "9.18 MB"],
    [2.5e9, "2.50 GB"], [null, "–"], [NaN, "–"], [Infinity, "–"]];
  for (const [value, expected] of sizes) assert.equal(bytes(value), expected, String(value));
  // [highest value, of counts, the axis's top]
  const axes = [[0, false, 1], [0.3, false, 0.5], [42, false, 50], [100, false, 100], [101, false, 200], [1, true, 2], [3, true, 4],
    [11, true, 20], [NaN, false, 1]];
  for (const [max, counts, top] of axes) assert.equal(roundUp(max, counts), top, `${max} ${counts}`);
});
