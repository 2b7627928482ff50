// The browser client page: the form, the lists of what goes on the disc, the job panel
// and the writers beside it. Everything it says to the server goes through the protocol
// core (protocol.js); this file only keeps the page's state and shows what happens. The
// page's texts come translated by the server inside #texts, so the page speaks the
// reader's language without tables of its own.

import { Connection, Client, ProtocolError, webSocketTransport, mediaFor, nameProblem,
         projectLines, parseProject } from './protocol.js';

const $ = (id) => document.getElementById(id);

// The image is kept in memory up to this size where the browser cannot write to a file.
const MEMORY_LIMIT = 512 * 1024 * 1024;

function t(key, values = {}) {
  const el = document.querySelector(`#texts [data-t="${key}"]`);
  let text = el ? el.textContent : key;
  for (const [k, v] of Object.entries(values)) text = text.replaceAll(`{${k}}`, String(v));
  return text;
}

function bytes(n) {
  if (n < 1024) return `${n} B`;
  const units = ['KiB', 'MiB', 'GiB'];
  let v = n / 1024;
  let i = 0;
  while (v >= 1024 && i < units.length - 1) { v /= 1024; i++; }
  return `${v.toFixed(v < 10 ? 1 : 0)} ${units[i]}`;
}

function duration(seconds) {
  const s = Math.max(0, Math.round(seconds));
  const m = Math.floor(s / 60);
  return m > 0 ? `${m}:${String(s % 60).padStart(2, '0')} min` : `${s} s`;
}

function el(tag, props = {}, ...children) {
  const e = document.createElement(tag);
  Object.assign(e, props);
  for (const c of children) e.append(c);
  return e;
}

// ------------------------------------------------------------------ state

const state = {
  client: null,
  connection: null,
  session: null,          // { name, reopened, files, tracks } while the server holds one open
  data: [],               // [{ path, file, dir }] in upload order: folders before their files
  tracks: [],             // [{ file, type }] in the order they go on the disc
  iso: null,              // File
  job: null,              // the running job handle
  busy: false,
  uploadAbort: false,
};

function log(line, dir = '<') {
  const pre = $('log');
  pre.textContent += `${dir} ${line}\n`;
  if (pre.textContent.length > 200000) pre.textContent = pre.textContent.slice(-150000);
}

function setConnState(key, stateName) {
  $('connState').textContent = t(key);
  $('connState').dataset.state = stateName;
}

// ------------------------------------------------------------------ connecting

async function connect() {
  $('reconnect').hidden = true;
  setConnState('connecting', 'connecting');
  if (!('WebSocket' in window)) return setConnState('noWebSocket', 'failed');
  const scheme = location.protocol === 'https:' ? 'wss:' : 'ws:';
  try {
    const transport = await webSocketTransport(`${scheme}//${location.host}/command`);
    const connection = new Connection(transport);
    connection.onEvent = (line) => log(line);
    const sendText = transport.sendText;
    transport.sendText = (s) => { log(s.startsWith('login ') ? 'login …' : s, '>'); sendText(s); };
    const previous = transport.onClose;
    transport.onClose = (reason) => {
      previous?.(reason);
      if (state.connection === connection) disconnected(reason);
    };
    state.connection = connection;
    const client = new Client(connection);
    const greeting = await client.start();
    state.client = client;
    state.session = null;
    showGreeting(greeting);
    setConnState('connected', 'connected');
    applyLimits(client.settings);
    if (client.needsLogin) $('loginForm').hidden = false;
    else $('whoami').textContent = t('anonymous');
    updateButtons();
  } catch (e) {
    setConnState('disconnected', 'failed');
    $('connState').textContent += ` (${e.message})`;
    $('reconnect').hidden = false;
  }
}

function disconnected(reason) {
  state.client = null;
  state.session = null;
  setConnState('disconnected', 'failed');
  $('connState').textContent += ` (${reason})`;
  $('reconnect').hidden = false;
  $('sessionState').textContent = t('noSession');
  updateButtons();
}

