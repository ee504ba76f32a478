#!/usr/bin/python3
"""Round trips of get_status through the real bridge: 10,000 calls one after another, then
10,000 with 100 in flight, timed in the page from invoke to the resolved value. The program
(bridge_bench_app, the real program with a timed command handler) reports the time each
call spent in the dispatcher and the longest stall of its main loop. Needs a build with
-DZARVO_TEST_AUTOMATION=ON. Run from the build directory:

    xvfb-run -a -s "-screen 0 1280x800x24" dbus-run-session -- \\
        ../tests/support/with-keyring.sh /usr/bin/python3 ../bench/bridge_bench.py \\
        [ROUNDS [PROGRAM...]]

With several programs (builds of bridge_bench_app, default this build's), ROUNDS rounds
(default 1) alternate them, and the medians of each round are summed up per program.
"""
import os
import statistics
import sys
import tempfile

sys.path.insert(0, os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "tests",
                                "support"))
from webdriver_session import ProgramSession  # noqa: E402

CALLS = 10000  # the program's window
IN_FLIGHT = 100

CHUNK = 1000  # calls per WebDriver script, each well inside the client's timeout

# Per-call times in ms, kept in the page (window.benchTimes) so that only figures cross
# WebDriver.
RUN = """(async () => {
  const calls = %d, inFlight = %d;
  const times = window.benchTimes || (window.benchTimes = []);
  const one = async () => {
    const t0 = performance.now();
    await bridge.invoke('get_status', {bench: 1});
    times.push(performance.now() - t0);
  };
  const start = performance.now();
  let next = 0;
  const worker = async () => { while (next++ < calls) await one(); };
  await Promise.all(Array.from({length: inFlight}, worker));
  window.benchTotal = (window.benchTotal || 0) + performance.now() - start;
  return times.length;
})()"""
SUMMARY = """(() => {
  const times = window.benchTimes.sort((a, b) => a - b);
  const r = {calls: times.length, total_ms: window.benchTotal, min_ms: times[0],
             median_ms: times[times.length >> 1], max_ms: times[times.length - 1]};
  window.benchTimes = []; window.benchTotal = 0;
  return r;
})()"""


def run_program(bench_app):
    """One session: the medians (page round trip, dispatcher) of both ways of calling."""
    stats_dir = tempfile.TemporaryDirectory()
    stats = os.path.join(stats_dir.name, "stats")
    os.environ["ZARVO_BENCH_STATS"] = stats
    session = ProgramSession(
        bench_app, "return document.readyState === 'complete' && typeof window.__ZARVO__ === "
        "'object'", "the page and its bridge")
    medians = {}
    try:
        for label, in_flight in (("sequential", 1), ("%d in flight" % IN_FLIGHT, IN_FLIGHT)):
            for _ in range(CALLS // CHUNK):
                chunk = session.call(RUN % (CHUNK, in_flight))
                if not chunk["ok"]:
                    raise RuntimeError(chunk["error"])
            p = session.call(SUMMARY)["value"]
            medians[label] = p["median_ms"], p["total_ms"] / p["calls"]
            print("%-13s page round trip: min %.3f ms, median %.3f ms, max %.3f ms; "
                  "%d calls in %.0f ms (%.3f ms a call)"
                  % (label, p["min_ms"], p["median_ms"], p["max_ms"], p["calls"], p["total_ms"],
                     p["total_ms"] / p["calls"]))
        with open(stats) as f:
            for label, line in zip(("sequential", "%d in flight" % IN_FLIGHT), f):
                fields = dict(kv.split("=") for kv in line.split())
                print("%-13s dispatcher: min %s us, median %s us, max %s us; "
                      "longest main-loop stall %s us"
                      % (label, fields["handler_us_min"], fields["handler_us_median"],
                         fields["handler_us_max"], fields["loop_stall_us_max"]))
    finally:
        session.close()
        stats_dir.cleanup()
    return medians


def main():
    rounds = int(sys.argv[1]) if len(sys.argv) > 1 else 1
    programs = sys.argv[2:] or [os.path.join(os.getcwd(), "bench", "bridge_bench_app")]
    seen = {p: [] for p in programs}
    for _ in range(rounds):
        for program in programs:
            print("--", program, flush=True)
            seen[program].append(run_program(program))
    if rounds > 1 or len(programs) > 1:
        for program in programs:
            for label in seen[program][0]:
                med = [m[label][0] for m in seen[program]]
                per = [m[label][1] for m in seen[program]]
                print("%s %-13s median round trip min/median/max %.3f/%.3f/%.3f ms; "
                      "ms a call %.3f/%.3f/%.3f" % (program, label, min(med),
                                                   statistics.median(med), max(med), min(per),
                                                   statistics.median(per), max(per)))


if __name__ == "__main__":
    main()
