// The fleet view: every bridge's retained status and classification tables
// from the broker, over MQTT over WebSockets, as a live table. Nothing is
// sent but the subscriptions; the password lives only in the form field and
// in the MQTT client while it is connected. What the page makes of the
// messages is the model's (model.js, loaded before); this draws it.
"use strict";

(() => {
  const { Fleet, HISTORY_MS, history, interval, number, rulesFrom } = tarvikFleetModel;

  const RECONNECT_PERIOD_MS = 5000;
  const RULES_KEY = "tarvik-fleet-view.rules";

  const $ = (selector, root = document) => root.querySelector(selector);
  const rules = loadRules();
  let fleet = new Fleet("tarvik", rules);
  let client = null;
  let sortKey = "id";
  let sortAscending = true;
  let detailId = null;
  let renderQueued = false;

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

  function acknowledge(device) {
    fleet.acknowledge(device);
    render();
  }

  // What a row shows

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

  // The table as the search, the filter and the sort show it.
  function currentTable(now) {
    return fleet.table(now, {
      search: $("#search").value,
      filter: $("#state-filter").value,
      sortKey,
      ascending: sortAscending,
    });
  }

  function render() {
    renderQueued = false;
    const now = Date.now();
    const { rows, counts, openAlerts, reported } = currentTable(now);
    const body = $("#devices tbody");
    const kept = new Set();
    for (const [device, v] of rows) {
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
    $("#empty").hidden = reported > 0;
    $("#empty").textContent = reported ? "" : "No device has reported yet.";
    if (reported && rows.length === 0) {
      $("#empty").hidden = false;
      $("#empty").textContent = "No device matches the search and filter.";
    }
    document.title = openAlerts ? `(${openAlerts}) ⚠ Fleet view` : "Fleet view";
    document.body.dataset.alerts = String(openAlerts);
    const note = $("#unreadable");
    note.hidden = fleet.unreadable === 0;
    note.textContent = fleet.unreadable
      ? `${fleet.unreadable} message${fleet.unreadable === 1 ? "" : "s"} could not be read, the last on ${fleet.lastUnreadable}.`
      : "";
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
    for (const [device, v] of currentTable(now).rows) {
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
    const device = fleet.devices.get(detailId);
    if (!device || !device.status) return;
    const v = fleet.view(device, now);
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

    const { rate, drops } = history(device);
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
      `tarvik-sim --from-mqtt ${broker} --topic ${fleet.prefix}/${device.id}/${channel}/scene`);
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
    fleet.receive(topic, payload, packet.retain, Date.now());
    queueRender();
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
    const prefix = form.prefix.value.trim().replace(/\/+$/, "");
    if (!/^wss?:\/\//.test(url)) {
      say("error", `The broker's address must begin with ws:// or wss://, not "${url}".`);
      return;
    }
    if (!prefix || /[+#]/.test(prefix)) {
      say("error", "The topic prefix must not be empty nor hold + or #.");
      return;
    }
    fleet = new Fleet(prefix, rules);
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
      fleet.brokerBack();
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
      fleet.brokerLost(Date.now());
      say("error", `The broker at ${url} cannot be reached or closed the connection. Trying again every ${RECONNECT_PERIOD_MS / 1000} s.`);
    });
    $("#disconnect").hidden = false;
  }

  function disconnect() {
    if (!client) return;
    const previous = client;
    client = null;
    previous.end(true);
    fleet.brokerLost(Date.now());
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
      fleet.acknowledgeAll();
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