function showGreeting(g) {
  $('greeting').hidden = false;
  $('greetingInfo').replaceChildren(...g.info.filter((line) => line.trim()).map((line) => el('li', { textContent: line })));
  $('greetingHints').textContent = g.hints.join(' · ');
}

function applyLimits(s) {
  const medium = $('medium');
  medium.replaceChildren(...mediaFor(s).map((m) => el('option', { value: m, textContent: m })));
  if (s.maxSpeed) {
    $('speed').max = String(s.maxSpeed);
    $('speedLimit').textContent = t('maxSpeed', { n: s.maxSpeed });
  }
  defaultSpeed();
  $('copies').max = String(s.maxCopies);
  $('copiesLimit').textContent = t('maxCopies', { n: s.maxCopies });
  $('verify').disabled = !s.verify;
  $('verify').checked = false;
  $('key').disabled = !s.writeProtection;
  $('key').title = s.writeProtection ? t('writeProtectionOn') : '';
  $('copy').hidden = !s.copy;
  $('audioUnsupported').hidden = s.audio;
  $('imageNote').textContent = 'showSaveFilePicker' in window ? t('imageToFile')
    : t('imageInMemory', { n: bytes(MEMORY_LIMIT) });
}

$('loginForm').addEventListener('submit', async (e) => {
  e.preventDefault();
  $('loginError').textContent = '';
  try {
    await state.client.login($('user').value, $('password').value);
    $('password').value = '';
    $('loginForm').hidden = true;
    $('whoami').textContent = t('loggedInAs', { user: $('user').value });
    $('projectState').textContent = '';
  } catch (err) {
    $('loginError').textContent = err.message;
  }
  updateButtons();
});

$('reconnect').addEventListener('click', connect);

// ------------------------------------------------------------------ the session

async function openSession(reopen) {
  const name = $('sessionName').value.trim();
  if (reopen && !name) return ($('sessionState').textContent = t('nameNeeded'));
  try {
    const counts = await state.client.openSession(name, reopen);
    state.session = { name, reopened: reopen, ...counts };
    $('sessionState').textContent = reopen
      ? t('sessionReopened', { name, files: counts.files, tracks: counts.tracks })
      : t('sessionOpen', { name: name || '–' });
  } catch (err) {
    state.session = null;
    $('sessionState').textContent = err.message;
  }
  updateButtons();
}

$('newSession').addEventListener('click', () => openSession(false));
$('openSession').addEventListener('click', () => openSession(true));

// ------------------------------------------------------------------ what goes on the disc

const discType = () => document.querySelector('input[name=discType]:checked').value;

for (const radio of document.querySelectorAll('input[name=discType]')) {
  radio.addEventListener('change', () => {
    $('dataPane').hidden = discType() !== 'data';
    $('audioPane').hidden = discType() !== 'audio';
    $('isoPane').hidden = discType() !== 'iso';
    updateButtons();
  });
}

// Adds files under their paths, with a folder entry for every folder on the way, so that
// the tree arrives whole (empty folders too, where the browser tells of them).
function addData(entries) {
  const known = new Set(state.data.map((d) => d.path));
  for (const { path, file, dir } of entries) {
    const parts = path.split('/').filter(Boolean);
    for (let i = 1; i < parts.length + (dir ? 1 : 0); i++) {
      const folder = parts.slice(0, i).join('/');
      if (!known.has(folder)) {
        known.add(folder);
        state.data.push({ path: folder, dir: true });
      }
    }
    const clean = parts.join('/');
    if (!dir && !known.has(clean)) {
      known.add(clean);
      state.data.push({ path: clean, file });
    }
  }
  renderData();
}

// Entries of a loaded project are on the server already: they have a size but no file.
const sizeOf = (d) => (d.file ? d.file.size : d.size ?? 0);
const nameOf = (tr) => (tr.file ? tr.file.name : tr.path);

