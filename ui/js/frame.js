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
