#!/usr/bin/python3
"""Reading commands through the real page, next to the same restic commands run directly.
Run from a build directory of the test-automation build (-DZARVO_TEST_AUTOMATION=ON), as
root (the private sshd needs it):

    xvfb-run -a -s "-screen 0 1280x800x24" dbus-run-session -- \\
        ../tests/support/with-keyring.sh /usr/bin/python3 ../bench/commands_bench.py \\
        [WORKDIR] [RUNS] [list_dir]

WORKDIR (default ./commands-bench-page) keeps folders of 100,000 and 10,000 small files; two
repositories in the sftp user's home outlive it (zarvo-bench-wide: one snapshot of those
folders; zarvo-bench-many: 1,000 snapshots of a small folder), so a second run reuses
everything. With "list_dir" only that part runs (and zarvo-bench-many is not made).

  list_dir   the folders of 10,000 and 100,000 children, from the page's invoke to the
             resolved array in the page's script, alternating with `restic ls ID --json
             FOLDER` run here with the same environment and global options, its output read
             to the end; the program's memory (VmRSS) before the first listing of 100,000 and
             a second after each; the longest stall of the program's main loop from the
             call to the next call (the program is bench/bridge_bench_app)
  dashboard  get_stats and list_snapshots invoked at the same moment on the 1,000-snapshot
             repository, alternating with the same three restic runs done directly (stats,
             then snapshots, beside a second snapshots)
min, median and max of RUNS (default 7) each.
"""
import json
import os
import statistics
import subprocess
import sys
import threading
import time

sys.path.insert(0, os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "tests",
                                "support"))
from webdriver_session import Session, stop  # noqa: E402

BUILD = os.getcwd()
WORK = os.path.abspath(sys.argv[1] if len(sys.argv) > 1 else "commands-bench-page")
RUNS = int(sys.argv[2]) if len(sys.argv) > 2 else 7
LIST_ONLY = len(sys.argv) > 3 and sys.argv[3] == "list_dir"
CHILDREN = (10000, 100000)
SNAPSHOTS = 1000
PASSWORD = "bench"


def run(argv, env=None, **kw):
    return subprocess.run(argv, env=env, check=True, **kw)


def prepare(server):
    """Both repositories, made once with a local path and handed to the sftp user."""
    home = server["home"]
    wide_repo, many_repo = os.path.join(home, "zarvo-bench-wide"), os.path.join(home,
                                                                               "zarvo-bench-many")
    folders = {n: os.path.join(WORK, "wide" if n == 100000 else "wide%d" % n) for n in CHILDREN}
    if os.path.exists(os.path.join(WORK, "done")):
        return wide_repo, many_repo, folders
    print("creating %s files and %d snapshots (once)..." % (CHILDREN, SNAPSHOTS), flush=True)
    for n, folder in folders.items():
        os.makedirs(folder, exist_ok=True)
        for i in range(n):
            with open(os.path.join(folder, "Entry_%d.txt" % i), "w") as f:
                f.write("%d\n" % i)
    small = os.path.join(WORK, "small")
    os.makedirs(small, exist_ok=True)
    with open(os.path.join(small, "a.txt"), "w") as f:
        f.write("a\n")
    for repo in (wide_repo,) if LIST_ONLY else (wide_repo, many_repo):
        subprocess.run(["rm", "-rf", repo])
        env = dict(os.environ, RESTIC_REPOSITORY=repo, RESTIC_PASSWORD=PASSWORD,
                   RESTIC_CACHE_DIR=os.path.join(WORK, "cache"))
        run(["restic", "init", "-q"], env)
        if repo == wide_repo:
            run(["restic", "backup", "-q"] + list(folders.values()), env)
        else:
            # Four at a time (a backup takes a shared lock), each without the shared cache.
            run(["xargs", "-P", "4", "-n", "1", "sh", "-c",
                 'restic backup -q --no-cache --host "h$1" "$0" >/dev/null', small],
                env, input="\n".join(str(i) for i in range(SNAPSHOTS)), text=True)
        run(["chown", "-R", server["user"] + ":", repo])
    open(os.path.join(WORK, "done"), "w").close()
    return wide_repo, many_repo, folders


