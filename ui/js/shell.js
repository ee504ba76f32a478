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
