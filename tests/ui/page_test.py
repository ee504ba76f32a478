"""The page in the real program's window: its formatting rules run inside WebKit, and the
states a normal run seldom shows, with the page's command wrapper answering canned replies.

usage: page_test.py PROGRAM ARTIFACTS_DIR  (under Xvfb, a private D-Bus session and keyring)
"""
import os
import subprocess
import sys
import unittest

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
from ui_session import (FAKE_TIMERS, RESTORE_TIMERS, TIMEOUT, Program,  # noqa: E402
                        wait_until, window_id)

PROGRAM = sys.argv[1]
ARTIFACTS = sys.argv[2]

# A fixed "now" for every clock-dependent rule: 2024-03-10T12:00:00Z.
NOW_MS = 1710072000000
HOSTILE = "<img src=x onerror=\"window.__ran=1\">&amp;'\""


def iso(offset_s):
    """The RFC 3339 text of NOW plus `offset_s` seconds, as the native side writes it."""
    import datetime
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


class PageTest(unittest.TestCase):
    @classmethod
    def setUpClass(cls):
        cls.app = Program(PROGRAM)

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

    # ----- Formatting rules -----

    def test_relative_times(self):
        self.table("relTime", [
            ([iso(-30)], "just now"), ([iso(30)], "in <1 min"), ([iso(0)], "in <1 min"),
            ([iso(-59.9)], "just now"), ([iso(-60)], "1 min ago"), ([iso(-90)], "1 min ago"),
            ([iso(90)], "in 2 mins"), ([iso(-150)], "2 mins ago"), ([iso(150)], "in 3 mins"),
            ([iso(-3590)], "60 mins ago"), ([iso(-7200)], "2 hours ago"),
            ([iso(3600)], "in 1 hour"), ([iso(86400)], "in 1 day"),
            ([iso(30 * 3600)], "in 1 day"), ([iso(-36 * 3600)], "1 day ago"),
            ([iso(-400 * 86400)], "400 days ago"),
            ([None], "never"), ([""], "never"), (["not a date"], "—"),
            (["2024-03-10T12:02:00+00:00"], "in 2 mins"),
        ], extra=", %d" % NOW_MS)

    def test_sizes(self):
        self.table("humanBytes", [
            ([None], "—"), ([0], "0 B"), ([1023], "1023 B"), ([1024], "1.0 KiB"),
            ([1536], "1.5 KiB"), ([1048575], "1024.0 KiB"), ([1048576], "1.0 MiB"),
            ([5 * 1024 ** 3], "5.0 GiB"), ([1024 ** 5], "1.0 PiB"),
            ([3 * 1024 ** 6], "3072.0 PiB"), (["2048"], "2.0 KiB"),
        ])
        self.assertEqual(self.js("return humanBytes(undefined)"), "—")

    def test_base_names_and_short_paths(self):
        self.table("baseName", [
            (["/"], ""), (["/home/user/docs//"], "docs"), (["docs"], "docs"),
            (["/home/user/a.txt"], "a.txt"), ([""], ""), ([None], ""), (["//"], ""),
        ])
        self.table("humanPaths", [
            ([None], "—"), ([[]], "—"), ([["/home/user/docs"]], "docs"),
            ([["/home/user/docs", "/srv/data"]], "docs +1"), ([["/"]], ""),
            ([["/a", "/b", "/c"]], "a +2"),
        ])

    def test_dates(self):
        # The program runs with TZ=UTC in an English locale.
        self.table("fmtDate", [
            ([None], "—"), ([""], "—"), (["yesterday-ish"], "—"),
            (["2024-03-09T23:30:00.123456Z"], "Mar 9, 11:30 PM"),
            (["2024-03-09T23:30:00+00:00"], "Mar 9, 11:30 PM"),
            (["2024-03-10T01:05:00+02:00"], "Mar 9, 11:05 PM"),
        ])

    def test_escaping(self):
        self.table("escapeHtml", [
            (["a<b>&\"'"], "a&lt;b&gt;&amp;&quot;&#39;"), ([""], ""), (["plain"], "plain"),
            (["&amp;"], "&amp;amp;"),
        ])

    def test_status_labels_and_dots(self):
        self.table("statusLabel", [
            ([status(configured=False, last_status="ok")], "Setup required"),
            ([status(last_status="ok", next_run=iso(-301))], "Backup overdue"),
            ([status(last_status="ok", next_run=iso(-300))], "Up to date"),
            ([status(last_status="ok", next_run=iso(60))], "Up to date"),
            ([status(last_status="ok")], "Up to date"),
            ([status(last_status="error")], "Last backup failed"),
            ([status(last_status="never")], "No backups yet"),
            ([status(last_status="running")], "Backing up…"),
            ([status(last_status="strange")], "—"),
        ], extra=", %d" % NOW_MS)
        self.table("dotClass", [
            (["green"], "dot-green"), (["yellow"], "dot-yellow"), (["red"], "dot-red"),
            (["purple"], "dot-grey"), ([None], "dot-grey"), (["constructor"], "dot-grey"),
        ])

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

    # ----- States -----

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

    def test_reset_that_kept_something_still_leads_to_the_wizard(self):
        kept = ("The settings were reset, but the stored passwords could not be removed: "
                "The keyring is locked: unlock it and try again.")
        cases = [
            # (configured after the failed reset, wizard shown)
            (False, True),
            (True, False),  # the save failed: nothing was reset
        ]
        for configured_after, wizard in cases:
            with self.subTest(configured_after=configured_after):
                self.enter_app({})
                self.js("window.confirm = () => true")
                self.app.stub({"reset_app": {"error": kept},
                               "get_config": {"value": dict(CONFIG,
                                                            configured=configured_after)},
                               "get_status": {"value": status()}})
                self.js("$('#resetBtn').click()")
                self.app.settle()
                self.assertEqual([self.app.text("toast"),
                                  "hidden" not in self.app.classes("setup"),
                                  "hidden" in self.app.classes("app")],
                                 [kept, wizard, wizard])

    def test_two_toasts_a_second_apart(self):
        self.js(FAKE_TIMERS, NOW_MS)
        self.js("toast('first'); __clock.advance(1000); toast('second', 'err')")
        self.assertEqual([self.app.text("toast"), self.app.classes("toast")],
                         ["second", "toast err"])
        self.js("__clock.advance(3199)")
        self.assertEqual(self.app.classes("toast"), "toast err")
        self.js("__clock.advance(1)")
        self.assertEqual(self.app.classes("toast"), "toast err hidden")

    def test_failed_loads_show_their_text_and_run_nothing(self):
        self.enter_app({"list_snapshots": {"error": HOSTILE}, "get_stats": {"error": "x"}})
        self.assertEqual(self.app.text("history"), "Could not load history: " + HOSTILE)
        self.assertEqual([self.app.text("cardStorage"), self.app.text("cardSnaps")], ["—", "—"])
        self.js("showView('snapshots')")
        self.app.settle()
        self.assertEqual(self.app.text("snapList"), "Could not load: " + HOSTILE)
        self.assertEqual(self.js("return document.querySelectorAll('img').length"), 0)
        self.assertIsNone(self.js("return window.__ran === undefined ? null : window.__ran"))

    def test_empty_lists(self):
        self.enter_app({"list_snapshots": {"value": []}})
        self.assertEqual(self.app.text("history"), "No backups yet.")
        self.assertEqual([self.app.text("cardStorage"), self.app.text("cardSnaps")],
                         ["0 B", "0"])
        self.js("showView('snapshots')")
        self.app.settle()
        self.assertEqual(self.app.text("snapList"), "No snapshots yet.")

    def test_dashboard_history_and_cards(self):
        snaps = [snapshot(i) for i in range(20)]
        snaps[0]["paths"] = []
        self.js("Date.now = () => arguments[0]", NOW_MS)
        self.enter_app({"list_snapshots": {"value": snaps},
                        "get_status": {"value": status(paused=True, next_run=iso(3600),
                                                       last_backup=iso(-60))},
                        "get_stats": {"value": {"total_size": 1536, "snapshot_count": 20,
                                                "total_file_count": 0}}})
        rows = self.js("return $$('#history .history-row').map(r => r.textContent)")
        self.assertEqual(len(rows), 8)
        self.assertEqual(rows[0], "Mar 10, 12:00 PM00000001 · box · 0 path(s)")
        self.assertEqual(rows[7], "Mar 10, 05:00 AM00000008 · box · 1 path(s)")
        self.assertEqual([self.app.text(i) for i in ("cardLast", "cardNext", "cardStorage",
                                                     "cardSnaps")],
                         ["Mar 10, 11:59 AM", "Paused", "1.5 KiB", "20"])

    def test_snapshot_browser(self):
        entries = [
            {"name": "docs", "path": "/home/ana/docs", "kind": "dir", "size": 0,
             "mtime": iso(0)},
            {"name": HOSTILE, "path": "/home/ana/" + HOSTILE, "kind": "file", "size": 0,
             "mtime": iso(0)},
            {"name": "b.bin", "path": "/home/ana/b.bin", "kind": "file", "size": 2048,
             "mtime": iso(0)},
        ]
        snaps = [snapshot(0, paths=["/"]), snapshot(1, paths=[])]
        self.enter_app({"list_snapshots": {"value": snaps},
                        "list_dir": [{"value": entries}, {"value": []}, {"error": HOSTILE}]})
        self.js("showView('snapshots')")
        self.app.settle()
        self.assertEqual(self.js("return $$('.snap-meta').map(e => e.textContent)"),
                         ["00000001 · ", "00000002 · —"])
        self.js("$$('.snap-item')[1].click()")
        self.app.settle()
        self.assertEqual(self.js("return $$('.snap-item').map(e => e.className)"),
                         ["snap-item", "snap-item active"])
        self.assertEqual(self.app.text("breadcrumb"), "root")
        self.assertEqual(self.js(
            "return $$('.file-row').map(r => [...r.children].map(c => [c.className, "
            "c.textContent]))"),
            [[["file-icon", "📁"], ["file-name dir", "docs"], ["file-size", ""],
              ["file-restore", "Restore"]],
             [["file-icon", "📄"], ["file-name", HOSTILE], ["file-size", "0 B"],
              ["file-restore", "Restore"]],
             [["file-icon", "📄"], ["file-name", "b.bin"], ["file-size", "2.0 KiB"],
              ["file-restore", "Restore"]]])
        # A file's name does nothing; a folder's opens it, here an empty one.
        self.js("$$('.file-name')[1].click()")
        self.assertEqual(len([c for c in self.app.calls() if c[0] == "list_dir"]), 1)
        self.js("$('.file-name.dir').click()")
        self.app.settle()
        self.assertEqual(self.app.text("fileList"), "Empty folder.")
        self.assertEqual(self.js("return $$('#breadcrumb > span').map(e => [e.className, "
                                 "e.textContent])"),
                         [["crumb", "root"], ["crumb-sep", "›"], ["crumb", "home"],
                          ["crumb-sep", "›"], ["crumb", "ana"], ["crumb-sep", "›"],
                          ["crumb", "docs"]])
        self.js("$$('.crumb')[2].click()")
        self.app.settle()
        self.assertEqual(self.app.text("fileList"), HOSTILE)
        list_dirs = [c[1] for c in self.app.calls() if c[0] == "list_dir"]
        self.assertEqual(list_dirs, [{"snapshotId": snaps[1]["id"], "path": "/"},
                                     {"snapshotId": snaps[1]["id"], "path": "/home/ana/docs"},
                                     {"snapshotId": snaps[1]["id"], "path": "/home/ana"}])
        self.assertEqual(self.js("return document.querySelectorAll('img').length"), 0)
        self.assertIsNone(self.js("return window.__ran === undefined ? null : window.__ran"))

    def test_only_the_latest_directory_read_fills_the_list(self):
        entries = [{"name": "old", "path": "/old", "kind": "file", "size": 1, "mtime": ""}]
        self.enter_app({"list_snapshots": {"value": [snapshot(0)]}})
        self.js("showView('snapshots')")
        self.app.settle()
        self.js("$('.snap-item').click(); browseDir('/home')")
        # The reply to the first read comes last: it must not replace the newer folder.
        self.js("__pending.list_dir[1].resolve([])")
        self.app.settle()
        self.js("__pending.list_dir[0].resolve(arguments[0])", entries)
        self.app.settle()
        self.assertEqual([self.app.text("fileList"), self.app.text("breadcrumb")],
                         ["Empty folder.", "root›home"])

    def test_large_folder_draws_the_rows_in_sight(self):
        count = 5000
        entries = [{"name": "f%05d" % i, "path": "/d/f%05d" % i, "kind": "file", "size": i,
                    "mtime": ""} for i in range(count)]
        self.enter_app({"list_snapshots": {"value": [snapshot(0)]},
                        "list_dir": {"value": entries}})
        self.js("showView('snapshots')")
        self.app.settle()
        self.js("$('.snap-item').click()")
        self.app.settle()

        def drawn():
            return self.js("return $$('.file-row').map(r => r.children[1].textContent)")

        def in_sight():
            """Names of the rows inside the list's visible box."""
            return self.js(
                "const box = $('#fileList').getBoundingClientRect();"
                "return $$('.file-row').filter(r => { const b = r.getBoundingClientRect();"
                "return b.top >= box.top - 1 && b.bottom <= box.bottom + 1; })"
                ".map(r => r.children[1].textContent)")

        first = drawn()
        self.assertLess(len(first), 200)
        self.assertEqual(first, [e["name"] for e in entries[:len(first)]])
        self.assertEqual(self.js("return $('#fileList').scrollHeight"), count * 38)
        names = [e["name"] for e in entries]
        for top, edge, name in [(38 * 2500, 0, "f02500"), (38 * count, -1, "f04999")]:
            self.js("$('#fileList').scrollTop = arguments[0]", top)
            wait_until(lambda: in_sight()[edge:][:1] == [name],
                       lambda: "%s in sight, got %r" % (name, in_sight()))
            rows = drawn()
            start = names.index(rows[0])
            self.assertEqual(rows, names[start:start + len(rows)])
            self.assertLess(len(rows), 200)

    def test_restore_dialog(self):
        self.js(FAKE_TIMERS, NOW_MS)
        entries = [{"name": "docs", "path": "/home/ana/docs", "kind": "dir", "size": 0,
                    "mtime": ""},
                   {"name": "a.txt", "path": "/home/ana/a.txt", "kind": "file", "size": 3,
                    "mtime": ""}]
        self.enter_app({"list_snapshots": {"value": [snapshot(0)]},
                        "list_dir": {"value": entries},
                        "pick_restore_dir": [{"value": "/tmp/out"}, {"value": None}],
                        })
        self.js("showView('snapshots')")
        self.app.settle()
        self.js("$('.snap-item').click()")
        self.app.settle()
        self.js("$$('.file-restore')[0].click()")
        self.assertEqual([self.app.text("restoreTitle"), self.app.text("restorePath"),
                          self.app.classes("restoreModal"), self.app.classes("restoreTargetRow")],
                         ["Restore folder", "/home/ana/docs", "modal", "paste-row hidden"])
        # Another folder without a choice is refused before anything is sent.
        self.js("$('input[value=custom]').click(); $('#confirmRestore').click()")
        self.assertEqual([self.app.text("restoreMsg"), self.app.classes("restoreMsg"),
                          self.app.classes("restoreTargetRow")],
                         ["Choose a destination folder.", "msg err", "paste-row"])
        self.js("$('#chooseRestoreDir').click()")
        self.app.settle()
        self.js("$('#chooseRestoreDir').click()")  # cancelled: the field keeps its text
        self.app.settle()
        self.assertEqual(self.js("return $('#restoreTarget').value"), "/tmp/out")
        self.js("$('#confirmRestore').click()")
        self.assertEqual([self.app.text("confirmRestore"), self.app.text("restoreMsg"),
                          self.js("return $('#confirmRestore').disabled")],
                         ["Working…", "Restoring… this may take a while.", True])
        self.js("__pending.restore_path[0].reject(arguments[0])", HOSTILE)
        self.app.settle()
        self.assertEqual([self.app.text("restoreMsg"), self.app.text("confirmRestore"),
                          self.app.classes("restoreModal")], [HOSTILE, "Restore", "modal"])
        # Back to the original place: the target row hides, keeps its text, and "/" is sent.
        self.js("$('input[value=original]').click()")
        self.assertEqual([self.js("return $('#restoreTarget').value"),
                          self.app.classes("restoreTargetRow")], ["/tmp/out", "paste-row hidden"])
        self.js("$('#confirmRestore').click()")
        self.js("__pending.restore_path[1].resolve(null)")
        self.app.settle()
        restores = [c[1] for c in self.app.calls() if c[0] == "restore_path"]
        self.assertEqual(restores, [
            {"snapshotId": snapshot(0)["id"], "include": "/home/ana/docs", "target": "/tmp/out"},
            {"snapshotId": snapshot(0)["id"], "include": "/home/ana/docs", "target": "/"}])
        self.assertEqual([self.app.text("restoreMsg"), self.app.text("toast")],
                         ["Restore complete.", "Restore complete"])
        self.js("__clock.advance(1200)")
        self.assertIn("hidden", self.app.classes("restoreModal"))
        # A file's dialog starts over: original place, empty target, no message.
        self.js("$$('.file-restore')[1].click()")
        self.assertEqual([self.app.text("restoreTitle"), self.js("return $('#restoreTarget').value"),
                          self.app.classes("restoreMsg"),
                          self.js("return $('input[value=original]').checked")],
                         ["Restore file", "", "msg hidden", True])

    def test_wizard_checks(self):
        self.app.stub({"test_connection": {"value": "Connected — existing repository found."},
                       "parse_config_url": [{"value": {"host": "h1", "user": "u", "port": 0,
                                                       "path": ""}},
                                            {"error": "Unrecognized config format."}]})
        def fill(**values):
            self.js("for (const [id, v] of Object.entries(arguments[0])) $('#' + id).value = v",
                    values)
        # Fill: blank does nothing; port 0 and empty path keep their fields.
        fill(configUrl="   ")
        self.js("$('#parseUrlBtn').click()")
        self.app.settle()
        self.assertEqual([self.app.calls(), self.app.classes("setupMsg")], [[], "msg hidden"])
        fill(configUrl=" sftp://x ")
        self.js("$('#parseUrlBtn').click()")
        self.app.settle()
        self.assertEqual(self.js("return [$('#sHost').value, $('#sUser').value, $('#sPort').value,"
                                 "$('#sPath').value]"), ["h1", "u", "22", "/zarvo-backup"])
        self.assertEqual([self.app.text("setupMsg"), self.app.classes("setupMsg")],
                         ["Config link parsed — review and continue.", "msg info"])
        self.js("$('#parseUrlBtn').click()")
        self.app.settle()
        self.assertEqual(self.app.text("setupMsg"), "Unrecognized config format.")
        # Continue needs host, user and path.
        fill(sUser="   ")
        self.js("$('#next1Btn').click()")
        self.assertEqual(self.app.text("setupMsg"), "Fill host, username and path first.")
        self.assertEqual(self.js("return $$('.wizard-pane').map(p => p.className)"),
                         ["wizard-pane", "wizard-pane hidden"])
        # Port field: what readConnInputs sends.
        for typed, sent in [("", 22), ("0", 22), ("2222", 2222), ("2222.9", 2222),
                            ("70000", 70000)]:
            fill(sPort=typed)
            self.assertEqual(self.js("return readConnInputs().port"), sent, typed)
        fill(sHost=" h ", sUser="  ana ", sPort="2222", sPath=" /p ", sftpPass=" pw ")
        self.js("$('#testBtn').click()")
        self.app.settle()
        self.js("$('#next1Btn').click()")
        self.assertEqual([self.app.classes("setupMsg"),
                          self.js("return $$('.step').map(s => s.className)")],
                         ["msg hidden", ["step", "step active"]])
        fill(resticPass="typed-secret")
        self.js("$('#back2Btn').click(); $('#testBtn').click()")
        self.app.settle()
        tests = [c[1] for c in self.app.calls() if c[0] == "test_connection"]
        conn = {"host": "h", "user": "ana", "port": 2222, "path": "/p", "sftpPassword": " pw "}
        self.assertEqual(tests, [dict(conn, resticPassword="nullvalue-sample1"),
                                 dict(conn, resticPassword="typed-secret")])
        self.assertEqual(self.js("return Object.keys(window.__calls.at(-1)[1])"),
                         ["host", "user", "port", "path", "sftpPassword", "resticPassword"])
        self.assertEqual([self.app.text("setupMsg"), self.app.classes("setupMsg")],
                         ["Connected — existing repository found.", "msg ok"])
        # Length before match, both before anything is sent.
        for password, confirm, message in [("12345", "12345", "Encryption password must be at "
                                            "least 6 characters."),
                                           ("abc", "xyz", "Encryption password must be at "
                                            "least 6 characters."),
                                           ("123456", "12345x", "Passwords do not match.")]:
            fill(resticPass=password, resticPass2=confirm)
            self.js("$('#finishBtn').click()")
            self.assertEqual(self.app.text("setupMsg"), message)
        self.assertFalse([c for c in self.app.calls() if c[0] == "setup_connect"])

    def test_folders_view(self):
        self.enter_app({"get_home_dir": {"value": "/home/ana"},
                        "pick_folder": [{"value": "/home/ana"}, {"value": "/srv/data"},
                                        {"value": None}],
                        "get_default_excludes": {"value": ["*.tmp", "node_modules"]},
                        "set_folders": {"value": None},
                        "set_excludes": [{"error": "disk full"}, {"value": None}],
                        "set_schedule": {"value": None},
                        "get_config": {"value": dict(CONFIG, folders=[], excludes=[])}})
        self.js("showView('folders')")
        self.app.settle()
        self.assertEqual(self.js("return $$('.folder-row').map(r => [r.children[0].checked, "
                                 "r.children[1].textContent])"), [[False, "/home/ana"]])
        self.assertEqual(self.js("return $('input[name=sched]:checked').value"), "weekly")
        self.js("$('#saveFoldersBtn').click()")
        self.assertEqual(self.app.text("toast"), "Select at least one folder to back up.")
        for _ in range(3):  # the home directory again, a new folder, a cancelled dialog
            self.js("$('#addFolderBtn').click()")
            self.app.settle()
        self.assertEqual(self.js("return $$('.folder-path').map(p => p.textContent)"),
                         ["/home/ana", "/srv/data"])
        self.js("$$('.folder-remove')[1].click(); $$('.folder-remove')[0].click()")
        self.assertEqual(self.app.text("folderList"), "No folders yet — add one to back up.")
        self.js("state.folders.push({path: '/srv/data', enabled: true}); renderFolders()")
        self.js("$('#excludes').value = ' *.iso \\r\\n\\n   \\nnode_modules\\n*.iso'")
        self.js("$('#saveFoldersBtn').click()")
        self.app.settle()
        self.assertEqual(self.app.text("toast"), "disk full")
        self.js("$('#saveFoldersBtn').click()")
        self.app.settle()
        self.assertEqual(self.app.text("toast"), "Saved")
        saves = [c for c in self.app.calls() if c[0].startswith("set_")]
        self.assertEqual(saves, [
            ["set_folders", {"folders": ["/srv/data"]}],
            ["set_excludes", {"excludes": ["*.iso", "node_modules", "*.iso"]}],
            ["set_folders", {"folders": ["/srv/data"]}],
            ["set_excludes", {"excludes": ["*.iso", "node_modules", "*.iso"]}],
            ["set_schedule", {"schedule": "weekly"}]])
        self.js("$('#resetExcludesBtn').click()")
        self.app.settle()
        self.assertEqual(self.js("return $('#excludes').value"), "*.tmp\nnode_modules")

    def test_settings_view(self):
        self.enter_app({"get_config": {"value": dict(CONFIG, connections=0)},
                        "get_autostart": {"value": True},
                        "set_settings": [{"error": "bad number"}, {"value": None}],
                        "update_secrets": {"value": None},
                        "set_autostart": {"error": "no autostart dir"}})
        self.js("showView('settings')")
        self.app.settle()
        self.assertEqual(self.js("return [$('#bwLimit').value, $('#connLimit').value,"
                                 "$('#autostart').checked, $('#repoInfo').textContent]"),
                         ["0", "5", True, "sftp:u1@h.example:/b  (port 23)"])
        self.js("$('#bwLimit').value = '-4'; $('#setResticPass').value = 'new one';"
                "$('#saveSettingsBtn').click()")
        self.app.settle()
        self.assertEqual([self.app.text("toast"), self.js("return $('#setResticPass').value")],
                         ["bad number", "new one"])
        self.js("$('#bwLimit').value = ''; $('#connLimit').value = '0';"
                "$('#saveSettingsBtn').click()")
        self.app.settle()
        self.assertEqual([self.app.text("toast"), self.js("return $('#setResticPass').value")],
                         ["Settings saved", ""])
        self.js("$('#saveSettingsBtn').click()")
        self.app.settle()
        saves = [c for c in self.app.calls() if c[0] in ("set_settings", "update_secrets")]
        self.assertEqual(saves, [
            ["set_settings", {"bandwidthLimitKib": -4, "connections": 5}],
            ["set_settings", {"bandwidthLimitKib": 0, "connections": 5}],
            ["update_secrets", {"sftpPassword": None, "resticPassword": "new one"}],
            ["set_settings", {"bandwidthLimitKib": 0, "connections": 5}]])
        # A refused launch-at-login change flips the box back.
        self.js("$('#autostart').click()")
        self.app.settle()
        self.assertEqual([self.js("return $('#autostart').checked"), self.app.text("toast")],
                         [True, "no autostart dir"])
        self.js("$('#pruneBtn').click()")
        self.assertEqual(self.app.text("toast"), "Running retention/prune…")
        self.js("__pending.run_retention[0].resolve(null)")
        self.app.settle()
        self.assertEqual(self.app.text("toast"), "Retention complete")

    # ----- Looks -----

    def test_minimum_window_size(self):
        long_name = "a-very-long-folder-name-" * 12
        snaps = [snapshot(i, paths=["/home/" + long_name]) for i in range(3)]
        self.enter_app({"list_snapshots": {"value": snaps},
                        "list_dir": {"value": [{"name": long_name, "path": "/" + long_name,
                                                "kind": "file", "size": 5, "mtime": ""}]},
                        "get_status": {"value": status(last_status="ok", last_backup=iso(-60),
                                                       next_run=iso(3600))},
                        "get_stats": {"value": {"total_size": 123456789012,
                                                "snapshot_count": 3, "total_file_count": 0}},
                        "get_home_dir": {"value": "/home/" + long_name}})
        window = window_id(self.app.pid())
        subprocess.run(["xdotool", "windowsize", window, "820", "560"], check=True,
                       timeout=TIMEOUT)
        self.addCleanup(subprocess.run, ["xdotool", "windowsize", window, "1040", "720"],
                        check=True, timeout=TIMEOUT)
        wait_until(lambda: self.js("return innerWidth === 820 && innerHeight === 560"),
                   lambda: "an 820x560 page, got %r" % self.js("return [innerWidth, innerHeight]"))
        self.app.dispatch("backup://progress", {"phase": "uploading", "percent": 40,
                                                "total_files": 9, "files_done": 1,
                                                "total_bytes": 0, "current": "/" + long_name})

        def cut(selector):
            return self.js("const e = $(arguments[0]); return e.scrollWidth > e.clientWidth && "
                           "getComputedStyle(e).textOverflow === 'ellipsis'", selector)

        def page_scrolls():
            return self.js("const s = document.scrollingElement; return s.scrollHeight > "
                           "s.clientHeight || s.scrollWidth > s.clientWidth")

        self.assertEqual(self.js("return $('.sidebar').getBoundingClientRect().width"), 216)
        self.assertEqual(len(set(self.js("return $$('.card').map(c => "
                                         "c.getBoundingClientRect().top)"))), 1)
        self.assertTrue(cut("#progressDetail"))
        self.assertFalse(page_scrolls())
        self.app.screenshot(ARTIFACTS, "min-dashboard")
        self.js("showView('folders')")
        self.app.settle()
        self.assertTrue(cut(".folder-row:last-child .folder-path"))
        self.assertFalse(page_scrolls())
        self.js("showView('snapshots')")
        self.app.settle()
        self.js("$('.snap-item').click()")
        self.app.settle()
        self.assertEqual(self.js("return $('.snap-list').getBoundingClientRect().width"), 240)
        self.assertTrue(cut(".file-name"))
        self.assertFalse(page_scrolls())
        self.app.screenshot(ARTIFACTS, "min-snapshots")

    def test_marks_render_in_colour(self):
        # The shield is drawn by a colour emoji font: its glyph has red and green pixels,
        # which no monochrome fallback would paint.
        self.enter_app({})
        path = self.app.screenshot(ARTIFACTS, "emoji-check")
        box = self.js("const r = $('.logo-mark').getBoundingClientRect();"
                      "return [r.left, r.top, r.right, r.bottom]")
        from PIL import Image
        img = Image.open(path).convert("RGB")
        origin = self.window_origin()
        region = img.crop((int(origin[0] + box[0]), int(origin[1] + box[1]),
                           int(origin[0] + box[2]), int(origin[1] + box[3])))
        coloured = [p for p in region.getdata() if max(p) - min(p) > 60]
        self.assertGreater(len(coloured), 20, "the shield mark has no colour")

    def window_origin(self):
        out = subprocess.run(["xdotool", "getwindowgeometry", "--shell",
                              window_id(self.app.pid())], capture_output=True, text=True,
                             check=True, timeout=TIMEOUT).stdout
        values = dict(line.split("=", 1) for line in out.split())
        return int(values["X"]), int(values["Y"])


if __name__ == "__main__":
    unittest.main(argv=[sys.argv[0], "-v"])
