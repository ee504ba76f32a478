#!/usr/bin/python3
"""Start-up time and idle memory of zarvo-backup next to a bare GTK + WebKit window showing
the same page. Run from a build directory with the bench targets built:

    xvfb-run -a -s "-screen 0 1280x800x24" dbus-run-session -- \\
        ../tests/support/with-keyring.sh /usr/bin/python3 ../bench/startup.py [RUNS]

Each run starts a program with a fresh home, takes the time from just before exec to the
first draw of the web view after its page has loaded (printed by the bench probe), waits
until it has been idle for a while, reads its VmRSS, and stops it. Programs alternate, and
the medians are reported.
"""
import os
import statistics
import subprocess
import sys
import tempfile
import threading
import time

IDLE_SECONDS = 3
BUILD = os.getcwd()


def run_once(argv):
    with tempfile.TemporaryDirectory() as home:
        env = dict(os.environ, HOME=home, XDG_CONFIG_HOME=os.path.join(home, "config"),
                   XDG_STATE_HOME=os.path.join(home, "state"))
        start = time.monotonic_ns()
        proc = subprocess.Popen(argv, env=env, stdout=subprocess.DEVNULL, stderr=subprocess.PIPE,
                                text=True)
        painted = threading.Event()
        at = []

        def drain():
            for line in proc.stderr:
                if line.startswith("first-paint ") and not at:
                    at.append(int(line.split()[1]))
                    painted.set()

        threading.Thread(target=drain, daemon=True).start()
        try:
            if not painted.wait(60):
                raise RuntimeError("no first paint from " + argv[0])
            time.sleep(IDLE_SECONDS)
            rss = 0
            with open(f"/proc/{proc.pid}/status") as status:
                for line in status:
                    if line.startswith("VmRSS:"):
                        rss = int(line.split()[1])
            return (at[0] - start) / 1e6, rss
        finally:
            proc.terminate()
            proc.wait()


def main():
    runs = int(sys.argv[1]) if len(sys.argv) > 1 else 7
    programs = {
        "zarvo-backup": [os.path.join(BUILD, "bench", "startup_bench_app")],
        "bare window": [os.path.join(BUILD, "bench", "startup_bench_bare")],
    }
    results = {name: [] for name in programs}
    run_once(programs["bare window"])  # warm the caches once, not counted
    for _ in range(runs):
        for name, argv in programs.items():
            results[name].append(run_once(argv))
    med = {name: (statistics.median(r[0] for r in rs), statistics.median(r[1] for r in rs))
           for name, rs in results.items()}
    print(f"{'program':<14} {'first paint ms':>15} {'VmRSS KiB':>10}   ({runs} runs, medians)")
    for name, (ms, rss) in med.items():
        print(f"{name:<14} {ms:>15.1f} {rss:>10d}")
    app, bare = med["zarvo-backup"], med["bare window"]
    print(f"ratio          {app[0] / bare[0]:>15.2f} {app[1] / bare[1]:>10.2f}   (goal: at most 1.10)")


if __name__ == "__main__":
    main()