function renderData() {
  const rows = state.data.map((d, i) => {
    const depth = d.path.split('/').length - 1;
    const name = el('td', { className: d.dir ? 'dir' : 'file' });
    name.style.paddingLeft = `${0.6 + depth}rem`;
    name.textContent = d.path.split('/').pop() + (d.dir ? '/' : '');
    name.title = d.path;
    const remove = el('button', { type: 'button', className: 'small secondary', textContent: '×',
                                  title: t('remove') });
    remove.setAttribute('aria-label', `${t('remove')} ${d.path}`);
    // What the server holds already stays in its session.
    remove.disabled = !!d.remote;
    remove.addEventListener('click', () => {
      // A folder goes with everything in it.
      const prefix = d.path + '/';
      state.data = state.data.filter((x, j) => j !== i && !(d.dir && x.path.startsWith(prefix)));
      renderData();
    });
    if (d.remote) name.classList.add('remote');
    return el('tr', {}, name, el('td', { className: 'num', textContent: d.dir ? '' : bytes(sizeOf(d)) }),
              el('td', {}, remove));
  });
  $('dataList').tBodies[0].replaceChildren(...rows);
  const files = state.data.filter((d) => !d.dir);
  const size = files.reduce((s, d) => s + sizeOf(d), 0);
  $('dataSummary').textContent = state.data.length
    ? `${files.length} ${t('files')}, ${state.data.length - files.length} ${t('folders')}, ${bytes(size)}` : '';
  updateButtons();
}

const trackType = (name) => {
  const m = /\.(wav|mp3|ogg)$/i.exec(name);
  return m ? m[1].toLowerCase() : null;
};

function addTracks(files) {
  for (const file of files) if (trackType(file.name)) state.tracks.push({ file, type: trackType(file.name) });
  renderTracks();
}

function renderTracks() {
  const rows = state.tracks.map((tr, i) => {
    const move = (delta) => {
      const j = i + delta;
      if (j < 0 || j >= state.tracks.length) return;
      [state.tracks[i], state.tracks[j]] = [state.tracks[j], state.tracks[i]];
      renderTracks();
    };
    const up = el('button', { type: 'button', className: 'small secondary', textContent: '↑', title: t('up'), disabled: i === 0 });
    const down = el('button', { type: 'button', className: 'small secondary', textContent: '↓', title: t('down'),
                                disabled: i === state.tracks.length - 1 });
    const remove = el('button', { type: 'button', className: 'small secondary', textContent: '×', title: t('remove') });
    up.addEventListener('click', () => move(-1));
    down.addEventListener('click', () => move(1));
    remove.addEventListener('click', () => { state.tracks.splice(i, 1); renderTracks(); });
    for (const [b, what] of [[up, 'up'], [down, 'down'], [remove, 'remove']])
      b.setAttribute('aria-label', `${t(what)} ${nameOf(tr)}`);
    // Tracks on the server keep the order they were sent in.
    if (tr.remote) for (const b of [up, down, remove]) b.disabled = true;
    return el('tr', {}, el('td', { className: 'num', textContent: String(i + 1) }),
              el('td', { textContent: nameOf(tr) }), el('td', { className: 'num', textContent: bytes(sizeOf(tr)) }),
              el('td', { className: 'buttons' }, up, down, remove));
  });
  $('trackList').tBodies[0].replaceChildren(...rows);
  updateButtons();
}

// The files of a drop, folders walked through, each with its path inside the drop.
async function droppedEntries(dataTransfer) {
  const out = [];
  const walk = async (entry, prefix) => {
    if (entry.isFile) {
      const file = await new Promise((res, rej) => entry.file(res, rej));
      out.push({ path: prefix + entry.name, file });
    } else if (entry.isDirectory) {
      out.push({ path: prefix + entry.name, dir: true });
      const reader = entry.createReader();
      for (;;) {
        const batch = await new Promise((res, rej) => reader.readEntries(res, rej));
        if (batch.length === 0) break;
        for (const child of batch) await walk(child, `${prefix}${entry.name}/`);
      }
    }
  };
  const entries = [...dataTransfer.items].map((item) => item.webkitGetAsEntry?.()).filter(Boolean);
  if (entries.length) for (const entry of entries) await walk(entry, '');
  else for (const file of dataTransfer.files) out.push({ path: file.name, file });
  return out;
}

