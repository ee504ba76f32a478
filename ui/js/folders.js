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
