// The page's HTML, style and script. The script builds everything from the
// JSON endpoints and the event stream with textContent and DOM calls only
// (no markup is made from the station's texts), and draws both charts as
// SVG by hand.
#include "web/web_assets.h"

// The ids here are a contract with kWebPageJs, which looks elements up by id, so a renamed id must
// change in both. Each data-key must equal a property of the tag rows (sn, battery, version, line,
// last_heard), since a click on the header sorts by that name. The empty tbody is needed because
// showTags fills tBodies[0]. The two problem paragraphs stay apart so that a good status poll,
// which clears the first, doesn't wipe the live stream's message in the second. Both viewBoxes are
// 360 by 120 because the drawing code places bars, axis and labels by those units.
const char kWebPageHtml[] = R"WEB(<!doctype html>
<html lang="en">
<head>
<meta charset="utf-8">
<meta name="viewport" content="width=device-width, initial-scale=1">
<title>tagstation</title>
<link rel="stylesheet" href="/app.css">
<script src="/app.js" defer></script>
</head>
<body>
<header>
  <h1>tagstation <span id="serial">…</span></h1>
  <span id="feed" class="badge off">connecting</span>
</header>
<p id="problem" class="problem" hidden></p>
<p id="live-problem" class="problem" hidden></p>
<main>
<section id="station-box">
  <h2>Station</h2>
  <dl id="station"></dl>
</section>
<section id="events-box">
  <h2>Live events</h2>
  <ol id="events"></ol>
</section>
<section id="tags-box">
  <h2>Tags <span id="tag-count"></span></h2>
  <input id="filter" type="search" placeholder="filter: serial, line, version" aria-label="filter tags">
  <div class="scroll">
  <table id="tags">
    <thead><tr>
      <th data-key="sn">serial</th><th data-key="battery">battery</th>
      <th data-key="version">firmware</th><th data-key="line">line</th>
      <th data-key="last_heard">last seen</th>
    </tr></thead>
    <tbody></tbody>
  </table>
  </div>
</section>
<section id="charts-box">
  <h2>Events per minute, last hour</h2>
  <svg id="chart-events" viewBox="0 0 360 120" role="img" aria-label="events per minute"></svg>
  <h2>Tag batteries</h2>
  <svg id="chart-battery" viewBox="0 0 360 120" role="img" aria-label="tag batteries"></svg>
</section>
</main>
</body>
</html>
)WEB";

// Stands on its own, with no link to /app.css or /app.js, so showing it starts neither the status
// polls nor another event stream, which would add to the load it reports. Nothing here retries:
// the viewer has to load the page again, unlike the main page, whose script tries a refused stream
// again after 30 s.
const char kWebBusyHtml[] = R"WEB(<!doctype html>
<html lang="en"><head><meta charset="utf-8"><title>tagstation: too many viewers</title></head>
<body><h1>Too many viewers</h1>
<p>The station's page already has as many live viewers as it serves at once.
Close another viewer's page, or try again in a minute.</p></body></html>
)WEB";

