'use strict';

// Sent as the encryption password by "Test connection" while none has been typed on step 2.
// It only lets the test reach the server before a password is chosen; it is never a user's
// password and is never used to create a repository.
const TEST_FALLBACK_PASSWORD = 'nullvalue-sample1';

const TOAST_MS = 3200;
const DONE_HIDE_MS = 1800;
const ERROR_HIDE_MS = 4000;
const ENTER_APP_DELAY_MS = 700;
const RESTORE_CLOSE_MS = 1200;
const OVERDUE_MS = 300000;
const HISTORY_ROWS = 8;

const RESET_QUESTION = 'Reset Zarvo Backup? This clears local settings and stored credentials. ' +
    'Your backups on the server are NOT deleted.';

// ===== Bridge =====

function invoke(command, args) {
  const api = window.__ZARVO__;
  if (!api || typeof api.invoke !== 'function') {
    console.warn('Zarvo core API unavailable: the page may be running outside the application.');
    return Promise.reject(new Error('The Zarvo core API is unavailable.'));
  }
  return args === undefined ? api.invoke(command) : api.invoke(command, args);
}

function listen(event, handler) {
  const api = window.__ZARVO__;
  if (!api || !api.event || typeof api.event.listen !== 'function') {
    return Promise.resolve(function unlisten() {});
  }
  return api.event.listen(event, handler);
}

// What the user reads for a failed call: the command's error text, or "Name: message".
function errorText(error) {
  return String(error);
}

// ===== State =====

const state = {
  config: null,
  status: null,
  folders: [],
  activeSnapshot: null,
  browseDir: '/',
  restoreCtx: null,
};

let toastTimer = null;

// ===== Document utilities =====

function $(selector) {
  return document.querySelector(selector);
}

function $$(selector) {
  return Array.from(document.querySelectorAll(selector));
}

function el(tag, cls, text) {
  const node = document.createElement(tag);
  if (cls) node.className = cls;
  if (text !== null && text !== undefined) node.textContent = text;
  return node;
}

function toast(message, kind) {
  const box = $('#toast');
  box.textContent = message;
  box.className = 'toast ' + (kind || 'ok');
  if (toastTimer !== null) clearTimeout(toastTimer);
  toastTimer = setTimeout(function () {
    toastTimer = null;
    box.classList.add('hidden');
  }, TOAST_MS);
}

function showMsg(selector, message, kind) {
  const box = $(selector);
  box.textContent = message;
  box.className = 'msg ' + kind;
}

function hideMsg(selector) {
  $(selector).className = 'msg hidden';
}

function setBusy(button, busy) {
  if (busy) {
    // A button already busy keeps the label it remembered.
    if (!button.disabled || button.dataset.label === undefined) {
      button.dataset.label = button.textContent;
    }
    button.disabled = true;
    button.textContent = 'Working…';
  } else {
    button.disabled = false;
    if (button.dataset.label !== undefined) button.textContent = button.dataset.label;
  }
}

// Reads a field as the script's parseInt does: optional sign and leading digits.
function intOf(text) {
  return parseInt(text, 10);
}

// ===== Formatting =====

const SIZE_UNITS = ['B', 'KiB', 'MiB', 'GiB', 'TiB', 'PiB'];

function humanBytes(value) {
  if (value === null || value === undefined) return '—';
  let number = Number(value);
  let unit = 0;
  while (number >= 1024 && unit < SIZE_UNITS.length - 1) {
    number /= 1024;
    unit++;
  }
  return (unit === 0 ? String(number) : number.toFixed(1)) + ' ' + SIZE_UNITS[unit];
}

// Built once: a formatter per call would make long snapshot lists slow to draw.
const DATE_FORMAT = new Intl.DateTimeFormat(undefined, {
  month: 'short', day: 'numeric', hour: '2-digit', minute: '2-digit',
});

function fmtDate(text) {
  if (!text) return '—';
  const date = new Date(text);
  if (isNaN(date.getTime())) return '—';
  return DATE_FORMAT.format(date);
}