function dropZone(zone, take) {
  zone.addEventListener('dragover', (e) => { e.preventDefault(); zone.classList.add('over'); });
  zone.addEventListener('dragleave', () => zone.classList.remove('over'));
  zone.addEventListener('drop', async (e) => {
    e.preventDefault();
    zone.classList.remove('over');
    take(await droppedEntries(e.dataTransfer));
  });
}

dropZone($('dropData'), addData);
dropZone($('dropAudio'), (entries) => addTracks(entries.filter((x) => x.file).map((x) => x.file)));
$('pickFiles').addEventListener('change', (e) => {
  addData([...e.target.files].map((file) => ({ path: file.name, file })));
  e.target.value = '';
});
$('pickFolder').addEventListener('change', (e) => {
  addData([...e.target.files].map((file) => ({ path: file.webkitRelativePath || file.name, file })));
  e.target.value = '';
});
$('pickTracks').addEventListener('change', (e) => { addTracks([...e.target.files]); e.target.value = ''; });
$('pickIso').addEventListener('change', (e) => {
  state.iso = e.target.files[0] ?? null;
  $('isoName').textContent = state.iso ? `${state.iso.name} (${bytes(state.iso.size)})` : '';
  updateButtons();
});
$('clearData').addEventListener('click', () => { state.data = []; renderData(); });

// The server's default speed for what is being written, until the user sets one.
let speedTouched = false;
$('speed').addEventListener('input', () => { speedTouched = true; });
function defaultSpeed() {
  const d = state.client?.settings.defaultSpeed;
  if (!d || speedTouched) return;
  const speed = discType() === 'audio' ? d.audio : /RW/.test($('medium').value) ? d.rw : d.data;
  const max = state.client.settings.maxSpeed;
  $('speed').value = String(max ? Math.min(speed, max) : speed);
}
$('medium').addEventListener('change', defaultSpeed);
for (const radio of document.querySelectorAll('input[name=discType]')) radio.addEventListener('change', defaultSpeed);

// ------------------------------------------------------------------ options

function options() {
  const s = state.client.settings;
  const clamp = (v, lo, hi) => Math.max(lo, Math.min(hi, Number.isFinite(v) ? v : lo));
  return {
    medium: $('medium').value,
    speed: clamp(parseInt($('speed').value, 10), 0, s.maxSpeed ?? 999),
    copies: clamp(parseInt($('copies').value, 10), 1, s.maxCopies),
    verify: $('verify').checked && s.verify,
    volumeID: $('volumeID').value.trim(),
    joliet: $('joliet').checked,
    rockRidge: $('rockRidge').checked,
    closed: document.querySelector('input[name=closing]:checked').value === 'closed',
    key: s.writeProtection ? $('key').value.trim() : '',
  };
}

function setOptions(o) {
  if (o.medium && [...$('medium').options].some((x) => x.value === o.medium)) $('medium').value = o.medium;
  if (o.speed !== undefined) $('speed').value = String(o.speed);
  if (o.copies !== undefined) $('copies').value = String(o.copies);
  if (o.verify !== undefined && !$('verify').disabled) $('verify').checked = o.verify;
  if (o.joliet !== undefined) $('joliet').checked = o.joliet;
  if (o.rockRidge !== undefined) $('rockRidge').checked = o.rockRidge;
  if (o.closed !== undefined)
    document.querySelector(`input[name=closing][value=${o.closed ? 'closed' : 'multi'}]`).checked = true;
  if (o.volumeID !== undefined) $('volumeID').value = o.volumeID;
}

