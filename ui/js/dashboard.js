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
