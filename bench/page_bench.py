#!/usr/bin/python3
"""The page's speed in the real window: a folder of 100,000 entries, 1,000 snapshots, and a
minute of progress events. Run from a build directory of the test-automation build:

    xvfb-run -a -s "-screen 0 1280x800x24" dbus-run-session -- \\
        ../tests/support/with-keyring.sh /usr/bin/python3 ../bench/page_bench.py \\
        ./zarvo-backup [WORKDIR] [SECONDS]

or `cmake --build . --target page_bench`.

WORKDIR (default ./page-bench) keeps a folder of ENTRIES files and folders, a local restic
repository with one snapshot of it, and restic's `ls --json` output of that folder; a second
run reuses them. Printed:
  - restic's own `ls` of that folder (best and median of RUNS), and the page's time from the
    resolved list_dir reply to its rows painted, with the script work of the reply; then
    jumps through the whole folder, each checked for the right entries in restic's order,
    with the script work and the time to the frame of each jump;
  - 1,000 snapshots: from the resolved list_snapshots reply to the list painted;
  - SECONDS (default 60) of "backup://progress" events at 60 a second, sent through the
    shell's event path, then SECONDS more handed straight to the page's handlers: frames a
    second and the web process's memory over time.
The page's command wrapper answers from memory here, so the figures are the page's own.
"""
import json
import os
import statistics
import subprocess
import sys
import time

sys.path.insert(0, os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "tests", "ui"))
from ui_session import Program  # noqa: E402

ENTRIES = 100_000
DIRS = 1_000  # of the entries, folders (empty); the rest small files
SNAPSHOTS = 1_000
RUNS = 3
SCROLL_STEPS = 200
PASSWORD = "page-bench-password"


def restic(workdir, *args, **kw):
    env = dict(os.environ, RESTIC_REPOSITORY=os.path.join(workdir, "repo"),
               RESTIC_PASSWORD=PASSWORD, RESTIC_CACHE_DIR=os.path.join(workdir, "cache"))
    return subprocess.run(["restic", *args], env=env, check=True, capture_output=True, **kw)


