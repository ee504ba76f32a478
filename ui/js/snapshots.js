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
