// app.js: pbxhost's status page. Everything it shows comes from the HTTP
// API with the token the user gave once (kept in sessionStorage, sent only
// as an Authorization header, never in a URL). The event stream is read
// with fetch and parsed here, since EventSource cannot send headers; when
// it is cut the page says so and reconnects with Last-Event-ID, so no event
// is missed. Every text from the API goes in with textContent.
"use strict";

(function () {
  const TOKEN_KEY = "pbxhost.token";
  const MAX_EVENTS = 50;
  const REFUSED_SHOWN = 20;
  const MINE_SHOWN = 10;
  const REFRESH_EVERY_MS = 10000;
  const DEBOUNCE_MS = 500;
  const STREAM_SILENT_MS = 45000; // the server sends a comment every 15 s
  const RETRY_FIRST_MS = 1000;
  const RETRY_MAX_MS = 10000;
  const PAGE = 100;
  const FINAL_JOB = new Set(["confirmed", "refused", "unconfirmed", "cancelled"]);

  const KIND_TEXT = {
    "checkin": "check in",
    "checkout": "check out",
    "enable": "open the line",
    "disable": "bar the line",
    "wakeup": "set wake-up",
    "cancel-wakeup": "cancel wake-up"
  };

  const EVENT_TEXT = {
    "charge.created": "Call charge",
    "room_status.reported": "Room status",
    "wakeup.reported": "Wake-up call",
    "wakeup.confirmed": "Wake-up set",
    "wakeup.cancel_confirmed": "Wake-up cancelled",
    "job.queued": "Job queued",
    "job.finished": "Job finished",
    "link.up": "Link up",
    "link.down": "Link down",
    "alarm.raised": "Alarm raised",
    "alarm.cleared": "Alarm cleared"
  };

  const state = {
    token: null,
    generation: 0,        // bumped on sign-out: stale loops stop
    lastSeq: 0,
    events: [],           // newest first
    refused: [],          // oldest first
    refusedAfter: 0,
    mine: [],             // {kind: "job"|"move", id, label, state, detail}
    streamAbort: null,
    refreshTimer: null,
    tickTimer: null,
    refreshing: false,
    refreshAgain: false,
    canWrite: true,
    pendingTotal: null    // from the status: more than one page may wait
  };

  function byId(id) {
    return document.getElementById(id);
  }

  function setText(element, value) {
    element.textContent = value === null || value === undefined ? "" : String(value);
  }

  function make(tag, text, className) {
    const element = document.createElement(tag);
    if (text !== undefined && text !== null) element.textContent = String(text);
    if (className) element.className = className;
    return element;
  }

  function show(element, visible) {
    element.hidden = !visible;
  }

  // --- times ---------------------------------------------------------

  // "2026-12-24T07:30:00+01:00" -> "2026-12-24 07:30:00", or "07:30:00"
  // when it is today where the page runs. The hotel's wall time is shown
  // as pbxhost gives it, whatever the browser's own time zone.
  function wallTime(iso) {
    if (typeof iso !== "string" || iso.length < 16) return "-";
    const date = iso.slice(0, 10);
    const time = iso.length >= 19 && iso[16] === ":" ? iso.slice(11, 19) : iso.slice(11, 16);
    const now = new Date();
    const pad = (n) => String(n).padStart(2, "0");
    const today = now.getFullYear() + "-" + pad(now.getMonth() + 1) + "-" + pad(now.getDate());
    return date === today ? time : date + " " + time;
  }

  function ago(iso) {
    if (typeof iso !== "string") return "";
    const then = Date.parse(iso);
    if (Number.isNaN(then)) return "";
    let seconds = Math.round((Date.now() - then) / 1000);
    if (seconds < 0) seconds = 0;
    if (seconds < 60) return seconds + " s ago";
    const minutes = Math.floor(seconds / 60);
    if (minutes < 60) return minutes + " min ago";
    const hours = Math.floor(minutes / 60);
    if (hours < 48) return hours + " h " + (minutes % 60) + " min ago";
    return Math.floor(hours / 24) + " days ago";
  }

  // A <time> element: its machine-readable moment and the wall time.
  function timeElement(iso, withAgo) {
    if (typeof iso !== "string") return make("span", "-");
    const element = make("time", wallTime(iso));
    element.dateTime = iso;
    if (withAgo) {
      const relative = ago(iso);
      if (relative) element.title = relative;
    }
    return element;
  }

  function putTime(cell, iso, withAgo) {
    cell.replaceChildren(timeElement(iso, false));
    if (withAgo && typeof iso === "string") {
      const relative = ago(iso);
      if (relative) cell.append(make("span", " (" + relative + ")", "small"));
    }
  }

  // --- the API -------------------------------------------------------

  class ApiError extends Error {
    constructor(status, problem, fallback) {
      const detail = problem && typeof problem.detail === "string" ? problem.detail : fallback;
      super(detail || "HTTP " + status);
      this.status = status;
      this.problem = problem || null;
    }
  }

  function problemText(error) {
    if (!(error instanceof ApiError)) return String(error && error.message ? error.message : error);
    const p = error.problem;
    let text = p && typeof p.title === "string" ? p.title : "HTTP " + error.status;
    if (p && typeof p.detail === "string" && p.detail) text += ": " + p.detail;
    if (p && typeof p.field === "string" && p.field) text += " (" + p.field + ")";
    return text;
  }

  async function api(method, path, body, extraHeaders) {
    const generation = state.generation;
    const headers = { "Authorization": "Bearer " + state.token, "Accept": "application/json" };
    if (body !== undefined) headers["Content-Type"] = "application/json";
    if (extraHeaders) Object.assign(headers, extraHeaders);
    const response = await fetch(path, {
      method: method,
      headers: headers,
      body: body === undefined ? undefined : JSON.stringify(body),
      cache: "no-store",
      credentials: "omit",
      redirect: "error"
    });
    let data = null;
    const type = response.headers.get("Content-Type") || "";
    if (type.indexOf("json") >= 0) {
      try {
        data = await response.json();
      } catch (ignored) {
        data = null;
      }
    }
    if (response.status === 401 && generation === state.generation) {
      signOut("The token was refused (unknown or revoked). Enter a token again.");
    }
    if (!response.ok) throw new ApiError(response.status, data);
    return data;
  }

  function roomPath(room) {
    return "/v1/rooms/" + encodeURIComponent(room);
  }

  // A query string, each name and value percent-encoded (RFC 3986: a space
  // is %20, never "+", which the API reads as a plus).
  function queryText(params) {
    return Object.keys(params).map((name) =>
      encodeURIComponent(name) + "=" + encodeURIComponent(String(params[name]))).join("&");
  }

  // Every item of a list, following `next` while pages come back full.
  async function listAll(path, query, maxPages) {
    const items = [];
    let after = null;
    for (let page = 0; page < maxPages; ++page) {
      const params = Object.assign({}, query, { limit: PAGE });
      if (after !== null) params.after = after;
      const data = await api("GET", path + "?" + queryText(params));
      const got = data && Array.isArray(data.items) ? data.items : [];
      items.push(...got);
      if (got.length < PAGE || data.next === undefined || data.next === after) break;
      after = data.next;
    }
    return items;
  }

  // --- the status ----------------------------------------------------

  // How the run reaches the PBX: "connects to HOST:PORT", "listens on
  // ADDR:PORT", "serial line DEVICE".
  function linkText(kind, endpoint) {
    const where = endpoint || "?";
    if (kind === "connect") return "connects to " + where;
    if (kind === "listen") return "listens on " + where;
    if (kind === "serial") return "serial line " + where;
    return endpoint || "-";
  }

  function clockText(date) {
    const pad = (n) => String(n).padStart(2, "0");
    return pad(date.getHours()) + ":" + pad(date.getMinutes()) + ":" + pad(date.getSeconds());
  }

  function renderStatus(status) {
    const link = status.link || {};
    const up = link.state === "up";
    const badge = byId("link-badge");
    badge.dataset.state = up ? "up" : "down";
    setText(badge, up ? "Link up" : "Link down");
    setText(byId("link-state"), up ? "Up" : "Down");
    byId("link-state").dataset.state = up ? "up" : "down";
    putTime(byId("link-since"), link.since, true);
    setText(byId("link-peer"), link.peer || "-");
    setText(byId("link-endpoint"), linkText(link.kind, link.endpoint));

    const alarm = status.alarm === true;
    const alarmBadge = byId("alarm-badge");
    alarmBadge.dataset.state = alarm ? "raised" : "clear";
    setText(alarmBadge, "Alarm raised");
    show(alarmBadge, alarm);
    setText(byId("alarm-state"), alarm ? "Raised" : "Clear");
    byId("alarm-state").dataset.state = alarm ? "raised" : "clear";

    putTime(byId("last-received"), status.last_received_at, true);
    putTime(byId("last-sent"), status.last_sent_at, true);

    const driver = status.driver || {};
    const parts = [];
    if (status.version) parts.push("pbxhost " + status.version);
    if (driver.path) parts.push("driver " + driver.path + (driver.soname ? " (" + driver.soname + ")" : ""));
    if (status.database) parts.push("database " + status.database);
    setText(byId("version-line"), parts.join(", "));

    const jobs = status.jobs || {};
    state.pendingTotal = jobs.pending;
    for (const name of ["pending", "confirmed", "refused", "unconfirmed", "cancelled"]) {
      setText(byId("count-" + name), typeof jobs[name] === "number" ? jobs[name] : "-");
    }
    const charges = status.charges_today || {};
    setText(byId("charges-count"), typeof charges.count === "number" ? charges.count : "-");
    setText(byId("charges-unit"), charges.count === 1 ? "charge" : "charges");
    setText(byId("charges-sum"), charges.sum !== undefined && charges.sum !== null ? charges.sum : "-");
  }

  async function loadStatus() {
    renderStatus(await api("GET", "/v1/status"));
  }

  // --- jobs ----------------------------------------------------------

  // "2026-12-24T07:30" or "2026-12-24T07:30:00+01:00" -> "2026-12-24 07:30".
  function wakeUpText(at) {
    return typeof at === "string" && at.length >= 16 ? at.slice(0, 16).replace("T", " ") : "-";
  }

  function jobWakeUp(job) {
    return wakeUpText(job.wakeup_at);
  }

  function fillRows(tableId, emptyId, rows) {
    const body = byId(tableId).tBodies[0];
    body.replaceChildren(...rows);
    show(byId(emptyId), rows.length === 0);
    show(byId(tableId), rows.length > 0);
  }

  function rowOf(cells) {
    const row = document.createElement("tr");
    cells.forEach((cell, index) => {
      const element = document.createElement(index === 0 ? "th" : "td");
      if (index === 0) element.scope = "row";
      if (cell instanceof Node) element.append(cell);
      else setText(element, cell);
      row.append(element);
    });
    return row;
  }

  async function loadPending() {
    const jobs = await listAll("/v1/jobs", { state: "pending" }, 1);
    const rows = jobs.map((job) => {
      const row = rowOf(["#" + job.id, KIND_TEXT[job.kind] || job.kind, job.room, jobWakeUp(job),
        String(job.attempts) + (job.in_flight ? " (out now)" : ""), timeElement(job.created_at, true)]);
      row.dataset.job = String(job.id);
      return row;
    });
    fillRows("pending-table", "pending-empty", rows);
    const total = state.pendingTotal;
    setText(byId("pending-more"), typeof total === "number" && total > rows.length ?
      " (the first " + rows.length + " of " + total + ")" : "");
  }

  // Refused is final, so the list only grows: read past the last one seen.
  async function loadRefused() {
    for (let page = 0; page < 50; ++page) {
      const params = { state: "refused", limit: PAGE };
      if (state.refusedAfter > 0) params.after = state.refusedAfter;
      const data = await api("GET", "/v1/jobs?" + queryText(params));
      const got = data && Array.isArray(data.items) ? data.items : [];
      state.refused.push(...got);
      if (got.length > 0) state.refusedAfter = got[got.length - 1].id;
      if (got.length < PAGE) break;
    }
    if (state.refused.length > REFUSED_SHOWN) state.refused = state.refused.slice(-REFUSED_SHOWN);
    const rows = state.refused.slice().reverse().map((job) => {
      // The PBX's refusal reads "CODE:TEXT" already; pbxhost's own has no code.
      const why = job.detail || (job.error_code ? "code " + job.error_code : "");
      return rowOf(["#" + job.id, KIND_TEXT[job.kind] || job.kind, job.room, why || "-",
        timeElement(job.finished_at, true)]);
    });
    fillRows("refused-table", "refused-empty", rows);
  }

  // --- rooms ---------------------------------------------------------

  function roomRow(room) {
    let guest = "Not known";
    if (room.checked_in === true) guest = "Checked in";
    else if (room.checked_in === false) guest = "Checked out";
    const guestCell = make("span", guest, "pill");
    guestCell.dataset.state = room.checked_in === true ? "in" : room.checked_in === false ? "out" : "unknown";
    const guestBox = make("span");
    guestBox.append(guestCell);
    if (typeof room.checked_in_since === "string") {
      guestBox.append(make("span", " since ", "small"), timeElement(room.checked_in_since, true));
    }

    let line = "Not known";
    if (room.line === "enabled") line = "Open";
    else if (room.line === "disabled") line = "Barred";
    const lineBox = make("span");
    const linePill = make("span", line, "pill");
    linePill.dataset.state = room.line === "disabled" ? "barred" : room.line === "enabled" ? "open" : "unknown";
    lineBox.append(linePill);
    if (typeof room.line_since === "string") {
      lineBox.append(make("span", " since ", "small"), timeElement(room.line_since, true));
    }

    const wakeBox = make("span");
    const wakeups = Array.isArray(room.wakeups) ? room.wakeups : [];
    if (wakeups.length === 0) wakeBox.append("-");
    wakeups.forEach((w, index) => {
      if (index > 0) wakeBox.append(make("br"));
      wakeBox.append(make("span", wakeUpText(w.wakeup_at) +
        (w.state === "set" ? " set" : " waiting"), "pill"));
      wakeBox.lastChild.dataset.state = w.state === "set" ? "set" : "pending";
    });

    const statusBox = make("span");
    const last = room.last_status;
    if (last && typeof last === "object") {
      statusBox.append(make("span", "status " + last.status + (last.employer ? ", employer " + last.employer : "")));
      if (typeof last.reported_at === "string") statusBox.append(make("br"), timeElement(last.reported_at, true));
    } else {
      statusBox.append("-");
    }

    const charges = room.charges_today || {};
    const chargesText = charges.count ? charges.count + " (" + charges.sum + ")" : "-";
    const row = rowOf([room.room, guestBox, lineBox, wakeBox, statusBox, chargesText]);
    row.dataset.room = String(room.room);
    return row;
  }

  async function loadRooms() {
    const data = await api("GET", "/v1/rooms");
    const rooms = Array.isArray(data) ? data : data && Array.isArray(data.items) ? data.items : [];
    fillRows("rooms-table", "rooms-empty", rooms.map(roomRow));
  }

  // --- what this page queued -----------------------------------------

  function renderMine() {
    const list = byId("mine-list");
    const items = state.mine.slice().reverse().map((entry) => {
      const item = make("li");
      item.dataset.kind = entry.kind;
      item.dataset.id = String(entry.id);
      item.dataset.state = entry.state || "";
      item.append(make("span", entry.label + ": "));
      const pill = make("span", entry.state || "?", "pill");
      pill.dataset.state = entry.state || "";
      item.append(pill);
      if (entry.detail) item.append(make("span", " " + entry.detail, "small"));
      return item;
    });
    list.replaceChildren(...items);
    show(byId("mine-empty"), items.length === 0);
  }

  function remember(entry) {
    state.mine.push(entry);
    if (state.mine.length > MINE_SHOWN) state.mine = state.mine.slice(-MINE_SHOWN);
    renderMine();
  }

  function jobEntryState(entry, job) {
    entry.state = job.state;
    entry.detail = job.state === "pending" && job.in_flight ? "(with the PBX now)" : job.detail || "";
  }

  function moveEntryState(entry, move) {
    entry.state = move.state;
    const steps = Array.isArray(move.steps) ? move.steps : [];
    const done = steps.filter((s) => s.state === "confirmed").length;
    let detail = done + " of " + steps.length + " steps confirmed";
    if (move.detail) detail += "; " + move.detail;
    entry.detail = detail;
  }

  async function loadMine() {
    const open = state.mine.filter((entry) => !(entry.kind === "job" ? FINAL_JOB.has(entry.state) :
      entry.state === "done" || entry.state === "failed"));
    await Promise.all(open.map(async (entry) => {
      if (entry.kind === "job") jobEntryState(entry, await api("GET", "/v1/jobs/" + entry.id));
      else moveEntryState(entry, await api("GET", "/v1/moves/" + entry.id));
    }));
    if (open.length > 0) renderMine();
  }

  // An Idempotency-Key: 128 random bits, so a resent form makes one job.
  function newKey() {
    const bytes = new Uint8Array(16);
    crypto.getRandomValues(bytes);
    return Array.from(bytes, (b) => b.toString(16).padStart(2, "0")).join("");
  }

  function say(id, text, kind) {
    const element = byId(id);
    setText(element, text);
    element.dataset.kind = kind;
    show(element, text !== "");
  }

  function refusedWrite(error) {
    if (error instanceof ApiError && error.status === 403) {
      state.canWrite = false;
      applyWriteAccess();
      return "This token may only read: queuing needs a token made with --scope write.";
    }
    return problemText(error);
  }

  function applyWriteAccess() {
    for (const id of ["job-form", "move-form"]) {
      for (const control of byId(id).elements) control.disabled = !state.canWrite;
    }
  }

  async function submitJob(event) {
    event.preventDefault();
    const kind = byId("job-kind").value;
    const body = { kind: kind, room: byId("job-room").value };
    if (kind === "wakeup" || kind === "cancel-wakeup") {
      const when = byId("job-wakeup").value;
      if (!when) {
        say("job-message", "Give the wake-up time.", "error");
        byId("job-wakeup").focus();
        return;
      }
      body.wakeup_at = when.slice(0, 16);
    }
    const ref = byId("job-ref").value;
    if (ref) body.pms_ref = ref;
    const button = byId("job-submit");
    button.disabled = true;
    try {
      const job = await api("POST", "/v1/jobs", body, { "Idempotency-Key": newKey() });
      const entry = { kind: "job", id: job.id, label: "Job #" + job.id + " " + (KIND_TEXT[job.kind] || job.kind) +
        " " + job.room };
      jobEntryState(entry, job);
      remember(entry);
      say("job-message", "Job #" + job.id + " queued.", "ok");
      byId("job-room").value = "";
      byId("job-ref").value = "";
      scheduleRefresh();
    } catch (error) {
      say("job-message", refusedWrite(error), "error");
    } finally {
      button.disabled = !state.canWrite;
    }
  }

  async function submitMove(event) {
    event.preventDefault();
    const from = byId("move-from").value;
    const to = byId("move-to").value;
    const button = byId("move-submit");
    button.disabled = true;
    try {
      const move = await api("POST", roomPath(from) + "/move", { to: to }, { "Idempotency-Key": newKey() });
      const entry = { kind: "move", id: move.id, label: "Move #" + move.id + " " + from + " to " + to };
      moveEntryState(entry, move);
      remember(entry);
      say("move-message", "Move #" + move.id + " started.", "ok");
      byId("move-from").value = "";
      byId("move-to").value = "";
      scheduleRefresh();
    } catch (error) {
      say("move-message", refusedWrite(error), "error");
    } finally {
      button.disabled = !state.canWrite;
    }
  }

  // --- events --------------------------------------------------------

  function eventSummary(event) {
    const d = event.data && typeof event.data === "object" ? event.data : {};
    const room = d.room !== undefined ? "room " + d.room : "";
    switch (event.type) {
      case "charge.created":
        return room + " called " + d.number + ", " + d.duration_s + " s, " + d.amount;
      case "room_status.reported":
        return room + " reported status " + d.status + (d.employer ? " (employer " + d.employer + ")" : "");
      case "wakeup.reported":
      case "wakeup.confirmed":
      case "wakeup.cancel_confirmed":
        return room + (d.wakeup_at ? " at " + wakeUpText(d.wakeup_at) : "") +
          (d.status !== undefined && d.status !== null && d.status !== "" ? ", status " + d.status : "");
      case "job.queued":
        return "#" + d.job_id + " " + (KIND_TEXT[d.kind] || d.kind) + " " + room +
          (d.wakeup_at ? " at " + wakeUpText(d.wakeup_at) : "");
      case "job.finished":
        return "#" + d.job_id + " " + (KIND_TEXT[d.kind] || d.kind) + " " + room + ": " + d.state +
          (d.detail ? " (" + d.detail + ")" : "");
      case "link.up":
        return d.detail || "";
      case "link.down":
        return [d.cause, d.detail].filter(Boolean).join(": ");
      case "alarm.raised":
      case "alarm.cleared":
        return d.cause || "";
      default:
        return event.data === undefined ? "" : JSON.stringify(event.data);
    }
  }

  function eventRow(event) {
    const label = make("span", EVENT_TEXT[event.type] || event.type, "pill");
    label.dataset.type = event.type;
    const row = rowOf([String(event.seq), timeElement(event.at, false), label, eventSummary(event)]);
    row.dataset.seq = String(event.seq);
    row.dataset.type = event.type;
    return row;
  }

  function renderEvents() {
    fillRows("events-table", "events-empty", state.events.map(eventRow));
  }

  function addEvents(events) {
    let added = false;
    for (const event of events) {
      if (!event || typeof event.seq !== "number" || event.seq <= state.lastSeq) continue;
      state.lastSeq = event.seq;
      state.events.unshift(event);
      added = true;
      if (event.type === "job.finished" && event.data) {
        for (const entry of state.mine) {
          if (entry.kind === "job" && entry.id === event.data.job_id) {
            entry.state = event.data.state;
            entry.detail = event.data.detail || "";
            renderMine();
          }
        }
      }
    }
    if (!added) return;
    if (state.events.length > MAX_EVENTS) state.events.length = MAX_EVENTS;
    renderEvents();
    scheduleRefresh();
  }

  // The newest events: the status names the log's kept range, and the
  // page asks for the last MAX_EVENTS of it (never below the oldest kept,
  // so never answered 410).
  async function loadRecentEvents() {
    const generation = state.generation;
    const status = await api("GET", "/v1/status");
    const range = status && status.events;
    if (!range || range.oldest_seq === null || range.oldest_seq === undefined) return;
    const after = Math.max(range.oldest_seq - 1, range.last_seq - MAX_EVENTS);
    const page = await api("GET", "/v1/events?limit=" + MAX_EVENTS + "&after=" + after);
    if (generation !== state.generation) return;
    addEvents(page && Array.isArray(page.items) ? page.items : []);
  }

  // A Server-Sent Events parser: fields per line (LF, CR or CR LF), an
  // event dispatched at each blank line, comments (":") passed over.
  function sseParser(dispatch) {
    let buffer = "";
    let data = [];
    let type = "";
    let id = "";
    function line(text) {
      if (text === "") {
        if (data.length > 0) dispatch({ id: id, type: type || "message", data: data.join("\n") });
        data = [];
        type = "";
        return;
      }
      if (text[0] === ":") return;
      const colon = text.indexOf(":");
      const field = colon < 0 ? text : text.slice(0, colon);
      let value = colon < 0 ? "" : text.slice(colon + 1);
      if (value[0] === " ") value = value.slice(1);
      if (field === "data") data.push(value);
      else if (field === "event") type = value;
      else if (field === "id" && value.indexOf("\0") < 0) id = value;
    }
    return function push(chunk) {
      buffer += chunk;
      let start = 0;
      for (;;) {
        let end = -1;
        for (let i = start; i < buffer.length; ++i) {
          const c = buffer[i];
          if (c === "\n" || c === "\r") {
            end = i;
            break;
          }
        }
        if (end < 0) break;
        if (buffer[end] === "\r" && end + 1 === buffer.length) break; // wait: CR LF may be split
        line(buffer.slice(start, end));
        start = end + (buffer[end] === "\r" && buffer[end + 1] === "\n" ? 2 : 1);
      }
      buffer = buffer.slice(start);
    };
  }

  function onStreamEvent(message) {
    let parsed;
    try {
      parsed = JSON.parse(message.data);
    } catch (ignored) {
      return;
    }
    if (!parsed || typeof parsed !== "object") return;
    if (typeof parsed.seq !== "number") {
      parsed = { seq: Number(message.id), type: message.type, at: null, data: parsed };
    }
    addEvents([parsed]);
  }

  function streamNote(text) {
    const note = byId("stream-note");
    setText(note, text);
    show(note, text !== "");
  }

  function sleep(ms) {
    return new Promise((resolve) => setTimeout(resolve, ms));
  }

  async function runStream(generation) {
    let delay = RETRY_FIRST_MS;
    while (generation === state.generation) {
      const controller = new AbortController();
      state.streamAbort = controller;
      let silence = null;
      const watch = () => {
        clearTimeout(silence);
        silence = setTimeout(() => controller.abort(), STREAM_SILENT_MS);
      };
      let why = "Live updates interrupted \u2014 reconnecting";
      try {
        const headers = { "Authorization": "Bearer " + state.token, "Accept": "text/event-stream" };
        if (state.lastSeq > 0) headers["Last-Event-ID"] = String(state.lastSeq);
        watch();
        const response = await fetch("/v1/events/stream", {
          headers: headers, signal: controller.signal, cache: "no-store", credentials: "omit", redirect: "error"
        });
        if (response.status === 401) {
          clearTimeout(silence);
          if (generation === state.generation) signOut("The token was refused. Enter a token again.");
          return;
        }
        if (response.status === 410) {
          // Events past ours were pruned: start again from the newest.
          state.lastSeq = 0;
          state.events = [];
          await loadRecentEvents();
          continue;
        }
        if (!response.ok || !response.body) {
          if (response.status === 503) why = "Live updates unavailable (the server is busy) \u2014 retrying";
          throw new Error("HTTP " + response.status);
        }
        const reader = response.body.pipeThrough(new TextDecoderStream()).getReader();
        const push = sseParser(onStreamEvent);
        let opened = false;
        for (;;) {
          const { value, done } = await reader.read();
          if (done) break;
          watch();
          if (!opened) {
            opened = true;
            delay = RETRY_FIRST_MS;
            streamNote("");
            scheduleRefresh(); // what happened while we were away
          }
          push(value);
        }
      } catch (ignored) {
        // cut, refused or silent too long: tried again below
      } finally {
        clearTimeout(silence);
      }
      if (generation !== state.generation) return;
      streamNote(why);
      await sleep(delay);
      delay = Math.min(delay * 2, RETRY_MAX_MS);
    }
  }

  // --- refreshing ----------------------------------------------------

  async function refresh() {
    if (!state.token) return;
    if (state.refreshing) {
      state.refreshAgain = true;
      return;
    }
    state.refreshing = true;
    const generation = state.generation;
    try {
      const results = await Promise.allSettled([loadStatus(), loadPending(), loadRefused(), loadRooms(),
        loadMine()]);
      if (generation !== state.generation) return;
      const failed = results.filter((r) => r.status === "rejected");
      if (failed.length === 0) setText(byId("updated"), "at " + clockText(new Date()));
      else setText(byId("updated"), "with errors: " + problemText(failed[0].reason));
    } finally {
      state.refreshing = false;
      if (state.refreshAgain) {
        state.refreshAgain = false;
        scheduleRefresh();
      }
    }
  }

  // At most one refresh a DEBOUNCE_MS after the first event of a burst,
  // however many follow.
  function scheduleRefresh() {
    if (state.refreshTimer !== null) return;
    state.refreshTimer = setTimeout(() => {
      state.refreshTimer = null;
      refresh();
    }, DEBOUNCE_MS);
  }

  // --- signing in and out --------------------------------------------

  function start() {
    const generation = ++state.generation;
    show(byId("token-section"), false);
    show(byId("board"), true);
    show(byId("signout-form"), true);
    applyWriteAccess();
    refresh();
    clearInterval(state.tickTimer);
    state.tickTimer = setInterval(refresh, REFRESH_EVERY_MS);
    loadRecentEvents()
      .catch(() => undefined)
      .then(() => {
        if (generation === state.generation) runStream(generation);
      });
  }

  function signOut(message) {
    state.generation++;
    state.token = null;
    try {
      sessionStorage.removeItem(TOKEN_KEY);
    } catch (ignored) {
      // storage refused: nothing kept
    }
    if (state.streamAbort) state.streamAbort.abort();
    clearInterval(state.tickTimer);
    clearTimeout(state.refreshTimer);
    state.refreshTimer = null;
    state.lastSeq = 0;
    state.events = [];
    state.refused = [];
    state.refusedAfter = 0;
    state.mine = [];
    state.canWrite = true;
    renderEvents();
    renderMine();
    streamNote("");
    show(byId("board"), false);
    show(byId("signout-form"), false);
    show(byId("token-section"), true);
    say("token-message", message || "", "error");
    byId("token-input").value = "";
    byId("token-input").focus();
  }

  async function submitToken(event) {
    event.preventDefault();
    const token = byId("token-input").value.trim();
    if (!token) return;
    state.token = token;
    const button = byId("token-submit");
    button.disabled = true;
    try {
      await api("GET", "/v1/status");
      try {
        sessionStorage.setItem(TOKEN_KEY, token);
      } catch (ignored) {
        // kept for this page only
      }
      say("token-message", "", "ok");
      start();
    } catch (error) {
      if (!(error instanceof ApiError && error.status === 401)) {
        state.token = null;
        say("token-message", "The API did not answer: " + problemText(error), "error");
      }
    } finally {
      button.disabled = false;
    }
  }

  function kindChanged() {
    const kind = byId("job-kind").value;
    const wants = kind === "wakeup" || kind === "cancel-wakeup";
    show(byId("job-wakeup-field"), wants);
    byId("job-wakeup").required = wants;
  }

  function init() {
    byId("token-form").addEventListener("submit", submitToken);
    byId("signout-form").addEventListener("submit", (event) => {
      event.preventDefault();
      signOut("");
    });
    byId("job-form").addEventListener("submit", submitJob);
    byId("move-form").addEventListener("submit", submitMove);
    byId("job-kind").addEventListener("change", kindChanged);
    kindChanged();
    renderEvents();
    renderMine();
    let kept = null;
    try {
      kept = sessionStorage.getItem(TOKEN_KEY);
    } catch (ignored) {
      kept = null;
    }
    if (kept) {
      state.token = kept;
      start();
    } else {
      signOut("");
    }
  }

  document.addEventListener("DOMContentLoaded", init);
})();
