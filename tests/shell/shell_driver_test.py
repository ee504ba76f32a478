"""Drives shell_test_app's real window through WebKitWebDriver.

usage: shell_driver_test.py APP PAGE_DIR  (under Xvfb and a private D-Bus session)
"""
import os
import re
import socket
import subprocess
import sys
import tempfile
import threading
import time
import unittest

sys.path.insert(0, os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "support"))
from webdriver_session import TIMEOUT, Session, home_env, scaled, wait_until  # noqa: E402

APP, PAGE_DIR = sys.argv[1], sys.argv[2]


def run(*args):
    return subprocess.run(args, capture_output=True, text=True, timeout=TIMEOUT).stdout


class LoopbackServer:
    """Stands for a remote host on 127.0.0.1: answers every connection with a small HTTP reply
    and records the first line of each request."""

    def __init__(self):
        self.requests = []
        self.sock = socket.socket()
        self.sock.bind(("127.0.0.1", 0))
        self.sock.listen(16)
        self.port = self.sock.getsockname()[1]
        threading.Thread(target=self.serve, daemon=True).start()

    def serve(self):
        while True:
            try:
                conn, _ = self.sock.accept()
            except OSError:
                return
            with conn:
                conn.settimeout(5)
                try:
                    data = conn.recv(4096)
                except OSError:
                    data = b""
                self.requests.append(data.split(b"\r\n", 1)[0].decode("latin-1"))
                try:
                    conn.sendall(b"HTTP/1.1 200 OK\r\nContent-Length: 2\r\n"
                                 b"Access-Control-Allow-Origin: *\r\n\r\n;;")
                except OSError:
                    pass

    def close(self):
        self.sock.close()


