"""The page's formatting rules, run inside WebKit as tables: relative times, sizes, names,
dates, escaping, status labels and dots.

usage: page_format_test.py PROGRAM ARTIFACTS_DIR  (see page_case.py)
"""
import os
import sys

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
from page_case import NOW_MS, PageCase, iso, main, status  # noqa: E402


class FormatTest(PageCase):
    """Each rule over a table of inputs."""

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


if __name__ == "__main__":
    main()