function relTime(text, now) {
  if (!text) return 'never';
  const time = new Date(text).getTime();
  if (isNaN(time)) return '—';
  const seconds = (time - (now === undefined ? Date.now() : now)) / 1000;
  const past = seconds < 0;
  const distance = Math.abs(seconds);
  if (distance < 60) return past ? 'just now' : 'in <1 min';
  let amount;
  let unit;
  if (distance < 3600) {
    amount = seconds / 60;
    unit = 'min';
  } else if (distance < 86400) {
    amount = seconds / 3600;
    unit = 'hour';
  } else {
    amount = seconds / 86400;
    unit = 'day';
  }
  // Math.round takes a half up, which on the signed value is toward the later time.
  const count = Math.abs(Math.round(amount));
  const phrase = count + ' ' + unit + (count === 1 ? '' : 's');
  return past ? phrase + ' ago' : 'in ' + phrase;
}

function baseName(path) {
  const trimmed = String(path === null || path === undefined ? '' : path).replace(/\/+$/, '');
  return trimmed.slice(trimmed.lastIndexOf('/') + 1);
}

const HTML_ESCAPES = {'&': '&amp;', '<': '&lt;', '>': '&gt;', '"': '&quot;', '\'': '&#39;'};

function escapeHtml(text) {
  return String(text).replace(/[&<>"']/g, function (c) { return HTML_ESCAPES[c]; });
}

// ===== Start-up =====

async function init() {
  try {
    state.config = await invoke('get_config');
  } catch (_) {
    state.config = {configured: false};
  }
  wireGlobalEvents();
  await setupEventStreams();
  if (state.config && state.config.configured === true) {
    enterApp();
  } else {
    enterSetup();
  }
}

function wireGlobalEvents() {
  for (const item of $$('.nav-item')) {
    item.addEventListener('click', function () { showView(item.dataset.view); });
  }
  $('#backupNowBtn').addEventListener('click', backupNow);
  $('#pauseBtn').addEventListener('click', togglePause);
  $('#refreshSnapsBtn').addEventListener('click', loadSnapshots);
  wireSetup();
  wireFolders();
  wireRestore();
  wireSettings();
}

// Handlers run on the page's script thread, in the order the shell delivers the events.
async function setupEventStreams() {
  const streams = [
    ['backup://progress', function (e) { onBackupProgress(e.payload); }],
    ['status://changed', function (e) {
      state.status = e.payload;
      renderStatus();
      followRunStatus(e.payload);
    }],
    ['schedule://tick', function (e) {
      if (!state.status || !e.payload) return;
      state.status.next_run = e.payload.next_run;
      state.status.paused = e.payload.paused;
      renderStatus();
    }],
  ];
  for (const [event, handler] of streams) {
    try {
      await listen(event, handler);
    } catch (error) {
      // The page still works without this stream; it only stops following it.
      console.warn('could not listen to ' + event + ': ' + errorText(error));
    }
  }
}

function enterSetup() {
  $('#setup').classList.remove('hidden');
  $('#app').classList.add('hidden');
}

async function enterApp() {
  $('#setup').classList.add('hidden');
  $('#app').classList.remove('hidden');
  try {
    await refreshConfig();
  } catch (_) {
    return;
  }
  await refreshStatus();
  showView('dashboard');
}

// ===== Navigation =====

const VIEW_LOADERS = {
  dashboard: function () { loadDashboard(); },
  folders: function () { loadFolders(); },
  snapshots: function () { loadSnapshots(); },
  settings: function () { loadSettings(); },
};

function currentView() {
  const item = $('.nav-item.active');
  return item ? item.dataset.view : 'dashboard';
}

function showView(name) {
  for (const item of $$('.nav-item')) item.classList.toggle('active', item.dataset.view === name);
  for (const view of $$('.view')) view.classList.toggle('hidden', view.dataset.view !== name);
  if (Object.prototype.hasOwnProperty.call(VIEW_LOADERS, name)) VIEW_LOADERS[name]();
}

// ===== Configuration and status =====

async function refreshConfig() {
  state.config = await invoke('get_config');
}

async function refreshStatus() {
  try {
    state.status = await invoke('get_status');
  } catch (_) {
    return;
  }
  renderStatus();
}

const DOT_CLASSES = {green: 'dot-green', yellow: 'dot-yellow', red: 'dot-red'};

function dotClass(tray) {
  return Object.prototype.hasOwnProperty.call(DOT_CLASSES, tray) ? DOT_CLASSES[tray] : 'dot-grey';
}

function statusLabel(status, now) {
  if (!status.configured) return 'Setup required';
  switch (status.last_status) {
    case 'ok': {
      const due = status.next_run ? new Date(status.next_run).getTime() : NaN;
      const clock = now === undefined ? Date.now() : now;
      return !isNaN(due) && clock - due > OVERDUE_MS ? 'Backup overdue' : 'Up to date';
    }
    case 'error': return 'Last backup failed';
    case 'never': return 'No backups yet';
    case 'running': return 'Backing up…';
    default: return '—';
  }
}

function renderStatus() {
  const status = state.status;
  if (!status) return;
  const dot = dotClass(status.tray);
  const label = statusLabel(status);
  $('#sideDot').className = 'dot ' + dot;
  $('#sideStatus').textContent = status.running ? 'Backing up…' : status.paused ? 'Paused' : label;
  $('#statusDot').className = 'dot big ' + dot;
  $('#statusTitle').textContent =
      status.running ? 'Backup in progress…' : status.paused ? 'Backups paused' : label;
  let sub;
  if (status.last_status === 'error' && typeof status.last_error === 'string' &&
      status.last_error !== '') {
    sub = status.last_error;
  } else if (status.last_backup) {
    sub = 'Last backup ' + relTime(status.last_backup);
  } else {
    sub = 'No backups have run yet';
  }
  $('#statusSub').textContent = sub;
  $('#pauseBtn').textContent = status.paused ? 'Resume' : 'Pause';
  $('#backupNowBtn').disabled = status.running === true;
}

// ===== Progress, Backup now, Pause =====

function textOrEmpty(value) {
  return typeof value === 'string' ? value : '';
}

function progressDetail(progress) {
  const parts = [];
  if (progress.total_files) {
    parts.push((progress.files_done || 0) + '/' + progress.total_files + ' files');
  }
  if (progress.total_bytes) {
    parts.push(humanBytes(progress.bytes_done || 0) + ' / ' + humanBytes(progress.total_bytes));
  }
  let detail = parts.join(' · ');
  const current = textOrEmpty(progress.current);
  if (current !== '') detail += ' · ' + current;
  return detail;
}

function setProgress(width, percent, label, detail) {
  if (width !== null) $('#progressFill').style.width = width;
  if (percent !== null) $('#progressPct').textContent = percent;
  $('#progressLabel').textContent = label;
  $('#progressDetail').textContent = detail;
}

// True while the box shows a run that has not ended: from "Backup started" or a progress
// event until "done", "error" or a status that says no backup runs.
let progressOpen = false;

// The run that Backup now asked for, while its answer is on the way. The run's events may
// reach the page before the answer: its end is then kept here and shown when the answer
// comes, so that the box ends the same in either order. `begun` (a status saying running or a
// progress event) tells this run's statuses from one sent before it started.
let askedRun = null;

function showDone(message) {
  const box = $('#progressWrap');
  setProgress('100%', '100%', 'Backup complete', message);
  setTimeout(function () { box.classList.add('hidden'); }, DONE_HIDE_MS);
}

function showProgressFailure(message) {
  const box = $('#progressWrap');
  box.classList.remove('hidden');
  setProgress(null, null, 'Backup failed', message);
  setTimeout(function () { box.classList.add('hidden'); }, ERROR_HIDE_MS);
  toast(message || 'Backup failed', 'err');
}

// `end` tells how a run ended: {kind: 'done' | 'error' | 'over', message}.
function showEnd(end) {
  if (end.kind === 'done') showDone(end.message);
  else if (end.kind === 'error') showProgressFailure(end.message);
  else $('#progressWrap').classList.add('hidden');
}

function endRun(end) {
  progressOpen = false;
  if (askedRun === null) showEnd(end);
  else if (askedRun.end === null) askedRun.end = end;
}

// A run that fails before restic starts sends no progress event, only its status: the box
// ends there, with the recorded error.
function followRunStatus(status) {
  if (!status) return;
  if (askedRun !== null) {
    if (status.running === true) askedRun.begun = true;
    else if (status.running === false && askedRun.begun) endRun(statusEnd(status));
  } else if (progressOpen && status.running === false) {
    endRun(statusEnd(status));
  }
}

function statusEnd(status) {
  return status.last_status === 'error' ?
      {kind: 'error', message: textOrEmpty(status.last_error)} : {kind: 'over', message: ''};
}

function onBackupProgress(progress) {
  const payload = progress || {};
  if (payload.phase === 'done') {
    endRun({kind: 'done', message: textOrEmpty(payload.message)});
    refreshStatus();
    const view = currentView();
    if (view === 'dashboard') loadDashboard();
    else if (view === 'snapshots') loadSnapshots();
    return;
  }
  if (payload.phase === 'error') {
    endRun({kind: 'error', message: textOrEmpty(payload.message)});
    return;
  }
  if (askedRun !== null) {
    askedRun.begun = true;
    askedRun.progressed = true;
  }
  progressOpen = true;
  $('#progressWrap').classList.remove('hidden');
  const percent = Math.min(100, Math.max(0, Number(payload.percent) || 0));
  setProgress(percent.toFixed(1) + '%', Math.round(percent) + '%', 'Backing up…',
              progressDetail(payload));
}

async function backupNow() {
  const run = {begun: false, progressed: false, end: null};
  askedRun = run;
  let refused = false;
  let reason;
  try {
    await invoke('backup_now');
  } catch (error) {
    refused = true;
    reason = error;
  }
  // A later press owns what arrives from now on.
  if (askedRun === run) askedRun = null;
  if (refused) {
    toast(errorText(reason), 'err');
    // An end kept meanwhile belongs to the run the box was showing.
    if (run.end !== null) showEnd(run.end);
    return;
  }
  toast('Backup started', 'ok');
  $('#progressWrap').classList.remove('hidden');
  if (run.end !== null) {
    showEnd(run.end);
  } else {
    progressOpen = true;
    if (!run.progressed) setProgress('0%', '0%', 'Starting…', '');
  }
}

async function togglePause() {
  const paused = state.status ? !state.status.paused : true;
  try {
    await invoke('set_paused', {paused: paused});
  } catch (error) {
    toast(errorText(error), 'err');
    return;
  }
  await refreshStatus();
}

// ===== Setup wizard =====

function wireSetup() {
  $('#parseUrlBtn').addEventListener('click', fillFromLink);
  $('#testBtn').addEventListener('click', testConnection);
  $('#next1Btn').addEventListener('click', function () {
    const conn = readConnInputs();
    if (!conn.host || !conn.user || !conn.path) {
      showMsg('#setupMsg', 'Fill host, username and path first.', 'err');
      return;
    }
    hideMsg('#setupMsg');
    gotoStep(2);
  });
  $('#back2Btn').addEventListener('click', function () {
    hideMsg('#setupMsg');
    gotoStep(1);
  });
  $('#finishBtn').addEventListener('click', connectAndInitialize);
}

function gotoStep(step) {
  const wanted = String(step);
  for (const pane of $$('.wizard-pane')) pane.classList.toggle('hidden', pane.dataset.pane !== wanted);
  for (const label of $$('.step')) label.classList.toggle('active', label.dataset.step === wanted);
}

function readConnInputs() {
  return {
    host: $('#sHost').value.trim(),
    user: $('#sUser').value.trim(),
    port: intOf($('#sPort').value) || 22,
    path: $('#sPath').value.trim(),
    sftpPassword: $('#sftpPass').value,
  };
}

const LINK_FIELDS = [['host', '#sHost'], ['user', '#sUser'], ['port', '#sPort'], ['path', '#sPath']];

async function fillFromLink() {
  const url = $('#configUrl').value.trim();
  if (url === '') return;
  let parsed;
  try {
    parsed = await invoke('parse_config_url', {url: url});
  } catch (error) {
    showMsg('#setupMsg', errorText(error), 'err');
    return;
  }
  for (const [key, selector] of LINK_FIELDS) {
    const value = parsed ? parsed[key] : undefined;
    if ((typeof value === 'string' && value !== '') || (typeof value === 'number' && value !== 0)) {
      $(selector).value = String(value);
    }
  }
  showMsg('#setupMsg', 'Config link parsed — review and continue.', 'info');
}

async function testConnection() {
  const conn = readConnInputs();
  if (!conn.host || !conn.user || !conn.path) {
    showMsg('#setupMsg', 'Fill host, username and path first.', 'err');
    return;
  }
  const button = $('#testBtn');
  showMsg('#setupMsg', 'Testing connection…', 'info');
  setBusy(button, true);
  const typed = $('#resticPass').value;
  conn.resticPassword = typed !== '' ? typed : TEST_FALLBACK_PASSWORD;
  try {
    showMsg('#setupMsg', String(await invoke('test_connection', conn)), 'ok');
  } catch (error) {
    showMsg('#setupMsg', errorText(error), 'err');
  } finally {
    setBusy(button, false);
  }
}

async function connectAndInitialize() {
  const conn = readConnInputs();
  const password = $('#resticPass').value;
  if (password.length < 6) {
    showMsg('#setupMsg', 'Encryption password must be at least 6 characters.', 'err');
    return;
  }
  if ($('#resticPass2').value !== password) {
    showMsg('#setupMsg', 'Passwords do not match.', 'err');
    return;
  }
  const button = $('#finishBtn');
  showMsg('#setupMsg', 'Connecting and initializing repository…', 'info');
  setBusy(button, true);
  conn.resticPassword = password;
  try {
    await invoke('setup_connect', conn);
    showMsg('#setupMsg', 'All set! Opening Zarvo Backup…', 'ok');
    setTimeout(enterApp, ENTER_APP_DELAY_MS);
  } catch (error) {
    showMsg('#setupMsg', errorText(error), 'err');
  } finally {
    setBusy(button, false);
  }
}

// ===== Dashboard =====

function loadDashboard() {
  renderStatus();
  const status = state.status;
  $('#cardLast').textContent = status && status.last_backup ? fmtDate(status.last_backup) : '—';
  $('#cardNext').textContent =
      status && status.next_run ? (status.paused ? 'Paused' : relTime(status.next_run)) : 'Manual';
  invoke('get_stats').then(function (stats) {
    $('#cardStorage').textContent = humanBytes(stats.total_size);
    $('#cardSnaps').textContent = String(stats.snapshot_count);
  }).catch(function () {
    $('#cardStorage').textContent = '—';
    $('#cardSnaps').textContent = '—';
  });
  renderHistory();
}

function historyRow(snapshot) {
  const row = el('div', 'history-row');
  const body = el('div', 'history-body');
  const paths = Array.isArray(snapshot.paths) ? snapshot.paths.length : 0;
  body.append(el('div', 'history-date', fmtDate(snapshot.time)),
              el('div', 'muted small',
                 snapshot.short_id + ' · ' + snapshot.hostname + ' · ' + paths + ' path(s)'));
  row.append(el('span', 'dot dot-green'), body);
  return row;
}

async function renderHistory() {
  const list = $('#history');
  let snapshots;
  try {
    snapshots = await invoke('list_snapshots');
  } catch (error) {
    list.innerHTML = '<p class="muted">Could not load history: ' + escapeHtml(errorText(error)) +
        '</p>';
    return;
  }
  if (!Array.isArray(snapshots) || snapshots.length === 0) {
    list.replaceChildren(el('p', 'muted', 'No backups yet.'));
    return;
  }
  list.replaceChildren(...snapshots.slice(0, HISTORY_ROWS).map(historyRow));
}

// ===== Folders and schedule =====

function wireFolders() {
  $('#addFolderBtn').addEventListener('click', addFolder);
  $('#resetExcludesBtn').addEventListener('click', resetExcludes);
  $('#saveFoldersBtn').addEventListener('click', saveFolders);
}

async function loadFolders() {
  try {
    await refreshConfig();
  } catch (_) {
    return;
  }
  let home = '';
  try {
    home = await invoke('get_home_dir');
  } catch (_) {
    home = '';
  }
  const config = state.config || {};
  const folders = [];
  for (const path of Array.isArray(config.folders) ? config.folders : []) {
    if (!folders.some(function (f) { return f.path === path; })) folders.push({path: path, enabled: true});
  }
  if (typeof home === 'string' && home !== '' &&
      !folders.some(function (f) { return f.path === home; })) {
    folders.push({path: home, enabled: false});
  }
  state.folders = folders;
  renderFolders();
  $('#excludes').value = (Array.isArray(config.excludes) ? config.excludes : []).join('\n');
  const schedule = config.schedule || 'daily';
  const option = $$('input[name="sched"]').find(function (o) { return o.value === schedule; });
  if (option) option.checked = true;
}

function folderRow(entry) {
  const row = el('div', 'folder-row');
  const box = el('input');
  box.type = 'checkbox';
  box.checked = entry.enabled;
  box.addEventListener('change', function () { entry.enabled = box.checked; });
  const remove = el('button', 'folder-remove', '×');
  remove.type = 'button';
  remove.title = 'Remove';
  remove.addEventListener('click', function () {
    const index = state.folders.indexOf(entry);
    if (index >= 0) state.folders.splice(index, 1);
    renderFolders();
  });
  row.append(box, el('span', 'folder-path', entry.path), remove);
  return row;
}

function renderFolders() {
  const list = $('#folderList');
  if (state.folders.length === 0) {
    list.replaceChildren(el('p', 'muted', 'No folders yet — add one to back up.'));
    return;
  }
  list.replaceChildren(...state.folders.map(folderRow));
}

async function addFolder() {
  let path;
  try {
    path = await invoke('pick_folder');
  } catch (error) {
    toast(errorText(error), 'err');
    return;
  }
  if (typeof path !== 'string' || path === '') return;
  if (state.folders.some(function (f) { return f.path === path; })) return;
  state.folders.push({path: path, enabled: true});
  renderFolders();
}

async function resetExcludes() {
  let patterns = [];
  try {
    patterns = await invoke('get_default_excludes');
  } catch (_) {
    patterns = [];
  }
  $('#excludes').value = (Array.isArray(patterns) ? patterns : []).join('\n');
}

function excludePatterns() {
  return $('#excludes').value.split('\n')
      .map(function (line) { return line.trim(); })
      .filter(function (line) { return line !== ''; });
}

async function saveFolders() {
  const folders = state.folders.filter(function (f) { return f.enabled; })
      .map(function (f) { return f.path; });
  if (folders.length === 0) {
    toast('Select at least one folder to back up.', 'err');
    return;
  }
  const checked = $('input[name="sched"]:checked');
  const schedule = checked ? checked.value : 'daily';
  try {
    await invoke('set_folders', {folders: folders});
    await invoke('set_excludes', {excludes: excludePatterns()});
    await invoke('set_schedule', {schedule: schedule});
  } catch (error) {
    toast(errorText(error), 'err');
    return;
  }
  await refreshStatus();
  toast('Saved', 'ok');
}

// ===== Snapshots and restore =====

// Counts the directory reads; only the reply to the latest one fills the file list, so the
// rows always belong to the snapshot and folder that the breadcrumb names.
let listRequest = 0;

// A scrolling list that holds only the rows in sight, and a few around them, in the document:
// a folder can hold a hundred thousand entries and a repository thousands of snapshots, far
// more rows than the webview lays out without freezing. Scrolling draws the rows that come
// into sight, each one for its item, in the order received. Every row has the height that the
// list's --row-height gives.
const ROWS_AROUND = 20;
// The item of each row drawn, for the lists' click handlers.
const rowItems = new WeakMap();

function rowView(container, makeRow) {
  const view = {container: container, makeRow: makeRow, items: [], body: null, rows: null,
                rowHeight: 0, first: -1, last: -1};
  // Both run on the script thread.
  container.addEventListener('scroll', function () { drawRows(view); }, {passive: true});
  new ResizeObserver(function () { drawRows(view); }).observe(container);
  return view;
}

function showRows(view, items) {
  view.items = items;
  view.body = el('div', 'rows-body');
  view.rows = el('div', 'rows-window');
  view.body.append(view.rows);
  view.rowHeight = parseFloat(getComputedStyle(view.container).getPropertyValue('--row-height'));
  view.body.style.height = items.length * view.rowHeight + 'px';
  view.first = -1;
  view.last = -1;
  view.container.replaceChildren(view.body);
  view.container.scrollTop = 0;
  drawRows(view);
}

function drawRows(view) {
  const list = view.container;
  if (!view.body || view.body.parentNode !== list) return;
  const height = view.rowHeight;
  const first = Math.max(0, Math.floor(list.scrollTop / height) - ROWS_AROUND);
  const last = Math.min(view.items.length,
                        Math.ceil((list.scrollTop + list.clientHeight) / height) + ROWS_AROUND);
  if (first === view.first && last === view.last) return;
  view.first = first;
  view.last = last;
  const rows = document.createDocumentFragment();
  for (let i = first; i < last; i++) {
    const row = view.makeRow(view.items[i]);
    rowItems.set(row, view.items[i]);
    rows.append(row);
  }
  view.rows.style.transform = 'translateY(' + first * height + 'px)';
  view.rows.replaceChildren(rows);
}

let snapView = null;
let fileView = null;
// The snapshot item last clicked since the list was loaded.
let selectedSnapshot = null;

function humanPaths(paths) {
  if (!Array.isArray(paths) || paths.length === 0) return '—';
  const first = baseName(paths[0]);
  return paths.length === 1 ? first : first + ' +' + (paths.length - 1);
}

function snapItem(snapshot) {
  const item = el('div', snapshot === selectedSnapshot ? 'snap-item active' : 'snap-item');
  item.dataset.id = snapshot.id;
  item.append(el('div', 'snap-date', fmtDate(snapshot.time)),
              el('div', 'snap-meta', snapshot.short_id + ' · ' + humanPaths(snapshot.paths)));
  return item;
}

async function loadSnapshots() {
  const list = $('#snapList');
  selectedSnapshot = null;
  list.replaceChildren(el('p', 'muted', 'Loading snapshots…'));
  let snapshots;
  try {
    snapshots = await invoke('list_snapshots');
  } catch (error) {
    list.innerHTML = '<p class="muted">Could not load: ' + escapeHtml(errorText(error)) + '</p>';
    return;
  }
  if (!Array.isArray(snapshots) || snapshots.length === 0) {
    list.replaceChildren(el('p', 'muted', 'No snapshots yet.'));
    return;
  }
  showRows(snapView, snapshots);
}

function selectSnapshot(snapshot) {
  state.activeSnapshot = snapshot;
  state.browseDir = '/';
  selectedSnapshot = snapshot;
  for (const item of $$('.snap-item')) item.classList.toggle('active', rowItems.get(item) === snapshot);
  browseDir('/');
}

function onSnapListClick(event) {
  const item = event.target.closest('.snap-item');
  const snapshot = item ? rowItems.get(item) : undefined;
  if (snapshot) selectSnapshot(snapshot);
}

function fileHint(text) {
  return el('p', 'empty-hint muted', text);
}

async function browseDir(path) {
  const snapshot = state.activeSnapshot;
  if (!snapshot) return;
  state.browseDir = path;
  renderBreadcrumb();
  const list = $('#fileList');
  const request = ++listRequest;
  list.replaceChildren(fileHint('Loading…'));
  let entries;
  try {
    entries = await invoke('list_dir', {snapshotId: snapshot.id, path: path});
  } catch (error) {
    if (request !== listRequest) return;
    list.innerHTML = '<p class="empty-hint muted">' + escapeHtml(errorText(error)) + '</p>';
    return;
  }
  if (request !== listRequest) return;
  if (!Array.isArray(entries) || entries.length === 0) {
    list.replaceChildren(fileHint('Empty folder.'));
    return;
  }
  showRows(fileView, entries);
}

function fileRow(entry) {
  const isDir = entry.kind === 'dir';
  const row = el('div', 'file-row');
  const restore = el('button', 'file-restore', 'Restore');
  restore.type = 'button';
  row.append(el('span', 'file-icon', isDir ? '📁' : '📄'),
             el('span', isDir ? 'file-name dir' : 'file-name', entry.name),
             el('span', 'file-size', isDir ? '' : humanBytes(entry.size)),
             restore);
  return row;
}

// One click handler for every row of the file list, on the script thread.
function onFileListClick(event) {
  const target = event.target;
  const row = target.closest('.file-row');
  const entry = row ? rowItems.get(row) : undefined;
  if (!entry) return;
  if (target.classList.contains('file-restore')) openRestore(entry);
  else if (target.classList.contains('file-name') && target.classList.contains('dir')) browseDir(entry.path);
}

function crumb(text, dir) {
  const node = el('span', 'crumb', text);
  node.addEventListener('click', function () { browseDir(dir); });
  return node;
}

function renderBreadcrumb() {
  const bar = $('#breadcrumb');
  bar.replaceChildren(crumb('root', '/'));
  let dir = '';
  for (const piece of state.browseDir.split('/').filter(function (p) { return p !== ''; })) {
    dir += '/' + piece;
    bar.append(el('span', 'crumb-sep', '›'), crumb(piece, dir));
  }
}

function restoreMode() {
  const checked = $('input[name="restoreMode"]:checked');
  return checked ? checked.value : 'original';
}

function openRestore(entry) {
  state.restoreCtx = {snapshotId: state.activeSnapshot.id, includePath: entry.path};
  $('#restoreTitle').textContent = entry.kind === 'dir' ? 'Restore folder' : 'Restore file';
  $('#restorePath').textContent = entry.path;
  $('input[name="restoreMode"][value="original"]').checked = true;
  $('#restoreTargetRow').classList.add('hidden');
  $('#restoreTarget').value = '';
  hideMsg('#restoreMsg');
  $('#restoreModal').classList.remove('hidden');
}

function wireRestore() {
  snapView = rowView($('#snapList'), snapItem);
  $('#snapList').addEventListener('click', onSnapListClick);
  fileView = rowView($('#fileList'), fileRow);
  $('#fileList').addEventListener('click', onFileListClick);
  for (const option of $$('input[name="restoreMode"]')) {
    option.addEventListener('change', function () {
      $('#restoreTargetRow').classList.toggle('hidden', restoreMode() !== 'custom');
    });
  }
  $('#chooseRestoreDir').addEventListener('click', async function () {
    let path = null;
    try {
      path = await invoke('pick_restore_dir');
    } catch (_) {
      path = null;
    }
    if (typeof path === 'string' && path !== '') $('#restoreTarget').value = path;
  });
  $('#cancelRestore').addEventListener('click', function () {
    $('#restoreModal').classList.add('hidden');
  });
  $('#confirmRestore').addEventListener('click', doRestore);
}

async function doRestore() {
  const ctx = state.restoreCtx;
  if (!ctx) return;
  let target = '/';
  if (restoreMode() === 'custom') {
    target = $('#restoreTarget').value.trim();
    if (target === '') {
      showMsg('#restoreMsg', 'Choose a destination folder.', 'err');
      return;
    }
  }
  const button = $('#confirmRestore');
  showMsg('#restoreMsg', 'Restoring… this may take a while.', 'info');
  setBusy(button, true);
  try {
    await invoke('restore_path', {snapshotId: ctx.snapshotId, include: ctx.includePath, target: target});
    showMsg('#restoreMsg', 'Restore complete.', 'ok');
    toast('Restore complete', 'ok');
    setTimeout(function () { $('#restoreModal').classList.add('hidden'); }, RESTORE_CLOSE_MS);
  } catch (error) {
    showMsg('#restoreMsg', errorText(error), 'err');
  } finally {
    setBusy(button, false);
  }
}

// ===== Settings =====

function wireSettings() {
  $('#saveSettingsBtn').addEventListener('click', saveSettings);
  $('#autostart').addEventListener('change', changeAutostart);
  $('#pruneBtn').addEventListener('click', runRetention);
  $('#resetBtn').addEventListener('click', resetApp);
}

async function loadSettings() {
  try {
    await refreshConfig();
  } catch (_) {
    return;
  }
  const config = state.config || {};
  $('#bwLimit').value = String(config.bandwidth_limit_kib || 0);
  $('#connLimit').value = String(config.connections || 5);
  $('#setSftpPass').value = '';
  $('#setResticPass').value = '';
  invoke('get_autostart').then(function (enabled) {
    $('#autostart').checked = enabled === true;
  }, function () {});
  const conn = config.connection || {};
  $('#repoInfo').textContent = conn.host ?
      'sftp:' + conn.user + '@' + conn.host + ':' + conn.path + '  (port ' + conn.port + ')' : '—';
}

async function saveSettings() {
  const bandwidth = intOf($('#bwLimit').value);
  const args = {
    bandwidthLimitKib: isNaN(bandwidth) ? 0 : bandwidth,
    connections: intOf($('#connLimit').value) || 5,
  };
  const sftp = $('#setSftpPass').value;
  const restic = $('#setResticPass').value;
  try {
    await invoke('set_settings', args);
    if (sftp !== '' || restic !== '') {
      await invoke('update_secrets', {sftpPassword: sftp === '' ? null : sftp,
                                      resticPassword: restic === '' ? null : restic});
    }
  } catch (error) {
    toast(errorText(error), 'err');
    return;
  }
  $('#setSftpPass').value = '';
  $('#setResticPass').value = '';
  toast('Settings saved', 'ok');
}

async function changeAutostart(event) {
  const box = event.target;
  const enabled = box.checked;
  try {
    await invoke('set_autostart', {enabled: enabled});
  } catch (error) {
    toast(errorText(error), 'err');
    box.checked = !enabled;
  }
}

async function runRetention() {
  toast('Running retention/prune…', 'ok');
  try {
    await invoke('run_retention');
  } catch (error) {
    toast(errorText(error), 'err');
    return;
  }
  toast('Retention complete', 'ok');
}

async function resetApp() {
  if (!window.confirm(RESET_QUESTION)) return;
  try {
    await invoke('reset_app');
  } catch (error) {
    // The settings may be reset all the same (a password or launch at login stayed): then
    // the page goes where a reset leads, and the warning shows there.
    if (await settingsAreReset()) enterSetup();
    toast(errorText(error), 'err');
    return;
  }
  location.reload();
}

async function settingsAreReset() {
  try {
    state.config = await invoke('get_config');
  } catch (_) {
    return false;
  }
  return !(state.config && state.config.configured === true);
}

document.addEventListener('DOMContentLoaded', init);