class ShellWindowTest(unittest.TestCase):
    @classmethod
    def setUpClass(cls):
        # The app inherits the driver's environment: a home of its own, where it writes its log
        # and WebKit its caches.
        cls.state = tempfile.TemporaryDirectory()
        env = home_env(cls.state.name)
        cls.log_path = os.path.join(env["XDG_STATE_HOME"],
                                    "com.zarvo.shelltest/logs/shell-test.log")
        try:
            cls.session = Session(APP, env, "return window.scriptLoaded === true",
                                  "the page's script")
        except BaseException:
            cls.state.cleanup()
            raise
        cls.driver = cls.session.driver

    @classmethod
    def tearDownClass(cls):
        try:
            cls.session.close()
        finally:
            cls.state.cleanup()

    def app_log(self):
        try:
            with open(self.log_path) as f:
                return f.read()
        except FileNotFoundError:
            return ""

    def call(self, body):
        return self.session.call(body)

    def invoke(self, command, args=None):
        return self.session.invoke(command, args)

    def test_window_has_its_title_size_place_hints_icon_and_background(self):
        window_id = wait_until(lambda: run("xdotool", "search", "--name", "^Shell Test$").split(),
                               "the window")[0]
        info = run("xwininfo", "-id", window_id)
        geometry = {k: int(v) for k, v in re.findall(r"^\s*(Width|Height|Absolute upper-left X|"
                                                     r"Absolute upper-left Y):\s*(-?\d+)", info,
                                                     re.M)}
        self.assertEqual((geometry["Width"], geometry["Height"]), (640, 480))
        # Centred on the 1280 x 800 screen.
        self.assertEqual((geometry["Absolute upper-left X"], geometry["Absolute upper-left Y"]),
                         (320, 160))
        self.assertIn("minimum size: 400 by 300", run("xprop", "-id", window_id, "WM_NORMAL_HINTS"))
        # The icon's RGBA pixels, as the ARGB cardinals of the window property.
        self.assertIn("= 0x2, 0x2, 0xffff0000, 0xff00ff00, 0xff0000ff, 0xffffffff",
                      run("xprop", "-id", window_id, "-f", "_NET_WM_ICON", "32x", " = $0+",
                          "_NET_WM_ICON"))
        # Where the page draws nothing, the window's colour shows.
        pixel = run("import", "-window", "root", "-crop", "1x1+900+600", "txt:-")
        self.assertRegex(pixel, r"\(\s*15,\s*17,\s*23")

    def test_served_files_are_the_source_files_without_a_policy(self):
        for key, media_type in [("/index.html", "text/html"), ("/app.js", "text/javascript"),
                                ("/style.css", "text/css"),
                                ("/data/blob.bin", "application/octet-stream"),
                                ("/", "text/html"), ("/app.js?v=2", "text/javascript")]:
            with self.subTest(key=key):
                reply = self.call(
                    "fetch(%r).then(async r => ({status: r.status, type: r.headers.get("
                    "'content-type'), csp: r.headers.get('content-security-policy'), bytes: "
                    "Array.from(new Uint8Array(await r.arrayBuffer()))}))" % key)
                self.assertTrue(reply["ok"], reply)
                got = reply["value"]
                name = {"/": "index.html"}.get(key, key.split("?")[0].lstrip("/"))
                with open(os.path.join(PAGE_DIR, name), "rb") as f:
                    self.assertEqual(bytes(got["bytes"]), f.read())
                self.assertEqual((got["status"], got["type"], got["csp"]), (200, media_type, None))

    def test_unknown_path_is_refused(self):
        reply = self.call("fetch('/missing.js').then(async r => [r.status, await r.text()])")
        self.assertEqual(reply, {"ok": True, "value": [404, "not found: /missing.js"]})

    def test_bridge_answers_every_call_once(self):
        args = {"text": "ünï \"quote\" </script> \u2028", "n": [1, 2.5, None, True]}
        cases = [
            ("echo", args, {"ok": True, "value": {"args": args, "window": "main"}}),
            ("echo", None, {"ok": True, "value": {"args": {}, "window": "main"}}),
            ("async_echo", args, {"ok": True, "value": args}),
            ("fail", {}, {"ok": False, "error": "failed on purpose: \"quoted\" </script>"}),
            ("twice", {}, {"ok": True, "value": 1}),
            ("bad_utf8", {}, {"ok": True, "value": "a\ufffdb"}),
            ("get_statuz", {}, {"ok": False, "error": "command get_statuz not found"}),
            ("Echo", {}, {"ok": False, "error": "command Echo not found"}),
            ("drop", {}, {"ok": False, "error": "command drop ended without an answer"}),
        ]
        for command, call_args, expected in cases:
            with self.subTest(command=command):
                self.assertEqual(self.invoke(command, call_args), expected)
        self.assertEqual(self.call("bridge.invoke('echo', [1])"),
                         {"ok": False, "error": "arguments of echo must be an object"})
        # Many calls in flight at once each get their own answer.
        reply = self.call("Promise.all([...Array(50).keys()].map(i => bridge.invoke("
                          "i % 2 ? 'async_echo' : 'echo', {i}).then(v => v.i ?? v.args.i)))")
        self.assertEqual(reply, {"ok": True, "value": list(range(50))})

    def test_large_answers_arrive_whole(self):
        # Small, on either side of the size from which answers go in parts, and 15 MB; given
        # as JSON text, as list_dir answers (the texts below are given as values).
        for count in [3, 3500, 4000, 110000]:
            with self.subTest(count=count):
                reply = self.call(
                    "bridge.invoke('entries', {count: %d}).then(v => [v.length, v[0], "
                    "v[v.length - 1], JSON.stringify(v).length])" % count)
                self.assertTrue(reply["ok"], reply)
                length, first, last, size = reply["value"]
                self.assertEqual(length, count)
                self.assertEqual(first, {"name": "Entry_0.txt", "path": "/home/ana/wide/Entry_0.txt",
                                         "kind": "file", "size": 0,
                                         "mtime": "2024-03-01T10:00:00.123456789+01:00"})
                self.assertEqual(last["size"], count - 1)
                if count == 110000:
                    self.assertGreater(size, 15000000)
        for size in [10, 2000000]:
            with self.subTest(error_size=size):
                reply = self.call("bridge.invoke('long_error', {size: %d}).then(() => 'resolved',"
                                  " e => [typeof e, e.length, e.slice(-5)])" % size)
                self.assertEqual(reply, {"ok": True, "value": ["string", size + 4, "e end"]})
        # Characters of two, three and four bytes, cut wherever a part ends.
        reply = self.call("bridge.invoke('repeat', {text: 'ü€𝄞', count: 300000})"
                          ".then(v => v === 'ü€𝄞'.repeat(300000))")
        self.assertEqual(reply, {"ok": True, "value": True})

    def test_answers_for_a_page_that_has_gone_are_dropped(self):
        def reload():
            self.driver.refresh()
            wait_until(lambda: self.driver.execute_script(
                "return window.scriptLoaded === true && !window.oldPage"), "the new page")

        # A fresh page numbers its calls from 1, as does the next one.
        reload()
        self.driver.execute_script(
            "window.oldPage = true; window.oldAnswers = [];"
            "for (const [tag, size] of [['old-small', 10], ['old-large', 2000000]])"
            "  window.__ZARVO__.invoke('hold', {tag, size}).then(v => oldAnswers.push(v.tag));")
        # Calls are taken in order: once this one is answered both are held.
        self.assertTrue(self.invoke("echo")["ok"])
        reload()
        reply = self.call("""(async () => {
              const small = bridge.invoke('hold', {tag: 'new-small', size: 10});
              const large = bridge.invoke('hold', {tag: 'new-large', size: 2000000});
              await bridge.invoke('release');
              return [(await small).tag, (await large).tag, (await large).filler.length];
            })()""")
        self.assertEqual(reply, {"ok": True, "value": ["new-small", "new-large", 2000000]})

    def test_deeply_nested_messages_are_refused_before_use(self):
        # Forged without the token, far deeper than any copy of the value could survive.
        self.driver.execute_script(
            "const depth = 1000000; window.webkit.messageHandlers.zarvo.postMessage("
            "'{\"id\":1,\"command\":\"echo\",\"args\":{\"a\":' + '['.repeat(depth) + "
            "']'.repeat(depth) + '}}')")
        wait_until(lambda: "bridge message nested deeper than 64 levels in window main dropped"
                   in self.app_log(), lambda: "the refusal in the log: " + self.app_log()[-2000:])
        self.assertEqual(self.invoke("echo", {"still": "here"})["ok"], True)
        # Through the bridge, with the token: answered with an error, the program goes on.
        for depth, expected in [(62, {"ok": True}),
                                (63, {"ok": False,
                                      "error": "arguments of echo are nested deeper than 64 levels"}),
                                (5000, {"ok": False,
                                        "error": "arguments of echo are nested deeper than 64 levels"})]:
            with self.subTest(depth=depth):
                reply = self.call("(() => { let v = 0; for (let i = 0; i < %d; ++i) v = [v];"
                                  " return bridge.invoke('echo', {v}).then(() => 'sent'); })()"
                                  % depth)
                self.assertEqual(reply.get("ok"), expected["ok"], reply)
                if not expected["ok"]:
                    self.assertEqual(reply["error"], expected["error"])

    def test_shell_operations_follow_the_capability(self):
        cases = [
            ("shell:window.title", {"ok": True, "value": "Shell Test"}),
            ("shell:window.inner_size", {"ok": True, "value": {"width": 640, "height": 480}}),
            ("shell:window.is_visible", {"ok": True, "value": True}),
            ("shell:app.name", {"ok": True, "value": "Zarvo Shell Test"}),
            ("shell:app.version", {"ok": True, "value": "1.2.3"}),
            ("shell:window.set_size",
             {"ok": False, "error": "shell operation window.set_size is not allowed for window main"}),
            ("shell:window.center",
             {"ok": False, "error": "shell operation window.center is not allowed for window main"}),
            ("shell:app.identifier",
             {"ok": False, "error": "shell operation app.identifier is not allowed for window main"}),
        ]
        for command, expected in cases:
            with self.subTest(command=command):
                self.assertEqual(self.invoke(command, {}), expected)
        self.assertEqual(self.invoke("shell:window.title", {"label": "nope"}),
                         {"ok": False, "error": "window nope not found"})
        # Hide and show again through the granted operations.
        self.assertTrue(self.invoke("shell:window.hide", {})["ok"])
        self.assertEqual(self.invoke("shell:window.is_visible", {})["value"], False)
        self.assertTrue(self.invoke("shell:window.show", {})["ok"])
        self.assertEqual(self.invoke("shell:window.is_visible", {})["value"], True)

    def test_events_reach_listeners_until_unlisten(self):
        reply = self.call("""bridge.event.listen('test://tick', e => window.heard.push(e))
            .then(async unlisten => {
              await bridge.invoke('emit_native', {event: 'test://tick', payload: {n: 1}});
              await bridge.invoke('emit_native', {event: 'test://other', payload: 0});
              await unlisten();
              await bridge.invoke('emit_native', {event: 'test://tick', payload: {n: 2}});
              return window.heard.map(e => [e.event, e.payload]);
            })""")
        self.assertEqual(reply, {"ok": True, "value": [["test://tick", {"n": 1}]]})
        # An event the page emits reaches native listeners.
        reply = self.call("bridge.event.emit('page://ping', {from: 'page'})"
                          ".then(() => bridge.invoke('native_seen'))")
        self.assertEqual(reply, {"ok": True, "value": [{"from": "page"}]})

    def test_page_reaches_no_other_host(self):
        server = LoopbackServer()
        self.addCleanup(server.close)
        for scheme, web_socket in [("http", "ws"), ("https", "wss")]:
            base = "%s://127.0.0.1:%d" % (scheme, server.port)
            socket_url = "%s://127.0.0.1:%d/socket" % (web_socket, server.port)
            reply = self.call("""Promise.all([
                new Promise(done => { const s = document.createElement('script');
                  s.onload = () => done('script loaded'); s.onerror = () => done('refused');
                  s.src = '%(base)s/script.js'; document.head.appendChild(s); }),
                new Promise(done => { const i = new Image();
                  i.onload = () => done('image loaded'); i.onerror = () => done('refused');
                  i.src = '%(base)s/image.png'; }),
                fetch('%(base)s/fetch').then(() => 'fetched', () => 'refused'),
                new Promise(done => { const w = new WebSocket('%(socket)s');
                  w.onopen = () => done('socket open'); w.onerror = () => done('refused'); }),
              ])""" % {"base": base, "socket": socket_url})
            self.assertEqual(reply, {"ok": True, "value": ["refused"] * 4}, scheme)
        # A load from the page's own origin still goes through.
        self.assertEqual(self.call("fetch('/app.js').then(r => r.status)"),
                         {"ok": True, "value": 200})
        self.assertEqual(server.requests, [])

    def test_alert_and_confirm_are_the_shells_dialogs(self):
        def windows():
            return set(run("xdotool", "search", "--onlyvisible", "--name", "^Shell Test$").split())

        main = wait_until(windows, "the window")
        (window,) = main

        # Clicks until the dialog shows: on a loaded machine a click can be lost before the page
        # sees it. The listener fires once, so a later click never opens a second dialog. The
        # click goes near the window's corner, where a dialog centred on it never lies.
        def open_dialog():
            deadline = time.monotonic() + scaled(90)
            next_click = 0.0
            while time.monotonic() < deadline:
                shown = windows() - main
                if shown:
                    return shown.pop()
                if time.monotonic() >= next_click:
                    run("xdotool", "mousemove", "--window", window, "20", "20", "click", "1")
                    next_click = time.monotonic() + scaled(5)
                time.sleep(0.05)
            self.fail("no native dialog after %g s; the page's answer is %r" % (
                scaled(90), self.driver.execute_script("return window.answer")))
        # The page waits for the answer; the driver sends nothing until the dialog is gone. A
        # dialog that opens while a driver command is still under way is the driver's to
        # dismiss, so a click of the user's, not the driver, opens each one.
        for script, key, expected in [
            ("window.answer = confirm('Reset <b>everything</b>?')", "alt+o", True),
            ("window.answer = confirm('Reset?')", "Escape", False),
            ("alert('Done.'); window.answer = 'after the alert'", "Return", "after the alert"),
        ]:
            with self.subTest(script=script):
                self.driver.execute_script(
                    "window.answer = undefined; document.addEventListener('click', "
                    "() => setTimeout(() => { %s }, 0), {once: true})" % script)
                dialog = open_dialog()
                run("xdotool", "windowfocus", "--sync", dialog)
                run("xdotool", "key", "--window", dialog, key)
                wait_until(lambda: not windows() - main, "the dialog to close")
                self.assertEqual(self.driver.execute_script("return window.answer"), expected)

    def test_view_stays_on_its_origin(self):
        # Another host of the page's scheme: the scheme would serve it, the policy must not.
        self.driver.execute_script("location.href = 'zarvo://elsewhere/index.html'")
        wait_until(lambda: "navigation to zarvo://elsewhere/index.html refused" in self.app_log(),
                   lambda: "the refusal in the log: " + self.app_log()[-2000:])
        self.driver.execute_script("window.open('http://127.0.0.1:9/popup')")
        self.assertTrue(self.invoke("echo", {})["ok"])
        self.assertEqual(self.driver.current_url, "zarvo://localhost/index.html")
        self.assertEqual(len(self.driver.window_handles), 1)
        # A frame of the same origin gets no bridge of its own.
        reply = self.call("""new Promise(resolve => {
              const f = document.createElement('iframe');
              f.onload = () => resolve(typeof f.contentWindow.__ZARVO__);
              f.src = '/index.html'; document.body.appendChild(f); })""")
        self.assertEqual(reply, {"ok": True, "value": "undefined"})


if __name__ == "__main__":
    unittest.main(argv=[sys.argv[0], "-v"])