def rss_mib(pid):
    with open("/proc/%d/status" % pid) as f:
        for line in f:
            if line.startswith("VmRSS:"):
                return int(line.split()[1]) / 1024.0
    return 0.0


def stats_of(values):
    return "%8.3f %8.3f %8.3f" % (min(values), statistics.median(values), max(values))


def main():
    os.makedirs(WORK, exist_ok=True)
    sshd = subprocess.Popen([os.path.join(BUILD, "tests", "support", "sshd_helper")],
                            stdin=subprocess.PIPE, stdout=subprocess.PIPE, text=True)
    server = json.loads(sshd.stdout.readline())
    wide_repo, many_repo, folders = prepare(server)
    home = os.path.join(WORK, "home")
    subprocess.run(["rm", "-rf", home])
    os.makedirs(home)
    env = dict(os.environ, HOME=home, XDG_CONFIG_HOME=os.path.join(home, "config"),
               XDG_STATE_HOME=os.path.join(home, "state"),
               RESTIC_CACHE_DIR=os.path.join(WORK, "cache-sftp"),
               PATH=server["ssh_shim_dir"] + ":" + os.environ["PATH"],
               ZARVO_BENCH_STATS=os.path.join(WORK, "stall-stats"), ZARVO_BENCH_WINDOW="1")
    stall_file = env["ZARVO_BENCH_STATS"]
    if os.path.exists(stall_file):
        os.remove(stall_file)
    pid_file = os.path.join(home, "program.pid")
    launcher = os.path.join(home, "launch-program")
    with open(launcher, "w") as f:
        f.write('#!/bin/sh\necho $$ > "%s"\nexec "%s" "$@"\n' %
                (pid_file, os.path.join(BUILD, "bench", "bridge_bench_app")))
    os.chmod(launcher, 0o700)
    session = Session(launcher, env, "return typeof window.__ZARVO__ === 'object'", "the page")
    try:
        def invoke(command, args=None):
            reply = session.invoke(command, args)
            if not reply["ok"]:
                raise SystemExit("%s: %s" % (command, reply["error"]))
            return reply["value"]

        def connect(repo):
            invoke("test_connection", {"host": server["host"], "user": server["user"],
                                       "port": server["port"], "path": repo,
                                       "sftpPassword": server["password"],
                                       "resticPassword": PASSWORD})

        direct_env = dict(env, RESTIC_PASSWORD=PASSWORD, RESTIC_PROGRESS_FPS="1",
                          SSHPASS=server["password"])
        sftp_command = ("sshpass -e ssh %s@%s -p %d -o StrictHostKeyChecking=accept-new "
                        "-o BatchMode=no -s sftp" % (server["user"], server["host"],
                                                     server["port"]))

        def restic(repo, *args):
            start = time.monotonic()
            out = subprocess.run(["restic", "-o", "sftp.connections=5", "-o",
                                  "sftp.command=" + sftp_command] + list(args),
                                 env=dict(direct_env, RESTIC_REPOSITORY="sftp:%s@%s:%s" % (
                                     server["user"], server["host"], repo)),
                                 capture_output=True, check=True)
            return time.monotonic() - start, out.stdout

        def page_call(body):
            """Runs `body` (a promise expression using `bridge`) in the page and polls for its
            outcome: a call may take longer than one WebDriver request may."""
            session.driver.execute_script(
                "window.__bench = undefined; const bridge = window.__ZARVO__;"
                "Promise.resolve().then(() => " + body + ").then("
                "v => window.__bench = {ok: true, value: v}, "
                "e => window.__bench = {ok: false, error: String(e)});")
            while True:
                time.sleep(0.05)
                outcome = session.driver.execute_script("return window.__bench")
                if outcome is not None:
                    return outcome

        invoke("set_schedule", {"schedule": "manual"})
        connect(wide_repo)
        sid = invoke("list_snapshots")[0]["id"]
        with open(pid_file) as f:
            pid = int(f.read())

        def stall_ms():
            """The main loop's longest stall since the bench call before this one."""
            invoke("get_status", {"bench": 1})
            with open(stall_file) as f:
                return float(f.read().split()[-1].split("=")[1]) / 1000.0

        page = {n: [] for n in CHILDREN}
        direct = {n: [] for n in CHILDREN}
        stalls = {n: [] for n in CHILDREN}
        answered, out_size = {}, {}
        rss_before = rss_mib(pid)
        rss_after = []
        for _ in range(RUNS):
            for n in CHILDREN:
                stall_ms()  # the stall window starts here
                reply = page_call(
                    "(() => { const t0 = performance.now(); return bridge.invoke('list_dir', "
                    "{snapshotId: %s, path: %s, bench: 1}).then(v => [performance.now() - t0,"
                    " v.length]); })()" % (json.dumps(sid), json.dumps(folders[n])))
                if not reply["ok"]:
                    raise SystemExit("list_dir: %s" % reply["error"])
                page[n].append(reply["value"][0] / 1000.0)
                answered[n] = reply["value"][1]
                stalls[n].append(stall_ms())
                if n == 100000:
                    time.sleep(1)  # the page has the answer; let the shell give it back
                    rss_after.append(rss_mib(pid))
                seconds, out = restic(wide_repo, "ls", sid, "--json", folders[n])
                direct[n].append(seconds)
                out_size[n] = len(out)
        for n in CHILDREN:
            print("list_dir of %d children (%d answered), %d runs; seconds min/median/max"
                  % (n, answered[n], RUNS))
            print("  page invoke -> array   %s" % stats_of(page[n]))
            print("  restic ls --json       %s   (%d bytes of output)" % (stats_of(direct[n]),
                                                                         out_size[n]))
            print("  median ratio           %8.3f" % (statistics.median(page[n]) /
                                                     statistics.median(direct[n])))
            print("  longest main-loop stall, call to next call: ms %s" % stats_of(stalls[n]))
        print("program VmRSS before the first 100,000 listing %.1f MiB; 1 s after each: %s MiB"
              % (rss_before, " ".join("%.1f" % v for v in rss_after)))
        if LIST_ONLY:
            return
        connect(many_repo)
        page, direct = [], []
        for _ in range(RUNS):
            reply = page_call(
                "(() => { const t0 = performance.now(); return Promise.all(["
                "bridge.invoke('get_stats'), bridge.invoke('list_snapshots')]).then(([s, l]) => "
                "[performance.now() - t0, s.snapshot_count, l.length]); })()")
            if not reply["ok"]:
                raise SystemExit("dashboard: %s" % reply["error"])
            page.append(reply["value"][0] / 1000.0)
            counts = reply["value"][1:]
            start = time.monotonic()
            beside = threading.Thread(target=restic, args=(many_repo, "snapshots", "--json"))
            beside.start()
            restic(many_repo, "stats", "--json", "--mode", "raw-data")
            restic(many_repo, "snapshots", "--json")
            beside.join()
            direct.append(time.monotonic() - start)
        print("dashboard pair on %d snapshots (counted %s), %d runs; seconds min/median/max"
              % (SNAPSHOTS, counts, RUNS))
        print("  page get_stats + list_snapshots %s" % stats_of(page))
        print("  restic stats;snapshots | snapshots %s" % stats_of(direct))
        print("  median ratio           %8.3f" % (statistics.median(page) /
                                                 statistics.median(direct)))
    finally:
        session.close()
        try:
            with open(pid_file) as f:
                stop(int(f.read()))
        except (FileNotFoundError, ValueError):
            pass
        sshd.stdin.close()
        sshd.wait()


if __name__ == "__main__":
    main()