def prepare(workdir):
    """The folder, its snapshot and restic's listing of it; made once per WORKDIR."""
    folder = os.path.join(os.path.abspath(workdir), "tree", "big")
    id_file = os.path.join(workdir, "snapshot-id")
    if not os.path.exists(id_file):
        os.makedirs(folder, exist_ok=True)
        for i in range(ENTRIES):
            name = os.path.join(folder, "entry-%06d" % i)
            if i % (ENTRIES // DIRS) == 0:
                os.makedirs(name, exist_ok=True)
            else:
                with open(name + ".txt", "w") as f:
                    f.write("x" * (i % 97))
        restic(workdir, "init")
        out = restic(workdir, "backup", "--json", folder, text=True).stdout
        summary = [json.loads(line) for line in out.splitlines() if '"summary"' in line][-1]
        with open(id_file, "w") as f:
            f.write(summary["snapshot_id"])
    with open(id_file) as f:
        snapshot_id = f.read().strip()
    return folder, snapshot_id


def restic_ls_seconds(workdir, snapshot_id, folder):
    times = []
    out = None
    for _ in range(RUNS):
        start = time.monotonic()
        out = restic(workdir, "ls", snapshot_id, "--json", folder, text=True).stdout
        times.append(time.monotonic() - start)
    return times, out


def node_entries(ls_output, folder):
    """What list_dir answers for `folder`: its children, folders first, then by name."""
    entries = []
    for line in ls_output.splitlines():
        node = json.loads(line)
        if node.get("struct_type") != "node" or os.path.dirname(node["path"]) != folder:
            continue
        entries.append({"name": node["name"], "path": node["path"],
                        "kind": "dir" if node.get("type") == "dir" else "file",
                        "size": node.get("size", 0), "mtime": node.get("mtime", "")})
    entries.sort(key=lambda e: (e["kind"] != "dir", e["name"].lower()))
    return entries


# Resolves a pending list_dir with the entries held in the page and times the script work of
# the reply (up to the next task) and the rows' first paint (the frame after). `__checkRows`
# checks that the rows drawn are the entries at their place in the order received.
PAINT_PROBE = """
const done = arguments[arguments.length - 1];
const [folder, steps] = [arguments[0], arguments[1]];
const entries = window.__benchEntries;
const list = document.getElementById('fileList');
let reply;
window.invoke = () => new Promise(resolve => { reply = resolve; });
state.activeSnapshot = {id: 'bench'};
browseDir(folder);
window.__check = { ordered: true, seen: 0 };
window.__checkRows = function () {
  const rows = list.getElementsByClassName('file-row');
  for (let i = 0; i < rows.length; i++) {
    if (rows[i].children[1].textContent !== entries[fileView.first + i].name) __check.ordered = false;
  }
  __check.seen = Math.max(__check.seen, fileView.last);
};
const t0 = performance.now();
reply(entries);
setTimeout(() => {
  const script = performance.now() - t0;
  requestAnimationFrame(() => setTimeout(() => {
    const painted = performance.now() - t0;
    __checkRows();
    done({script, painted, stride: Math.ceil(list.scrollHeight / steps)});
  }, 0));
}, 0);
"""

# COUNT scrolls of STRIDE pixels (fewer at the end of the folder), each timed for its script
# work and up to its frame, each checked.
SCROLL_PROBE = """
const done = arguments[arguments.length - 1];
const [stride, count] = [arguments[0], arguments[1]];
const list = document.getElementById('fileList');
const scrollScript = [], scrollFrame = [];
let left = count;
function step() {
  const end = list.scrollTop + list.clientHeight >= list.scrollHeight - 1;
  if (end || left-- === 0) {
    done({scrollScript, scrollFrame, end, ordered: __check.ordered, seen: __check.seen,
          rows: list.getElementsByClassName('file-row').length});
    return;
  }
  const t = performance.now();
  list.scrollTop += stride;
  drawRows(fileView);
  scrollScript.push(performance.now() - t);
  requestAnimationFrame(() => {
    scrollFrame.push(performance.now() - t);
    __checkRows();
    setTimeout(step, 0);
  });
}
step();
"""

SNAPSHOT_PROBE = """
const done = arguments[arguments.length - 1];
const snaps = arguments[0];
let reply;
window.invoke = () => new Promise(resolve => { reply = resolve; });
loadSnapshots();
const t0 = performance.now();
reply(snaps);
setTimeout(() => requestAnimationFrame(() => setTimeout(() => done({
  painted: performance.now() - t0,
  items: snapView.items.length,
  drawn: document.querySelectorAll('#snapList .snap-item').length}), 0)), 0);
"""

# Sends progress events at 60 a second and counts the page's frames in each second. SEND is
# the shell's emit (page -> native -> page), or the bridge's own delivery to the page's
# handlers, which leaves the shell's evaluation of each event out.
PROGRESS_START = """
window.__stopFrames = false;
window.__frames = [];
let count = 0, second = performance.now(), n = 0;
function frame(now) {
  count++;
  if (now - second >= 1000) { window.__frames.push(count); count = 0; second = now; }
  if (!window.__stopFrames) requestAnimationFrame(frame);
}
requestAnimationFrame(frame);
const started = performance.now();
window.__sender = setInterval(() => {
  // Catch up on late ticks so the rate stays 60 a second.
  const due = Math.floor((performance.now() - started) / (1000 / 60));
  for (; n <= due; n++) {
    SEND('backup://progress', {
      phase: 'uploading', percent: (n % 1000) / 10, files_done: n, total_files: 100000,
      bytes_done: n * 4096, total_bytes: 409600000, current: '/home/ana/file-' + n + '.txt',
      message: null});
  }
}, 1000 / 60);
window.__sent = () => n;
"""


def web_process_rss_kib(program_pid):
    """VmRSS of the program's WebKit web process."""
    for entry in os.listdir("/proc"):
        if not entry.isdigit():
            continue
        try:
            with open("/proc/%s/stat" % entry) as f:
                fields = f.read().rsplit(")", 1)[1].split()
            with open("/proc/%s/comm" % entry) as f:
                comm = f.read().strip()
            if int(fields[1]) == program_pid and comm.startswith("WebKitWebProces"):
                with open("/proc/%s/status" % entry) as f:
                    for line in f:
                        if line.startswith("VmRSS:"):
                            return int(line.split()[1])
        except (FileNotFoundError, ProcessLookupError, IndexError):
            continue
    return None


def summary(values, unit):
    return "min %.1f  median %.1f  max %.1f %s" % (min(values), statistics.median(values),
                                                   max(values), unit)


def main():
    program = sys.argv[1]
    workdir = sys.argv[2] if len(sys.argv) > 2 else "page-bench"
    seconds = int(sys.argv[3]) if len(sys.argv) > 3 else 60
    os.makedirs(workdir, exist_ok=True)
    folder, snapshot_id = prepare(workdir)
    ls_times, ls_out = restic_ls_seconds(workdir, snapshot_id, folder)
    entries = node_entries(ls_out, folder)
    print("restic ls of a folder of %d entries: best %.0f ms, median %.0f ms" % (
        len(entries), min(ls_times) * 1000, statistics.median(ls_times) * 1000), flush=True)

    app = Program(program)
    try:
        started = time.monotonic()
        app.js("window.__benchEntries = arguments[0]", entries)
        print("  (entries handed to the page in %.1f s)" % (time.monotonic() - started),
              flush=True)
        app.js("document.getElementById('setup').classList.add('hidden');"
               "document.getElementById('app').classList.remove('hidden');"
               "showView('snapshots')")
        runs = []
        for _ in range(RUNS):
            run = app.driver.execute_async_script(PAINT_PROBE, folder, SCROLL_STEPS)
            run["scrollScript"], run["scrollFrame"] = [], []
            while True:
                part = app.driver.execute_async_script(SCROLL_PROBE, run["stride"], 20)
                run["scrollScript"] += part["scrollScript"]
                run["scrollFrame"] += part["scrollFrame"]
                if part["end"]:
                    break
            run.update(part)
            runs.append(run)
            app.js("document.getElementById('fileList').replaceChildren()")
        for r in runs:
            assert r["ordered"] and r["seen"] == len(entries), r
        painted = [r["painted"] for r in runs]
        print("100,000 entries, reply to rows painted: %s (script work of the reply: %s)" % (
            summary(painted, "ms"), summary([r["script"] for r in runs], "ms")))
        print("  painted in %.2f %% of restic's best ls time (median run)" % (
            100 * statistics.median(painted) / (min(ls_times) * 1000)))
        print("  %d jumps through the folder: script %s; to the frame %s; rows in the "
              "document %d" % (SCROLL_STEPS, summary(sum((r["scrollScript"] for r in runs), []),
                                                     "ms"),
                               summary(sum((r["scrollFrame"] for r in runs), []), "ms"),
                               runs[0]["rows"]))

        snaps = [{"id": "%064x" % i, "short_id": "%08x" % i,
                  "time": "2024-03-%02dT%02d:00:00+00:00" % (1 + i % 28, i % 24),
                  "hostname": "box", "username": "ana", "paths": ["/home/ana", "/srv/data"],
                  "tags": None} for i in range(SNAPSHOTS)]
        snap_runs = []
        for _ in range(5):
            r = app.driver.execute_async_script(SNAPSHOT_PROBE, snaps)
            assert r["items"] == SNAPSHOTS and r["drawn"] > 0, r
            snap_runs.append(r["painted"])
        print("1,000 snapshots, reply to painted: %s" % summary(snap_runs, "ms"))

        app.js("showView('dashboard')")
        paths = [("through the shell", "window.__ZARVO__.event.emit"),
                 ("handed to the page's handlers", "window.__ZARVO__._dispatch")]
        for what, send in paths:
            rss = [web_process_rss_kib(app.pid())]
            app.js(PROGRESS_START.replace("SEND", send))
            start = time.monotonic()
            while time.monotonic() - start < seconds:
                time.sleep(5)
                rss.append(web_process_rss_kib(app.pid()))
            sent = app.js("clearInterval(window.__sender); window.__stopFrames = true;"
                          "return window.__sent()")
            frames = app.js("return window.__frames")[1:]  # the first second starts mid-way
            print("progress %s: %d events in %d s (%.1f a second)" % (what, sent, seconds,
                                                                     sent / seconds))
            print("  frames a second: %s" % summary(frames, "fps"))
            print("  web process RSS: start %d KiB, end %d KiB, max %d KiB (every 5 s: %s)" % (
                rss[0], rss[-1], max(rss), " ".join(str(v // 1024) for v in rss) + " MiB"))
    finally:
        app.close()


if __name__ == "__main__":
    main()
