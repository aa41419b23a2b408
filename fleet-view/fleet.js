// The fleet view: every bridge's retained status from the broker, over MQTT
// over WebSockets, or the last status of each from a NATS cluster's stream
// over its WebSocket listener, as a live table. Nothing is sent but the subscriptions;
// the password lives only in the form field and in the MQTT clients while
// they are connected. What the page makes of the messages is the model's
// (model/); this draws it. mqtt.min.js, loaded before, gives `mqtt`.
import { COLUMNS, cells, csv } from "./model/columns.js";
import { HISTORY_MS, INTERVALS, history, interval } from "./model/device.js";
import { Fleet } from "./model/fleet.js";
import { DASH, age, bytes, duration, fixed, iso, roundUp, sinceText, text } from "./model/format.js";
import { rulesFrom } from "./model/rules.js";
import { visibleRows } from "./model/table.js";
import { watchStream } from "./nats-link.js";

const RECONNECT_PERIOD_MS = 5000;
// A broker that stops answering is found within one and a half of these.
const KEEPALIVE_S = 15;
const RULES_KEY = "tarvik-fleet-view.rules";
// Refreshes come once a second, and at most this often while messages
// pour in (a fleet's retained statuses at connect).
const MESSAGE_REFRESH_MS = 250;
// Rows drawn beyond the visible ones, above and below.
const OVERSCAN = 10;
// A classification table that has not come by then is taken as held back.
const CLASSES_WAIT_MS = 10000;

const $ = (selector, root = document) => root.querySelector(selector);
const phone = matchMedia("(max-width: 700px)");
const rules = loadRules();
let fleet = new Fleet("tarvik", rules);
let client = null;
let connected = false;
let brokerUrl = "";
let sortKey = "id";
let sortAscending = true;
let detail = null; // {id, link (the MQTT client of its tables), asked, timer}
// What the page watches, for its connection line.
const watched = () => (fleet.stream === null ? `${fleet.prefix}/+/status` : `${fleet.prefix}.*.status in ${fleet.stream}-status`);
let current = { rows: [], counts: {}, openAlerts: 0, reported: 0, blindAt: 0 };
let lastRefresh = 0;
let refreshTimer = 0;
let paintQueued = false;
let rowHeight = 0;

// Alert rules

function loadRules() {
  try {
    return rulesFrom(localStorage.getItem(RULES_KEY));
  } catch {
    // A browser that refuses storage starts from the defaults.
    return rulesFrom(null);
  }
}

function saveRules() {
  try {
    localStorage.setItem(RULES_KEY, JSON.stringify(rules));
  } catch {
    // A browser that refuses storage keeps the rules for this page only.
  }
}

function buildRow(device) {
  const row = document.createElement("tr");
  row.dataset.device = device.id;
  row.cellsByField = new Map();
  for (const { field, label } of COLUMNS) {
    const cell = document.createElement(field === "id" ? "th" : "td");
    if (field === "id") cell.scope = "row";
    cell.dataset.field = field;
    cell.dataset.label = label;
    row.append(cell);
    row.cellsByField.set(field, cell);
  }
  const open = document.createElement("button");
  open.type = "button";
  open.className = "open";
  open.title = "Details";
  open.addEventListener("click", () => openDetail(device.id));
  row.cellsByField.get("id").append(open);
  const alertText = document.createElement("span");
  const ack = document.createElement("button");
  ack.type = "button";
  ack.className = "acknowledge";
  ack.textContent = "Acknowledge";
  ack.addEventListener("click", () => {
    fleet.acknowledge(device);
    refresh();
  });
  row.cellsByField.get("alert").append(alertText, ack);
  return row;
}

function setText(node, content) {
  if (node.textContent !== content) node.textContent = content;
}

function setAttribute(element, name, value) {
  if (element.getAttribute(name) !== value) element.setAttribute(name, value);
}

