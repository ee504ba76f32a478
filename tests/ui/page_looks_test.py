"""The page's looks in the real window: the minimum window size, long words in message boxes,
and the colour marks.

usage: page_looks_test.py PROGRAM ARTIFACTS_DIR  (see page_case.py)
"""
import hashlib
import os
import subprocess
import sys

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
from page_case import PageCase, iso, main, snapshot, status  # noqa: E402
from ui_session import TIMEOUT, wait_until, window_id  # noqa: E402

ARTIFACTS = sys.argv[2]


class LooksTest(PageCase):
    """Sizes and pixels, measured in the window."""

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
        self.minimum_window()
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

    def minimum_window(self):
        """Shrinks the window to its minimum size until the case ends."""
        window = window_id(self.app.pid())
        subprocess.run(["xdotool", "windowsize", window, "820", "560"], check=True,
                       timeout=TIMEOUT)
        self.addCleanup(subprocess.run, ["xdotool", "windowsize", window, "1040", "720"],
                        check=True, timeout=TIMEOUT)
        wait_until(lambda: self.js("return innerWidth === 820 && innerHeight === 560"),
                   lambda: "an 820x560 page, got %r" % self.js("return [innerWidth, innerHeight]"))

    def test_long_words_wrap_inside_their_boxes(self):
        # An error text may hold a word wider than its box: a snapshot id, a path.
        message = "Snapshot %s not found." % hashlib.sha256(b"gone").hexdigest()
        fits = ("const [box, panel] = [$(arguments[0]), arguments[1] && $(arguments[1])];"
                "const r = box.getBoundingClientRect();"
                "const p = panel ? panel.getBoundingClientRect() : {left: 0, right: innerWidth};"
                "return [box.textContent.includes(arguments[2]), r.width > 0,"
                "        box.scrollWidth <= box.clientWidth,"
                "        r.left >= p.left - 0.5 && r.right <= p.right + 0.5]")
        self.minimum_window()

        def check(box, panel):
            with self.subTest(box=box):
                self.assertEqual(self.js(fits, box, panel, message), [True, True, True, True])

        self.js("showMsg('#setupMsg', arguments[0], 'err')", message)
        check("#setupMsg", ".setup-card")
        self.enter_app({"list_snapshots": [{"error": message}, {"error": message},
                                           {"value": [snapshot(0)]}],
                        "list_dir": {"error": message},
                        "get_status": {"value": status(last_status="error",
                                                       last_error=message)}})
        check("#history p", "#history")
        check("#statusSub", ".status-banner")
        self.js("toast(arguments[0], 'err')", message)
        check("#toast", None)
        self.js("showView('snapshots')")
        self.app.settle()
        check("#snapList p", ".snap-list")
        self.js("loadSnapshots()")
        self.app.settle()
        self.js("$('.snap-item').click()")
        self.app.settle()
        check("#fileList .empty-hint", ".snap-browser")
        self.js("openRestore({kind: 'file', path: '/x'}); showMsg('#restoreMsg', arguments[0], "
                "'err')", message)
        check("#restoreMsg", ".modal-card")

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
    main()
