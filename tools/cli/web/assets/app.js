// The page of `ternlink web`. The tool counts everything and sends an update a few
// times a second; this script keeps the last rows of the trace in a ring, draws only
// the rows in view, and hands the plot series to uPlot.
'use strict';

const TRACE_CAPACITY = 100000;
const ROW_HEIGHT = 18;
const PLOT_POINTS = 1200;
const SIGNAL_POINTS = 5000;
const FLAG = { ext: 1, fd: 2, brs: 4, esi: 8, remote: 16, echo: 32, error: 64 };
const ERROR_FLAG = 0x20000000;

const $ = (id) => document.getElementById(id);

const state = {
  hello: null,
  status: null,
  // The trace ring: rows by sequence number, seq % TRACE_CAPACITY.
  ring: new Array(TRACE_CAPACITY),
  nextSeq: 0,
  firstSeq: 0,
  firstTime: null,  // time of the first row since the last clear
  view: null,       // sequence numbers passing the text filter, or null for all
  textFilter: '',
  paused: false,
  follow: true,
  rates: [],        // [listed, seen] of the last second's updates
  ids: [],
  idSort: { key: 'id', dir: 1 },
  total: 0,
  channelTotals: [],
  updates: 0,
  lastUpdateMs: 0,
  plots: {},
  series: { x: [], fps: [], load: [], rx: [], tx: [], state: [] },
  signal: { x: [], y: [] },
  plotPoints: { fps: 0, load: 0, errors: 0, signal: 0 },
};

// ------------------------------------------------------------------ formatting

function hex(value, digits) {
  return value.toString(16).toUpperCase().padStart(digits, '0');
}

function identifierText(row) {
  const [, , id, flags] = row;
  if (flags & FLAG.error) return hex((ERROR_FLAG | id) >>> 0, 8);
  return flags & FLAG.ext ? hex(id, 8) : hex(id, 3);
}

function flagsText(flags) {
  const parts = [];
  if (flags & FLAG.error) parts.push('ERR');
  if (flags & FLAG.ext) parts.push('EXT');
  if (flags & FLAG.fd) parts.push('FD');
  if (flags & FLAG.brs) parts.push('BRS');
  if (flags & FLAG.esi) parts.push('ESI');
  if (flags & FLAG.remote) parts.push('RTR');
  if (flags & FLAG.echo) parts.push('TX');
  return parts.join(' ');
}

function spacedHex(data) {
  return data.replace(/(..)(?!$)/g, '$1 ');
}

function asciiText(data) {
  let s = '';
  for (let i = 0; i + 1 < data.length; i += 2) {
    const c = parseInt(data.substr(i, 2), 16);
    s += c >= 0x20 && c < 0x7f ? String.fromCharCode(c) : '.';
  }
  return s;
}

// Microseconds as "seconds.micros", the log format's time stamp.
function secondsText(us) {
  const negative = us < 0;
  us = Math.abs(us);
  const s = Math.floor(us / 1e6);
  const text = s + '.' + String(Math.round(us - s * 1e6)).padStart(6, '0');
  return negative ? '-' + text : text;
}

function rowText(row) {
  const [, ch, , flags, len, data, description] = row;
  return ['can' + ch, identifierText(row), flagsText(flags), String(len), spacedHex(data),
    flags & FLAG.error ? description : asciiText(data)].join(' ');
}

