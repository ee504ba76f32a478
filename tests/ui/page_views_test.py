"""The views with canned replies: dashboard, snapshot browser and restore dialog, setup wizard,
folders and settings, failed and empty loads, hostile texts shown literally.

usage: page_views_test.py PROGRAM ARTIFACTS_DIR  (see page_case.py)
"""
import os
import sys

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
from page_case import (CONFIG, HOSTILE, NOW_MS, PageCase, iso, main, snapshot,  # noqa: E402
                       status)
from ui_session import FAKE_TIMERS, wait_until  # noqa: E402


class ViewsTest(PageCase):
    """What each view shows and sends."""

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


if __name__ == "__main__":
    main()
