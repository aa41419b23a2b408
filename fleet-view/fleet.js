// The fleet view: every bridge's retained status and classification tables
// from the broker, over MQTT over WebSockets, as a live table. Nothing is
// sent but the subscriptions; the password lives only in the form field and
// in the MQTT client while it is connected.
"use strict";

(() => {
  const HISTORY_MS = 10 * 60 * 1000;
  const STALE_FACTOR = 3;
  const DEFAULT_INTERVAL_S = 10;
  const RATE_WINDOW_MS = 10 * 1000;
  const RECONNECT_PERIOD_MS = 5000;
  const RULES_KEY = "tarvik-fleet-view.rules";
  const STATE_ORDER = { offline: 0, stale: 1, online: 2 };

  const $ = (selector, root = document) => root.querySelector(selector);
  const devices = new Map();
  let client = null;
  let prefix = "tarvik";
  let unreadable = 0;
  let sortKey = "id";
  let sortAscending = true;
  let detailId = null;
  let renderQueued = false;
  // While this page has lost the broker, silence tells nothing of the
  // devices: their staleness is judged as of the moment the page went blind.
  let blindSince = 0;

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

  function interval(device) {
    const announced = device.status && number(device.status.status_interval_s);
    if (announced && announced > 0) return announced;
    // A bridge that does not announce its interval publishes on it: the
    // longest of the recent gaps between its statuses is the interval.
    if (device.arrivalGaps.length >= 2) return Math.max(...device.arrivalGaps) / 1000;
    return DEFAULT_INTERVAL_S;
  }

  function stateOf(device, now) {
    if (!device.status || device.status.state !== "online") return "offline";
    const judged = blindSince ? Math.min(now, blindSince) : now;
    return judged - device.seenAt > STALE_FACTOR * interval(device) * 1000 ? "stale" : "online";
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

  // Alerts

  const rules = loadRules();

  function loadRules() {
    const defaults = { offline: true, offlineSeconds: 60, drops: true, reconnects: true, reconnectsCount: 3 };
    try {
      const saved = JSON.parse(localStorage.getItem(RULES_KEY) || "{}");
      return Object.assign(defaults, saved && typeof saved === "object" ? saved : {});
    } catch {
      return defaults;
    }
  }

  function saveRules() {
    try {
      localStorage.setItem(RULES_KEY, JSON.stringify(rules));
    } catch {
      // A browser that refuses storage keeps the rules for this page only.
    }
  }

  function conditions(device, view, now) {
    const raised = [];
    if (rules.offline && view.state !== "online" && now - view.since >= rules.offlineSeconds * 1000)
      raised.push(["offline", `${view.state} for more than ${rules.offlineSeconds}\u00a0s`]);
    if (rules.drops && dropping(view))
      raised.push(["drops", "drops or losses in the last interval"]);
    if (rules.reconnects && view.reconnects10 > rules.reconnectsCount)
      raised.push(["reconnects", `${view.reconnects10} reconnects in 10 min`]);
    return raised;
  }

  // An offline device has no current interval: what it dropped before it
  // went is in its totals.
  function dropping(view) {
    return view.state !== "offline" && ((view.dropsLast || 0) > 0 || (view.lossesLast || 0) > 0);
  }

  function updateAlerts(device, raised, now) {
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

  function acknowledge(device) {
    for (const [kind, start] of device.alertStarts) device.acknowledged.set(kind, start);
    render();
  }

  // What a row shows

  // An online bridge whose provider is away or refusing says so per channel.
  function channelTrouble(status) {
    const channels = Array.isArray(status.channels) ? status.channels : [];
    const troubled = channels.filter((c) => typeof c.state === "string" && c.state !== "subscribed");
    // An older bridge says it of the service as a whole.
    if (troubled.length === 0) return status.service === "waiting" ? "service waiting" : null;
    return troubled.map((c) => `channel ${c.channel} ${c.state}${c.reason ? `: ${c.reason}` : ""}`).join("; ");
  }

  function view(device, now) {
    const state = stateOf(device, now);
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
    result.flapping = result.reconnects10 > rules.reconnectsCount;
    result.alerts = updateAlerts(device, conditions(device, result, now), now);
    return result;
  }

  const DASH = "–";

  function text(value) {
    return value === null || value === undefined || value === "" ? DASH : String(value);
  }

  function fixed(value, digits) {
    return value === null || value === undefined || !Number.isFinite(value) ? DASH : value.toFixed(digits);
  }

  function clock(ms) {
    if (!ms) return DASH;
    const date = new Date(ms);
    const today = new Date();
    return date.toDateString() === today.toDateString()
      ? date.toLocaleTimeString([], { hour12: false })
      : date.toLocaleString([], { hour12: false });
  }

  function age(ms, now) {
    if (!ms) return DASH;
    const seconds = Math.max(0, Math.round((now - ms) / 1000));
    if (seconds < 60) return `${seconds} s ago`;
    if (seconds < 3600) return `${Math.floor(seconds / 60)} min ${seconds % 60} s ago`;
    return `${Math.floor(seconds / 3600)} h ${Math.floor((seconds % 3600) / 60)} min ago`;
  }

  function duration(ms) {
    const seconds = Math.round(ms / 1000);
    return seconds < 60 ? `${seconds} s` : `${Math.floor(seconds / 60)} min ${seconds % 60} s`;
  }

  function pair(last, total) {
    return `${text(last)} / ${text(total)}`;
  }

  // The table's columns: a field name for the tests' and scripts' hooks,
  // the header of the CSV export, and the cell's text.
  const COLUMNS = [
    ["id", "device", (d) => d.id],
    ["state", "state", (d, v) => v.state],
    ["since", "since", (d, v) => clock(v.since)],
    ["last-seen", "last seen", (d, v, now) => age(v.seenAt, now)],
    ["reason", "reason", (d, v) => text(v.reason)],
    ["library", "library", (d, v) => text(v.library)],
    ["format", "data format", (d, v) => text(v.format)],
    ["channels", "channels", (d, v) => text(v.channels)],
    ["rate", "messages/s", (d, v) => fixed(v.rate, 1)],
    ["throughput", "MB/s", (d, v) => fixed(v.megabytes, 2)],
    ["drops", "drops (last interval / all)", (d, v) => pair(v.dropsLast, v.dropsTotal)],
    ["losses", "losses (last interval / all)", (d, v) => pair(v.lossesLast, v.lossesTotal)],
    ["reconnects", "reconnects (broker / service)", (d, v) =>
      `${text(v.brokerReconnects)} / ${text(v.serviceReconnects)}${v.flapping ? " flapping" : ""}`],
    ["broker", "broker", (d, v) => text(v.broker)],
    ["alert", "alert", (d, v) => v.alerts.map((a) => a.text + (a.acknowledged ? " (acknowledged)" : "")).join("; ")],
  ];

  function buildRow(device) {
    const row = document.createElement("tr");
    row.dataset.device = device.id;
    for (const [field, label] of COLUMNS) {
      const cell = document.createElement(field === "id" ? "th" : "td");
      if (field === "id") cell.scope = "row";
      cell.dataset.field = field;
      cell.dataset.label = label;
      row.append(cell);
    }
    const open = document.createElement("button");
    open.type = "button";
    open.className = "open";
    open.title = "Details";
    open.addEventListener("click", () => openDetail(device.id));
    row.querySelector('[data-field="id"]').append(open);
    const alertCell = row.querySelector('[data-field="alert"]');
    const alertText = document.createElement("span");
    const ack = document.createElement("button");
    ack.type = "button";
    ack.className = "acknowledge";
    ack.textContent = "Acknowledge";
    ack.addEventListener("click", () => acknowledge(device));
    alertCell.append(alertText, ack);
    return row;
  }

  function fillRow(row, device, v, now) {
    for (const [field, , value] of COLUMNS) {
      const cell = row.querySelector(`[data-field="${field}"]`);
      // Only what changed is written: a thousand rows update every second.
      const target = field === "id" || field === "alert" ? cell.firstChild : cell;
      const content = value(device, v, now);
      if (target.textContent !== content) target.textContent = content;
    }
    row.querySelector('[data-field="last-seen"]').title = v.seenAt ? new Date(v.seenAt).toISOString() : "";
    row.querySelector('[data-field="last-seen"]').dataset.value = v.seenAt ? String(v.seenAt) : "";
    row.querySelector('[data-field="rate"]').dataset.value = v.rate === null || !Number.isFinite(v.rate) ? "" : String(v.rate);
    row.querySelector('[data-field="state"]').dataset.value = v.state;
    row.dataset.state = v.state;
    const open = v.alerts.filter((a) => !a.acknowledged);
    row.dataset.alert = open.length ? "open" : v.alerts.length ? "acknowledged" : "";
    row.querySelector(".acknowledge").hidden = open.length === 0;
    row.querySelector('[data-field="reconnects"]').classList.toggle("flapping", v.flapping);
  }

  function compare(a, b) {
    const [da, va] = a;
    const [db, vb] = b;
    let order = 0;
    if (sortKey === "state") order = STATE_ORDER[va.state] - STATE_ORDER[vb.state];
    else if (sortKey === "last-seen") order = va.seenAt - vb.seenAt;
    else if (sortKey === "rate") order = (va.rate ?? -1) - (vb.rate ?? -1);
    else if (sortKey === "drops") order = (va.dropsTotal ?? -1) - (vb.dropsTotal ?? -1);
    if (order === 0) order = da.id < db.id ? -1 : da.id > db.id ? 1 : 0;
    return sortAscending ? order : -order;
  }

  function visible(device, v) {
    const filter = $("#state-filter").value;
    if (filter === "alert" ? v.alerts.length === 0 : filter && v.state !== filter) return false;
    const words = $("#search").value.trim().toLowerCase().split(/\s+/).filter(Boolean);
    const haystack = `${device.id} ${v.state}`.toLowerCase();
    return words.every((word) => haystack.includes(word));
  }

  function currentRows(now) {
    const rows = [...devices.values()].filter((d) => d.status).map((d) => [d, view(d, now)]);
    rows.sort(compare);
    return rows;
  }

  function render() {
    renderQueued = false;
    const now = Date.now();
    const rows = currentRows(now);
    const body = $("#devices tbody");
    const counts = { online: 0, offline: 0, stale: 0, dropping: 0, alerts: 0 };
    let openAlerts = 0;
    const kept = new Set();
    for (const [device, v] of rows) {
      counts[v.state] += 1;
      if (dropping(v)) counts.dropping += 1;
      counts.alerts += v.alerts.length;
      openAlerts += v.alerts.filter((a) => !a.acknowledged).length;
      if (!visible(device, v)) continue;
      if (!device.row) device.row = buildRow(device);
      fillRow(device.row, device, v, now);
      // A row that is in its place stays: moving it would take the focus
      // from a button in it.
      const place = body.rows[kept.size] || null;
      if (place !== device.row) body.insertBefore(device.row, place);
      kept.add(device.row);
    }
    for (const row of [...body.rows]) if (!kept.has(row)) row.remove();
    for (const [name, value] of Object.entries(counts)) $(`[data-count="${name}"]`).textContent = String(value);
    $("#empty").hidden = rows.length > 0;
    $("#empty").textContent = rows.length ? "" : "No device has reported yet.";
    if (rows.length && kept.size === 0) {
      $("#empty").hidden = false;
      $("#empty").textContent = "No device matches the search and filter.";
    }
    document.title = openAlerts ? `(${openAlerts}) ⚠ Fleet view` : "Fleet view";
    document.body.dataset.alerts = String(openAlerts);
    if (detailId !== null) renderDetail(now);
  }

  function queueRender() {
    if (renderQueued) return;
    renderQueued = true;
    setTimeout(render, 50);
  }

  // CSV

  // A field that a spreadsheet would take for a formula is led by an
  // apostrophe.
  function csvField(value) {
    let text = String(value);
    if (/^[=+\-@\t\r]/.test(text)) text = `'${text}`;
    return /[",\n\r']/.test(text) ? `"${text.replace(/"/g, '""')}"` : text;
  }

  function exportCsv() {
    const now = Date.now();
    const lines = [COLUMNS.map(([, label]) => csvField(label)).join(",")];
    for (const [device, v] of currentRows(now)) {
      if (!visible(device, v)) continue;
      lines.push(COLUMNS.map(([field, , value]) =>
        csvField(field === "last-seen" ? (v.seenAt ? new Date(v.seenAt).toISOString() : DASH) : value(device, v, now))).join(","));
    }
    const blob = new Blob([lines.join("\r\n") + "\r\n"], { type: "text/csv" });
    const link = document.createElement("a");
    link.href = URL.createObjectURL(blob);
    link.download = `fleet-${new Date(now).toISOString().replace(/[:.]/g, "-")}.csv`;
    document.body.append(link);
    link.click();
    link.remove();
    setTimeout(() => URL.revokeObjectURL(link.href), 1000);
  }

  // Detail view

  function openDetail(id) {
    detailId = id;
    renderDetail(Date.now());
    const dialog = $("#detail");
    if (!dialog.open) dialog.showModal();
  }

  function cellRow(values) {
    const row = document.createElement("tr");
    for (const value of values) {
      const cell = document.createElement("td");
      cell.textContent = value;
      row.append(cell);
    }
    return row;
  }

  function chart(svg, points, label, digits) {
    const NS = "http://www.w3.org/2000/svg";
    svg.replaceChildren();
    const caption = $(`[data-chart-label="${svg.dataset.chart}"]`);
    if (points.length === 0) {
      caption.textContent = "(no data yet)";
      return;
    }
    // The axis spans what there is of the last ten minutes, so that a
    // device seen for a minute fills the chart too.
    const now = Date.now();
    const span = Math.min(HISTORY_MS, Math.max(now - points[0].t, 1000));
    const max = Math.max(...points.map((p) => p.value), 1e-9);
    const x = (t) => 300 - ((now - t) / span) * 300;
    const y = (value) => 58 - (value / max) * 54;
    const line = document.createElementNS(NS, "polyline");
    line.setAttribute("points", points.map((p) => `${x(p.t).toFixed(1)},${y(p.value).toFixed(1)}`).join(" "));
    svg.append(line);
    caption.textContent = `over ${duration(span)}: now ${points[points.length - 1].value.toFixed(digits)}, highest ${max.toFixed(digits)}`;
    svg.setAttribute("aria-label", `${label}: ${caption.textContent}`);
  }

  function renderDetail(now) {
    const device = devices.get(detailId);
    if (!device || !device.status) return;
    const v = view(device, now);
    const status = device.status;
    $("#detail-title").textContent = `${device.id}: ${v.state}`;
    const summary = $("#detail-summary");
    summary.replaceChildren();
    const facts = [
      ["since", clock(v.since)],
      ["last seen", age(v.seenAt, now)],
      ["reason", text(v.reason)],
      ["uptime", number(status.uptime_s) === null ? DASH : `${status.uptime_s.toFixed(0)} s`],
      ["status interval", number(status.status_interval_s) ? `${status.status_interval_s} s` : `${interval(device).toFixed(1)} s (not announced; as seen)`],
      ["library", text(status.library)],
      ["broker", text(status.broker)],
      ["MQTT", text(status.mqtt_version)],
      ["data format", text(status.data_format)],
      ["reconnects in 10 min", String(v.reconnects10)],
    ];
    for (const [term, value] of facts) {
      const dt = document.createElement("dt");
      dt.textContent = term;
      const dd = document.createElement("dd");
      dd.textContent = value;
      summary.append(dt, dd);
    }

    const channels = Array.isArray(status.channels) ? status.channels : [];
    const body = $('[data-detail="channels"] tbody');
    body.replaceChildren(...channels.map((c) => {
      const row = cellRow([
        text(c.channel), text(c.state), text(c.reason),
        number(c.since_s) === null ? DASH : `${c.since_s.toFixed(1)} s`,
        text(c.messages), text(c.bytes), text(c.published), text(c.dropped), text(c.queued), text(c.losses),
        fixed(number(c.messages_per_s), 1), fixed(number(c.bytes_per_s) === null ? null : c.bytes_per_s / 1e6, 2),
        number(c.last_message_age_s) === null ? DASH : `${c.last_message_age_s.toFixed(2)} s ago`,
      ]);
      row.dataset.channel = String(c.channel);
      return row;
    }));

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
    chart($('[data-chart="rate"]'), rate, "messages per second", 1);
    chart($('[data-chart="drops"]'), drops, "drops and losses per interval", 0);

    const classes = $('[data-detail="classes"]');
    classes.replaceChildren();
    const numbers = new Set([...channels.map((c) => c.channel), ...device.classes.keys()]);
    for (const channel of [...numbers].sort((a, b) => a - b)) {
      const table = device.classes.get(channel);
      const heading = document.createElement("h4");
      heading.textContent = `Channel ${channel}`;
      classes.append(heading);
      if (!table) {
        const none = document.createElement("p");
        none.textContent = "No classification table received.";
        classes.append(none);
        continue;
      }
      const element = document.createElement("table");
      element.dataset.channel = String(channel);
      const head = document.createElement("thead");
      head.innerHTML = '<tr><th scope="col">Id</th><th scope="col">Name</th></tr>';
      const rows = document.createElement("tbody");
      rows.append(...table.map((entry) => cellRow([text(entry.id), text(entry.name)])));
      element.append(head, rows);
      classes.append(element);
    }

    const commands = $('[data-detail="commands"]');
    const broker = typeof status.broker === "string" && status.broker ? status.broker : "mqtt://BROKER:1883";
    const lines = [...numbers].sort((a, b) => a - b).map((channel) =>
      `tarvik-sim --from-mqtt ${broker} --topic ${prefix}/${device.id}/${channel}/scene`);
    if (commands.dataset.text !== lines.join("\n")) {
      commands.dataset.text = lines.join("\n");
      commands.replaceChildren(...lines.map((line) => {
        const block = document.createElement("div");
        block.className = "command";
        const code = document.createElement("code");
        code.textContent = line;
        const copy = document.createElement("button");
        copy.type = "button";
        copy.textContent = "Copy";
        copy.addEventListener("click", () => copyText(line, copy));
        block.append(code, copy);
        return block;
      }));
    }
  }

  async function copyText(line, button) {
    try {
      await navigator.clipboard.writeText(line);
      button.textContent = "Copied";
    } catch {
      // Outside a secure context there is no clipboard API: the command is
      // selected for the user's own copy.
      const range = document.createRange();
      range.selectNodeContents(button.previousSibling);
      getSelection().removeAllRanges();
      getSelection().addRange(range);
      button.textContent = "Selected";
    }
  }

  // Messages

  function onMessage(topic, payload, packet) {
    const parts = topic.split("/");
    const rest = parts.slice(prefix.split("/").length);
    const now = Date.now();
    if (rest.length === 2 && rest[1] === "status") {
      const id = rest[0];
      if (payload.length === 0) {
        devices.delete(id);
        queueRender();
        return;
      }
      const status = parse(payload);
      if (!status || typeof status.state !== "string") return noteUnreadable(topic);
      // Everything below may count on a list of channel objects.
      status.channels = Array.isArray(status.channels)
        ? status.channels.filter((c) => c && typeof c === "object" && !Array.isArray(c))
        : undefined;
      if (!devices.has(id)) devices.set(id, newDevice(id));
      applyStatus(devices.get(id), status, packet.retain, now);
    } else if (rest.length === 3 && rest[2] === "classes") {
      const id = rest[0];
      const channel = Number(rest[1]);
      if (!Number.isInteger(channel)) return noteUnreadable(topic);
      if (!devices.has(id)) devices.set(id, newDevice(id));
      if (payload.length === 0) {
        devices.get(id).classes.delete(channel);
      } else {
        const table = parse(payload);
        if (!table || !Array.isArray(table.classes)) return noteUnreadable(topic);
        devices.get(id).classes.set(channel, table.classes.filter((entry) => entry && typeof entry === "object"));
      }
    }
    queueRender();
  }

  function parse(payload) {
    try {
      const value = JSON.parse(new TextDecoder().decode(payload));
      return value && typeof value === "object" && !Array.isArray(value) ? value : null;
    } catch {
      return null;
    }
  }

  function noteUnreadable(topic) {
    unreadable += 1;
    const note = $("#unreadable");
    note.hidden = false;
    note.textContent = `${unreadable} message${unreadable === 1 ? "" : "s"} could not be read, the last on ${topic}.`;
  }

  // Connection

  function say(state, message) {
    const line = $("#connection");
    line.dataset.state = state;
    line.textContent = message;
  }

  const REFUSALS = {
    4: "bad user name or password",
    5: "not authorised",
    134: "bad user name or password",
    135: "not authorised",
    138: "banned",
  };

  function connect(event) {
    event.preventDefault();
    disconnect();
    const form = event.target;
    const url = form.broker.value.trim();
    prefix = form.prefix.value.trim().replace(/\/+$/, "");
    if (!/^wss?:\/\//.test(url)) {
      say("error", `The broker's address must begin with ws:// or wss://, not "${url}".`);
      return;
    }
    if (!prefix || /[+#]/.test(prefix)) {
      say("error", "The topic prefix must not be empty nor hold + or #.");
      return;
    }
    devices.clear();
    blindSince = 0;
    render();
    const options = {
      protocolVersion: 5,
      clean: true,
      clientId: `fleet-view-${Math.random().toString(16).slice(2, 10)}`,
      reconnectPeriod: RECONNECT_PERIOD_MS,
      connectTimeout: 10000,
    };
    if (form.username.value) options.username = form.username.value;
    if (form.password.value) options.password = form.password.value;
    say("connecting", `Connecting to ${url}…`);
    const current = mqtt.connect(url, options);
    client = current;
    let refused = false;
    current.on("connect", () => {
      if (client !== current) return;
      blindSince = 0;
      say("connected", `Connected to ${url}, watching ${prefix}/+/status.`);
      current.subscribe([`${prefix}/+/status`, `${prefix}/+/+/classes`], { qos: 1 }, (error) => {
        if (error && client === current) say("error", `The broker refused the subscription: ${error.message}`);
      });
    });
    current.on("message", (topic, payload, packet) => {
      if (client === current) onMessage(topic, payload, packet);
    });
    current.on("error", (error) => {
      if (client !== current) return;
      const refusal = REFUSALS[error.code];
      if (refusal) {
        refused = true;
        say("refused", `The broker at ${url} refused the login: ${refusal}.`);
        current.end(true);
        return;
      }
      say("error", `The broker at ${url} cannot be reached: ${error.message || "connection failed"}. Trying again every ${RECONNECT_PERIOD_MS / 1000} s.`);
    });
    current.on("close", () => {
      if (client !== current || refused) return;
      if (!blindSince) blindSince = Date.now();
      say("error", `The broker at ${url} cannot be reached or closed the connection. Trying again every ${RECONNECT_PERIOD_MS / 1000} s.`);
    });
    $("#disconnect").hidden = false;
  }

  function disconnect() {
    if (!client) return;
    const previous = client;
    client = null;
    previous.end(true);
    blindSince = Date.now();
    $("#disconnect").hidden = true;
    say("idle", "Not connected.");
  }

  // Controls

  function sortBy(key) {
    if (sortKey === key) sortAscending = !sortAscending;
    else {
      sortKey = key;
      sortAscending = true;
    }
    $("#sort").value = sortKey;
    showSort();
    render();
  }

  function showSort() {
    for (const header of document.querySelectorAll("#devices th[data-sort]"))
      if (header.dataset.sort === sortKey) header.setAttribute("aria-sort", sortAscending ? "ascending" : "descending");
      else header.removeAttribute("aria-sort");
    const button = $("#sort-direction");
    button.dataset.direction = sortAscending ? "ascending" : "descending";
    button.textContent = sortAscending ? "▲" : "▼";
  }

  function bindRules() {
    const fields = [
      ["#rule-offline", "offline", "checked"],
      ["#rule-offline-seconds", "offlineSeconds", "value"],
      ["#rule-drops", "drops", "checked"],
      ["#rule-reconnects", "reconnects", "checked"],
      ["#rule-reconnects-count", "reconnectsCount", "value"],
    ];
    for (const [selector, key, property] of fields) {
      const input = $(selector);
      input[property] = rules[key];
      input.addEventListener("change", () => {
        if (property === "checked") rules[key] = input.checked;
        else {
          const value = Number(input.value);
          if (!Number.isFinite(value) || value < 0) {
            input.value = rules[key];
            return;
          }
          rules[key] = value;
        }
        saveRules();
        render();
      });
    }
  }

  function start() {
    const query = new URLSearchParams(location.search);
    const form = $("#login");
    const defaultBroker = location.protocol === "https:" ? `wss://${location.host}` : location.protocol === "http:" ? `ws://${location.host}` : "";
    form.broker.value = query.get("broker") || defaultBroker;
    form.prefix.value = query.get("prefix") || "tarvik";
    form.username.value = query.get("username") || "";
    form.addEventListener("submit", connect);
    $("#disconnect").addEventListener("click", disconnect);
    $("#search").addEventListener("input", render);
    $("#state-filter").addEventListener("change", render);
    $("#sort").addEventListener("change", () => {
      sortKey = $("#sort").value;
      showSort();
      render();
    });
    $("#sort-direction").addEventListener("click", () => {
      sortAscending = !sortAscending;
      showSort();
      render();
    });
    for (const header of document.querySelectorAll("#devices th[data-sort]"))
      header.querySelector("button").addEventListener("click", () => sortBy(header.dataset.sort));
    $("#export").addEventListener("click", exportCsv);
    $("#acknowledge-all").addEventListener("click", () => {
      for (const device of devices.values()) for (const [kind, s] of device.alertStarts) device.acknowledged.set(kind, s);
      render();
    });
    $("#detail").addEventListener("close", () => {
      detailId = null;
    });
    bindRules();
    showSort();
    render();
    setInterval(render, 1000);
    if (typeof mqtt === "undefined") say("error", "mqtt.min.js did not load: the page cannot reach a broker.");
    else if (query.get("connect") === "1" && form.broker.value) form.requestSubmit();
  }

  start();
})();
