"""Drives the setup, backup, snapshot and chooser commands through the real bridge of the real
window: the program as built, real restic against a private sshd on 127.0.0.1, the real
keyring in a private bus, the real GTK chooser under Xvfb. One program start and one server
for the whole run; the tests build on each other and run in the order of their names.

usage: commands_driver_test.py PROGRAM SSHD_HELPER  (under Xvfb, a private D-Bus session and
keyring)
"""
import json
import os
import shutil
import subprocess
import sys
import tempfile
import unittest

sys.path.insert(0, os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "support"))
from webdriver_session import TIMEOUT, ProgramSession, wait_until  # noqa: E402

PROGRAM, SSHD_HELPER = sys.argv[1], sys.argv[2]
SERVICE = "com.zarvo.backup"
LONG_WAIT = 120  # seconds on a quiet machine, scaled like every wait
FOUND = "Connected \u2014 existing repository found."
ABSENT = "Connected \u2014 repository will be created on first backup."
REFUSED = ["connection failed: subprocess sshpass: Permission denied, please try again.",
           "connection failed: Fatal: unable to start the sftp session, error: read |0: file "
           "already closed"]
KEY = "window test key \"'$ \\"


def secret(account):
    """The keyring's item for `account`, or None."""
    out = subprocess.run(["secret-tool", "lookup", "service", SERVICE, "username", account,
                          "target", "default"], capture_output=True, timeout=TIMEOUT)
    return out.stdout.decode() if out.returncode == 0 else None


def xdotool(*args):
    return subprocess.run(["xdotool"] + list(args), capture_output=True, text=True,
                          timeout=TIMEOUT)


