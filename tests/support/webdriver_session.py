"""A WebKitWebDriver session on a program's real window, shared by the window tests."""
import json
import os
import signal
import socket
import subprocess
import tempfile
import time

from selenium import webdriver
from selenium.common.exceptions import JavascriptException
from selenium.webdriver.remote.remote_connection import RemoteConnection
from selenium.webdriver.webkitgtk.options import Options

BROWSER_NAME = "zarvo-backup"  # what the program announces for automation sessions
# A loaded machine (three runnable processes per core) takes up to about three times as long
# for a step as a quiet one; a wait that holds returns at once, so the margin costs nothing.
DEFAULT_TIMEOUT_SCALE = 3.0


def timeout_scale():
    """The one factor of every deadline of the tests: ZARVO_TEST_TIMEOUT_SCALE, or the
    default. CTest passes the value the build was configured with."""
    text = os.environ.get("ZARVO_TEST_TIMEOUT_SCALE", "")
    if not text:
        return DEFAULT_TIMEOUT_SCALE
    try:
        scale = float(text)
    except ValueError:
        scale = 0
    if not scale > 0 or scale == float("inf"):
        raise ValueError("ZARVO_TEST_TIMEOUT_SCALE must be a positive number, got %r" % text)
    return scale


def scaled(seconds):
    """`seconds`, a deadline on a quiet machine, times the timeout factor."""
    return seconds * timeout_scale()


TIMEOUT = scaled(30)  # seconds, for a step of the window tests


def free_port():
    with socket.socket() as s:
        s.bind(("127.0.0.1", 0))
        return s.getsockname()[1]


def wait_until(predicate, what, seconds=30):
    """Polls `predicate` until it gives a true value, which it returns. After `seconds` (scaled
    by the timeout factor) it fails naming `what`: a text, or a function giving one, so that
    the message can say what was seen instead."""
    deadline = time.monotonic() + scaled(seconds)
    while True:
        value = predicate()
        if value:
            return value
        if time.monotonic() >= deadline:
            break
        time.sleep(0.05)
    raise AssertionError("timed out after %g s waiting for %s" % (
        scaled(seconds), what() if callable(what) else what))


def script_over_reload(driver, script):
    """Runs `script` for a wait while the page (re)loads: a script that the old page's unload
    cuts short answers None, so that the wait asks again."""
    try:
        return driver.execute_script(script)
    except JavascriptException as e:
        if "before the unload event" in (e.msg or ""):
            return None
        raise


def alive(pid):
    """Whether `pid` runs; a zombie has ended."""
    try:
        with open("/proc/%d/stat" % pid) as f:
            return f.read().rsplit(")", 1)[1].split()[0] != "Z"
    except (FileNotFoundError, IndexError):
        return False


def descendants(pid):
    """The pids of `pid`'s children, their children, and so on, as /proc shows them now."""
    children = {}
    for entry in os.listdir("/proc"):
        if not entry.isdigit():
            continue
        try:
            with open("/proc/%s/stat" % entry) as f:
                parent = int(f.read().rsplit(")", 1)[1].split()[1])
        except (OSError, IndexError, ValueError):
            continue
        children.setdefault(parent, []).append(int(entry))
    found, pending = [], [pid]
    while pending:
        for child in children.get(pending.pop(), []):
            found.append(child)
            pending.append(child)
    return found


def stop(pid):
    for sig in (signal.SIGTERM, signal.SIGKILL):
        try:
            os.kill(pid, sig)
        except ProcessLookupError:
            return
        deadline = time.monotonic() + scaled(10)
        while alive(pid) and time.monotonic() < deadline:
            time.sleep(0.05)
        if not alive(pid):
            return