// ------------------------------------------------------------------ jobs

function updateButtons() {
  const ready = !!state.client && !state.busy && (!state.client.needsLogin || state.client.loggedIn);
  const type = discType();
  const hasContent = type === 'data' ? state.data.length > 0 || state.session?.files > 0
    : type === 'audio' ? state.tracks.length > 0 : !!state.iso;
  $('burn').disabled = !ready || !hasContent;
  $('image').disabled = !ready || type !== 'data' || !hasContent;
  $('blank').disabled = !ready;
  $('copy').disabled = !ready;
  $('newSession').disabled = !ready;
  $('openSession').disabled = !ready;
  for (const id of ['saveProject', 'loadProject', 'listProjects']) $(id).disabled = !ready;
  $('cancel').disabled = !state.busy;
}

function showStage(stage) {
  const order = [...$('stages').children].map((li) => li.dataset.stage);
  // Stages without a line of their own show as the line they belong to.
  const shown = { checking: 'reserved', detected: 'reserved', blanking: 'writing' }[stage] ?? stage;
  const at = order.indexOf(shown);
  for (const [i, li] of [...$('stages').children].entries()) {
    li.classList.toggle('past', at >= 0 && i < at);
    li.classList.toggle('current', i === at);
  }
  $('jobNow').textContent = t(`stage.${stage}`);
  $('jobNow').dataset.stage = stage;
  if (stage !== 'reserved' && stage !== 'checking') $('jobPrompt').hidden = true;
  $('jobBar').value = stage === 'done' ? 100 : 0;
  $('jobPercent').textContent = '';
  $('jobLeft').textContent = '';
}

function beginJob() {
  state.busy = true;
  state.uploadAbort = false;
  $('job').hidden = false;
  $('result').hidden = true;
  $('download').hidden = true;
  $('jobPrompt').hidden = true;
  for (const li of $('stages').children) li.classList.remove('past', 'current');
  // On a narrow screen the job is far below the button that started it.
  $('job').scrollIntoView({ block: 'nearest' });
  updateButtons();
}

function endJob(reply, kind) {
  state.busy = false;
  state.job = null;
  $('upload').hidden = true;
  const dialog = $('checkDialog');
  if (dialog.open) dialog.close('ended');
  $('result').hidden = false;
  const ok = reply?.ok;
  $('result').dataset.ok = ok ? 'yes' : 'no';
  $('resultText').textContent = ok ? `${t('success')}: ${reply.text}`
    : `${reply?.cancelled ? t('cancelled') : t('failed')}: ${reply?.text ?? ''}`;
  if (ok) showStage('done');
  // After a write the server closed the session; what was uploaded went with it.
  if (kind !== 'blank' && kind !== 'copy') {
    state.session = null;
    $('sessionState').textContent = t('noSession');
  }
  updateButtons();
  if (kind === 'burn' || kind === 'copy') sessionsLogLine();
  refreshStatus();
}

// The sessions-log line of the write that just ended, as the status shows it.
async function sessionsLogLine() {
  try {
    const status = await (await fetch('/status.json', { cache: 'no-store' })).json();
    const recent = status.sessions?.recent ?? [];
    const last = recent.reduce((a, b) => (a && a.number > b.number ? a : b), null);
    if (last) {
      $('resultLog').textContent = `${t('sessionsLog')} ${last.number}: ${last.date} ${last.time.trim()} · ` +
        `${last.kilobytes} KB · ${last.result}`;
    }
  } catch { /* the result stands without it */ }
}