// Many class names come from the script: fact passes up, down and wait, the feed badge switches
// between on and off, and an event's li takes the event's kind as its class, so a new kind can be
// styled by name alone. The word "low" and the sort arrows are generated content, which leaves the
// cells' own text unchanged. The min-width:0 on section lets the grid column shrink below the
// unwrapped table, so .scroll scrolls instead of stretching the page. The sticky th needs its
// opaque background, or rows would show through while scrolling. Bars get their fill only from
// here.
const char kWebPageCss[] = R"WEB(
:root { --bg:#f6f7f9; --fg:#1d2430; --muted:#667085; --line:#d0d5dd; --ok:#067647; --bad:#b42318; --warn:#b54708; --bar:#2e90fa; }
* { box-sizing: border-box; }
body { margin:0; font:14px/1.4 system-ui, sans-serif; background:var(--bg); color:var(--fg); }
header { display:flex; align-items:center; justify-content:space-between; padding:10px 16px; background:#101828; color:#fff; }
h1 { font-size:18px; margin:0; }
h2 { font-size:15px; margin:0 0 8px; }
main { display:grid; gap:12px; padding:12px; grid-template-columns:1fr; }
@media (min-width: 900px) { main { grid-template-columns: 1fr 1fr; } }
section { background:#fff; border:1px solid var(--line); border-radius:8px; padding:12px; min-width:0; }
dl { display:grid; grid-template-columns:max-content 1fr; gap:4px 12px; margin:0; }
dt { color:var(--muted); }
dd { margin:0; overflow-wrap:anywhere; }
.badge { padding:2px 8px; border-radius:10px; font-size:12px; }
.badge.on { background:var(--ok); } .badge.off { background:var(--bad); }
.problem { margin:12px; padding:8px 12px; background:#fef3f2; color:var(--bad); border:1px solid #fecdca; border-radius:8px; }
.up { color:var(--ok); font-weight:600; } .down { color:var(--bad); font-weight:600; } .wait { color:var(--warn); font-weight:600; }
#events { list-style:none; margin:0; padding:0; max-height:320px; overflow-y:auto; font-family:ui-monospace, monospace; font-size:12px; }
#events li { padding:2px 0; border-bottom:1px solid #f2f4f7; }
#events li.lost { color:var(--warn); font-weight:600; }
#events li.cloud_down, #events li.station_gone { color:var(--bad); }
#events li.cloud_up { color:var(--ok); }
#events .t { color:var(--muted); margin-right:6px; }
#filter { width:100%; padding:6px 8px; margin-bottom:8px; border:1px solid var(--line); border-radius:6px; font:inherit; }
.scroll { overflow-x:auto; max-height:360px; overflow-y:auto; }
table { border-collapse:collapse; width:100%; font-size:13px; }
th, td { text-align:left; padding:4px 6px; border-bottom:1px solid #f2f4f7; white-space:nowrap; }
th { cursor:pointer; user-select:none; color:var(--muted); position:sticky; top:0; background:#fff; }
th.asc::after { content:" \25B2"; } th.desc::after { content:" \25BC"; }
tr.low td.battery { color:var(--bad); font-weight:600; }
tr.low td.battery::after { content:" low"; font-size:11px; }
svg { width:100%; height:auto; display:block; margin-bottom:12px; }
svg .bar { fill:var(--bar); } svg .bar.low { fill:var(--bad); } svg .axis { stroke:var(--line); } svg text { font-size:9px; fill:var(--muted); }
)WEB";

// History loads before listen starts, and addEvent counts only events later than historyAt, so
// those already in the history aren't counted twice. If that load fails, minuteStart stays 0 and
// countEvent does nothing until a later load succeeds. The window slides by whole minutes: with 60
// slots and an event 61 minutes after minuteStart, shift is 2, two old slots go, two zeros join,
// and the event lands in slot 59. later gathers redraws in a set for 200 ms, so a burst runs each
// function once. In loadTags, seen entries from live events win over fetched ones.
const char kWebPageJs[] = R"WEB(
'use strict';
(function () {
  const $ = (id) => document.getElementById(id);
  const SVG = 'http://www.w3.org/2000/svg';
  let tags = [], seen = {}, lowBattery = 0, sortKey = 'last_heard', sortDir = -1;
  let minutes = [], minuteStart = 0, historyAt = 0;

  function el(tag, text, cls) {
    const e = document.createElement(tag);
    if (text !== undefined) e.textContent = text;
    if (cls) e.className = cls;
    return e;
  }
  function clock(s) { return s ? new Date(s * 1000).toLocaleString() : '-'; }
  function duration(s) {
    const d = Math.floor(s / 86400), h = Math.floor(s % 86400 / 3600), m = Math.floor(s % 3600 / 60);
    return (d ? d + ' d ' : '') + (d || h ? h + ' h ' : '') + m + ' min ' + (s % 60) + ' s';
  }
  function problem(text, id) { const p = $(id || 'problem'); p.hidden = !text; p.textContent = text || ''; }

  function fact(dl, name, value, cls) {
    dl.appendChild(el('dt', name));
    dl.appendChild(el('dd', value, cls));
  }
  function showStatus(s) {
    const st = s.station || {}, cl = s.cloud || {}, gate = s.gate || {}, link = s.link || {};
    $('serial').textContent = st.serial || '(no serial yet)';
    const dl = $('station');
    dl.textContent = '';
    fact(dl, 'serial', st.serial || '-');
    fact(dl, 'version', st.version || '-');
    fact(dl, 'uptime', duration(st.uptime_s || 0));
    if (st.waiting_for) fact(dl, 'waiting for', st.waiting_for, 'wait');
    fact(dl, 'cloud link', cl.connected ? 'up' : 'down', cl.connected ? 'up' : 'down');
    fact(dl, 'broker', cl.broker || '-');
    fact(dl, cl.connected ? 'up since' : 'last up', clock(cl.connected_since));
    fact(dl, 'connections', (cl.connections || 0) + ', lost ' + (cl.disconnections || 0) +
         ', failures ' + (cl.connection_failures || 0) + ' (' + (cl.failures_in_a_row || 0) + ' in a row)');
    if (lastLoss) fact(dl, 'last loss', lastLoss, 'down');
    fact(dl, 'module gate', (gate.open ? 'open' : 'taken') + ', ' + (gate.mode || '-'));
    const lines = link.lines || {};
    for (const name of Object.keys(lines)) {
      const l = lines[name];
      fact(dl, 'line ' + name, l.frames_read + ' frames, ' + (l.failures || 0) + ' failures, ' +
           (l.bytes_skipped || 0) + ' bytes skipped');
    }
    if (cl.uplink) {
      fact(dl, 'uplink buffer', cl.uplink.depth + ' kept, ' + cl.uplink.set_aside + ' set aside, ' +
           cl.uplink.dropped + ' dropped');
    }
    const q = s.queues || {};
    for (const name of Object.keys(q)) fact(dl, 'queue ' + name, q[name].depth + ' now, peak ' + q[name].peak);
  }

  function showTags() {
    const want = $('filter').value.trim().toLowerCase();
    const rows = tags.map((t) => Object.assign({}, t, seen[t.sn] || { version: '', line: '' }))
      .filter((t) => !want || [t.sn, t.version, t.line, String(t.battery)].some((v) => String(v).toLowerCase().includes(want)));
    rows.sort((a, b) => {
      const x = a[sortKey], y = b[sortKey];
      return (x < y ? -1 : x > y ? 1 : 0) * sortDir;
    });
    const body = $('tags').tBodies[0];
    body.textContent = '';
    for (const t of rows) {
      const tr = el('tr');
      tr.dataset.sn = t.sn;
      if (t.battery <= lowBattery) tr.className = 'low';
      tr.appendChild(el('td', t.sn, 'sn'));
      tr.appendChild(el('td', String(t.battery), 'battery'));
      tr.appendChild(el('td', t.version || '-', 'version'));
      tr.appendChild(el('td', t.line || '-', 'line'));
      tr.appendChild(el('td', clock(t.last_heard), 'heard'));
      body.appendChild(tr);
    }
    $('tag-count').textContent = '(' + rows.length + ' of ' + tags.length + ')';
    for (const th of document.querySelectorAll('#tags th')) {
      th.className = th.dataset.key === sortKey ? (sortDir > 0 ? 'asc' : 'desc') : '';
    }
    drawBatteries();
  }

  function svgEl(name, attrs, text) {
    const e = document.createElementNS(SVG, name);
    for (const k of Object.keys(attrs)) e.setAttribute(k, attrs[k]);
    if (text !== undefined) e.textContent = text;
    return e;
  }
  function drawEvents() {
    const svg = $('chart-events');
    svg.textContent = '';
    const max = Math.max(1, ...minutes);
    const w = 340 / 60;
    minutes.forEach((n, i) => {
      const h = 95 * n / max;
      const r = svgEl('rect', { x: 20 + i * w, y: 100 - h, width: Math.max(1, w - 1), height: h, class: 'bar' });
      r.appendChild(svgEl('title', {}, n + ' events'));
      svg.appendChild(r);
    });
    svg.appendChild(svgEl('line', { x1: 20, y1: 100, x2: 360, y2: 100, class: 'axis' }));
    svg.appendChild(svgEl('text', { x: 0, y: 10 }, String(max)));
    svg.appendChild(svgEl('text', { x: 20, y: 114 }, '-60 min'));
    svg.appendChild(svgEl('text', { x: 330, y: 114 }, 'now'));
  }
  function drawBatteries() {
    const svg = $('chart-battery');
    svg.textContent = '';
    const list = tags.slice().sort((a, b) => a.battery - b.battery).slice(0, 60);
    const max = Math.max(1, ...list.map((t) => t.battery));
    const w = 340 / Math.max(list.length, 1);
    list.forEach((t, i) => {
      const h = 95 * t.battery / max;
      const r = svgEl('rect', { x: 20 + i * w, y: 100 - h, width: Math.max(1, w - 1), height: h,
                                class: t.battery <= lowBattery ? 'bar low' : 'bar' });
      r.appendChild(svgEl('title', {}, t.sn + ': ' + t.battery));
      svg.appendChild(r);
    });
    svg.appendChild(svgEl('line', { x1: 20, y1: 100, x2: 360, y2: 100, class: 'axis' }));
    svg.appendChild(svgEl('text', { x: 0, y: 10 }, String(max)));
    svg.appendChild(svgEl('text', { x: 20, y: 114 }, list.length ? 'lowest first (' + list.length + ' tags)' : 'no tags yet'));
  }

  // Redraws at most a few times a second, however fast events come.
  const due = new Set();
  let redraw = 0;
  function later(fn) {
    due.add(fn);
    if (!redraw) redraw = setTimeout(() => { redraw = 0; const fns = [...due]; due.clear(); fns.forEach((f) => f()); }, 200);
  }

  function countEvent(ms) {
    const minute = Math.floor(ms / 60000) * 60000;
    if (!minuteStart) return;
    const i = (minute - minuteStart) / 60000;
    if (i >= minutes.length) {
      const shift = i - minutes.length + 1;
      minutes = minutes.slice(Math.min(shift, minutes.length)).concat(new Array(Math.min(shift, 60)).fill(0)).slice(-60);
      minuteStart = minute - 59 * 60000;
    }
    const j = (minute - minuteStart) / 60000;
    if (j >= 0 && j < minutes.length) minutes[j]++;
    later(drawEvents);
  }

  let lastLoss = '';
  function describe(e) {
    switch (e.kind) {
      case 'key': return 'key pressed  ' + e.sn + '  battery ' + e.battery + '  line ' + e.line;
      case 'light_off': return 'light off  ' + e.sn + '  battery ' + e.battery + '  line ' + e.line;
      case 'tag_event': return 'tag event ' + e.event_type + '  ' + e.sn + '  battery ' + e.battery;
      case 'command': return 'command ' + e.type + '  id ' + e.id;
      case 'reply': return 'reply  id ' + e.id + '  ' + e.msg;
      case 'dropped': return 'dropped  id ' + e.id + '  ' + e.reason;
      case 'gate_taken': return 'module gate taken';
      case 'gate_open': return 'module gate open';
      case 'cloud_up': return 'cloud link up';
      case 'cloud_down': return 'cloud link down';
      case 'lost': return (e.by === 'page' ? 'this page lost ' : 'lost ') + e.count + ' events';
      case 'station_gone': return 'the station closed the stream';
      case 'watching': return 'watching station ' + e.station;
      default: return e.kind;
    }
  }
  function addEvent(e) {
    const list = $('events');
    const li = el('li', undefined, e.kind);
    li.dataset.kind = e.kind;
    if (e.sn) li.dataset.sn = e.sn;
    li.appendChild(el('span', e.time_ms ? new Date(e.time_ms).toLocaleTimeString() : '', 't'));
    li.appendChild(document.createTextNode(describe(e)));
    list.insertBefore(li, list.firstChild);
    while (list.children.length > 200) list.removeChild(list.lastChild);
    if (e.time_ms && e.time_ms > historyAt) countEvent(e.time_ms);
    if (e.kind === 'cloud_down') { lastLoss = new Date(e.time_ms).toLocaleString(); loadStatus(); }
    if (e.kind === 'cloud_up') loadStatus();
    if (e.sn && (e.kind === 'key' || e.kind === 'light_off' || e.kind === 'tag_event')) {
      seen[e.sn] = { version: e.version, line: e.line };
      if (!tags.some((t) => t.sn === e.sn)) later(loadTags); else later(showTags);
    }
  }

  async function getJson(path) {
    const r = await fetch(path, { cache: 'no-store' });
    const body = await r.json();
    if (!r.ok) throw new Error(body.error || r.statusText);
    return body;
  }
  async function loadStatus() {
    try { showStatus(await getJson('/api/status')); problem(''); }
    catch (err) { problem('station: ' + err.message); }
  }
  async function loadTags() {
    try {
      const t = await getJson('/api/tags');
      tags = t.tags || []; lowBattery = t.low_battery || 0;
      seen = Object.assign({}, t.seen || {}, seen);
      showTags();
    } catch (err) { problem('tags: ' + err.message); }
  }
  async function loadHistory() {
    try {
      const h = await getJson('/api/history');
      minutes = h.minutes; minuteStart = h.minute_ms; historyAt = Date.now(); drawEvents();
    } catch (err) { /* the next load tries again */ }
  }

  function listen() {
    const src = new EventSource('/api/events');
    src.onopen = () => { $('feed').textContent = 'live'; $('feed').className = 'badge on'; problem('', 'live-problem'); };
    src.onerror = () => {
      $('feed').className = 'badge off';
      if (src.readyState !== EventSource.CLOSED) { $('feed').textContent = 'reconnecting'; return; }
      // Refused (too many live viewers): said, and tried again later.
      $('feed').textContent = 'not live';
      problem('Live events: too many viewers (the page already has as many live viewers as it serves); trying again in 30 s.', 'live-problem');
      setTimeout(listen, 30000);
    };
    src.onmessage = (m) => {
      let e;
      try { e = JSON.parse(m.data); } catch (err) { return; }
      addEvent(e);
    };
  }

  document.addEventListener('DOMContentLoaded', () => {
    for (const th of document.querySelectorAll('#tags th')) {
      th.addEventListener('click', () => {
        if (sortKey === th.dataset.key) sortDir = -sortDir; else { sortKey = th.dataset.key; sortDir = 1; }
        showTags();
      });
    }
    $('filter').addEventListener('input', showTags);
    loadHistory().then(() => listen());
    loadStatus(); loadTags();
    setInterval(loadStatus, 5000);
    setInterval(loadTags, 15000);
    setInterval(loadHistory, 60000);
  });
})();
)WEB";