class CommandsThroughTheWindow(unittest.TestCase):
    @classmethod
    def setUpClass(cls):
        cls.home = tempfile.TemporaryDirectory()
        home = cls.home.name
        cls.sshd = subprocess.Popen([SSHD_HELPER], stdin=subprocess.PIPE, stdout=subprocess.PIPE,
                                    text=True)
        cls.session = None
        try:
            line = cls.sshd.stdout.readline()
            if not line:
                raise AssertionError("the sshd fixture did not start")
            cls.server = json.loads(line)
            # The fixture's own naming, so that a crashed run's leftovers are recognised.
            cls.repo = os.path.join(cls.server["home"], "zarvo-e2e-%d-window" % os.getpid())
            cls.config_dir = os.path.join(home, "config")
            env = {"HOSTNAME": "zarvo-window",
                   "RESTIC_CACHE_DIR": os.path.join(home, "restic-cache"),
                   "PATH": cls.server["ssh_shim_dir"] + ":" + os.environ["PATH"]}
            cls.session = ProgramSession(
                PROGRAM, "return document.readyState === 'complete' && typeof window.__ZARVO__ "
                "=== 'object'", "the page and its bridge", env, home)
            cls.driver = cls.session.driver
            # Every event of interest, as the page receives it.
            listening = cls.session.call(
                "Promise.all(['backup://progress', 'status://changed'].map(name => "
                "bridge.event.listen(name, m => (window.__seen = window.__seen || [])"
                ".push([m.event, m.payload])))).then(() => true)")
            assert listening == {"ok": True, "value": True}, listening
        except BaseException:
            cls.tearDownClass()
            raise

    @classmethod
    def tearDownClass(cls):
        try:
            if cls.session is not None:
                cls.session.close()
        finally:
            cls.sshd.stdin.close()
            cls.sshd.wait(timeout=TIMEOUT)
            if hasattr(cls, "repo"):
                shutil.rmtree(cls.repo, ignore_errors=True)
            cls.home.cleanup()

    def invoke(self, command, args=None):
        return self.session.invoke(command, args)

    def assert_value(self, reply, value):
        self.assertEqual(reply, {"ok": True, "value": value})

    def assert_error(self, reply, error):
        self.assertEqual(reply, {"ok": False, "error": error})

    def seen(self, name):
        return [payload for event, payload in
                self.driver.execute_script("return window.__seen || []") if event == name]

    def form(self, sftp, restic):
        return dict(self.connection, sftpPassword=sftp, resticPassword=restic)

    def test_1_setup_path(self):
        server = self.server
        # Once configured, the scheduler would start backups of its own.
        self.assert_value(self.invoke("set_schedule", {"schedule": "manual"}), None)
        before = len(self.seen("status://changed"))
        reply = self.invoke("parse_config_url", {"url": "sftp://%s@%s:%d%s" % (
            server["user"], server["host"], server["port"], self.repo)})
        self.assert_value(reply, {"host": server["host"], "path": self.repo,
                                  "port": server["port"], "user": server["user"]})
        type(self).connection = reply["value"]
        password = server["password"]

        # restic forwards ssh's refusal and adds its own; either may come first.
        refused = self.invoke("test_connection", self.form(password + "x", KEY))
        self.assertFalse(refused["ok"], refused)
        self.assertIn(refused["error"], REFUSED)
        self.assert_value(self.invoke("test_connection", self.form(password, KEY)), ABSENT)
        self.assertFalse(os.path.exists(self.repo))
        self.assert_value(self.invoke("setup_connect", self.form(password, KEY)), None)
        self.assert_value(self.invoke("test_connection", self.form(password, KEY)), FOUND)
        self.assert_error(self.invoke("test_connection", self.form(password, "not the key")),
                          "connection failed: Fatal: wrong password or no key found")
        # A second setup on the same repository: restic refuses the init, setup goes on.
        self.assert_value(self.invoke("setup_connect", self.form(password, KEY)), None)

        with open(os.path.join(self.config_dir, "zarvo-backup", "config.json")) as f:
            saved = json.load(f)
        self.assertIs(saved["configured"], True)
        self.assertEqual(saved["connection"], {"host": server["host"], "user": server["user"],
                                               "port": server["port"], "path": self.repo})
        # Launch at login was asked for on the way.
        entries = os.listdir(os.path.join(self.config_dir, "autostart"))
        self.assertEqual(len(entries), 1, entries)
        with open(os.path.join(self.config_dir, "autostart", entries[0])) as f:
            self.assertIn(" --minimized\n", f.read())
        self.assertEqual(secret("sftp-password"), password)
        self.assertEqual(secret("restic-password"), KEY)
        # One status per setup, none for a test.
        changed = self.seen("status://changed")[before:]
        self.assertEqual([s["configured"] for s in changed], [True, True])

    def test_2_backup_now(self):
        type(self).source = os.path.join(self.home.name, "source")
        files = {"alpha.txt": b"alpha\n", "Zeta.bin": bytes(range(256)) * 40,
                 "docs/notes.md": b"notes\n"}
        for name, data in files.items():
            os.makedirs(os.path.dirname(os.path.join(self.source, name)), exist_ok=True)
            with open(os.path.join(self.source, name), "wb") as f:
                f.write(data)
        type(self).files = files
        self.assert_value(self.invoke("set_folders", {"folders": [self.source]}), None)
        before = len(self.seen("status://changed"))

        # Two at once: both may pass the flag test, yet one backup runs.
        reply = self.session.call("Promise.allSettled([bridge.invoke('backup_now'), "
                                  "bridge.invoke('backup_now')])")
        self.assertTrue(reply["ok"], reply)
        for outcome in reply["value"]:
            self.assertIn(outcome, [{"status": "fulfilled", "value": None},
                                    {"status": "rejected",
                                     "reason": "A backup is already running."}])
        wait_until(lambda: any(s["running"] for s in self.seen("status://changed")[before:]),
                   "the run's first status")
        self.assert_error(self.invoke("backup_now"), "A backup is already running.")
        wait_until(lambda: not self.seen("status://changed")[-1]["running"],
                   lambda: "the run's end, statuses %r" % self.seen("status://changed")[before:],
                   LONG_WAIT)
        changed = self.seen("status://changed")[before:]
        self.assertEqual([s["running"] for s in changed], [True, False])
        self.assertEqual(changed[-1]["last_status"], "ok")
        progress = self.seen("backup://progress")
        self.assertGreaterEqual(len(progress), 1)
        self.assertEqual(progress[-1]["phase"], "done")
        self.assertEqual(progress[-1]["message"], "Backup complete")
        for p in progress[:-1]:
            self.assertEqual(p["phase"], "uploading")

    def test_3_browse_and_restore(self):
        # The dashboard's pair, at the same moment.
        # Key orders are taken in the page: WebDriver's own transport does not keep them.
        reply = self.session.call("Promise.all([bridge.invoke('get_stats'), "
                                  "bridge.invoke('list_snapshots')]).then(([s, l]) => "
                                  "[s, l, Object.keys(s), l.map(Object.keys)])")
        self.assertTrue(reply["ok"], reply)
        stats, snapshots, stats_keys, snapshot_keys = reply["value"]
        self.assertEqual(len(snapshots), 1, snapshots)  # the two quick calls made one run
        self.assertEqual(stats_keys, ["total_size", "total_file_count", "snapshot_count"])
        self.assertEqual(snapshot_keys, [["id", "short_id", "time", "hostname", "username",
                                          "paths", "tags"]])
        self.assertEqual(stats["snapshot_count"], 1)
        self.assertGreater(stats["total_size"], 0)
        snapshot = snapshots[0]
        self.assertEqual((snapshot["hostname"], snapshot["paths"]), ("zarvo-window",
                                                                     [self.source]))
        sid = snapshot["id"]

        top = "/" + self.source.strip("/").split("/")[0]
        root = self.invoke("list_dir", {"snapshotId": sid, "path": "/"})
        self.assertTrue(root["ok"], root)
        self.assertEqual([(e["path"], e["kind"]) for e in root["value"]], [(top, "dir")])
        folder = self.session.call("bridge.invoke('list_dir', {snapshotId: %s, path: %s})"
                                   ".then(l => [l, l.map(Object.keys)])" % (
                                       json.dumps(sid), json.dumps(self.source + "/")))
        self.assertTrue(folder["ok"], folder)
        folder["value"], keys = folder["value"]
        self.assertEqual(keys, [["name", "path", "kind", "size", "mtime"]] * 3)
        self.assertEqual([(e["name"], e["kind"], e["size"]) for e in folder["value"]],
                         [("docs", "dir", 0), ("alpha.txt", "file", 6),
                          ("Zeta.bin", "file", 10240)])

        # Started in the page and waited for from here: fifty restic runs at once take longer
        # than one WebDriver request may.
        self.driver.execute_script(
            "window.__many = undefined; Promise.all(Array.from({length: 50}, () => "
            "window.__ZARVO__.invoke('list_dir', {snapshotId: arguments[0], path: arguments[1]})))"
            ".then(v => window.__many = {ok: true, value: v}, "
            "e => window.__many = {ok: false, error: String(e)});", sid, self.source)
        many = wait_until(lambda: self.driver.execute_script("return window.__many"),
                          "the fifty listings", LONG_WAIT)
        self.assertTrue(many["ok"], many)
        self.assertEqual(len(many["value"]), 50)
        for listing in many["value"]:
            self.assertEqual(listing, folder["value"])

        # Into another folder, then in place over a damaged copy.
        elsewhere = os.path.join(self.home.name, "restored")
        os.makedirs(elsewhere)
        self.assert_value(self.invoke("restore_path", {"snapshotId": sid, "include": self.source,
                                                       "target": elsewhere}), None)
        for name, data in self.files.items():
            with open(os.path.join(elsewhere + self.source, name), "rb") as f:
                self.assertEqual(f.read(), data, name)
        zeta = os.path.join(self.source, "Zeta.bin")
        with open(zeta, "wb") as f:
            f.write(b"damaged")
        self.assert_value(self.invoke("restore_path", {"snapshotId": sid, "include": zeta,
                                                       "target": ""}), None)
        with open(zeta, "rb") as f:
            self.assertEqual(f.read(), self.files["Zeta.bin"])

        # Nothing from the page becomes an option of restic.
        decoy = os.path.join(self.home.name, "decoy")
        os.makedirs(decoy)
        for command, args, expected in [
                ("list_dir", {"snapshotId": "--help", "path": "/"},
                 {"ok": False, "error": "Invalid snapshot id."}),
                ("list_dir", {"snapshotId": sid, "path": "--no-lock"},
                 {"ok": False, "error": "Invalid directory path."}),
                ("restore_path", {"snapshotId": "-h", "target": decoy},
                 {"ok": False, "error": "Invalid snapshot id."}),
                ("restore_path", {"snapshotId": sid, "include": "--target=" + decoy,
                                  "target": elsewhere + "-none"},
                 {"ok": False, "error": "--target=%s not found in snapshot %s." % (decoy, sid)})]:
            with self.subTest(command=command, args=args):
                self.assertEqual(self.invoke(command, args), expected)
        self.assertEqual(os.listdir(decoy), [])

    def chooser(self, title):
        """The chooser's X window, once it is shown."""
        def find():
            out = xdotool("search", "--onlyvisible", "--name", "^%s$" % title)
            return out.stdout.split()[0] if out.returncode == 0 and out.stdout.split() else None
        return wait_until(find, "the chooser " + title)

    def start_in_page(self, command):
        self.driver.execute_script(
            "window.__picked = undefined; window.__ZARVO__.invoke(arguments[0]).then("
            "v => window.__picked = {ok: true, value: v}, "
            "e => window.__picked = {ok: false, error: String(e)});", command)

    def picked(self):
        return wait_until(lambda: self.driver.execute_script("return window.__picked"),
                          "the chooser's answer")

    def test_4_choosers(self):
        target = os.path.join(self.home.name, "picked folder")
        os.makedirs(target)
        self.start_in_page("pick_folder")
        window = self.chooser("Select a folder to back up")
        # The page, the dispatcher and restic go on while the chooser is open.
        self.assertTrue(self.invoke("get_status")["ok"])
        self.assertEqual(len(self.invoke("list_snapshots")["value"]), 1)
        self.assertIsNone(self.driver.execute_script("return window.__picked"))
        xdotool("windowfocus", "--sync", window)
        # Out of the recent files (where nothing can be selected) to the home folder, then
        # the location entry: typing "/" into the list would open it and lose a key.
        xdotool("key", "alt+Home")
        xdotool("key", "ctrl+l")
        xdotool("type", "--delay", "20", target + "/")
        xdotool("key", "Return")
        self.assertEqual(self.picked(), {"ok": True, "value": target})

        self.start_in_page("pick_restore_dir")
        window = self.chooser("Choose where to restore")
        xdotool("windowfocus", "--sync", window)
        xdotool("key", "Escape")
        self.assertEqual(self.picked(), {"ok": True, "value": None})


if __name__ == "__main__":
    unittest.main(argv=[sys.argv[0], "-v"])