function onJobEvent(e) {
  switch (e.type) {
    case 'stage':
      showStage(e.stage);
      // The writers beside the form follow the job's steps.
      refreshStatus();
      break;
    case 'rank': $('jobNow').textContent = `${t('stage.queued')} – ${t('rank', { n: e.rank })}`; break;
    case 'insert':
      $('jobPrompt').textContent = e.text;
      $('jobPrompt').hidden = false;
      break;
    case 'progress':
      $('jobBar').value = e.percent;
      $('jobPercent').textContent = `${Math.floor(e.percent)} %`;
      $('jobLeft').textContent = e.secondsLeft == null ? '' : t('timeLeft', { t: duration(e.secondsLeft) });
      break;
    case 'check': showCheck(e.check); break;
    case 'writers': break;
    default: break;
  }
}

let currentCheck = null;

function showCheck(check) {
  currentCheck = check;
  const texts = { 901: t('check901', { wanted: check.wanted, found: check.found }), 902: t('check902'),
                  904: t('check904'), 905: t('check905', { key: check.key }) };
  $('checkText').textContent = texts[check.code] ?? check.text;
  $('checkDialog').dataset.code = String(check.code);
  if (!$('checkDialog').open) $('checkDialog').showModal();
}

$('checkDialog').addEventListener('close', () => {
  const answer = $('checkDialog').returnValue;
  $('checkDialog').returnValue = '';
  if (!state.job || !currentCheck) return;
  if (answer === 'accept') {
    state.job.accept(currentCheck);
    $('jobPrompt').textContent = t('accepted');
  } else if (answer === 'cancel') {
    cancelJob();
  } else {
    $('jobPrompt').textContent = t('waitingAnother');
  }
  $('jobPrompt').hidden = false;
  currentCheck = null;
});

function cancelJob() {
  state.uploadAbort = true;
  if (state.job) state.job.cancel();
  else if (state.busy && state.connection) {
    // An upload cannot be stopped inside its byte count: the connection goes, and the
    // server drops its temporary session with it.
    state.connection.close();
    connect();
  }
}

$('cancel').addEventListener('click', cancelJob);

// Opens a session when none is (the one of the name again when the page shows what it
// holds), and uploads what the page holds and the server does not.
async function prepareSession() {
  const client = state.client;
  if (!state.session) {
    const name = $('sessionName').value.trim();
    const remote = state.data.some((d) => d.remote) || state.tracks.some((tr) => tr.remote);
    const counts = await client.openSession(name, remote && !!name);
    state.session = { name, reopened: remote, ...counts };
  }
  await upload();
  await client.setOptions(options());
}

async function upload() {
  const client = state.client;
  const type = discType();
  const work = [];
  if (type === 'data') {
    for (const d of state.data) if (!d.remote) work.push(d);
  } else if (type === 'audio') {
    for (const tr of state.tracks) if (!tr.remote) work.push({ track: tr.type, file: tr.file, path: tr.file.name });
  } else if (state.iso) {
    work.push({ track: 'iso', file: state.iso, path: state.iso.name });
  }
  const total = work.reduce((s, w) => s + (w.file ? w.file.size : 0), 0);
  const limit = client.settings.maxMBTransfer;
  if (limit && total > limit * 1024 * 1024) throw new ProtocolError(t('tooBig', { n: limit }));
  showStage('upload');
  $('upload').hidden = false;
  let done = 0;
  const started = performance.now();
  for (const [i, w] of work.entries()) {
    if (state.uploadAbort) throw Object.assign(new ProtocolError(t('cancelled')), { cancelled: true });
    $('uploadWhat').textContent = `${t('uploading')} ${i + 1}/${work.length}: ${w.path}`;
    const onProgress = (p) => {
      const sent = done + p.sent;
      const seconds = (performance.now() - started) / 1000;
      $('uploadBar').value = total ? (sent * 100) / total : 100;
      $('jobBar').value = $('uploadBar').value;
      $('jobPercent').textContent = `${bytes(sent)} / ${bytes(total)}`;
      $('uploadRate').textContent = seconds > 0 ? `${bytes(sent / seconds)}/s` : '';
    };
    if (w.dir) await client.mkdir(w.path, { time: Date.now() });
    else if (w.track) await client.putTrack(w.track, w.file, { onProgress });
    else await client.putFile(w.path, w.file, { time: w.file.lastModified, onProgress });
    done += w.file ? w.file.size : 0;
    onProgress({ sent: 0 });
  }
  $('upload').hidden = true;
}