class Session:
    """Starts WebKitWebDriver (which starts `binary` with `env`) and opens a session once the
    page answers `ready_script` with a true value. A session that never starts must not hang:
    every step has a timeout, and a failed start leaves no process behind."""

    def __init__(self, binary, env, ready_script, what):
        self.driver = None
        port = free_port()
        self.process = subprocess.Popen(["WebKitWebDriver", "--port=%d" % port],
                                        stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL,
                                        env=env)
        try:
            def listening():
                try:
                    socket.create_connection(("127.0.0.1", port), timeout=1).close()
                    return True
                except OSError:
                    return False

            wait_until(listening, "WebKitWebDriver")
            RemoteConnection.set_timeout(TIMEOUT)
            opts = Options()
            opts.binary_location = binary
            opts.set_capability("browserName", BROWSER_NAME)
            self.driver = webdriver.Remote(command_executor="http://127.0.0.1:%d" % port,
                                           options=opts)
            self.driver.set_script_timeout(TIMEOUT)
            wait_until(lambda: script_over_reload(self.driver, ready_script), what)
        except BaseException:
            self.close()
            raise

    def close(self):
        # The program and its web processes outlive the driver's quit for a while, writing
        # their caches; they are ended here so that their home can be removed after.
        family = descendants(self.process.pid)
        try:
            if self.driver is not None:
                self.driver.quit()
        finally:
            self.process.terminate()
            try:
                self.process.wait(timeout=TIMEOUT)
            except subprocess.TimeoutExpired:
                self.process.kill()
                self.process.wait(timeout=TIMEOUT)
            for pid in family:
                stop(pid)

    def call(self, body):
        """Runs `body` (JS with `bridge` and a promise-returning expression) and gives
        {ok, value} or {ok: false, error}."""
        return self.driver.execute_async_script(
            "const done = arguments[arguments.length - 1]; const bridge = window.__ZARVO__;"
            "Promise.resolve().then(() => " + body + ")"
            ".then(v => done({ok: true, value: v}), e => done({ok: false, error: String(e)}));")

    def invoke(self, command, args=None):
        return self.call("bridge.invoke(%s, %s)" % (
            json.dumps(command), "undefined" if args is None else json.dumps(args)))


def home_env(home, extra_env=None):
    """The environment of a program whose home, configuration, cache, data and state folders
    all lie under `home`, so that nothing it writes reaches the real home."""
    env = dict(os.environ, HOME=home)
    for name, folder in XDG_FOLDERS.items():
        env[name] = os.path.join(home, folder)
    env.update(extra_env or {})
    return env


XDG_FOLDERS = {"XDG_CONFIG_HOME": "config", "XDG_CACHE_HOME": "cache",
               "XDG_DATA_HOME": "data", "XDG_STATE_HOME": "state"}


class ProgramSession(Session):
    """A Session on a program with a home of its own (see home_env): a temporary folder
    removed on close, or `home` when given, which the caller owns. `config_home` is its
    XDG_CONFIG_HOME. `extra_env` is added to the program's environment. A launcher records the
    program's pid (kept by exec), so close ends the program even though the driver's quit only
    closes its view."""

    def __init__(self, program, ready_script, what, extra_env=None, home=None):
        self._tmp = tempfile.TemporaryDirectory()
        self.home = home or self._tmp.name
        self.config_home = os.path.join(self.home, XDG_FOLDERS["XDG_CONFIG_HOME"])
        self.env = home_env(self.home, extra_env)
        self._pid_file = os.path.join(self._tmp.name, "program.pid")
        launcher = os.path.join(self._tmp.name, "launch-program")
        with open(launcher, "w") as f:
            f.write('#!/bin/sh\necho $$ > "%s"\nexec "%s" "$@"\n' % (self._pid_file, program))
        os.chmod(launcher, 0o700)
        try:
            super().__init__(launcher, self.env, ready_script, what)
        except BaseException:
            self._stop_program()
            raise

    def pid(self):
        """The program's pid; FileNotFoundError before the driver has started it."""
        with open(self._pid_file) as f:
            return int(f.read())

    def _stop_program(self):
        try:
            stop(self.pid())
        except (FileNotFoundError, ValueError):
            pass
        finally:
            self._tmp.cleanup()

    def close(self):
        try:
            super().close()
        finally:
            self._stop_program()
