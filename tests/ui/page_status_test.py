"""The status display, the progress box and the toast: the states a normal run seldom shows,
with events dispatched and command answers canned or held on purpose.

usage: page_status_test.py PROGRAM ARTIFACTS_DIR  (see page_case.py)
"""
import os
import sys

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
from page_case import HOSTILE, NOW_MS, PageCase, iso, main, status  # noqa: E402
from ui_session import FAKE_TIMERS  # noqa: E402


class StatusTest(PageCase):
    """Status records, progress events and answers in the orders they can come."""

    def test_progress_box(self):
        cases = [
            ({"phase": "uploading", "percent": 42.26, "files_done": 3, "total_files": 10,
              "bytes_done": 1536, "total_bytes": 1048576, "current": "/home/a.txt"},
             ("42.3%", "42%", "Backing up…", "3/10 files · 1.5 KiB / 1.0 MiB · /home/a.txt")),
            # The style property reads back without a trailing ".0".
            ({"phase": "uploading", "percent": 150, "files_done": 0, "total_files": 0,
              "bytes_done": 0, "total_bytes": 0, "current": ""}, ("100%", "100%",
                                                                 "Backing up…", "")),
            ({"phase": "uploading", "total_files": 0, "total_bytes": 0, "current": "/x"},
             ("0%", "0%", "Backing up…", " · /x")),
            ({"phase": "uploading", "percent": 0.5, "total_files": 4, "files_done": 1,
              "total_bytes": 0}, ("0.5%", "1%", "Backing up…", "1/4 files")),
            ({"phase": "uploading", "percent": -3, "total_files": 0, "total_bytes": 10,
              "bytes_done": 5, "current": None}, ("0%", "0%", "Backing up…", "5 B / 10 B")),
        ]
        for payload, expected in cases:
            with self.subTest(payload=payload):
                self.app.dispatch("backup://progress", payload)
                self.assertEqual(self.js(
                    "return [$('#progressFill').style.width, $('#progressPct').textContent,"
                    "$('#progressLabel').textContent, $('#progressDetail').textContent]"),
                    list(expected))
                self.assertNotIn("hidden", self.app.classes("progressWrap"))

    def test_events_before_any_status(self):
        # A tick before any status is ignored; Pause then sends paused = true.
        self.app.stub({"set_paused": {"value": None}, "get_status": {"error": "gone"}})
        self.app.dispatch("schedule://tick", {"next_run": iso(60), "paused": True})
        self.assertIsNone(self.js("return state.status"))
        self.assertEqual(self.app.text("sideStatus"), "—")
        self.assertEqual(self.app.text("statusTitle"), "Loading…")
        self.js("$('#pauseBtn').click()")
        self.app.settle()
        self.assertEqual(self.app.calls()[0], ["set_paused", {"paused": True}])

    def test_status_display(self):
        cases = [
            (status(tray="purple"), "dot dot-grey", "dot big dot-grey", "No backups yet",
             "No backups yet", "Pause", False),
            (status(running=True, paused=True, tray="yellow"), "dot dot-yellow",
             "dot big dot-yellow", "Backing up…", "Backup in progress…", "Resume", True),
            (status(paused=True, tray="red", last_status="error", last_error="boom"),
             "dot dot-red", "dot big dot-red", "Paused", "Backups paused", "Resume", False),
        ]
        for record, side_dot, big_dot, side, title, pause, disabled in cases:
            with self.subTest(record=record):
                self.app.dispatch("status://changed", record)
                self.assertEqual(self.js(
                    "return [$('#sideDot').className, $('#statusDot').className,"
                    "$('#sideStatus').textContent, $('#statusTitle').textContent,"
                    "$('#pauseBtn').textContent, $('#backupNowBtn').disabled]"),
                    [side_dot, big_dot, side, title, pause, disabled])
        self.assertEqual(self.app.text("statusSub"), "boom")
        # A tick changes only next_run and paused of the status held.
        self.app.dispatch("schedule://tick", {"next_run": None, "paused": False})
        self.assertEqual([self.app.text("sideStatus"), self.app.text("pauseBtn")],
                         ["Last backup failed", "Pause"])
        self.js("Date.now = () => arguments[0]", NOW_MS)
        self.app.dispatch("status://changed", status(last_status="ok", last_backup=iso(-7200)))
        self.assertEqual(self.app.text("statusSub"), "Last backup 2 hours ago")

    def test_done_while_hidden_and_error_timers(self):
        self.js(FAKE_TIMERS, NOW_MS)
        self.app.stub({"get_status": {"value": status(last_status="ok")}})
        self.app.dispatch("backup://progress", {"phase": "done", "message": "Backup complete"})
        self.assertEqual(self.js(
            "return [$('#progressFill').style.width, $('#progressPct').textContent,"
            "$('#progressLabel').textContent, $('#progressDetail').textContent]"),
            ["100%", "100%", "Backup complete", "Backup complete"])
        self.assertIn("hidden", self.app.classes("progressWrap"))
        self.assertEqual(self.app.calls()[0], ["get_status", None])
        self.js("__clock.advance(1800)")
        # An error shows the box for 4000 ms with a red toast; width and percentage stay.
        self.app.dispatch("backup://progress", {"phase": "uploading", "percent": 30})
        self.app.dispatch("backup://progress", {"phase": "error", "message": ""})
        self.assertEqual([self.app.text("progressLabel"), self.app.text("progressPct"),
                          self.app.text("toast"), self.app.classes("toast")],
                         ["Backup failed", "30%", "Backup failed", "toast err"])
        self.js("__clock.advance(3999)")
        self.assertNotIn("hidden", self.app.classes("progressWrap"))
        self.js("__clock.advance(1)")
        self.assertIn("hidden", self.app.classes("progressWrap"))

    def test_progress_box_ends_when_the_status_says_the_run_is_over(self):
        # A run that fails before restic starts sends only its status: the box ends there.
        self.js(FAKE_TIMERS, NOW_MS)
        self.app.stub({"backup_now": {"value": None}, "get_status": {"value": status()}})
        box = ("return [$('#progressLabel').textContent, $('#progressDetail').textContent,"
               "$('#progressWrap').classList.contains('hidden')]")
        cases = [
            # (events after "Backup started", label, detail, hidden, toast)
            ([status(running=True), status(last_status="error", last_error=HOSTILE)],
             "Backup failed", HOSTILE, False, HOSTILE),
            ([status(running=False, last_status="ok")], "Starting…", "", True, None),
            # After "done" a later status leaves the box to the done rule.
            ([{"phase": "done", "message": "Backup complete"},
              status(last_status="error", last_error="old")],
             "Backup complete", "Backup complete", False, None),
        ]
        for events, label, detail, hidden, toast in cases:
            with self.subTest(events=events):
                self.js("$('#progressWrap').classList.add('hidden'); $('#toast').textContent = ''")
                self.js("backupNow()")
                self.app.settle()
                self.assertEqual(self.js(box), ["Starting…", "", False])
                for event in events:
                    name = "backup://progress" if "phase" in event else "status://changed"
                    self.app.dispatch(name, event)
                self.app.settle()
                self.assertEqual(self.js(box), [label, detail, hidden])
                if toast is not None:
                    self.assertEqual([self.app.text("toast"), self.app.classes("toast")],
                                     [toast, "toast err"])
                self.js("__clock.advance(4000)")
                self.assertIn("hidden", self.app.classes("progressWrap"))
        self.assertEqual(self.js("return document.querySelectorAll('img').length"), 0)

    def test_progress_box_ends_whatever_reaches_the_page_first(self):
        # The run's end may reach the page before the answer to backup_now; the box then ends
        # as it does when the answer comes first. The answer is held until the case releases it.
        self.js(FAKE_TIMERS, NOW_MS)
        self.app.stub({"get_status": {"value": status()}})
        box = ("return [$('#progressLabel').textContent, $('#progressDetail').textContent,"
               "$('#progressWrap').classList.contains('hidden'), $('#toast').textContent,"
               "$('#toast').className]")
        failed = status(last_status="error", last_error=HOSTILE)
        cases = [
            # (events of the run, box and toast at its end, ms until the box hides)
            ([status(running=True), failed],
             ["Backup failed", HOSTILE, False, HOSTILE, "toast err"], 4000),
            ([status(running=True), {"phase": "uploading", "percent": 40},
              {"phase": "done", "message": "Backup complete"}, status(last_status="ok")],
             ["Backup complete", "Backup complete", False, "Backup started", "toast ok"], 1800),
            ([status(running=True), {"phase": "error", "message": "Fatal: wrong password"},
              failed],
             ["Backup failed", "Fatal: wrong password", False, "Fatal: wrong password",
              "toast err"], 4000),
        ]
        for answer_first in (True, False):
            for events, end, hide_ms in cases:
                with self.subTest(answer_first=answer_first, events=events):
                    self.js("$('#progressWrap').classList.add('hidden')")
                    self.js("backupNow()")
                    if answer_first:
                        self.js("__pending.backup_now.shift().resolve(null)")
                        self.app.settle()
                    for event in events:
                        name = "backup://progress" if "phase" in event else "status://changed"
                        self.app.dispatch(name, event)
                    self.app.settle()
                    if not answer_first:
                        self.js("__pending.backup_now.shift().resolve(null)")
                        self.app.settle()
                    self.assertEqual(self.js(box), end)
                    self.js("__clock.advance(arguments[0] - 1)", hide_ms)
                    self.assertNotIn("hidden", self.app.classes("progressWrap"))
                    self.js("__clock.advance(4000)")
                    self.assertIn("hidden", self.app.classes("progressWrap"))
        # A status of an earlier run, before this one has begun, does not end the box.
        self.js("backupNow()")
        self.app.dispatch("status://changed", failed)
        self.js("__pending.backup_now.shift().resolve(null)")
        self.app.settle()
        self.assertEqual(self.js(box)[:3], ["Starting…", "", False])

    def test_two_toasts_a_second_apart(self):
        self.js(FAKE_TIMERS, NOW_MS)
        self.js("toast('first'); __clock.advance(1000); toast('second', 'err')")
        self.assertEqual([self.app.text("toast"), self.app.classes("toast")],
                         ["second", "toast err"])
        self.js("__clock.advance(3199)")
        self.assertEqual(self.app.classes("toast"), "toast err")
        self.js("__clock.advance(1)")
        self.assertEqual(self.app.classes("toast"), "toast err hidden")


if __name__ == "__main__":
    main()
