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
