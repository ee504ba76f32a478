"""The page's commands through the real bridge of the real program's window: which names are
served, the argument rules of each kind, the bytes of each record, launch at login, the reset
against the real keyring, and hostile input.

usage: dispatcher_driver_test.py PROGRAM  (under Xvfb, a private D-Bus session and keyring)
"""
import json
import os
import re
import subprocess
import sys
import unittest

sys.path.insert(0, os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "support"))
from webdriver_session import TIMEOUT, ProgramSession  # noqa: E402

PROGRAM = sys.argv[1]
SERVICE = "com.zarvo.backup"
COMMANDS = [
    "get_config", "get_status", "get_home_dir", "get_default_excludes", "parse_config_url",
    "set_folders", "set_excludes", "update_secrets", "secrets_present", "reset_app",
    "set_schedule", "set_settings", "set_paused", "get_autostart", "set_autostart",
    "open_in_files", "test_connection", "setup_connect", "backup_now", "run_retention",
    "pick_folder", "pick_restore_dir", "list_snapshots", "get_stats", "list_dir", "restore_path",
]
# Each kind's expectation, as the error texts write it.
TEXT, OPTIONAL, LIST, U32, U16, BOOL = (
    "a text", "a text or null", "a list of texts", "an integer from 0 to 4294967295",
    "an integer from 0 to 65535", "true or false")
# Every JSON type the page can send, as JS source, and how the error texts name it.
WRONG = [("null", "null"), ("true", "a bool"), ("'5'", "a text"), ("5", None), ("2.5", None),
         ("-1", None), ("[]", "a list"), ("{}", "an object")]
NUMBER_NAMES = {"5": "a number out of range", "2.5": "a floating-point number",
                "-1": "a negative number"}
SIX = {"host": "h", "user": "u", "port": 22, "path": "/p", "sftpPassword": "s",
       "resticPassword": "r"}


def invalid(command, arg, expected, got):
    return {"ok": False, "error": "invalid argument %s of command %s: expected %s, got %s"
            % (arg, command, expected, got)}


def missing(command, arg):
    return {"ok": False, "error": "missing argument %s of command %s" % (arg, command)}


def secret_items():
    """The program's items in the keyring, as secret-tool lists them."""
    out = subprocess.run(["secret-tool", "search", "--all", "service", SERVICE],
                         capture_output=True, text=True, timeout=TIMEOUT)
    return [line for line in (out.stdout + out.stderr).splitlines()
            if line.startswith("attribute.username = ")]


