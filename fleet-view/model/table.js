// The table's rows: which pass the search and the filter, their order, and
// which of them are drawn.

const STATE_ORDER = { offline: 0, stale: 1, degraded: 2, online: 3 };

// The words of a search, each of which a row must hold.
export function searchWords(search) {
  return search.trim().toLowerCase().split(/\s+/).filter(Boolean);
}

// Whether the row of `device` seen as `view` passes the state filter (a
// state, "alert" or none) and the search's `words` (each in the id or the
// state).
export function passes(device, view, filter, words) {
  if (filter === "alert" ? view.alerts.length === 0 : filter && view.state !== filter && view.was !== filter) return false;
  return words.every((word) => device.key.includes(word) || view.state.includes(word) || view.was.includes(word));
}

function byId(a, b) {
  return a.id < b.id ? -1 : a.id > b.id ? 1 : 0;
}

// Open alerts first, then acknowledged ones, then none.
function alertRank(view) {
  if (view.alerts.length === 0) return 2;
  return view.alerts.some((alert) => !alert.acknowledged) ? 0 : 1;
}

// A comparison of [device, view] rows by `sortKey`, the id breaking ties,
// after the alerts' rank when `alertsFirst`.
export function order(sortKey, ascending, alertsFirst) {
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

// The rows to draw of `count` rows of `rowHeight` px whose table body
// begins `bodyTop` px from the top of a viewport `viewportHeight` px high:
// those in view and `overscan` beyond on each side, [first, last), and the
// heights of the spacers that stand for the rows above and below.
export function visibleRows({ count, rowHeight, bodyTop, viewportHeight, overscan }) {
  const first = Math.max(0, Math.min(count, Math.floor(-bodyTop / rowHeight) - overscan));
  const last = Math.min(count, first + Math.ceil(viewportHeight / rowHeight) + 2 * overscan);
  return { first, last, above: first * rowHeight, below: (count - last) * rowHeight };
}