// Only what changed is written.
function fillRow(row, device, v, now) {
  for (const cell of cells(device, v, now)) {
    const element = row.cellsByField.get(cell.field);
    setText(cell.field === "id" || cell.field === "alert" ? element.firstChild : element, cell.text);
    element.classList.toggle("invalid", cell.invalid);
  }
  const byField = row.cellsByField;
  setAttribute(byField.get("last-seen"), "title", iso(v.seenAt));
  setAttribute(byField.get("last-seen"), "data-value", v.seenAt ? String(v.seenAt) : "");
  setAttribute(byField.get("since"), "title", iso(v.since));
  setAttribute(byField.get("reason"), "title", v.invalid.length ? `invalid: ${v.invalid.join(", ")}` : v.reason || "");
  setAttribute(byField.get("rate"), "data-value", v.rate === null ? "" : String(v.rate));
  setAttribute(byField.get("state"), "data-value", v.state);
  setAttribute(row, "data-state", v.state);
  setAttribute(row, "data-was", v.was);
  setAttribute(row, "data-invalid", v.invalid.join(" "));
  const open = v.alerts.filter((a) => !a.acknowledged);
  setAttribute(row, "data-alert", open.length ? "open" : v.alerts.length ? "acknowledged" : "");
  row.querySelector(".acknowledge").hidden = open.length === 0;
  byField.get("reconnects").classList.toggle("flapping", v.flapping);
}

// The table as the search, the filter and the sort show it.
function currentTable(now) {
  return fleet.table(now, {
    search: $("#search").value,
    filter: $("#state-filter").value,
    sortKey,
    ascending: sortAscending,
    alertsFirst: phone.matches,
  });
}

// The model's table at this moment, the counts, the title and the
// connection's line; the rows in view are painted after.
function refresh() {
  clearTimeout(refreshTimer);
  refreshTimer = 0;
  performance.mark("fleet-view refresh");
  const now = Date.now();
  lastRefresh = now;
  current = currentTable(now);
  const { counts, openAlerts, reported, rows } = current;
  for (const [name, value] of Object.entries(counts)) {
    const shown = $(`[data-count="${name}"]`);
    if (shown) setText(shown, String(value));
  }
  const empty = $("#empty");
  empty.hidden = reported > 0 && rows.length > 0;
  setText(empty, reported ? (rows.length ? "" : "No device matches the search and filter.") : "No device has reported yet.");
  const title = openAlerts ? `(${openAlerts}) ⚠ Fleet view` : "Fleet view";
  if (document.title !== title) document.title = title;
  document.body.dataset.alerts = String(openAlerts);
  const note = $("#unreadable");
  note.hidden = fleet.unreadable === 0;
  setText(note, fleet.unreadable
    ? `${fleet.unreadable} message${fleet.unreadable === 1 ? "" : "s"} could not be read, the last on ${fleet.lastUnreadable}.`
    : "");
  if (connected) {
    const quiet = fleet.quietSince(now);
    if (quiet)
      say("quiet", `Connected to ${brokerUrl}, but no messages for ${duration(now - quiet)}: the devices show as unknown until messages come again.`);
    else say("connected", `Connected to ${brokerUrl}, watching ${watched()}.`);
  }
  paint(now);
  if (detail) renderDetail(now);
  performance.measure("fleet-view render", "fleet-view refresh");
}

function refreshSoon() {
  if (refreshTimer) return;
  refreshTimer = setTimeout(refresh, Math.max(0, lastRefresh + MESSAGE_REFRESH_MS - Date.now()));
}

// The rows in view, and spacers of the height of those above and below:
// a fleet of thousands keeps a few dozen rows in the page.
function paint(now = Date.now()) {
  paintQueued = false;
  const body = $("#devices tbody");
  const rows = current.rows;
  const top = $("#spacer-top");
  const bottom = $("#spacer-bottom");
  const { first, last, above, below } = visibleRows({
    count: rows.length,
    rowHeight: rowHeight || 30,
    bodyTop: top.getBoundingClientRect().top,
    viewportHeight: innerHeight,
    overscan: OVERSCAN,
  });
  let place = top.nextSibling;
  for (let i = first; i < last; i++) {
    const [device, v] = rows[i];
    if (!device.row) device.row = buildRow(device);
    fillRow(device.row, device, v, now);
    // A row that is in its place stays: moving it would take the focus
    // from a button in it.
    if (place !== device.row) body.insertBefore(device.row, place);
    else place = place.nextSibling;
  }
  while (place && place !== bottom) {
    const next = place.nextSibling;
    place.remove();
    place = next;
  }
  top.style.height = `${above}px`;
  bottom.style.height = `${below}px`;
  // Rows are of one height (one line each, or a card of fixed lines):
  // the first two drawn tell it.
  const drawn = body.querySelectorAll("tr[data-device]");
  if (drawn.length >= 2) {
    const measured = drawn[1].getBoundingClientRect().top - drawn[0].getBoundingClientRect().top;
    if (measured > 0 && Math.abs(measured - rowHeight) > 0.5) {
      rowHeight = measured;
      queuePaint();
    }
  }
}

