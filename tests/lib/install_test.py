"""Installs the built program into a temporary prefix with `cmake --install` and starts it from
there, the second time through its menu entry the way a desktop's menu does.

usage: install_test.py BUILD_DIR  (under Xvfb, in a private D-Bus session)
"""
import os
import shlex
import signal
import struct
import subprocess
import sys
import tempfile
import time
import unittest

BUILD_DIR = sys.argv[1]
SCALE = float(os.environ.get("ZARVO_TEST_TIMEOUT_SCALE", "1"))
ENTRY = "share/applications/com.zarvo.backup.desktop"
PROGRAM = "libexec/zarvo-backup/zarvo-backup"


def wait_until(predicate, seconds, what):
    deadline = time.monotonic() + seconds * SCALE
    while time.monotonic() < deadline:
        value = predicate()
        if value:
            return value
        time.sleep(0.05)
    raise AssertionError("timed out waiting for " + (what() if callable(what) else what))


def entry_keys(path):
    """The keys of the [Desktop Entry] group, values as written."""
    keys = {}
    group = None
    with open(path, encoding="utf-8") as f:
        for line in f.read().splitlines():
            if line.startswith("["):
                group = line
            elif group == "[Desktop Entry]" and "=" in line:
                key, value = line.split("=", 1)
                keys[key] = value
    return keys


def png_size(path):
    with open(path, "rb") as f:
        header = f.read(24)
    return struct.unpack(">II", header[16:24])


def windows():
    """The program's top-level windows: (id, viewable), GTK's 1x1 leader windows left out."""
    found = []
    ids = subprocess.run(["xdotool", "search", "--name", "^Zarvo Backup$"], capture_output=True,
                         text=True).stdout.split()
    for window in ids:
        info = subprocess.run(["xwininfo", "-id", window], capture_output=True, text=True).stdout
        if "Width: 1\n" not in info:
            found.append((window, "Map State: IsViewable" in info))
    return found


def pids_running(program):
    """The processes whose executable is `program` (zombies have none)."""
    pids = []
    for entry in os.listdir("/proc"):
        if entry.isdigit():
            try:
                if os.readlink("/proc/%s/exe" % entry) == program:
                    pids.append(int(entry))
            except OSError:
                pass
    return pids


