"""A WebKitWebDriver session on a program's real window, shared by the window tests."""
import json
import os
import signal
import socket
import subprocess
import tempfile
import time

from selenium import webdriver
from selenium.webdriver.remote.remote_connection import RemoteConnection
from selenium.webdriver.webkitgtk.options import Options

TIMEOUT = 30  # seconds, for every wait of the window tests
BROWSER_NAME = "zarvo-backup"  # what the program announces for automation sessions


def free_port():
    with socket.socket() as s:
        s.bind(("127.0.0.1", 0))
        return s.getsockname()[1]


def wait_until(predicate, what):
    deadline = time.monotonic() + TIMEOUT
    while time.monotonic() < deadline:
        value = predicate()
        if value:
            return value
        time.sleep(0.05)
    raise AssertionError("timed out waiting for " + (what() if callable(what) else what))


def alive(pid):
    """Whether `pid` runs; a zombie has ended."""
    try:
        with open("/proc/%d/stat" % pid) as f:
            return f.read().rsplit(")", 1)[1].split()[0] != "Z"
    except (FileNotFoundError, IndexError):
        return False


def stop(pid):
    for sig in (signal.SIGTERM, signal.SIGKILL):
        try:
            os.kill(pid, sig)
        except ProcessLookupError:
            return
        deadline = time.monotonic() + 10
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
            wait_until(lambda: self.driver.execute_script(ready_script), what)
        except BaseException:
            self.close()
            raise

    def close(self):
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


class ProgramSession(Session):
    """A Session on a program with a home folder of its own: HOME, XDG_CONFIG_HOME
    (`config_home`) and XDG_STATE_HOME lie under `home`, removed on close. A launcher records
    the program's pid (kept by exec), so close ends the program even though the driver's quit
    only closes its view."""

    def __init__(self, program, ready_script, what):
        self._home = tempfile.TemporaryDirectory()
        self.home = self._home.name
        self.config_home = os.path.join(self.home, "config")
        env = dict(os.environ, HOME=self.home, XDG_CONFIG_HOME=self.config_home,
                   XDG_STATE_HOME=os.path.join(self.home, "state"))
        self._pid_file = os.path.join(self.home, "program.pid")
        launcher = os.path.join(self.home, "launch-program")
        with open(launcher, "w") as f:
            f.write('#!/bin/sh\necho $$ > "%s"\nexec "%s" "$@"\n' % (self._pid_file, program))
        os.chmod(launcher, 0o700)
        try:
            super().__init__(launcher, env, ready_script, what)
        except BaseException:
            self._stop_program()
            raise

    def _stop_program(self):
        try:
            with open(self._pid_file) as f:
                stop(int(f.read()))
        except (FileNotFoundError, ValueError):
            pass
        finally:
            self._home.cleanup()

    def close(self):
        try:
            super().close()
        finally:
            self._stop_program()