function queuePaint() {
  if (paintQueued) return;
  paintQueued = true;
  requestAnimationFrame(() => paint());
}

function exportCsv() {
  const now = Date.now();
  const blob = new Blob([csv(currentTable(now).rows)], { type: "text/csv" });
  const link = document.createElement("a");
  link.href = URL.createObjectURL(blob);
  link.download = `fleet-${new Date(now).toISOString().replace(/[:.]/g, "-")}.csv`;
  document.body.append(link);
  link.click();
  link.remove();
  setTimeout(() => URL.revokeObjectURL(link.href), 1000);
}

// Detail view

// The classification tables come only here, for one device, over a
// connection of their own, and one channel's after the other's: what the
// broker's WebSockets listener has to write at once is one table, and a
// table too large for it holds back what comes after it on that
// connection only, which is not the fleet's.
function openDetail(id) {
  closeDetailLink();
  detail = { id, link: null, asked: new Map(), timer: 0 }; // asked: channel -> when its table was asked for
  const device = fleet.devices.get(id);
  const channels = ((device && device.status && device.status.channels) || []).map((c) => c.channel);
  if (client && connected && channels.length && fleet.stream !== null) {
    // The cluster holds each table as the last message of its subject: one
    // request each, on the fleet's own connection.
    const source = client;
    for (const channel of channels) {
      const subject = `${fleet.prefix}.${id}.${channel}.classes`;
      detail.asked.set(channel, Date.now());
      source.lastMessage(subject).then((payload) => {
        if (client !== source || !detail || detail.id !== id) return;
        if (payload) fleet.receive(subject, payload, true, Date.now());
        renderDetail(Date.now());
      });
    }
    detail.link = source;
  } else if (client && connected && channels.length) {
    const link = mqtt.connect(brokerUrl, { ...linkOptions(), clientId: newClientId() });
    detail.link = link;
    let next = 0;
    // A channel without a table holds up the next one no longer than this.
    const askNext = () => {
      clearTimeout(detail.timer);
      if (next >= channels.length) return;
      const channel = channels[next++];
      detail.asked.set(channel, Date.now());
      link.subscribe(`${fleet.prefix}/${id}/${channel}/classes`, { qos: 1 });
      detail.timer = setTimeout(askNext, CLASSES_WAIT_MS);
    };
    link.on("connect", () => {
      next = 0;
      askNext();
    });
    link.on("message", (topic, payload, packet) => {
      fleet.receive(topic, payload, packet.retain, Date.now());
      askNext();
      if (detail && detail.link === link) renderDetail(Date.now());
    });
  }
  renderDetail(Date.now());
  const dialog = $("#detail");
  if (!dialog.open) dialog.showModal();
}