function escapeHtml(text) {
  return String(text).replace(/[&<>"']/g, (c) => ({ '&': '&amp;', '<': '&lt;', '>': '&gt;', '"': '&quot;', "'": '&#39;' }[c]));
}

function channelName(ch) { return 'can' + ch; }

// ------------------------------------------------------------------ the trace

function viewLength() {
  return state.view ? state.view.length : state.nextSeq - state.firstSeq;
}

function viewSeq(i) {
  return state.view ? state.view[i] : state.firstSeq + i;
}

function rowMatches(row) {
  return !state.textFilter || rowText(row).toLowerCase().includes(state.textFilter);
}

function appendRows(rows) {
  for (const row of rows) {
    if (state.firstTime === null) state.firstTime = row[0];
    const seq = state.nextSeq++;
    state.ring[seq % TRACE_CAPACITY] = row;
    if (state.nextSeq - state.firstSeq > TRACE_CAPACITY) state.firstSeq = state.nextSeq - TRACE_CAPACITY;
    if (state.view && rowMatches(row)) state.view.push(seq);
  }
  if (state.view) {
    let drop = 0;
    while (drop < state.view.length && state.view[drop] < state.firstSeq) drop++;
    if (drop) state.view.splice(0, drop);
  }
}

function rebuildView() {
  if (!state.textFilter) {
    state.view = null;
    return;
  }
  state.view = [];
  for (let seq = state.firstSeq; seq < state.nextSeq; seq++) {
    if (rowMatches(state.ring[seq % TRACE_CAPACITY])) state.view.push(seq);
  }
}

function timeText(i) {
  const row = state.ring[viewSeq(i) % TRACE_CAPACITY];
  const mode = $('time-mode').value;
  if (mode === 'delta') {
    if (i === 0) return secondsText(0);
    return secondsText(row[0] - state.ring[viewSeq(i - 1) % TRACE_CAPACITY][0]);
  }
  if (mode === 'zero') return secondsText(row[0] - state.firstTime);
  return secondsText(row[0]);
}

function renderTrace() {
  const box = $('trace');
  const n = viewLength();
  $('trace-spacer').style.height = n * ROW_HEIGHT + 'px';
  if (state.follow) box.scrollTop = box.scrollHeight;
  const first = Math.max(0, Math.floor(box.scrollTop / ROW_HEIGHT));
  const count = Math.ceil(box.clientHeight / ROW_HEIGHT) + 1;
  const parts = [];
  for (let i = first; i < Math.min(n, first + count); i++) {
    const row = state.ring[viewSeq(i) % TRACE_CAPACITY];
    const [, ch, , flags, len, data, description] = row;
    const cls = flags & FLAG.error ? 'row error-frame' : flags & FLAG.echo ? 'row echo' : 'row';
    parts.push(`<div class="${cls}" data-seq="${viewSeq(i)}"><span>${timeText(i)}</span><span>${channelName(ch)}</span>` +
      `<span>${identifierText(row)}</span><span>${flagsText(flags)}</span><span>${len}</span>` +
      `<span>${flags & FLAG.remote ? 'remote request' : spacedHex(data)}</span>` +
      `<span>${escapeHtml(flags & FLAG.error ? description : asciiText(data))}</span></div>`);
  }
  const rowsBox = $('trace-rows');
  rowsBox.style.top = first * ROW_HEIGHT + 'px';
  rowsBox.innerHTML = parts.join('');
}

function renderListing() {
  let listed = 0;
  let seen = 0;
  for (const [l, s] of state.rates) { listed += l; seen += s; }
  const perSecond = state.rates.length * (state.hello ? state.hello.updateMs : 250) / 1000 || 1;
  const l = Math.round(listed / perSecond);
  const s = Math.round(seen / perSecond);
  let text = `${s.toLocaleString('en')} frames/s`;
  if (state.paused) text = `paused; ${text} arriving`;
  else if (seen > listed) text = `listing ${l.toLocaleString('en')} of ${s.toLocaleString('en')} frames/s`;
  $('listing').textContent = text;
}

// ------------------------------------------------------------------ identifiers

const ID_KEYS = {
  channel: (r) => r[0], id: (r) => r[0] * 4294967296 + (r[1] >>> 0), count: (r) => r[3], rate: (r) => r[4],
  period: (r) => r[5] ?? -1, jitter: (r) => r[6] ?? -1, data: (r) => r[7], age: (r) => r[9],
};

function idText(word) {
  const extended = (word >>> 0) & 0x80000000;
  const id = word & 0x1fffffff;
  return (extended ? hex(id, 8) : hex(id, 3)) + ((word & 0x40000000) ? ' RTR' : '');
}

function dataCells(data, changed) {
  let html = '';
  for (let i = 0; i + 1 < data.length; i += 2) {
    const bit = Math.floor(changed / Math.pow(2, i / 2)) % 2;
    html += (i ? ' ' : '') + (bit ? `<span class="changed">${data.substr(i, 2)}</span>` : data.substr(i, 2));
  }
  return html;
}

function renderIds() {
  const key = ID_KEYS[state.idSort.key];
  const rows = state.ids.slice().sort((a, b) => (key(a) < key(b) ? -1 : key(a) > key(b) ? 1 : 0) * state.idSort.dir);
  const ms = (us) => (us === null || us === undefined ? '' : (us / 1000).toFixed(3));
  $('ids').tBodies[0].innerHTML = rows.map((r) => `<tr data-channel="${r[0]}" data-id="${r[1] >>> 0}">` +
    `<td>${channelName(r[0])}</td><td>${idText(r[1])}${r[2] ? ' FD' : ''}</td><td class="count">${r[3]}</td>` +
    `<td>${r[4].toFixed(1)}</td><td>${ms(r[5])}</td><td>${ms(r[6])}</td><td>${dataCells(r[7], r[8])}</td>` +
    `<td>${(r[9] / 1000).toFixed(1)}</td></tr>`).join('');
}

// ------------------------------------------------------------------ plots

function makePlot(id, label, names, opts = {}) {
  const box = $(id);
  const series = [{}].concat(names.map((name, i) => ({
    label: name, stroke: ['#1f77b4', '#d62728', '#2ca02c', '#9467bd', '#ff7f0e', '#8c564b', '#e377c2', '#17becf'][i % 8],
    spanGaps: true, points: { show: opts.points ?? false },
  })));
  const plot = new uPlot({
    width: Math.max(300, box.clientWidth || 500), height: 200, series,
    scales: { x: { time: true } }, axes: [{}, { label }],
  }, [[]].concat(names.map(() => [])), box);
  return plot;
}

function setupPlots(channels) {
  const names = Array.from({ length: channels }, (_, ch) => channelName(ch));
  state.plots.fps = makePlot('plot-fps', 'frames/s', names);
  state.plots.load = makePlot('plot-load', '%', names, { points: true });
  state.plots.errors = makePlot('plot-errors', 'count',
    names.flatMap((n) => [n + ' rx', n + ' tx']), { points: true });
  state.plots.state = makePlot('plot-state', 'state', names, { points: true });
  state.plots.signal = makePlot('plot-signal', 'value', ['signal'], { points: true });
  for (let ch = 0; ch < channels; ch++) {
    state.series.fps.push([]); state.series.load.push([]); state.series.rx.push([]);
    state.series.tx.push([]); state.series.state.push([]);
  }
  window.addEventListener('resize', () => {
    for (const p of Object.values(state.plots)) p.setSize({ width: Math.max(300, p.root.parentNode.clientWidth), height: 200 });
  });
}

function trim(array, max) {
  if (array.length > max) array.splice(0, array.length - max);
}

function addTicks(ticks) {
  const s = state.series;
  for (const [t, fps, load, rx, tx, nodeState] of ticks) {
    s.x.push(t);
    fps.forEach((v, ch) => s.fps[ch].push(v));
    load.forEach((v, ch) => { s.load[ch].push(v); if (v !== null) state.plotPoints.load++; });
    rx.forEach((v, ch) => { s.rx[ch].push(v); if (v !== null) state.plotPoints.errors++; });
    tx.forEach((v, ch) => s.tx[ch].push(v));
    nodeState.forEach((v, ch) => s.state[ch].push(v));
    state.plotPoints.fps++;
  }
  if (!ticks.length) return;
  for (const list of [s.x, ...s.fps, ...s.load, ...s.rx, ...s.tx, ...s.state]) trim(list, PLOT_POINTS);
  state.plots.fps.setData([s.x, ...s.fps]);
  state.plots.load.setData([s.x, ...s.load]);
  state.plots.errors.setData([s.x, ...s.rx.flatMap((r, ch) => [r, s.tx[ch]])]);
  state.plots.state.setData([s.x, ...s.state]);
}

function addSignal(signal) {
  if (signal.seen > signal.points.length) {
    $('signal-note').textContent = `plotting ${signal.points.length} of ${signal.seen} values of this update`;
  }
  if (!signal.points.length) return;
  for (const [t, v] of signal.points) { state.signal.x.push(t); state.signal.y.push(v); }
  state.plotPoints.signal += signal.points.length;
  trim(state.signal.x, SIGNAL_POINTS);
  trim(state.signal.y, SIGNAL_POINTS);
  state.plots.signal.setData([state.signal.x, state.signal.y]);
}

// ------------------------------------------------------------------ device, link, status

function dl(id, pairs) {
  $(id).innerHTML = pairs.map(([k, v]) => `<dt>${escapeHtml(k)}</dt><dd>${escapeHtml(v)}</dd>`).join('');
}

function renderStatus() {
  const h = state.hello;
  const s = state.status;
  if (!h || !s) return;
  const link = $('link');
  link.textContent = `${s.link.state}` + (s.link.reconnects ? ` (${s.link.reconnects} reconnects)` : '');
  link.className = 'link ' + (s.link.state === 'connected' ? 'up' : 'down');
  link.dataset.state = s.link.state;
  link.dataset.reconnects = s.link.reconnects;
  const since = s.link.since ? new Date(s.link.since / 1000).toLocaleTimeString() : '';
  const d = s.device || {};
  dl('device', [
    ['model', `${h.modelName} (model ${h.model}, index ${h.index}), ${h.channels} CAN channels`],
    ['device', d.model ? `${d.model}, serial ${d.serial}` : '(no identity yet)'],
    ['hardware', d.hardware || ''], ['firmware', d.firmware || ''],
    ['reached at', h.where + (h.readOnly ? ' (read-only)' : '')],
    ['link', `${s.link.state} since ${since}, ${s.link.reconnects} reconnects`],
  ]);
  const c = s.counters;
  dl('counters', c ? [
    ['frames', `${state.total} (` + state.channelTotals.map((n, ch) => `${channelName(ch)} ${n}`).join(', ') + ')'],
    ['received', String(c.received)], ['dropped at the queue caps', String(c.dropped)],
    ['damage', `${c.skippedBytes} bytes skipped, ${c.badChecks} bad check bytes, ${c.inflateFailures} failed inflates`],
    ['bytes', `rx ${c.rxBytes}, tx ${c.txBytes}`],
    ['bus-usage reports', s.busReports.map((n, ch) => `${channelName(ch)} ${n}`).join(', ')],
  ] : []);
  const body = $('periodic').tBodies[0];
  body.innerHTML = s.periodic.map((p) => `<tr><td>${channelName(p.channel)}</td><td>${p.index}</td>` +
    `<td>${escapeHtml(p.frame)}</td><td>${p.interval}</td>` +
    `<td><button class="stop" data-channel="${p.channel}" data-index="${p.index}">Stop</button></td></tr>`).join('');
}

function renderRecording(r) {
  const state = r.on ? 'recording' : r.frames ? 'recorded' : 'not recording';
  $('record-state').textContent = `${state}: ${r.frames} frames, ${r.bytes} bytes` + (r.full ? ' (full; stopped adding)' : '');
  $('record-state').dataset.frames = r.frames;
}

// ------------------------------------------------------------------ the update stream

let renderPending = false;
function scheduleRender() {
  if (renderPending) return;
  renderPending = true;
  requestAnimationFrame(() => {
    renderPending = false;
    renderTrace();
    renderIds();
    renderListing();
    renderStatus();
  });
}

function onUpdate(u) {
  state.updates++;
  state.lastUpdateMs = Date.now();
  state.total = u.total;
  state.channelTotals = u.channels;
  state.status = u.status;
  state.ids = u.ids;
  state.rates.push([state.paused ? 0 : u.listed, u.seen]);
  const window = 1000 / (state.hello ? state.hello.updateMs : 250);
  if (state.rates.length > window) state.rates.shift();
  if (!state.paused) appendRows(u.rows);
  addTicks(u.ticks);
  addSignal(u.signal);
  renderRecording(u.recording);
  if (u.idsOverflow) $('notice').textContent = `${u.idsOverflow} frames of identifiers beyond the table's size`;
  scheduleRender();
}

function connect() {
  const events = new EventSource('/api/events');
  events.addEventListener('hello', (e) => {
    const first = !state.hello;
    state.hello = JSON.parse(e.data);
    $('model').textContent = `${state.hello.modelName} at ${state.hello.where}`;
    $('transmit-section').hidden = state.hello.readOnly;
    if (first) {
      setupPlots(state.hello.channels);
    } else {
      // A new stream brings the plots' whole history again.
      for (const list of Object.values(state.series)) list.length = 0;
      for (let ch = 0; ch < state.hello.channels; ch++) {
        for (const key of ['fps', 'load', 'rx', 'tx', 'state']) state.series[key].push([]);
      }
    }
    if ($('filter').value) applyFilter();
    $('notice').textContent = '';
  });
  events.onmessage = (e) => onUpdate(JSON.parse(e.data));
  events.onerror = () => { $('notice').textContent = 'the tool does not answer; trying again'; };
}

// ------------------------------------------------------------------ commands

async function post(path, fields, errorBox) {
  const box = errorBox ? $(errorBox) : null;
  try {
    const res = await fetch(path, { method: 'POST', body: new URLSearchParams(fields) });
    const text = await res.text();
    let answer = {};
    try { answer = JSON.parse(text); } catch (e) { answer = { error: text.trim() }; }
    if (!res.ok) {
      if (box) box.textContent = answer.error || `refused (${res.status})`;
      return false;
    }
    if (box) box.textContent = '';
    return true;
  } catch (e) {
    if (box) box.textContent = 'the tool does not answer';
    return false;
  }
}

function applyFilter() {
  if (!state.hello) return;
  post('/api/filter', { client: state.hello.client, filter: $('filter').value.trim() }, 'filter-error');
}

// The form as a frame in the send syntax; the tool checks it again.
function formFrame(form) {
  const f = new FormData(form);
  const idText = String(f.get('id')).trim().replace(/^0x/i, '');
  const errors = $('send-error');
  if (!/^[0-9a-fA-F]{1,8}$/.test(idText)) { errors.textContent = `bad identifier '${idText}': hex digits`; return null; }
  const id = parseInt(idText, 16);
  const extended = f.get('extended') === 'on';
  if (id > (extended ? 0x1fffffff : 0x7ff)) {
    errors.textContent = `identifier ${idText} is out of range (at most ${extended ? '1FFFFFFF' : '7FF'})`;
    return null;
  }
  const idPart = extended ? hex(id, 8) : hex(id, 3);
  const data = String(f.get('data')).replace(/[\s.]/g, '');
  switch (f.get('kind')) {
    case 'remote': return `${idPart}#R`;
    case 'fd': return `${idPart}##0${data}`;
    case 'fdbrs': return `${idPart}##1${data}`;
    default: return `${idPart}#${data}`;
  }
}

async function sent(ok, what) {
  $('send-done').textContent = ok ? `sent ${what}` : '';
}

function setupControls() {
  $('pause').onclick = () => {
    state.paused = !state.paused;
    $('pause').textContent = state.paused ? 'Resume' : 'Pause';
    renderListing();
  };
  $('clear').onclick = () => {
    state.nextSeq = state.firstSeq = 0;
    state.firstTime = null;
    state.ring = new Array(TRACE_CAPACITY);
    rebuildView();
    renderTrace();
  };
  $('time-mode').onchange = renderTrace;
  $('apply-filter').onclick = applyFilter;
  $('filter').onkeydown = (e) => { if (e.key === 'Enter') applyFilter(); };
  $('text-filter').oninput = () => {
    state.textFilter = $('text-filter').value.trim().toLowerCase();
    rebuildView();
    renderTrace();
  };
  $('trace').onscroll = () => {
    const box = $('trace');
    state.follow = box.scrollTop + box.clientHeight >= box.scrollHeight - ROW_HEIGHT;
    renderTrace();
  };
  for (const th of document.querySelectorAll('#ids th')) {
    th.onclick = () => {
      const key = th.dataset.key;
      state.idSort = { key, dir: state.idSort.key === key ? -state.idSort.dir : 1 };
      renderIds();
    };
  }
  $('send-form').onsubmit = async (e) => {
    e.preventDefault();
    const frame = formFrame(e.target);
    if (!frame) return;
    const channel = new FormData(e.target).get('channel');
    sent(await post('/api/send', { channel, frame }, 'send-error'), frame);
  };
  $('text-form').onsubmit = async (e) => {
    e.preventDefault();
    const f = new FormData(e.target);
    sent(await post('/api/send', { channel: f.get('channel'), frame: f.get('frame').trim() }, 'send-error'), f.get('frame'));
  };
  $('periodic-button').onclick = async () => {
    const f = new FormData($('text-form'));
    sent(await post('/api/periodic', { channel: f.get('channel'), frame: f.get('frame').trim(), interval: f.get('interval') },
      'send-error'), `${f.get('frame')} every ${f.get('interval')} ms`);
  };
  $('periodic').onclick = (e) => {
    const b = e.target.closest('button.stop');
    if (b) post('/api/periodic/stop', { channel: channelName(b.dataset.channel), index: b.dataset.index }, 'send-error');
  };
  $('signal-form').onsubmit = async (e) => {
    e.preventDefault();
    const f = new FormData(e.target);
    const fields = Object.fromEntries(f.entries());
    fields.enabled = '1';
    fields.signed = f.get('signed') ? '1' : '0';
    if (await post('/api/signal', fields, 'signal-error')) {
      state.signal = { x: [], y: [] };
      state.plots.signal.setData([[], []]);
    }
  };
  $('signal-off').onclick = () => post('/api/signal', { enabled: '0' }, 'signal-error');
  $('record-start').onclick = () => post('/api/record/start', {});
  $('record-stop').onclick = () => post('/api/record/stop', {});
}

// For the browser tests: the page's own state, read-only.
window.ternlink = {
  rows: () => {
    const out = [];
    for (let seq = state.firstSeq; seq < state.nextSeq; seq++) out.push(state.ring[seq % TRACE_CAPACITY]);
    return out;
  },
  ids: () => state.ids,
  total: () => state.total,
  updates: () => state.updates,
  plotPoints: () => ({ ...state.plotPoints }),
  status: () => state.status,
  hello: () => state.hello,
};

setupControls();
connect();
