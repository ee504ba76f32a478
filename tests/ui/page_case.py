"""What the page tests share: the real program's window with its page reloaded for each case,
canned records, and a fixed clock. Each page_*_test.py file runs as

    page_*_test.py PROGRAM ARTIFACTS_DIR  (under Xvfb, a private D-Bus session and keyring)

with the page's command wrapper answering canned replies (ui_session.STUB_INVOKE)."""
import datetime
import os
import sys
import unittest

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
from ui_session import RESTORE_TIMERS, Program, wait_until  # noqa: E402

# A fixed "now" for every clock-dependent rule: 2024-03-10T12:00:00Z.
NOW_MS = 1710072000000
HOSTILE = "<img src=x onerror=\"window.__ran=1\">&amp;'\""


def iso(offset_s):
    """The RFC 3339 text of NOW plus `offset_s` seconds, as the native side writes it."""
    t = datetime.datetime.fromtimestamp(NOW_MS / 1000 + offset_s, datetime.timezone.utc)
    return t.isoformat(timespec="milliseconds")


def status(**fields):
    record = {"configured": True, "paused": False, "running": False,
              "last_backup": None, "last_status": "never", "last_error": None,
              "next_run": None, "schedule": "daily", "tray": "green"}
    record.update(fields)
    return record


CONFIG = {"configured": True,
          "connection": {"host": "h.example", "user": "u1", "port": 23, "path": "/b"},
          "folders": ["/home/ana"], "excludes": ["*.iso"], "schedule": "weekly",
          "bandwidth_limit_kib": 0, "connections": 5, "paused": False,
          "last_backup": None, "last_status": "never", "last_error": None}


def snapshot(i, paths=("/home/ana",)):
    return {"id": "%064x" % (i + 1), "short_id": "%08x" % (i + 1), "time": iso(-3600 * i),
            "hostname": "box", "username": "ana", "paths": list(paths), "tags": None}


class PageCase(unittest.TestCase):
    """One program for the cases of a file; each case on a freshly loaded page."""

    @classmethod
    def setUpClass(cls):
        cls.app = Program(sys.argv[1])

    @classmethod
    def tearDownClass(cls):
        cls.app.close()

    def setUp(self):
        # Each case starts from a fresh page: state, timers and subscriptions of its own.
        self.app.driver.refresh()
        wait_until(lambda: self.app.js(
            "return document.readyState === 'complete' && typeof state === 'object' && "
            "(!document.getElementById('setup').classList.contains('hidden') || "
            "!document.getElementById('app').classList.contains('hidden'))"), "the reloaded page")
        self.addCleanup(lambda: self.app.js(RESTORE_TIMERS))

    def js(self, script, *args):
        return self.app.js(script, *args)

    def table(self, function, cases, extra=""):
        """Runs `function` inside the page on each case's arguments; returns the results."""
        got = self.js("return arguments[0].map(args => %s(...args%s))" % (function, extra),
                      [c[0] for c in cases])
        for (args, expected), result in zip(cases, got):
            with self.subTest(function=function, args=args):
                self.assertEqual(result, expected)

    def enter_app(self, canned):
        base = {"get_config": {"value": CONFIG}, "get_status": {"value": status()},
                "get_stats": {"value": {"total_size": 0, "snapshot_count": 0,
                                        "total_file_count": 0}},
                "list_snapshots": {"value": []}}
        base.update(canned)
        self.app.stub(base)
        self.js("enterApp()")
        self.app.settle()


def main():
    unittest.main(argv=[sys.argv[0], "-v"])