function closeDetailLink() {
  if (detail && detail.link && detail.link !== client) detail.link.end(true);
  if (detail) {
    clearTimeout(detail.timer);
    const device = fleet.devices.get(detail.id);
    if (device) device.classes.clear();
  }
  detail = null;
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

const SVG = "http://www.w3.org/2000/svg";

function svgElement(name, attributes, content) {
  const element = document.createElementNS(SVG, name);
  for (const [key, value] of Object.entries(attributes)) element.setAttribute(key, String(value));
  if (content !== undefined) element.textContent = content;
  return element;
}

// A chart of `points` ({t, value}) over the time there is of the last
// ten minutes: a time axis with the clock times of its ticks, a value
// axis with three ticks.
function chart(svg, points, label, format, counts) {
  const W = 600;
  const H = 170;
  const left = 56;
  const right = 590;
  const top = 10;
  const bottom = 140;
  svg.replaceChildren();
  svg.setAttribute("viewBox", `0 0 ${W} ${H}`);
  const caption = $(`[data-chart-label="${svg.dataset.chart}"]`);
  if (points.length === 0) {
    caption.textContent = "(no data yet)";
    svg.setAttribute("aria-label", `${label}: no data yet`);
    return;
  }
  const now = Date.now();
  const span = Math.min(HISTORY_MS, Math.max(now - points[0].t, 10000));
  const highest = Math.max(...points.map((p) => p.value));
  const max = roundUp(highest * 1.05, counts);
  const x = (t) => left + (1 - (now - t) / span) * (right - left);
  const y = (value) => bottom - (value / max) * (bottom - top);
  for (const fraction of [0, 0.5, 1]) {
    const value = max * fraction;
    svg.append(svgElement("line", { class: "grid", x1: left, x2: right, y1: y(value), y2: y(value) }));
    svg.append(svgElement("text", { class: "tick", x: left - 6, y: y(value) + 4, "text-anchor": "end" }, format(value)));
  }
  for (const fraction of [0, 0.25, 0.5, 0.75, 1]) {
    const t = now - span * (1 - fraction);
    svg.append(svgElement("line", { class: "axis", x1: x(t), x2: x(t), y1: bottom, y2: bottom + 5 }));
    const anchor = fraction === 0 ? "start" : fraction === 1 ? "end" : "middle";
    svg.append(svgElement("text", { class: "tick", x: x(t), y: bottom + 20, "text-anchor": anchor },
      new Date(t).toLocaleTimeString([], { hour12: false })));
  }
  svg.append(svgElement("line", { class: "axis", x1: left, x2: right, y1: bottom, y2: bottom }));
  svg.append(svgElement("line", { class: "axis", x1: left, x2: left, y1: top, y2: bottom }));
  svg.append(svgElement("polyline", {
    class: "series",
    points: points.map((p) => `${x(p.t).toFixed(1)},${y(p.value).toFixed(1)}`).join(" "),
  }));
  caption.textContent = `over ${duration(span)}: now ${format(points[points.length - 1].value)}, highest ${format(highest)}`;
  svg.setAttribute("aria-label", `${label}: ${caption.textContent}`);
}

function renderDetail(now) {
  const device = fleet.devices.get(detail.id);
  if (!device || !device.status) return;
  const v = fleet.view(device, now);
  const status = device.status;
  $("#detail-title").textContent = `${device.id}: ${v.state}`;
  const summary = $("#detail-summary");
  summary.replaceChildren();
  const facts = [
    ["since", sinceText(v, now)],
    ["last seen", age(v.seenAt, now)],
    ["reason", text(v.reason)],
    ["invalid fields", v.invalid.length ? v.invalid.join(", ") : DASH],
    ["uptime", status.uptime_s === undefined ? DASH : duration(status.uptime_s * 1000)],
    ["status interval", status.status_interval_s ? `${status.status_interval_s} s` : `${interval(device).toFixed(1)} s (not announced; as seen)`],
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

  const channels = status.channels || [];
  const body = $('[data-detail="channels"] tbody');
  body.replaceChildren(...channels.map((c) => {
    const row = cellRow([
      text(c.channel), text(c.state), text(c.reason),
      c.since_s === undefined ? DASH : duration(c.since_s * 1000),
      text(c.messages), bytes(c.bytes), text(c.published), text(c.dropped), text(c.queued), text(c.losses),
      fixed(c.messages_per_s, 1), c.bytes_per_s === undefined ? DASH : `${bytes(c.bytes_per_s)}/s`,
      c.last_message_age_s === undefined || c.last_message_age_s === null ? DASH : `${c.last_message_age_s.toFixed(2)} s ago`,
    ]);
    row.dataset.channel = String(c.channel);
    return row;
  }));

  const { rate, drops } = history(device);
  chart($('[data-chart="rate"]'), rate, "messages per second", (value) => (value >= 100 ? value.toFixed(0) : value.toFixed(1)));
  chart($('[data-chart="drops"]'), drops, "drops and losses per interval", (value) => String(Math.round(value)), true);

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
      none.dataset.channel = String(channel);
      const asked = detail.asked.get(channel);
      none.textContent = !detail.link
        ? "The classification table comes only while connected."
        : asked === undefined || now - asked < CLASSES_WAIT_MS
          ? "Waiting for the classification table…"
          : `No classification table came within ${CLASSES_WAIT_MS / 1000} s: the bridge published none, or a large one is still on its way (an idle mosquitto passes about 40 kB/s to the page).`;
      classes.append(none);
      continue;
    }
    const element = document.createElement("table");
    element.dataset.channel = String(channel);
    const head = document.createElement("thead");
    head.innerHTML = '<tr><th scope="col">Id</th><th scope="col">Name</th></tr>';
    const rows = document.createElement("tbody");
    rows.append(...table.entries.map((entry) => cellRow([String(entry.id), entry.name])));
    element.append(head, rows);
    classes.append(element);
    if (table.invalid) {
      const note = document.createElement("p");
      note.textContent = `${table.invalid} invalid ${table.invalid === 1 ? "entry" : "entries"} left out.`;
      classes.append(note);
    }
  }

  const commands = $('[data-detail="commands"]');
  const built = fleet.commands(device);
  const shown = built.lines ? built.lines.map((line) => line.text).join("\n") : built.reason;
  if (commands.dataset.text !== shown) {
    commands.dataset.text = shown;
    if (!built.lines) {
      const note = document.createElement("p");
      note.textContent = `No command: ${built.reason}.`;
      commands.replaceChildren(note);
    } else {
      commands.replaceChildren(...built.lines.map(({ channel, text: line }) => {
        const block = document.createElement("div");
        block.className = "command";
        block.dataset.channel = String(channel);
        const code = document.createElement("code");
        code.textContent = line;
        const copy = document.createElement("button");
        copy.type = "button";
        copy.textContent = "Copy";
        copy.addEventListener("click", () => copyText(line, copy));
        block.append(code, copy);
        return block;
      }));
      if (!built.brokerKnown) {
        const note = document.createElement("p");
        note.textContent = "The device names no broker as a plain mqtt:// or mqtts:// address: put the broker's in place of BROKER.";
        commands.append(note);
      }
    }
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

// Connection

function say(state, message) {
  const line = $("#connection");
  if (line.dataset.state !== state) line.dataset.state = state;
  setText(line, message);
}

const REFUSALS = {
  4: "bad user name or password",
  5: "not authorised",
  134: "bad user name or password",
  135: "not authorised",
  138: "banned",
};

const newClientId = () => `fleet-view-${Math.random().toString(16).slice(2, 10)}`;

// The main connection's login, for the detail's own connection.
function linkOptions() {
  const { username, password } = client.options;
  return {
    protocolVersion: 5, clean: true, reconnectPeriod: RECONNECT_PERIOD_MS, connectTimeout: 10000, keepalive: KEEPALIVE_S,
    ...(username ? { username } : {}), ...(password ? { password } : {}),
  };
}

function showConnected(active) {
  $("#connect").hidden = active;
  $("#disconnect").hidden = !active;
}

function connect(event) {
  event.preventDefault();
  disconnect();
  const form = event.target;
  const url = form.broker.value.trim();
  const prefix = form.prefix.value.trim().replace(/\/+$/, "");
  if (!/^wss?:\/\//.test(url)) {
    say("error", `The broker's address must begin with ws:// or wss://, not "${url}".`);
    return;
  }
  if (!prefix || /[+#\s]/.test(prefix)) {
    say("error", "The topic prefix must not be empty nor hold +, # or blanks.");
    return;
  }
  const nats = form.protocol.value === "nats";
  const stream = form.stream.value.trim();
  if (nats && !/^[A-Za-z0-9_-]+$/.test(stream)) {
    say("error", "The stream's name must be letters, digits, - and _ only.");
    return;
  }
  fleet = new Fleet(prefix, rules, { stream: nats ? stream : null });
  current = currentTable(Date.now());
  refresh();
  say("connecting", `Connecting to ${url}…`);
  brokerUrl = url;
  if (nats) {
    connectNats(url, form.username.value, form.password.value);
    showConnected(true);
    return;
  }
  const options = {
    protocolVersion: 5,
    clean: true,
    clientId: newClientId(),
    reconnectPeriod: RECONNECT_PERIOD_MS,
    connectTimeout: 10000,
    keepalive: KEEPALIVE_S,
  };
  if (form.username.value) options.username = form.username.value;
  if (form.password.value) options.password = form.password.value;
  const active = mqtt.connect(url, options);
  client = active;
  let refused = false;
  active.on("connect", () => {
    if (client !== active) return;
    connected = true;
    fleet.brokerBack(Date.now());
    say("connected", `Connected to ${url}, watching ${watched()}.`);
    active.subscribe(`${prefix}/+/status`, { qos: 1 }, (error) => {
      if (error && client === active) say("error", `The broker refused the subscription: ${error.message}`);
    });
    refresh();
  });
  active.on("message", (topic, payload, packet) => {
    if (client !== active) return;
    fleet.receive(topic, payload, packet.retain, Date.now());
    refreshSoon();
  });
  active.on("error", (error) => {
    if (client !== active) return;
    const refusal = REFUSALS[error.code];
    if (refusal) {
      refused = true;
      say("refused", `The broker at ${url} refused the login: ${refusal}.`);
      active.end(true);
      showConnected(false);
      return;
    }
    say("error", `The broker at ${url} cannot be reached: ${error.message || "connection failed"}. Trying again every ${RECONNECT_PERIOD_MS / 1000} s.`);
  });
  active.on("close", () => {
    if (client !== active) return;
    connected = false;
    fleet.brokerLost(Date.now());
    if (!refused)
      say("error", `The broker at ${url} cannot be reached or closed the connection. Trying again every ${RECONNECT_PERIOD_MS / 1000} s.`);
    refresh();
  });
  showConnected(true);
}

// The statuses from the stream NAME-status of a NATS cluster. NATS has no
// will: the model takes a device whose last status is older than three
// intervals for gone.
function connectNats(url, user, password) {
  const retrying = `Trying again every ${RECONNECT_PERIOD_MS / 1000} s.`;
  const active = watchStream({
    url, user, password, stream: `${fleet.stream}-status`, subject: `${fleet.prefix}.*.status`,
    retryMs: RECONNECT_PERIOD_MS, pingMs: KEEPALIVE_S * 1000,
    on: {
      connected() {
        if (client !== active) return;
        connected = true;
        fleet.brokerBack(Date.now());
        say("connected", `Connected to ${url}, watching ${watched()}.`);
        refresh();
      },
      message(subject, payload) {
        if (client !== active) return;
        fleet.receive(subject, payload, true, Date.now());
        refreshSoon();
      },
      lost() {
        if (client !== active) return;
        connected = false;
        fleet.brokerLost(Date.now());
        say("error", `The cluster at ${url} cannot be reached or closed the connection. ${retrying}`);
        refresh();
      },
      refused(why) {
        if (client !== active) return;
        active.end();
        say("refused", `The cluster at ${url} refused the login: ${why}.`);
        showConnected(false);
      },
      failed(why) {
        if (client !== active) return;
        say("error", `The cluster at ${url}: ${why}. ${retrying}`);
      },
    },
  });
  client = active;
}

function disconnect() {
  if (!client) return;
  const previous = client;
  client = null;
  connected = false;
  previous.end(true);
  closeDetailLink();
  fleet.brokerLost(Date.now());
  showConnected(false);
  say("idle", "Not connected.");
  refresh();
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
  refresh();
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
    ["#rule-offline-intervals", "offlineIntervals", "value"],
    ["#rule-degraded", "degraded", "checked"],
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
      refresh();
    });
  }
}

