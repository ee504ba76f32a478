'use strict';

// The status line: filled from get_status at load and from every "status://changed".
const bridge = window.__ZARVO__;

function describe(status) {
  if (status.running) return 'Backing up…';
  if (!status.configured) return 'Setup required';
  if (status.paused) return 'Paused';
  if (status.tray === 'green') return 'Up to date';
  return 'Attention needed';
}

function renderStatus(status) {
  document.getElementById('status').textContent = describe(status);
  document.getElementById('dot').className = 'dot dot-' + status.tray;
}

function showError(error) {
  document.getElementById('status').textContent = String(error);
  document.getElementById('dot').className = 'dot dot-red';
}

if (bridge) {
  bridge.event.listen('status://changed', (e) => renderStatus(e.payload));
  bridge.invoke('get_status').then(renderStatus, showError);
} else {
  console.warn('core API unavailable: the page may be running outside the application');
  showError('The application API is unavailable.');
}