class DispatcherDriverTest(unittest.TestCase):
    @classmethod
    def setUpClass(cls):
        cls.session = ProgramSession(
            PROGRAM, "return document.readyState === 'complete' && typeof window.__ZARVO__ === "
            "'object'", "the page and its bridge")
        cls.config_file = os.path.join(cls.session.config_home, "zarvo-backup", "config.json")
        cls.autostart_entry = os.path.join(cls.session.config_home, "autostart",
                                           "Zarvo Backup.desktop")

    @classmethod
    def tearDownClass(cls):
        cls.session.close()

    def call(self, body):
        return self.session.call(body)

    def invoke(self, command, args=None):
        return self.session.invoke(command, args)

    def invoke_js(self, command, args_js):
        """Calls with arguments written as JS source (for values JSON cannot carry from here)."""
        return self.call("bridge.invoke(%s, %s)" % (json.dumps(command), args_js))

    def saved_bytes(self):
        with open(self.config_file, "rb") as f:
            return f.read()

    def saved(self):
        return json.loads(self.saved_bytes())

    def test_all_26_names_and_no_other(self):
        self.assertEqual(len(COMMANDS), 26)
        for command in COMMANDS:
            if command.startswith("pick_"):
                continue  # opens the real folder chooser: the chooser tests drive those
            with self.subTest(command=command):
                # An argument that no row takes: the calls without arguments run their body.
                reply = self.invoke(command, {"zzz": 1} if command != "reset_app" else {})
                self.assertNotEqual(reply.get("error"), "command %s not found" % command)
        for name in ["Get_status", "get_status ", " get_status", "get_status\u0000",
                     "get_statuS", "getstatus", "set_paused\n", "shell_get_status"]:
            with self.subTest(name=name):
                self.assertEqual(self.invoke(name, {}),
                                 {"ok": False, "error": "command %s not found" % name})

    def test_argument_rules(self):
        cases = []  # (command, args as JS source, expected answer or a predicate)
        kinds = [("set_schedule", "schedule", TEXT, "{schedule: %s}"),
                 ("update_secrets", "sftpPassword", OPTIONAL, "{sftpPassword: %s}"),
                 ("update_secrets", "resticPassword", OPTIONAL,
                  "{sftpPassword: null, resticPassword: %s}"),
                 ("set_excludes", "excludes", LIST, "{excludes: %s}"),
                 ("set_settings", "bandwidthLimitKib", U32, "{bandwidthLimitKib: %s}"),
                 ("set_settings", "connections", U32, "{bandwidthLimitKib: 0, connections: %s}"),
                 ("test_connection", "port", U16, "{host: 'h', user: 'u', port: %s}"),
                 ("set_paused", "paused", BOOL, "{paused: %s}"),
                 ("list_dir", "path", TEXT, "{snapshotId: 'abc', path: %s}"),
                 ("restore_path", "include", OPTIONAL, "{snapshotId: 'abc', include: %s}")]
        for command, arg, expected, template in kinds:
            for js, got in WRONG:
                accepted = {TEXT: ["'5'"], OPTIONAL: ["null", "'5'"], LIST: ["[]"],
                            U32: ["5"], U16: ["5"], BOOL: ["true"]}[expected]
                if js in accepted:
                    continue
                if got is None:
                    got = NUMBER_NAMES[js] if expected in (U32, U16) else "a number"
                cases.append((command, template % js, invalid(command, arg, expected, got)))
            if expected != OPTIONAL:
                cases.append((command, template.replace("%s", "undefined"),
                              missing(command, arg)))
        cases += [
            # Lists hold texts only.
            ("set_excludes", "{excludes: ['a', null]}",
             invalid("set_excludes", "excludes", LIST, "a list holding null")),
            ("set_excludes", "{excludes: [['a']]}",
             invalid("set_excludes", "excludes", LIST, "a list holding a list")),
            ("set_folders", "{folders: [1]}",
             invalid("set_folders", "folders", LIST, "a list holding a number")),
            ("set_folders", "{folders: 'a'}", invalid("set_folders", "folders", LIST, "a text")),
            # The integers' edges; 5.0 leaves the page as 5, an integer.
            ("set_settings", "{bandwidthLimitKib: 4294967296, connections: 1}",
             invalid("set_settings", "bandwidthLimitKib", U32, "a number out of range")),
            ("set_settings", "{bandwidthLimitKib: 1e21, connections: 1}",
             invalid("set_settings", "bandwidthLimitKib", U32, "a floating-point number")),
            ("set_settings", "{bandwidthLimitKib: 2**64, connections: 1}",
             invalid("set_settings", "bandwidthLimitKib", U32, "a floating-point number")),
            ("set_settings", "{bandwidthLimitKib: 0, connections: 2.5}",
             invalid("set_settings", "connections", U32, "a floating-point number")),
            ("set_settings", "{bandwidthLimitKib: 0, connections: -1}",
             invalid("set_settings", "connections", U32, "a negative number")),
            ("set_settings", "{bandwidthLimitKib: 0, connections: NaN}",
             invalid("set_settings", "connections", U32, "null")),
            ("set_settings", "{bandwidthLimitKib: 4294967295, connections: 5.0}",
             {"ok": True, "value": None}),
            ("set_settings", "{bandwidthLimitKib: 0, connections: 5}", {"ok": True, "value": None}),
            ("test_connection", "{host: 'h', user: 'u', port: 65536}",
             invalid("test_connection", "port", U16, "a number out of range")),
            ("test_connection", "{host: 'h', user: 'u', port: '22'}",
             invalid("test_connection", "port", U16, "a text")),
            # Table order decides which argument is named.
            ("test_connection", "{}", missing("test_connection", "host")),
            ("setup_connect", "{port: 'x', user: 5}", missing("setup_connect", "host")),
            ("setup_connect", "{host: 'h', port: 'x', user: 5}",
             invalid("setup_connect", "user", TEXT, "a number")),
            ("setup_connect", "{host: 'h', user: 'u', port: 22, path: '/p', sftpPassword: 's'}",
             missing("setup_connect", "resticPassword")),
            ("set_settings", "{connections: 'x'}", missing("set_settings", "bandwidthLimitKib")),
            ("restore_path", "{snapshotId: 'abc', include: 5, target: 5}",
             invalid("restore_path", "include", OPTIONAL, "a number")),
            ("restore_path", "{snapshotId: 'abc'}", missing("restore_path", "target")),
            ("list_dir", "{path: '/'}", missing("list_dir", "snapshotId")),
            ("update_secrets", "{sftpPassword: 5, resticPassword: 5}",
             invalid("update_secrets", "sftpPassword", OPTIONAL, "a number")),
            # Nothing given, or null: both passwords stay as they are.
            ("update_secrets", "{}", {"ok": True, "value": None}),
            ("update_secrets", "{sftpPassword: null, resticPassword: null}",
             {"ok": True, "value": None}),
            ("update_secrets", "undefined", {"ok": True, "value": None}),
            # Members no row knows are ignored.
            ("set_paused", "{paused: false, extra: [1, {a: 2}], Paused: 'x'}",
             {"ok": True, "value": None}),
            ("set_paused", "{Paused: true}", missing("set_paused", "paused")),
            ("set_schedule", "{schedule: 'daily', schedule_: 5}", {"ok": True, "value": None}),
        ]
        for command, args_js, expected in cases:
            with self.subTest(command=command, args=args_js):
                self.assertEqual(self.invoke_js(command, args_js), expected)
        # A row that decodes runs its body: the answer is the body's, not an argument error.
        # (test_connection stores what it is given: no passwords here.)
        for command, args in [("test_connection", dict(SIX, host="", port=65535, sftpPassword="",
                                                       resticPassword="")),
                              ("restore_path", {"snapshotId": "abc", "target": "/tmp/x"}),
                              ("list_dir", {"snapshotId": "abc", "path": "/"})]:
            with self.subTest(command=command):
                reply = self.invoke(command, args)
                self.assertFalse(not reply["ok"] and reply["error"].startswith(
                    ("invalid argument", "missing argument")), reply)
        # None of the rejected calls reached a body: the record is the defaults but for the
        # settings set above.
        saved = self.saved()
        self.assertEqual((saved["bandwidth_limit_kib"], saved["connections"], saved["paused"],
                          saved["schedule"], saved["excludes"]),
                         (0, 5, False, "daily", self.invoke("get_default_excludes")["value"]))
        self.assertEqual(secret_items(), [])

    def test_reply_bytes(self):
        def text(command, args=None):
            reply = self.call("bridge.invoke(%s, %s).then(v => JSON.stringify(v))" % (
                json.dumps(command), json.dumps(args or {})))
            self.assertTrue(reply["ok"], reply)
            return reply["value"]

        self.assertRegex(
            text("get_status"),
            r'^\{"configured":false,"paused":false,"running":false,"last_backup":null,'
            r'"last_status":"never","last_error":null,"next_run":"\d{4}-\d\d-\d\dT\d\d:\d\d:'
            r'\d\d(\.\d+)?\+00:00","schedule":"daily","tray":"red"\}$')
        self.assertEqual(text("parse_config_url", {"url": " sftp://backup@nas:2222/srv/repo\n"}),
                         '{"host":"nas","path":"/srv/repo","port":2222,"user":"backup"}')
        self.assertEqual(text("parse_config_url", {"url": "x?host=h&port=%2B23&repo=a+b"}),
                         '{"host":"h","path":"a b","port":23,"user":""}')
        self.assertEqual(self.invoke("parse_config_url", {"url": "SFTP://nas"}), {
            "ok": False,
            "error": "Unrecognized config format. Expected an sftp:// URL or a setup link."})
        self.assertEqual(text("secrets_present"), '{"restic":false,"sftp":false}')
        self.assertEqual(text("get_home_dir"), json.dumps(self.session.home))
        excludes = json.loads(text("get_default_excludes"))
        self.assertEqual(len(excludes), 12)
        self.assertEqual(text("get_autostart"), "false")
        # get_config is the file's record, keys and forms as written there.
        self.assertEqual(text("set_folders", {"folders": ["/a"]}), "null")
        self.assertEqual(text("get_config"), json.dumps(self.saved(), separators=(",", ":"),
                                                        ensure_ascii=False))
        self.assertEqual(
            list(json.loads(text("get_config"))),
            ["configured", "connection", "folders", "excludes", "schedule",
             "bandwidth_limit_kib", "connections", "paused", "last_backup", "last_status",
             "last_error"])

    def test_launch_at_login_entry(self):
        self.assertEqual(self.invoke("set_autostart", {"enabled": True}), {"ok": True,
                                                                           "value": None})
        with open(self.autostart_entry) as f:
            entry = f.read()
        self.assertIn("\nExec=", entry)
        self.assertTrue(re.search(r"\nExec=\S.* --minimized\n", entry), entry)
        self.assertEqual(self.invoke("get_autostart"), {"ok": True, "value": True})
        self.assertEqual(self.invoke("set_autostart", {"enabled": False}), {"ok": True,
                                                                            "value": None})
        self.assertFalse(os.path.exists(self.autostart_entry))
        self.assertEqual(self.invoke("get_autostart"), {"ok": True, "value": False})

    def test_reset_leaves_no_keyring_items_and_the_default_file(self):
        ok = {"ok": True, "value": None}
        self.assertEqual(self.invoke("update_secrets", {"sftpPassword": "sftp-test-pw",
                                                        "resticPassword": "restic-test-pw"}), ok)
        self.assertEqual(sorted(secret_items()), ["attribute.username = restic-password",
                                                  "attribute.username = sftp-password"])
        self.assertEqual(self.invoke("secrets_present"),
                         {"ok": True, "value": {"restic": True, "sftp": True}})
        for command, args in [("set_autostart", {"enabled": True}),
                              ("set_folders", {"folders": ["/x"]}),
                              ("set_paused", {"paused": True}),
                              ("set_schedule", {"schedule": "weekly"})]:
            self.assertEqual(self.invoke(command, args), ok)
        # The status change reaches the page before the reset's answer.
        reply = self.call("""new Promise(async (resolve, reject) => {
            const seen = [];
            const stop = await bridge.event.listen('status://changed',
                e => seen.push(['event', e.payload.configured, e.payload.paused]));
            const answer = await bridge.invoke('reset_app', {});
            seen.push(['answer', answer]);
            await stop();
            resolve(seen);
          })""")
        self.assertEqual(reply, {"ok": True, "value": [["event", False, False],
                                                       ["answer", None]]})
        self.assertEqual(secret_items(), [])
        self.assertEqual(self.invoke("secrets_present"),
                         {"ok": True, "value": {"restic": False, "sftp": False}})
        self.assertFalse(os.path.exists(self.autostart_entry))
        saved = self.saved()
        self.assertEqual(saved, self.invoke("get_config")["value"])
        self.assertEqual((saved["configured"], saved["folders"], saved["excludes"],
                          saved["schedule"], saved["paused"], saved["last_status"]),
                         (False, [self.session.home],
                          self.invoke("get_default_excludes")["value"], "daily", False,
                          "never"))
        # A second reset with nothing stored succeeds as well.
        self.assertEqual(self.invoke("reset_app"), ok)

    def test_hostile_input(self):
        ten_mb = "'x'.repeat(10 * 1024 * 1024)"
        # A 10 MB name comes back whole in the error; the page measures it.
        self.assertEqual(self.call(
            "bridge.invoke('set_schedule', {schedule: %s}).catch(e => e.length)" % ten_mb),
            {"ok": True, "value": len("unknown schedule: ") + 10 * 1024 * 1024})
        # Deep nesting: the bridge refuses it before any copy is made, wherever it stands;
        # a shallow list where texts are due is the dispatcher's argument error.
        deep = "JSON.parse('['.repeat(10000) + ']'.repeat(10000))"
        for args in ("{folders: %s}" % deep, "{folders: [], other: %s}" % deep):
            self.assertEqual(self.invoke_js("set_folders", args),
                             {"ok": False, "error":
                              "arguments of set_folders are nested deeper than 64 levels"})
        self.assertEqual(self.invoke_js("set_folders", "{folders: [[]]}"),
                         invalid("set_folders", "folders", LIST, "a list holding a list"))

        # Large lists are stored whole; get_status calls sent behind a large main call and
        # beside a large task call are answered too.
        many = "Array.from({length: 100000}, (_, i) => '/data/folder-' + i)"
        reply = self.call("""Promise.all([
            bridge.invoke('set_folders', {folders: %s}),
            bridge.invoke('get_status', {}).then(s => s.configured),
            bridge.invoke('list_dir', {snapshotId: 'x', path: %s}).then(v => 'value', e => typeof e),
            bridge.invoke('get_status', {}).then(s => s.schedule),
          ])""" % (many, ten_mb))
        self.assertEqual(reply, {"ok": True, "value": [None, False, "string", "daily"]})
        saved = self.saved()
        self.assertEqual(len(saved["folders"]), 100000)
        self.assertEqual(saved["folders"][99999], "/data/folder-99999")

        self.assertEqual(self.invoke_js("set_folders", "{folders: [%s]}" % ten_mb),
                         {"ok": True, "value": None})
        self.assertEqual(self.call("bridge.invoke('get_config').then(c => c.folders[0].length)"),
                         {"ok": True, "value": 10 * 1024 * 1024})

        # A newline is part of the name; the file stays valid JSON and keeps it.
        names = ["/home/u/two\nlines", "/home/u/tab\there", '/q"uote\\', "/naïve/日本"]
        self.assertEqual(self.invoke("set_folders", {"folders": names}),
                         {"ok": True, "value": None})
        self.assertEqual(self.saved()["folders"], names)
        self.assertEqual(self.invoke("get_config")["value"]["folders"], names)
        # Rejected calls with large arguments leave the saved record as it was.
        before = self.saved_bytes()
        self.assertEqual(self.invoke_js("set_folders", "{folders: [%s, 5]}" % ten_mb),
                         invalid("set_folders", "folders", LIST,
                                 "a list holding a number"))
        self.assertEqual(self.saved_bytes(), before)
        self.assertEqual(self.invoke("get_status")["ok"], True)


if __name__ == "__main__":
    unittest.main(argv=[sys.argv[0], "-v"])
