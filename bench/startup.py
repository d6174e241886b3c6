#!/usr/bin/env python3
"""Start-up of the program against a bare WebKitGTK window (startup_floor).

    tests/env/with_display.sh python3 bench/startup.py build/nuvrel-kelvra build/bench/startup_floor

Runs the two alternately, ten starts each by default, every start on an empty data root. For
each start it measures the time from exec to the line that says the main page has loaded
("window main: page loaded" from the program, "page loaded" from the floor), then lets the
start settle and sums the PSS (/proc/<pid>/smaps_rollup) over the process and every process
below it (the web processes). Prints the medians, the program's ratios to the floor (the
medians of the pairs' own ratios) and the differences.

With --once program or --once floor it makes one start of that side, prints its time to the
page in milliseconds and ends as soon as the page has loaded (killing it): a command for an
outside runner that alternates the two sides itself. A runner that times the whole command
also counts this script's own start and the killed processes' teardown, alike on both sides.
"""
import argparse
import os
import select
import shutil
import signal
import statistics
import subprocess
import tempfile
import time


def tree(pid):
    out, todo = [], [pid]
    while todo:
        p = todo.pop()
        out.append(p)
        try:
            for task in os.listdir(f"/proc/{p}/task"):
                with open(f"/proc/{p}/task/{task}/children") as f:
                    todo.extend(int(c) for c in f.read().split())
        except OSError:
            pass
    return out


def pss_kib(pid):
    total = 0
    for p in tree(pid):
        try:
            with open(f"/proc/{p}/smaps_rollup") as f:
                for line in f:
                    if line.startswith("Pss:"):
                        total += int(line.split()[1])
        except OSError:
            pass
    return total


def one_start(argv, marker, settle, timeout, measure=True):
    root = tempfile.mkdtemp(prefix="kelvra-bench-")
    runtime = os.path.join(root, "runtime")
    os.mkdir(runtime, 0o700)
    env = dict(os.environ, LOCALAPPDATA=os.path.join(root, "local"), XDG_RUNTIME_DIR=runtime,
               HOME=os.path.join(root, "home"))
    os.makedirs(env["LOCALAPPDATA"])
    os.makedirs(env["HOME"])
    argv = [a.replace("{root}", root) for a in argv]
    start = time.monotonic()
    proc = subprocess.Popen(argv, stdout=subprocess.PIPE, stderr=subprocess.DEVNULL, env=env,
                            start_new_session=True)
    elapsed = None
    buf = b""
    try:
        while elapsed is None:
            left = timeout - (time.monotonic() - start)
            if left <= 0 or not select.select([proc.stdout], [], [], left)[0]:
                raise RuntimeError(f"{argv[0]}: no \"{marker}\" within {timeout}s")
            chunk = os.read(proc.stdout.fileno(), 65536)
            if not chunk:
                raise RuntimeError(f"{argv[0]} ended before its page loaded")
            buf += chunk
            if marker.encode() in buf:
                elapsed = time.monotonic() - start
        # Keep draining the output while the start settles, so that the program never blocks.
        end = time.monotonic() + settle
        while (left := end - time.monotonic()) > 0:
            if select.select([proc.stdout], [], [], left)[0] and not os.read(proc.stdout.fileno(), 65536):
                break
        memory = pss_kib(proc.pid) if measure else None
    finally:
        try:
            # A single start for an outside timer ends at once, so that the timer sees the
            # same ending on both sides rather than the program's orderly shutdown.
            os.killpg(proc.pid, signal.SIGTERM if measure else signal.SIGKILL)
            proc.wait(10)
        except (ProcessLookupError, subprocess.TimeoutExpired):
            try:
                os.killpg(proc.pid, signal.SIGKILL)
            except ProcessLookupError:
                pass
            proc.wait()
        shutil.rmtree(root, ignore_errors=True)
    return elapsed, memory


def main():
    ap = argparse.ArgumentParser()
    ap.add_argument("program")
    ap.add_argument("floor")
    ap.add_argument("--runs", type=int, default=10)
    ap.add_argument("--settle", type=float, default=3.0, help="seconds after the page loaded before PSS")
    ap.add_argument("--timeout", type=float, default=120.0)
    ap.add_argument("--once", choices=("program", "floor"), help="one start of that side: its time to the page in ms")
    args = ap.parse_args()
    kinds = {
        "program": ([os.path.abspath(args.program)], "window main: page loaded"),
        "floor": ([os.path.abspath(args.floor), "{root}/floor-web"], "page loaded"),
    }
    if args.once:
        argv, marker = kinds[args.once]
        elapsed, _ = one_start(argv, marker, 0.0, args.timeout, measure=False)
        print(f"{elapsed * 1000:.0f}", flush=True)
        return
    results = {k: [] for k in kinds}
    for i in range(args.runs):
        for name in (("program", "floor") if i % 2 == 0 else ("floor", "program")):
            argv, marker = kinds[name]
            t, m = one_start(argv, marker, args.settle, args.timeout)
            results[name].append((t, m))
            print(f"run {i + 1:2} {name:8} {t * 1000:8.0f} ms {m / 1024:8.1f} MiB", flush=True)
    med = {k: (statistics.median(t for t, _ in v), statistics.median(m for _, m in v)) for k, v in results.items()}
    for k, (t, m) in med.items():
        print(f"median {k:8} {t * 1000:8.0f} ms {m / 1024:8.1f} MiB")
    # Each ratio is the median of the pairs' own ratios: the two starts of a pair run back to
    # back, so that a machine that slows down or speeds up between pairs moves both alike.
    pairs = list(zip(results["program"], results["floor"]))
    time_ratio = statistics.median(p[0] / f[0] for p, f in pairs)
    pss_ratio = statistics.median(p[1] / f[1] for p, f in pairs)
    print(f"ratio time {time_ratio:.3f}x  PSS {pss_ratio:.3f}x (medians of {len(pairs)} alternated pairs)")
    # PSS shares a library's pages among every process on the machine that maps them, so the
    # floor (mostly shared libraries) shrinks while other web views run and the ratio moves;
    # the difference is what the program adds and stays put.
    print(f"difference time {(med['program'][0] - med['floor'][0]) * 1000:+.0f} ms  "
          f"PSS {(med['program'][1] - med['floor'][1]) / 1024:+.1f} MiB")


if __name__ == "__main__":
    main()