class InstalledProgramTest(unittest.TestCase):
    @classmethod
    def setUpClass(cls):
        # A space in the prefix: the entry's Exec must quote the program's path.
        cls.tmp = tempfile.TemporaryDirectory(prefix="zarvo install ")
        cls.prefix = os.path.join(cls.tmp.name, "prefix")
        result = subprocess.run(["cmake", "--install", BUILD_DIR, "--prefix", cls.prefix],
                                capture_output=True, text=True, timeout=120 * SCALE)
        if result.returncode != 0:
            raise AssertionError("cmake --install failed:\n" + result.stdout + result.stderr)

    @classmethod
    def tearDownClass(cls):
        cls.tmp.cleanup()

    def path(self, relative):
        return os.path.join(self.prefix, relative)

    def test_the_installed_tree(self):
        tree = set()
        for root, dirs, files in os.walk(self.prefix):
            for name in files + [d for d in dirs if os.path.islink(os.path.join(root, d))]:
                tree.add(os.path.relpath(os.path.join(root, name), self.prefix))
        print("installed tree:\n  " + "\n  ".join(sorted(tree)))
        self.assertEqual(tree, {
            "bin/zarvo-backup",
            PROGRAM,
            "libexec/zarvo-backup/restic",
            ENTRY,
            "share/icons/hicolor/32x32/apps/com.zarvo.backup.png",
            "share/icons/hicolor/128x128/apps/com.zarvo.backup.png",
            "share/icons/hicolor/256x256/apps/com.zarvo.backup.png",
        })
        # The command on the path is a relative link, and restic lies beside the program
        # it leads to, where the program runs it from.
        link = self.path("bin/zarvo-backup")
        self.assertTrue(os.path.islink(link))
        self.assertFalse(os.path.isabs(os.readlink(link)))
        self.assertEqual(os.path.realpath(link), self.path(PROGRAM))
        restic = os.path.join(os.path.dirname(os.path.realpath(link)), "restic")
        self.assertTrue(os.access(restic, os.X_OK))
        self.assertIn(b"restic", subprocess.run([restic, "version"], capture_output=True,
                                                timeout=30 * SCALE).stdout)
        for size in (32, 128, 256):
            with self.subTest(size=size):
                self.assertEqual(png_size(self.path(
                    "share/icons/hicolor/%dx%d/apps/com.zarvo.backup.png" % (size, size))),
                    (size, size))

    def test_the_menu_entry(self):
        entry = self.path(ENTRY)
        result = subprocess.run(["desktop-file-validate", entry], capture_output=True, text=True)
        self.assertEqual((result.returncode, result.stdout + result.stderr), (0, ""))
        keys = entry_keys(entry)
        self.assertEqual(shlex.split(keys.pop("Exec")), [self.path("bin/zarvo-backup")])
        self.assertTrue(keys.pop("Comment"))
        self.assertEqual(keys, {
            "Type": "Application",
            "Version": "1.0",
            "Name": "Zarvo Backup",
            "Icon": "com.zarvo.backup",
            "Terminal": "false",
            "Categories": "Utility;Archiving;",
            "StartupNotify": "true",
            "StartupWMClass": "zarvo-backup",
        })

    # The installed program starts minimized; started again from the menu entry, the running
    # copy shows its window and the second start ends.
    def test_started_from_the_install_and_again_from_the_menu(self):
        home = tempfile.TemporaryDirectory()
        self.addCleanup(home.cleanup)
        env = dict(os.environ, HOME=home.name, XDG_CONFIG_HOME=os.path.join(home.name, "config"),
                   XDG_STATE_HOME=os.path.join(home.name, "state"))
        output = open(os.path.join(home.name, "output.log"), "w")
        self.addCleanup(output.close)
        first = subprocess.Popen([self.path("bin/zarvo-backup"), "--minimized"], env=env,
                                 stdout=output, stderr=subprocess.STDOUT)

        def stop():
            first.send_signal(signal.SIGTERM)
            first.wait(timeout=30 * SCALE)
        self.addCleanup(stop)

        def log():
            with open(output.name) as f:
                return f.read()

        def one_hidden_window():
            found = windows()
            return len(found) == 1 and not found[0][1]
        wait_until(one_hidden_window, 30, lambda: "one hidden window: %r\n%s" % (windows(), log()))
        self.assertEqual(pids_running(self.path(PROGRAM)), [first.pid])

        launched = subprocess.run(["gio", "launch", self.path(ENTRY)], env=env, stdout=output,
                                  stderr=subprocess.STDOUT, timeout=30 * SCALE)
        self.assertEqual(launched.returncode, 0, log())
        window = wait_until(lambda: [w for w, viewable in windows() if viewable], 30,
                            lambda: "the window shown: %r\n%s" % (windows(), log()))
        self.assertEqual(len(windows()), 1)
        # The second start has ended; the one copy left is the first.
        wait_until(lambda: pids_running(self.path(PROGRAM)) == [first.pid], 30,
                   lambda: "one copy: %r" % pids_running(self.path(PROGRAM)))
        self.assertIn("Zarvo Backup is running already; its window is shown", log())

        # The entry's StartupWMClass names the window's class (its instance part, which is
        # also the application id a Wayland shell sees).
        wm_class = subprocess.run(["xprop", "-id", window[0], "WM_CLASS"], capture_output=True,
                                  text=True).stdout
        instance = wm_class.split("=", 1)[1].split(",")[0].strip().strip('"')
        self.assertEqual(instance, entry_keys(self.path(ENTRY))["StartupWMClass"])


if __name__ == "__main__":
    unittest.main(argv=sys.argv[:1], verbosity=2)
