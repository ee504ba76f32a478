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
