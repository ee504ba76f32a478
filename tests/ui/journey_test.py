"""One user's journey through the real program: setup, folders, a backup, browsing and
restoring, settings and reset, with the real keyring, configuration folder, restic and a
private sshd on 127.0.0.1. Native folder choosers are answered with keystrokes.

usage: journey_test.py PROGRAM SSHD_HELPER ARTIFACTS_DIR  (under Xvfb, a private D-Bus
session and keyring; as root, for the sshd fixture)
"""
import hashlib
import json
import os
import subprocess
import sys
import tempfile
import unittest

from selenium.webdriver.common.action_chains import ActionChains

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
from ui_session import TIMEOUT, Program, scaled, wait_until  # noqa: E402

PROGRAM, SSHD_HELPER, ARTIFACTS = sys.argv[1:4]
SERVICE = "com.zarvo.backup"
PASSWORD = "journey-secret-1"
FIXTURES = os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "fixtures")
RESTIC_STEP = 60  # seconds on a quiet machine for a step that runs restic over sftp


def secret(account):
    """The stored password of `account`, or None."""
    out = subprocess.run(["secret-tool", "lookup", "service", SERVICE, "username", account],
                         capture_output=True, text=True, timeout=TIMEOUT)
    return out.stdout if out.returncode == 0 else None


def digest(path):
    with open(path, "rb") as f:
        return hashlib.sha256(f.read()).hexdigest()


def choose_folder(title, path, shot):
    """Answers the native folder chooser titled `title` with `path`; `shot(name)` keeps a
    screenshot of the dialog before it is answered."""
    window = subprocess.run(["xdotool", "search", "--sync", "--onlyvisible", "--name",
                             "^%s$" % title], capture_output=True, text=True,
                            timeout=TIMEOUT, check=True).stdout.split()[0]
    # The chooser opens on its recent places, where nothing can be chosen: alt+Home opens the
    # home folder first. Delete drops the completion that the entry offers after the path.
    for command in (["windowfocus", "--sync", window], ["key", "--clearmodifiers", "alt+Home"],
                    ["key", "ctrl+l"], ["type", "--delay", "5", path], ["key", "Delete"]):
        subprocess.run(["xdotool", *command], check=True, timeout=TIMEOUT)
    shot("chooser " + title)
    subprocess.run(["xdotool", "key", "Return"], check=True, timeout=TIMEOUT)


