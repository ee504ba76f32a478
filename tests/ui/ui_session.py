"""The page's helpers over the real zarvo-backup program under WebKitWebDriver, for the
page's tests and its bench.

The program runs with its own home and XDG folders under a temporary directory (see
webdriver_session.ProgramSession), so nothing it writes outlives the test."""
import json
import os
import subprocess
import sys

sys.path.insert(0, os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "support"))
from webdriver_session import (TIMEOUT, ProgramSession, scaled,  # noqa: E402,F401
                               script_over_reload, wait_until)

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


# Records every state element `arguments[0]` takes, as [text, class, ms on the page's clock],
# in window.__seen[id]: a step's sign (a toast, a message) may be replaced by the next one
# before a poll from outside sees it. Observers run after each task's changes, so a state set
# and replaced within one task is not recorded; the page never does that with a sign.
WATCH = """
const id = arguments[0];
window.__seen = window.__seen || {};
if (window.__seen[id]) return;
const node = document.getElementById(id);
const record = window.__seen[id] = [];
new MutationObserver(() => record.push([node.textContent, node.className, performance.now()]))
  .observe(node, {childList: true, characterData: true, subtree: true, attributes: true,
                  attributeFilter: ['class']});
"""

# The page has started up: it shows the wizard or the dashboard, not both.
# Until the app's page has loaded, the driver may see the empty document the view starts
# with, which is complete too but has neither view.
STARTED = ("const setup = document.getElementById('setup'), "
           "app = document.getElementById('app'); "
           "return document.readyState === 'complete' && !!setup && !!app && "
           "!(setup.classList.contains('hidden') && app.classList.contains('hidden'))")


class Program(ProgramSession):
    """Starts `program` through WebKitWebDriver with `extra_env`, in UTC and an English
    locale; `self.driver` drives its window once the page has started up."""

    def __init__(self, program, extra_env=None, home=None):
        env = {"TZ": "UTC", "LANG": "en_US.UTF-8", "LC_ALL": "en_US.UTF-8"}
        env.update(extra_env or {})
        super().__init__(program, STARTED, "the page's start-up", env, home)

    def js(self, script, *args):
        return self.driver.execute_script(script, *args)

    def js_over_reload(self, script):
        return script_over_reload(self.driver, script)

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

    def watch(self, *element_ids):
        """Starts recording the states of `element_ids` (see WATCH); until the page reloads."""
        for element_id in element_ids:
            self.js(WATCH, element_id)

    def seen(self, element_id):
        """The states of a watched element so far: [text, class, ms]."""
        record = self.js("return (window.__seen || {})[arguments[0]]", element_id)
        if record is None:
            raise AssertionError("%s is not watched (did the page reload?)" % element_id)
        return record

    def wait_seen(self, element_id, since, matches, what, seconds=30):
        """Waits until a state of `element_id` recorded after the first `since` ones satisfies
        `matches(text, class)`, and gives that [text, class, ms]. On a timeout the message
        names `what` and every state recorded since."""
        def found():
            return next((state for state in self.seen(element_id)[since:]
                         if matches(state[0], state[1])), None)

        return wait_until(found, lambda: "%s in %s; it showed since: %r" % (
            what, element_id, [state[:2] for state in self.seen(element_id)[since:]]), seconds)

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
                         timeout=TIMEOUT, check=True).stdout.split()
    return out[0]


def dumps(value):
    return json.dumps(value, ensure_ascii=False)
