"""Drives the real zarvo-backup window through WebKitWebDriver.

usage: program_driver_test.py PROGRAM  (under Xvfb, a private D-Bus session and keyring)
"""
import datetime
import os
import sys
import unittest

sys.path.insert(0, os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "support"))
from webdriver_session import ProgramSession  # noqa: E402

PROGRAM = sys.argv[1]


class ProgramWindowTest(unittest.TestCase):
    @classmethod
    def setUpClass(cls):
        cls.session = ProgramSession(
            PROGRAM, "return document.readyState === 'complete' && typeof window.__ZARVO__ === "
            "'object'", "the page and its bridge")
        cls.driver = cls.session.driver

    @classmethod
    def tearDownClass(cls):
        cls.session.close()

    def call(self, body):
        return self.session.call(body)

    def invoke(self, command, args=None):
        return self.session.invoke(command, args)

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