async function runJob(kind) {
  beginJob();
  const client = state.client;
  let reply;
  try {
    if (kind === 'burn' || kind === 'image') await prepareSession();
    // Blanking takes any writer of the medium; a copy the speed asked for as well.
    else await client.setOptions({ medium: options().medium, speed: kind === 'copy' ? options().speed : 0 });
    showStage('queued');
    let line = 'burnSession';
    let sink = null;
    if (kind === 'burn' && !options().closed) line = 'burnSession multi';
    if (kind === 'blank') line = `blank ${$('blankMode').value}`;
    if (kind === 'copy') line = 'burnCopy';
    if (kind === 'image') {
      line = 'createImage';
      sink = await imageSink();
    }
    state.job = client.job(line, onJobEvent, sink ? { onData: sink.write } : {});
    reply = await state.job.done;
    if (sink) {
      const saved = await sink.close(reply.ok);
      if (reply.ok) reply = { ...reply, text: `${t('imageSaved')} (${bytes(saved)})` };
    }
  } catch (err) {
    // A cancelled upload ends with the connection it went over.
    reply = { ok: false, text: err.message, cancelled: err.cancelled || state.uploadAbort };
  }
  if (reply && /cancel/i.test(reply.text)) reply.cancelled = true;
  endJob(reply, kind);
}

// Where the image goes: a file the user picks, or memory and then a download.
async function imageSink() {
  const name = `${(options().volumeID || 'image').replace(/[^\w.-]+/g, '_')}.iso`;
  if ('showSaveFilePicker' in window) {
    const handle = await window.showSaveFilePicker({ suggestedName: name,
      types: [{ description: 'ISO 9660', accept: { 'application/x-iso9660-image': ['.iso'] } }] });
    const writable = await handle.createWritable();
    let chain = Promise.resolve();
    let size = 0;
    return {
      write: (b) => { size += b.length; const copy = b.slice(); chain = chain.then(() => writable.write(copy)); },
      close: async (ok) => { await chain; if (ok) await writable.close(); else await writable.abort(); return size; },
    };
  }
  const parts = [];
  let size = 0;
  return {
    write: (b) => {
      size += b.length;
      if (size > MEMORY_LIMIT) {
        // Past the stated limit nothing more is kept; the connection goes, which ends the
        // server's side of the transfer.
        state.connection.close();
        return;
      }
      parts.push(b.slice());
    },
    close: async (ok) => {
      if (!ok) return size;
      const url = URL.createObjectURL(new Blob(parts, { type: 'application/x-iso9660-image' }));
      const a = $('download');
      a.href = url;
      a.download = name;
      a.textContent = `${t('saveImage')} ${name}`;
      a.hidden = false;
      return size;
    },
  };
}

$('burn').addEventListener('click', () => runJob('burn'));
$('image').addEventListener('click', () => runJob('image'));
$('blank').addEventListener('click', () => runJob('blank'));
$('copy').addEventListener('click', () => runJob('copy'));

// ------------------------------------------------------------------ projects

function planOfPage() {
  return { type: discType(), options: options(),
           entries: discType() === 'data' ? state.data.map((d) => (d.dir ? { path: d.path, dir: true }
                                                                   : { path: d.path, size: sizeOf(d) }))
             : state.tracks.map((tr) => ({ path: nameOf(tr), size: sizeOf(tr) })) };
}