function start() {
  const query = new URLSearchParams(location.search);
  const form = $("#login");
  const defaultBroker = location.protocol === "https:" ? `wss://${location.host}` : location.protocol === "http:" ? `ws://${location.host}` : "";
  form.broker.value = query.get("broker") || defaultBroker;
  form.prefix.value = query.get("prefix") || "tarvik";
  form.protocol.value = query.get("protocol") === "nats" ? "nats" : "mqtt";
  form.stream.value = query.get("stream") || "tarvik";
  const showStream = () => {
    for (const label of document.querySelectorAll('[data-protocol="nats"]')) label.hidden = form.protocol.value !== "nats";
  };
  form.protocol.addEventListener("change", showStream);
  showStream();
  form.username.value = query.get("username") || "";
  form.addEventListener("submit", connect);
  $("#disconnect").addEventListener("click", disconnect);
  $("#search").addEventListener("input", refresh);
  $("#state-filter").addEventListener("change", refresh);
  $("#sort").addEventListener("change", () => {
    sortKey = $("#sort").value;
    showSort();
    refresh();
  });
  $("#sort-direction").addEventListener("click", () => {
    sortAscending = !sortAscending;
    showSort();
    refresh();
  });
  for (const header of document.querySelectorAll("#devices th[data-sort]"))
    header.querySelector("button").addEventListener("click", () => sortBy(header.dataset.sort));
  $("#export").addEventListener("click", exportCsv);
  $("#acknowledge-all").addEventListener("click", () => {
    fleet.acknowledgeAll();
    refresh();
  });
  $("#detail").addEventListener("close", closeDetailLink);
  addEventListener("scroll", queuePaint, { passive: true });
  addEventListener("resize", queuePaint);
  phone.addEventListener("change", () => {
    rowHeight = 0;
    refresh();
  });
  $("#rule-offline-intervals").title = `In each device's own status intervals; ${INTERVALS} by default.`;
  bindRules();
  showSort();
  refresh();
  setInterval(refresh, 1000);
  if (typeof mqtt === "undefined") say("error", "mqtt.min.js did not load: the page cannot reach a broker.");
  else if (query.get("connect") === "1" && form.broker.value) form.requestSubmit();
}

start();