class JourneyTest(unittest.TestCase):
    @classmethod
    def setUpClass(cls):
        cls.sshd = subprocess.Popen([SSHD_HELPER], stdin=subprocess.PIPE, stdout=subprocess.PIPE,
                                    text=True)
        try:
            cls.server = json.loads(cls.sshd.stdout.readline())
        except ValueError:
            cls.sshd.kill()
            raise

    @classmethod
    def tearDownClass(cls):
        cls.sshd.stdin.close()  # the helper stops sshd and removes the repository
        cls.sshd.wait(timeout=scaled(60))

    def setUp(self):
        home = tempfile.TemporaryDirectory()
        self.addCleanup(home.cleanup)
        self.home = home.name
        # The defaults but the schedule: once setup is complete the scheduler backs up on its
        # own within a minute, and a loaded machine may not have left the wizard by then.
        # Manual keeps the one backup the button's.
        with open(os.path.join(FIXTURES, "config", "default.json")) as f:
            config = json.load(f)
        config.update(folders=[self.home], schedule="manual")
        os.makedirs(os.path.join(self.home, "config", "zarvo-backup"))
        with open(os.path.join(self.home, "config", "zarvo-backup", "config.json"), "w") as f:
            json.dump(config, f, indent=2)
        path = self.server["ssh_shim_dir"] + os.pathsep + os.environ["PATH"]
        self.app = Program(PROGRAM, {"PATH": path}, self.home)
        self.addCleanup(self.app.close)
        self.docs = os.path.join(self.home, "docs")
        os.makedirs(os.path.join(self.docs, "sub"))
        with open(os.path.join(self.docs, "a.txt"), "w") as f:
            f.write("alpha\n")
        with open(os.path.join(self.docs, "c.txt"), "w") as f:
            f.write("gamma\n")
        # Big enough that restic reports progress before it finishes.
        with open(os.path.join(self.docs, "sub", "big.bin"), "wb") as f:
            f.write(os.urandom(48 * 1024 * 1024))

    # ----- helpers -----

    def js(self, script, *args):
        return self.app.js(script, *args)

    def click(self, selector):
        self.app.driver.find_element("css selector", selector).click()

    def type_into(self, element_id, text):
        field = self.app.driver.find_element("id", element_id)
        field.clear()
        field.send_keys(text)

    def wait_text(self, element_id, expected, what=None, seconds=30):
        wait_until(lambda: self.app.text(element_id) == expected,
                   lambda: "%s to read %r, it reads %r" % (what or element_id, expected,
                                                           self.app.text(element_id)), seconds)

    def watch(self):
        """Records the states of the elements that show a step's outcome only for a while."""
        self.app.watch("toast", "setupMsg", "setup", "restoreMsg", "progressLabel")

    def after(self, element_id, action, matches, what, seconds=30):
        """Does `action`, then waits for a state of `element_id` that `matches(text, class)`
        among those it takes from then on; gives [text, class, ms]."""
        since = len(self.app.seen(element_id))
        action()
        return self.app.wait_seen(element_id, since, matches, what, seconds)

    def toast_after(self, action, text, seconds=30):
        self.after("toast", action, lambda t, c: t == text, "the toast %r" % text, seconds)

    def msg_after(self, element_id, action, kind, seconds=RESTIC_STEP):
        """Does `action`, then waits for the message box `element_id` to show a message of
        `kind` ("ok" or "err"); gives its text."""
        return self.after(element_id, action, lambda t, c: c == "msg " + kind,
                          "a message of kind %s" % kind, seconds)[0]

    def config(self):
        with open(os.path.join(self.home, "config", "zarvo-backup", "config.json")) as f:
            return json.load(f)

    def shot(self, name):
        self.app.screenshot(ARTIFACTS, name)

    def nav(self, view):
        self.click(".nav-item[data-view=%s]" % view)

    # ----- the journey -----

    def test_journey(self):
        self.watch()
        self.setup_wizard()
        self.folders()
        self.backup()
        self.snapshots_and_restore()
        self.settings_and_reset()

    def setup_wizard(self):
        self.assertEqual(self.js("return [$('#setup').className, $('#app').className,"
                                 "$$('.step').map(s => s.className), $('#sPort').value,"
                                 "$('#sPath').value]"),
                         ["setup", "app hidden", ["step active", "step"], "22", "/zarvo-backup"])
        self.shot("wizard-step1")
        server = self.server
        self.type_into("configUrl", "https://dash.zarvo.example/setup?host=%s&user=%s&port=%d&"
                       "path=%s" % (server["host"], server["user"], server["port"],
                                    server["remote"]))
        self.click("#parseUrlBtn")
        self.wait_text("setupMsg", "Config link parsed — review and continue.")
        self.assertEqual(self.js("return [$('#sHost').value, $('#sUser').value,"
                                 "$('#sPort').value, $('#sPath').value]"),
                         [server["host"], server["user"], str(server["port"]), server["remote"]])
        # A wrong SFTP password: restic's own message.
        self.type_into("sftpPass", "not-the-password")
        self.assertIn("Permission denied",
                      self.msg_after("setupMsg", lambda: self.click("#testBtn"), "err"))
        self.type_into("sftpPass", server["password"])
        self.assertEqual(self.msg_after("setupMsg", lambda: self.click("#testBtn"), "ok"),
                         "Connected — repository will be created on first backup.")
        # Before step 2 the test sent the fallback encryption text, which the native side kept.
        self.assertEqual(secret("restic-password"), "nullvalue-sample1")
        self.assertEqual(secret("sftp-password"), server["password"])
        self.assertEqual(self.config()["configured"], False)

        self.click("#next1Btn")
        self.assertEqual(self.js("return $$('.step').map(s => s.className)"),
                         ["step", "step active"])
        self.type_into("resticPass", "12345")
        self.type_into("resticPass2", "12345")
        self.click("#finishBtn")
        self.assertEqual(self.app.text("setupMsg"),
                         "Encryption password must be at least 6 characters.")
        self.type_into("resticPass", PASSWORD)
        self.click("#finishBtn")
        self.assertEqual(self.app.text("setupMsg"), "Passwords do not match.")
        self.type_into("resticPass2", PASSWORD)
        self.shot("wizard-step2")
        self.click("#back2Btn")
        self.msg_after("setupMsg", lambda: self.click("#testBtn"), "ok")
        self.assertEqual(secret("restic-password"), PASSWORD)
        self.click("#next1Btn")
        all_set = self.after("setupMsg", lambda: self.click("#finishBtn"),
                             lambda t, c: t == "All set! Opening Zarvo Backup…",
                             "the setup's success", RESTIC_STEP)
        closed = self.app.wait_seen("setup", 0, lambda t, c: "hidden" in c.split(),
                                    "the wizard to close")
        wait_until(lambda: self.js("return $('#setup').classList.contains('hidden') && "
                                   "!$('#app').classList.contains('hidden')"), "the dashboard")
        # The page's own clock: the success stays in sight before the dashboard replaces it.
        self.assertGreaterEqual(closed[2] - all_set[2], 500)
        self.assertEqual(self.js("return [currentView(), $('#sideStatus').textContent]"),
                         ["dashboard", "No backups yet"])
        self.assertTrue(self.config()["configured"])

    def folders(self):
        self.nav("folders")
        # The default configuration backs up the home folder.
        wait_until(lambda: self.js("return $$('.folder-row').length") == 1, "the home folder")
        self.assertEqual(self.js("return [$('.folder-row input').checked, "
                                 "$('.folder-path').textContent]"), [True, self.home])
        self.click(".folder-row input")
        self.click("#addFolderBtn")
        choose_folder("Select a folder to back up", self.docs, self.shot)
        wait_until(lambda: self.js("return $$('.folder-row').length") == 2, "the picked folder")
        self.assertEqual(self.js("return $$('.folder-row').map(r => [r.children[0].checked, "
                                 "r.children[1].textContent])"),
                         [[False, self.home], [True, self.docs]])
        self.js("$('#excludes').value = '*.tmp\\n\\n  *.iso  '")
        self.click("input[name=sched][value=manual]")
        self.shot("folders")
        self.toast_after(lambda: self.click("#saveFoldersBtn"), "Saved")
        config = self.config()
        self.assertEqual([config["folders"], config["excludes"], config["schedule"]],
                         [[self.docs], ["*.tmp", "*.iso"], "manual"])

    def backup(self):
        self.nav("dashboard")
        # Every label the progress box shows, in order.
        since = len(self.app.seen("progressLabel"))
        self.toast_after(lambda: self.click("#backupNowBtn"), "Backup started")
        self.app.wait_seen("progressLabel", since, lambda t, c: t == "Backing up…", "progress")
        self.shot("dashboard-during-backup")
        self.app.wait_seen("progressLabel", since, lambda t, c: t == "Backup complete",
                           "the backup's end", RESTIC_STEP)
        labels = [text for text, _, _ in self.app.seen("progressLabel")[since:]]
        self.assertEqual(labels[0], "Starting…")
        self.assertIn("Backing up…", labels)
        wait_until(lambda: self.config()["last_status"] == "ok",
                   lambda: "the recorded outcome, config %r" % self.config())
        self.nav("dashboard")
        self.wait_text("cardSnaps", "1", seconds=RESTIC_STEP)
        wait_until(lambda: self.js("return $$('#history .history-row').length") == 1,
                   lambda: "one history row, got %r" % self.app.text("history"), RESTIC_STEP)
        self.assertRegex(self.app.text("cardStorage"), r"^\d+(\.\d (KiB|MiB|GiB))? ?B?$")
        self.assertEqual(self.app.text("statusTitle"), "Up to date")
        self.assertEqual(self.app.classes("sideDot"), "dot dot-green")
        self.shot("dashboard-after-backup")

    def open_folder(self, name):
        before = self.js("return $('#breadcrumb').textContent")
        self.js("$$('.file-name.dir').find(n => n.textContent === arguments[0]).click()", name)
        wait_until(lambda: self.js("return $('#breadcrumb').textContent") != before and
                   self.js("return $$('.file-row').length") > 0,
                   lambda: "the folder %s, the breadcrumb reads %r" % (
                       name, self.app.text("breadcrumb")), RESTIC_STEP)

    def restore_row(self, name):
        row = self.js("return $$('.file-row').find(r => r.children[1].textContent === "
                      "arguments[0])", name)
        ActionChains(self.app.driver).move_to_element(row).perform()
        row.find_element("css selector", ".file-restore").click()

    def snapshots_and_restore(self):
        self.nav("snapshots")
        wait_until(lambda: self.js("return $$('.snap-item').length") == 1,
                   lambda: "one snapshot, the list reads %r" % self.app.text("snapList"),
                   RESTIC_STEP)
        self.click(".snap-item")
        for piece in self.docs.strip("/").split("/"):
            wait_until(lambda: self.js("return $$('.file-name.dir').some(n => n.textContent "
                                       "=== arguments[0])", piece),
                       lambda: "the folder %s in %r" % (piece, self.js(
                           "return $$('.file-name').map(n => n.textContent)")), RESTIC_STEP)
            self.open_folder(piece)
        self.assertEqual(self.app.text("breadcrumb"),
                         "root" + "".join("›" + p for p in self.docs.strip("/").split("/")))
        self.assertEqual(self.js("return $$('.file-row').map(r => [r.children[1].textContent, "
                                 "r.children[2].textContent])"),
                         [["sub", ""], ["a.txt", "6 B"], ["c.txt", "6 B"]])
        self.shot("snapshots-folder")

        # One file into another folder, through the native chooser.
        target = os.path.join(self.home, "restored")
        os.makedirs(target)
        self.restore_row("a.txt")
        self.assertEqual(self.app.text("restoreTitle"), "Restore file")
        self.click("input[name=restoreMode][value=custom]")
        self.click("#chooseRestoreDir")
        choose_folder("Choose where to restore", target, self.shot)
        wait_until(lambda: self.js("return $('#restoreTarget').value") == target, "the target")
        self.shot("restore-dialog")
        self.assertEqual(self.msg_after("restoreMsg", lambda: self.click("#confirmRestore"),
                                        "ok"), "Restore complete.")
        restored = os.path.join(target, self.docs.lstrip("/"), "a.txt")
        self.assertEqual(digest(restored), digest(os.path.join(self.docs, "a.txt")))
        wait_until(lambda: "hidden" in self.app.classes("restoreModal"), "the dialog to close")

        # The whole folder back to where it was: a deleted file comes back.
        expected = digest(os.path.join(self.docs, "c.txt"))
        os.remove(os.path.join(self.docs, "c.txt"))
        self.js("$$('.crumb').at(-2).click()")
        wait_until(lambda: self.js("return $$('.file-name.dir').some(n => n.textContent === "
                                   "'docs')"), "the parent folder", RESTIC_STEP)
        self.restore_row("docs")
        self.assertEqual(self.app.text("restoreTitle"), "Restore folder")
        self.assertEqual(self.msg_after("restoreMsg", lambda: self.click("#confirmRestore"),
                                        "ok"), "Restore complete.")
        self.assertEqual(digest(os.path.join(self.docs, "c.txt")), expected)
        wait_until(lambda: "hidden" in self.app.classes("restoreModal"), "the dialog to close")

    def settings_and_reset(self):
        self.nav("settings")
        wait_until(lambda: self.app.text("repoInfo") != "", "the settings")
        server = self.server
        self.assertEqual(self.app.text("repoInfo"), "sftp:%s@%s:%s  (port %d)" % (
            server["user"], server["host"], server["remote"], server["port"]))
        self.type_into("bwLimit", "100")
        self.type_into("connLimit", "3")
        self.toast_after(lambda: self.click("#saveSettingsBtn"), "Settings saved")
        self.assertEqual([self.config()["bandwidth_limit_kib"], self.config()["connections"]],
                         [100, 3])
        self.toast_after(lambda: self.click("#pruneBtn"), "Retention complete", RESTIC_STEP)
        self.type_into("setResticPass", "a new stored value")
        self.toast_after(lambda: self.click("#saveSettingsBtn"), "Settings saved")
        self.assertEqual(secret("restic-password"), "a new stored value")
        self.assertEqual(secret("sftp-password"), server["password"])

        autostart = os.path.join(self.home, "config", "autostart")

        def entries():
            return os.listdir(autostart) if os.path.isdir(autostart) else []

        # Setup turned launching at login on; the box follows the entry both ways.
        self.assertEqual([self.js("return $('#autostart').checked"), len(entries())], [True, 1])
        with open(os.path.join(autostart, entries()[0])) as f:
            self.assertIn("--minimized", f.read())
        self.click(".toggle-row span")
        wait_until(lambda: entries() == [], "the autostart entry to go")
        self.click(".toggle-row span")
        wait_until(lambda: len(entries()) == 1, "the autostart entry")
        self.shot("settings")

        # The confirmation is the shell's native dialog; the page's script waits in it, so the
        # click is queued rather than sent through the driver, which would wait as well.
        main = native_windows()
        self.js("setTimeout(() => $('#resetBtn').click(), 0)")
        dialog = wait_until(lambda: native_windows() - main, "the confirmation dialog").pop()
        subprocess.run(["xdotool", "windowfocus", "--sync", dialog], check=True, timeout=TIMEOUT)
        subprocess.run(["xdotool", "key", "--window", dialog, "alt+o"], check=True,
                       timeout=TIMEOUT)
        wait_until(lambda: not native_windows() - main, "the dialog to close")
        wait_until(lambda: self.app.js_over_reload(
            "return document.readyState === 'complete' && typeof state === 'object' && "
            "!$('#setup').classList.contains('hidden')"), "the wizard")
        self.assertEqual(self.js("return [$('#sHost').value, $('#sPort').value]"), ["", "22"])
        self.assertEqual([secret("restic-password"), secret("sftp-password")], [None, None])
        self.assertFalse(self.config()["configured"])
        self.assertEqual(entries(), [])



def native_windows():
    """The program's visible top-level windows: the main window and its dialogs."""
    out = subprocess.run(["xdotool", "search", "--onlyvisible", "--name", "^Zarvo Backup$"],
                         capture_output=True, text=True, timeout=TIMEOUT).stdout
    return set(out.split())


if __name__ == "__main__":
    unittest.main(argv=[sys.argv[0], "-v"])
