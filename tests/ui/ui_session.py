"""The real zarvo-backup program under WebKitWebDriver, for the page's tests and its bench.

The program runs with its own home, configuration and state folders under a temporary
directory, so nothing it writes outlives the test."""
import json
import os
import subprocess
import sys
import tempfile

sys.path.insert(0, os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "support"))
from webdriver_session import Session, stop, wait_until  # noqa: E402,F401

# Stands in for the page's `invoke` wrapper: answers from `window.__canned` (command name ->
# {value} or {error}, or a list of those used one per call) and records every call in
# `window.__calls`. Calls of commands that have no canned answer stay pending.
STUB_INVOKE = """
window.__calls = [];
window.__canned = arguments[0];
window.__pending = {};
window.invoke = function (command, args) {
  window.__calls.push([command, args === undefined ? null : args]);
  let answer = window.__canned[command];
  if (Array.isArray(answer)) answer = answer.length > 1 ? answer.shift() : answer[0];
  if (answer === undefined) {
    return new Promise(function (resolve, reject) {
      (window.__pending[command] = window.__pending[command] || []).push({resolve, reject});
    });
  }
  return 'error' in answer ? Promise.reject(answer.error) : Promise.resolve(answer.value);
};
"""

# Replaces the page's timers and clock by a manual one: `window.__clock.advance(ms)` runs, in
# order, every timer that falls due. The page's own code calls the global setTimeout.
FAKE_TIMERS = """
const realSetTimeout = window.__realSetTimeout || window.setTimeout;
const realClear = window.__realClearTimeout || window.clearTimeout;
const realNow = window.__realNow || Date.now;
window.__realSetTimeout = realSetTimeout;
window.__realClearTimeout = realClear;
window.__realNow = realNow;
const clock = {now: arguments[0], timers: new Map(), next: 1};
clock.advance = function (ms) {
  const until = clock.now + ms;
  for (;;) {
    let due = null;
    for (const [id, t] of clock.timers) {
      if (t.at <= until && (due === null || t.at < due[1].at)) due = [id, t];
    }
    if (due === null) break;
    clock.timers.delete(due[0]);
    clock.now = due[1].at;
    due[1].fn();
  }
  clock.now = until;
};
window.__clock = clock;
window.setTimeout = function (fn, ms) {
  const id = clock.next++;
  clock.timers.set(id, {fn: fn, at: clock.now + (ms || 0)});
  return id;
};
window.clearTimeout = function (id) { clock.timers.delete(id); };
Date.now = function () { return clock.now; };
"""

RESTORE_TIMERS = """
if (window.__realSetTimeout) {
  window.setTimeout = window.__realSetTimeout;
  window.clearTimeout = window.__realClearTimeout;
  Date.now = window.__realNow;
}
"""


class Program:
    """Starts `program` through WebKitWebDriver with `extra_env`; `self.driver` drives its
    window once the page has started up."""

    def __init__(self, program, extra_env=None, home=None):
        self.tmp = tempfile.TemporaryDirectory()
        self.home = home or self.tmp.name
        env = dict(os.environ, HOME=self.home,
                   XDG_CONFIG_HOME=os.path.join(self.home, "config"),
                   XDG_STATE_HOME=os.path.join(self.home, "state"),
                   TZ="UTC", LANG="en_US.UTF-8", LC_ALL="en_US.UTF-8")
        env.update(extra_env or {})
        self.env = env
        # The driver starts the program itself; the launcher records its pid (kept by exec)
        # so the program is ended even though the driver's quit only closes its view.
        self.pid_file = os.path.join(self.tmp.name, "program.pid")
        launcher = os.path.join(self.tmp.name, "launch-program")
        with open(launcher, "w") as f:
            f.write('#!/bin/sh\necho $$ > "%s"\nexec "%s" "$@"\n' % (self.pid_file, program))
        os.chmod(launcher, 0o700)
        try:
            self.session = Session(launcher, env, "return document.readyState === 'complete' && "
                                   "!(document.getElementById('setup').classList.contains("
                                   "'hidden') && document.getElementById('app').classList."
                                   "contains('hidden'))", "the page's start-up")
        except BaseException:
            self.stop_program()
            self.tmp.cleanup()
            raise
        self.driver = self.session.driver

    def pid(self):
        with open(self.pid_file) as f:
            return int(f.read())

    def stop_program(self):
        try:
            stop(self.pid())
        except (FileNotFoundError, ValueError):
            pass

    def close(self):
        try:
            self.session.close()
        finally:
            self.stop_program()
            self.tmp.cleanup()

    def js(self, script, *args):
        return self.driver.execute_script(script, *args)

    def js_async(self, body, *args):
        """Runs `body`, an expression giving a promise, and returns {ok, value|error}."""
        return self.driver.execute_async_script(
            "const done = arguments[arguments.length - 1];"
            "Promise.resolve().then(() => " + body + ")"
            ".then(v => done({ok: true, value: v}), e => done({ok: false, error: String(e)}));",
            *args)

    def settle(self):
        """Waits until every promise job and timer of zero delay queued so far has run."""
        self.driver.execute_async_script(
            "const done = arguments[arguments.length - 1];"
            "(window.__realSetTimeout || setTimeout)(() => done(true), 0);")

    def stub(self, canned):
        self.js(STUB_INVOKE, canned)

    def calls(self):
        return self.js("return window.__calls")

    def text(self, element_id):
        return self.js("return document.getElementById(arguments[0]).textContent", element_id)

    def classes(self, element_id):
        return self.js("return document.getElementById(arguments[0]).className", element_id)

    def dispatch(self, event, payload):
        self.js("window.__ZARVO__._dispatch(arguments[0], arguments[1])", event, payload)

    def screenshot(self, directory, name):
        os.makedirs(directory, exist_ok=True)
        path = os.path.join(directory, name + ".png")
        # Two frames: the last change of the page is painted.
        self.driver.execute_async_script(
            "const done = arguments[arguments.length - 1];"
            "requestAnimationFrame(() => requestAnimationFrame(() => done(true)));")
        # The whole virtual screen: the native dialogs and the window's frame included.
        subprocess.run(["import", "-window", "root", path], check=True,
                       stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)
        return path


def window_id(pid):
    """The X window of the program's main window, found by its title and pid."""
    out = subprocess.run(["xdotool", "search", "--sync", "--onlyvisible", "--pid", str(pid),
                          "--name", "^Zarvo Backup$"], capture_output=True, text=True,
                         timeout=30, check=True).stdout.split()
    return out[0]


def dumps(value):
    return json.dumps(value, ensure_ascii=False)
