#!/usr/bin/python3
"""Memory under a stream of progress events, with no WebDriver attached: the program
(bench/bridge_bench_app, emitting "backup://progress" through the shell at RATE a second) and,
at the same time, a bare WebKit window (bench/startup_bench_bare) showing the same page, whose
stand-in bridge hands the page's handlers the same events made in the page. Run from a
build directory of the test-automation build:

    xvfb-run -a -s "-screen 0 1280x800x24" dbus-run-session -- \\
        ../tests/support/with-keyring.sh /usr/bin/python3 ../bench/events_bench.py [SECONDS]

SECONDS (default 600) of events after a warm-up of WARM_UP seconds; VmRSS of both web
processes and of the program every SAMPLE seconds; growth from the end of the warm-up.
"""
import os
import signal
import subprocess
import sys
import tempfile
import time

BUILD = os.getcwd()
RATE = 60
WARM_UP = 20
SAMPLE = 10


def rss_kib(pid):
    try:
        with open("/proc/%d/status" % pid) as f:
            for line in f:
                if line.startswith("VmRSS:"):
                    return int(line.split()[1])
    except FileNotFoundError:
        pass
    return None


def web_process(pid):
    """The WebKit web process started by `pid`."""
    for entry in os.listdir("/proc"):
        if not entry.isdigit():
            continue
        try:
            with open("/proc/%s/stat" % entry) as f:
                ppid = int(f.read().rsplit(")", 1)[1].split()[1])
            with open("/proc/%s/comm" % entry) as f:
                comm = f.read().strip()
        except (FileNotFoundError, ProcessLookupError, IndexError):
            continue
        if ppid == pid and comm.startswith("WebKitWebProces"):
            return int(entry)
    return None


def main():
    seconds = int(sys.argv[1]) if len(sys.argv) > 1 else 600
    home = tempfile.TemporaryDirectory()
    env = dict(os.environ, HOME=home.name, XDG_CONFIG_HOME=os.path.join(home.name, "config"),
               XDG_STATE_HOME=os.path.join(home.name, "state"),
               ZARVO_BENCH_PROGRESS_HZ=str(RATE))
    procs = {
        "program": subprocess.Popen([os.path.join(BUILD, "bench", "bridge_bench_app")], env=env,
                                    stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL),
        "bare": subprocess.Popen([os.path.join(BUILD, "bench", "startup_bench_bare")], env=env,
                                 stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL),
    }
    try:
        web = {}
        deadline = time.monotonic() + 60
        while len(web) < 2 and time.monotonic() < deadline:
            for name, proc in procs.items():
                if name not in web and web_process(proc.pid):
                    web[name] = web_process(proc.pid)
            time.sleep(0.2)
        if len(web) < 2:
            raise SystemExit("no web process for %s" % (set(procs) - set(web)))
        time.sleep(WARM_UP)
        rows = []
        start = time.monotonic()
        while True:
            rows.append((time.monotonic() - start, rss_kib(web["program"]),
                         rss_kib(web["bare"]), rss_kib(procs["program"].pid)))
            if rows[-1][0] >= seconds:
                break
            time.sleep(SAMPLE)
        print("%d s of %d events a second after %d s of warm-up; VmRSS MiB" % (
            seconds, RATE, WARM_UP))
        print("  %6s %14s %14s %10s" % ("s", "program's web", "bare web", "program"))
        for t, pw, bw, p in rows:
            print("  %6.0f %14.1f %14.1f %10.1f" % (t, pw / 1024, bw / 1024, p / 1024))
        first, last = rows[0], rows[-1]
        grow = [(last[i] - first[i]) / 1024 for i in (1, 2, 3)]
        print("growth: program's web process %.1f MiB, bare window's %.1f MiB (difference "
              "%.1f MiB); program %.1f MiB" % (grow[0], grow[1], grow[0] - grow[1], grow[2]))
    finally:
        for proc in procs.values():
            proc.send_signal(signal.SIGTERM)
            try:
                proc.wait(timeout=10)
            except subprocess.TimeoutExpired:
                proc.kill()
                proc.wait()
        home.cleanup()


if __name__ == "__main__":
    main()
