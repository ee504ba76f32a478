"""Drives the real zarvo-backup window through WebKitWebDriver.

usage: program_driver_test.py PROGRAM  (under Xvfb, a private D-Bus session and keyring)
"""
import datetime
import json
import os
import signal
import socket
import subprocess
import sys
import tempfile
import time
import unittest

from selenium import webdriver
from selenium.webdriver.remote.remote_connection import RemoteConnection
from selenium.webdriver.webkitgtk.options import Options

PROGRAM = sys.argv[1]
TIMEOUT = 30  # seconds, for every wait below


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
    raise AssertionError("timed out waiting for " + what)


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


class ProgramWindowTest(unittest.TestCase):
    @classmethod
    def setUpClass(cls):
        # Everything the program writes stays under this directory.
        cls.home = tempfile.TemporaryDirectory()
        home = cls.home.name
        env = dict(os.environ, HOME=home, XDG_CONFIG_HOME=os.path.join(home, "config"),
                   XDG_STATE_HOME=os.path.join(home, "state"))
        # The driver starts the program itself; the launcher records its pid (kept by exec)
        # so the program is ended even though the driver's quit only closes its view.
        cls.pid_file = os.path.join(home, "program.pid")
        launcher = os.path.join(home, "launch-program")
        with open(launcher, "w") as f:
            f.write('#!/bin/sh\necho $$ > "%s"\nexec "%s" "$@"\n' % (cls.pid_file, PROGRAM))
        os.chmod(launcher, 0o700)

        cls.driver = None
        port = free_port()
        cls.driver_process = subprocess.Popen(
            ["WebKitWebDriver", "--port=%d" % port], stdout=subprocess.DEVNULL,
            stderr=subprocess.DEVNULL, env=env)
        try:
            def listening():
                try:
                    socket.create_connection(("127.0.0.1", port), timeout=1).close()
                    return True
                except OSError:
                    return False

            wait_until(listening, "WebKitWebDriver")
            RemoteConnection.set_timeout(TIMEOUT)  # a session that never starts must not hang
            opts = Options()
            opts.binary_location = launcher
            opts.set_capability("browserName", "zarvo-backup")
            cls.driver = webdriver.Remote(command_executor="http://127.0.0.1:%d" % port,
                                          options=opts)
            cls.driver.set_script_timeout(TIMEOUT)
            wait_until(lambda: cls.driver.execute_script(
                "return document.readyState === 'complete' && typeof window.__ZARVO__ === "
                "'object'"), "the page and its bridge")
        except BaseException:
            cls.tearDownClass()
            raise

    @classmethod
    def tearDownClass(cls):
        try:
            if cls.driver is not None:
                cls.driver.quit()
        finally:
            try:
                with open(cls.pid_file) as f:
                    stop(int(f.read()))
            except (FileNotFoundError, ValueError):
                pass
            cls.driver_process.terminate()
            try:
                cls.driver_process.wait(timeout=TIMEOUT)
            except subprocess.TimeoutExpired:
                cls.driver_process.kill()
                cls.driver_process.wait(timeout=TIMEOUT)
            cls.home.cleanup()

    def call(self, body):
        """Runs `body` (JS with `bridge` and a promise-returning expression) and gives
        {ok, value} or {ok: false, error}."""
        return self.driver.execute_async_script(
            "const done = arguments[arguments.length - 1]; const bridge = window.__ZARVO__;"
            "Promise.resolve().then(() => " + body + ")"
            ".then(v => done({ok: true, value: v}), e => done({ok: false, error: String(e)}));")

    def invoke(self, command, args):
        return self.call("bridge.invoke(%s, %s)" % (json.dumps(command), json.dumps(args)))

    def test_status_of_a_fresh_configuration(self):
        before = datetime.datetime.now(datetime.timezone.utc)
        # The keys as the page sees them, in the order the page receives them.
        reply = self.call("bridge.invoke('get_status', {}).then(s => [Object.keys(s), s])")
        after = datetime.datetime.now(datetime.timezone.utc)
        self.assertTrue(reply["ok"], reply)
        keys, status = reply["value"]
        self.assertEqual(keys, ["configured", "paused", "running", "last_backup", "last_status",
                                "last_error", "next_run", "schedule", "tray"])
        next_run = status.pop("next_run")
        self.assertEqual(status, {"configured": False, "paused": False, "running": False,
                                  "last_backup": None, "last_status": "never",
                                  "last_error": None, "schedule": "daily", "tray": "red"})
        # Daily from now, as a UTC time the page can parse.
        self.assertRegex(next_run, r"^\d{4}-\d\d-\d\dT\d\d:\d\d:\d\d(\.\d+)?\+00:00$")
        due = datetime.datetime.fromisoformat(next_run)
        day = datetime.timedelta(days=1)
        self.assertTrue(before.replace(microsecond=0) + day <= due <= after + day,
                        (before, next_run, after))

    def test_unknown_commands_are_rejected(self):
        for command in ["get_statuz", "Get_Status", "get_status ", ""]:
            with self.subTest(command=command):
                self.assertEqual(self.invoke(command, {}),
                                 {"ok": False, "error": "command %s not found" % command})

    def test_shell_operations_follow_the_capability(self):
        cases = [
            ("shell:window.is_visible", {"ok": True, "value": True}),
            ("shell:window.inner_size", {"ok": True, "value": {"width": 1040, "height": 720}}),
            ("shell:window.title", {"ok": True, "value": "Zarvo Backup"}),
            ("shell:app.name", {"ok": True, "value": "Zarvo Backup"}),
            ("shell:app.version", {"ok": True, "value": "1.0.0"}),
            ("shell:app.identifier", {"ok": True, "value": "com.zarvo.backup"}),
            # Never granted: the page can neither reshape the window nor start programs.
            ("shell:window.set_size",
             {"ok": False, "error": "shell operation window.set_size is not allowed for window "
                                    "main"}),
            ("shell:window.set_title",
             {"ok": False, "error": "shell operation window.set_title is not allowed for window "
                                    "main"}),
            ("shell:shell.execute",
             {"ok": False, "error": "shell operation shell.execute is not allowed for window "
                                    "main"}),
            ("shell:shell.spawn",
             {"ok": False, "error": "shell operation shell.spawn is not allowed for window main"}),
            ("shell:process.exit",
             {"ok": False, "error": "shell operation process.exit is not allowed for window "
                                    "main"}),
            # Granted but not provided by the shell: rejected all the same, never left pending.
            ("shell:window.theme",
             {"ok": False, "error": "shell operation window.theme not found"}),
            ("shell:window.is_fullscreen",
             {"ok": False, "error": "shell operation window.is_fullscreen not found"}),
        ]
        for command, expected in cases:
            with self.subTest(command=command):
                self.assertEqual(self.invoke(command, {}), expected)
        self.assertEqual(self.invoke("shell:window.is_visible", {"label": "other"}),
                         {"ok": False, "error": "window other not found"})
        # A refusal leaves the program answering.
        self.assertEqual(self.invoke("shell:window.is_visible", {}), {"ok": True, "value": True})


if __name__ == "__main__":
    unittest.main(argv=[sys.argv[0], "-v"])