async function projectAction(what) {
  const name = $('projectName').value.trim();
  const out = $('projectState');
  try {
    if (what === 'list') {
      const list = await state.client.listProjects();
      const rows = list.map((p) => el('tr', {}, el('td', { textContent: p.name }),
        el('td', { className: 'num', textContent: String(p.files) }), el('td', { className: 'num', textContent: String(p.tracks) }),
        el('td', { className: 'num', textContent: `${p.kilobytes} KB` }),
        el('td', { textContent: p.time ? new Date(p.time * 1000).toLocaleString(document.documentElement.lang) : '' })));
      for (const [i, row] of rows.entries()) {
        row.addEventListener('click', () => { $('projectName').value = list[i].name; });
      }
      $('projectList').tBodies[0].replaceChildren(...rows);
      $('projectList').hidden = list.length === 0;
      out.textContent = list.length ? '' : t('noProjects');
      return;
    }
    if (!name || nameProblem(name)) return (out.textContent = t('nameNeeded'));
    if (what === 'save') {
      // A project is its lines and the session of its name, which holds its files on the
      // server for the logged-in user; the session is made afresh with what the page shows.
      if (!state.client.loggedIn) throw new ProtocolError(t('projectsNeedLogin'));
      state.busy = true;
      updateButtons();
      const counts = await state.client.openSession(name, false);
      state.session = { name, reopened: false, ...counts };
      $('sessionName').value = name;
      $('sessionState').textContent = t('sessionOpen', { name });
      for (const d of state.data) delete d.remote;
      for (const tr of state.tracks) delete tr.remote;
      await upload();
      await state.client.saveProject(name, projectLines(planOfPage()));
      for (const d of state.data) d.remote = true;
      for (const tr of state.tracks) tr.remote = true;
      renderData();
      renderTracks();
      out.textContent = t('projectSaved', { name });
    } else {
      const plan = parseProject(await state.client.loadProject(name));
      setOptions(plan.options);
      document.querySelector(`input[name=discType][value=${plan.type}]`)?.click();
      $('sessionName').value = name;
      const counts = await state.client.openSession(name, true);
      state.session = { name, reopened: true, ...counts };
      $('sessionState').textContent = t('sessionReopened', { name, ...counts });
      if (plan.type === 'audio') {
        state.tracks = plan.entries.map((e) => ({ path: e.path, size: e.size, remote: true }));
      } else {
        state.data = plan.entries.map((e) => ({ ...e, remote: true }));
      }
      renderData();
      renderTracks();
      out.textContent = t('projectLoaded', { name, n: plan.entries.length });
    }
  } catch (err) {
    out.textContent = err.message;
  } finally {
    if (what === 'save') {
      state.busy = false;
      $('upload').hidden = true;
      updateButtons();
    }
  }
}

$('saveProject').addEventListener('click', () => projectAction('save'));
$('loadProject').addEventListener('click', () => projectAction('load'));
$('listProjects').addEventListener('click', () => projectAction('list'));

// ------------------------------------------------------------------ the writers

async function refreshStatus() {
  try {
    const status = await (await fetch('/status.json', { cache: 'no-store' })).json();
    const rows = (status.writers ?? []).map((w) => {
      const stateText = w.activityCode === 0 ? t('free')
        : `${w.activity}${w.activityCode >= 2 ? ` ${w.percent} %` : ''}`;
      const cell = el('td', { textContent: stateText });
      cell.dataset.activity = String(w.activityCode);
      if (w.queue?.length) cell.append(el('span', { className: 'hint', textContent: ` · ${w.queue.length}` }));
      return el('tr', {}, el('td', { className: 'num', textContent: String(w.number) }),
                el('td', { textContent: w.name, title: w.media }), cell);
    });
    $('writerTable').tBodies[0].replaceChildren(...rows);
    if (rows.length === 0)
      $('writerTable').tBodies[0].append(el('tr', {}, el('td', { colSpan: 3, textContent: t('noWriters') })));
    $('statusTime').textContent = t('statusAt', { time: new Date(status.time * 1000).toLocaleTimeString(document.documentElement.lang) });
  } catch { /* the panel keeps its last figures */ }
}

setInterval(refreshStatus, 5000);
refreshStatus();
renderData();
renderTracks();
connect();

