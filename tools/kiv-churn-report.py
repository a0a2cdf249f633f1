#!/usr/bin/env python3
"""kiv-churn-report.py: the report of a churn run (tools/kiv-churn.sh).

Reads the run's data files (fetches, events, relays-up, meta) and the
clients' logs, and writes into OUT: summary.txt, the data files of the plots
(outcomes.dat, build-cdf.dat, relays-up.dat, kills.dat) and the plots
themselves with gnuplot (outcomes.png, build-cdf.png, relays-up.png).
Prints the summary. Exit status 0 when every target holds: at least 95% of
the fetches complete, none stalled, none silently short or corrupted."""
import argparse
import os
import re
import subprocess
import sys
import time

LOG_LINE = re.compile(r"^(\w{3} +\d+ \d\d:\d\d:\d\d\.\d{3}) \[(\w+)\] (.*)$")


def log_time(stamp, year):
    """Seconds since the epoch of a log stamp ("Dec 13 15:19:09.982", local)."""
    base, ms = stamp.rsplit(".", 1)
    t = time.mktime(time.strptime(f"{year} {base}", "%Y %b %d %H:%M:%S"))
    return t + int(ms) / 1000.0


def read_client_log(path, year):
    """Circuit events, the directories received and the rounds of fetches in
    which no directory server answered, from a client's log."""
    builds, opened, failed, directories, unanswered = [], [], [], [], []
    want_running = None
    with open(path, errors="replace") as f:
        for line in f:
            m = LOG_LINE.match(line)
            if not m:
                if want_running is not None and line.startswith("running-routers "):
                    directories.append((want_running, set(line.split()[1:])))
                    want_running = None
                continue
            t, text = log_time(m.group(1), year), m.group(3)
            if text.startswith("Building a circuit"):
                builds.append(t)
            elif text.startswith("Circuit ") and " opened after " in text:
                opened.append((t, int(text.split(" opened after ")[1].split()[0])))
            elif text.startswith("Circuit build failed after "):
                failed.append((t, int(text.split("after ")[1].split()[0])))
            elif text.startswith("Received directory (size"):
                want_running = t
            elif text.startswith("No directory server answers"):
                unanswered.append(t)
    return builds, opened, failed, directories, unanswered


def percentile(values, p):
    if not values:
        return float("nan")
    s = sorted(values)
    return s[min(len(s) - 1, int(p * (len(s) - 1) + 0.5))]


def gnuplot(script, out_dir):
    try:
        subprocess.run(["gnuplot"], input=script, text=True, cwd=out_dir, check=True,
                       stdout=subprocess.DEVNULL, stderr=subprocess.PIPE)
        return True
    except (OSError, subprocess.CalledProcessError) as e:
        print(f"gnuplot could not draw the plots: {e}", file=sys.stderr)
        return False


def main():
    ap = argparse.ArgumentParser()
    ap.add_argument("--net", required=True)
    ap.add_argument("--data", required=True)
    ap.add_argument("--out", required=True)
    ap.add_argument("--period", type=int, default=10)
    ap.add_argument("--client-log", action="append", default=[])
    ap.add_argument("--authorities", default="", help="the authorities' names, separated by spaces")
    a = ap.parse_args()
    os.makedirs(a.out, exist_ok=True)

    meta = open(os.path.join(a.data, "meta")).read().split()
    start, end, size = float(meta[2]), float(meta[4]), int(meta[6])
    year = time.localtime(start).tm_year

    fetches = []
    path = os.path.join(a.data, "fetches")
    if os.path.exists(path):
        for line in open(path):
            client, s, e, rc, nbytes, ok = line.split()
            fetches.append((client, float(s), float(e), int(rc), int(nbytes), ok == "1"))

    def outcome(f):
        rc, ok = f[3], f[5]
        if rc == 0:
            return "complete" if ok else "silent"
        return "stalled" if rc == 28 else "error"

    counts = {k: 0 for k in ("complete", "error", "stalled", "silent")}
    for f in fetches:
        counts[outcome(f)] += 1
    clean_close = sum(1 for f in fetches if f[3] == 18)
    rc_seen = {}
    for f in fetches:
        if outcome(f) == "error":
            rc_seen[f[3]] = rc_seen.get(f[3], 0) + 1
    silent_detail = [f for f in fetches if outcome(f) == "silent"]
    error_times = [f[2] - f[1] for f in fetches if outcome(f) == "error"]

    events = []
    path = os.path.join(a.data, "events")
    if os.path.exists(path):
        for line in open(path):
            t, name, what = line.split()
            events.append((float(t), name, what))
    authorities = set(a.authorities.split())
    kills = [(t, n) for t, n, w in events if w == "killed"]
    authority_kills = [k for k in kills if k[1] in authorities]
    restarts = {}
    for t, n, w in events:
        if w == "restarted":
            restarts.setdefault(n, []).append(t)

    up, auths_up = [], []
    path = os.path.join(a.data, "relays-up")
    if os.path.exists(path):
        for line in open(path):
            fields = line.split()
            up.append((float(fields[0]), int(fields[1])))
            if len(fields) > 2:
                auths_up.append(int(fields[2]))

    builds, opened, failed, dirs = 0, [], [], []
    n_directories, n_unanswered, longest_without = 0, 0, 0.0
    for log in a.client_log:
        if os.path.exists(log):
            b, o, fl, d, un = read_client_log(log, year)
            builds += sum(1 for t in b if start <= t <= end)
            opened += [ms for t, ms in o if start <= t <= end]
            failed += [ms for t, ms in fl if start <= t <= end]
            dirs.append(d)
            # The longest a client went without a new directory during the run.
            times = [start] + [t for t, _ in d if start <= t <= end] + [end]
            longest_without = max(longest_without, max(b2 - b1 for b1, b2 in zip(times, times[1:])))
            n_directories += len(times) - 2
            n_unanswered += sum(1 for t in un if start <= t <= end)

    # How long a killed relay stays listed as running in what each client
    # has: until the first directory received after the kill that leaves it
    # out (or, if it came back first, until its restart).
    stays = []
    for tk, name in kills:
        back = min([t for t in restarts.get(name, []) if t > tk], default=None)
        for d in dirs:
            for t, running in d:
                if t <= tk:
                    continue
                if back is not None and t >= back:
                    break
                if name not in running:
                    stays.append(t - tk)
                    break

    total = len(fetches)
    pct = (lambda n: 100.0 * n / total) if total else (lambda n: 0.0)
    passed = total > 0 and counts["complete"] >= 0.95 * total and counts["stalled"] == 0 and \
        counts["silent"] == 0
    killed = f"{len(kills) - len(authority_kills)} relays killed with SIGKILL and restarted"
    if len(authorities) > 1:
        killed += f", and {len(authority_kills)} times one of the {len(authorities)} authorities"
    lines = [
        f"Churn run: {end - start:.0f} s, {killed}",
        f"fetches of {size} bytes: {total}",
        f"  complete, byte-identical:        {counts['complete']:6d} ({pct(counts['complete']):.1f}%)",
        f"  ended with an error the application saw: {counts['error']:6d} ({pct(counts['error']):.1f}%)"
        + (f"; curl statuses {dict(sorted(rc_seen.items()))}" if rc_seen else ""),
        f"    of which the stream closed cleanly before the end (curl 18, caught by the HTTP length): {clean_close}",
        (f"    time from the start of the fetch to the error: median {percentile(error_times, 0.5):.1f} s, "
         f"max {max(error_times):.1f} s" if error_times else "    (no fetch ended with an error)"),
        f"  stalled 30 s with no error (curl gave up): {counts['stalled']:6d}",
        f"  silently short or corrupted:     {counts['silent']:6d}",
    ]
    for f in silent_detail[:20]:
        lines.append(f"    silent: {f[0]} started {f[1] - start:.1f} s, {f[4]} bytes, digest "
                     f"{'matches' if f[5] else 'differs'}")
    n_failed = len(failed)
    lines += [
        f"circuit builds: {builds} attempted, {len(opened)} opened, {n_failed} failed"
        + (f" ({100.0 * n_failed / builds:.1f}%)" if builds else ""),
        f"  build time of the opened ones: median {percentile(opened, 0.5)} ms, 90% {percentile(opened, 0.9)} ms,"
        f" max {max(opened, default=0)} ms",
        f"a killed relay stays listed as running for the clients: median {percentile(stays, 0.5):.1f} s, "
        f"max {max(stays, default=float('nan')):.1f} s over {len(stays)} kill/client pairs "
        f"(directory period {a.period} s; a client's failed connect marks it down at once)",
        f"relays up: min {min((n for _, n in up), default=0)}, max {max((n for _, n in up), default=0)}"
        + (f"; authorities up: min {min(auths_up)}, max {max(auths_up)}"
           if auths_up and len(authorities) > 1 else ""),
        f"the clients' directories: {n_directories} received, {n_unanswered} rounds of fetches that no "
        f"directory server answered; the longest a client went without a new one: {longest_without:.0f} s",
        f"targets: >= 95% complete, no stall, nothing silent: {'PASS' if passed else 'FAIL'}",
    ]
    summary = "\n".join(lines) + "\n"
    with open(os.path.join(a.out, "summary.txt"), "w") as f:
        f.write(summary)
    print(summary, end="")

    # The plots' data.
    bin_s = 30 if end - start >= 300 else 10
    nbins = int((end - start) // bin_s) + 2
    bins = [{k: 0 for k in counts} for _ in range(nbins)]
    for f in fetches:
        i = max(0, min(nbins - 1, int((f[2] - start) // bin_s)))
        bins[i][outcome(f)] += 1
    with open(os.path.join(a.out, "outcomes.dat"), "w") as f:
        f.write("# seconds complete error stalled silent\n")
        for i, b in enumerate(bins):
            f.write(f"{i * bin_s} {b['complete']} {b['error']} {b['stalled']} {b['silent']}\n")
    with open(os.path.join(a.out, "build-cdf.dat"), "w") as f:
        f.write("# build_ms cumulative_fraction\n")
        for i, ms in enumerate(sorted(opened)):
            f.write(f"{ms} {(i + 1) / len(opened):.4f}\n")
    with open(os.path.join(a.out, "relays-up.dat"), "w") as f:
        f.write("# seconds relays_up\n")
        for t, n in up:
            f.write(f"{t - start:.1f} {n}\n")
    with open(os.path.join(a.out, "kills.dat"), "w") as f:
        f.write("# seconds relay\n")
        for t, n in kills:
            f.write(f"{t - start:.1f} {n}\n")

    term = "set terminal pngcairo size 900,480 font 'Sans,10'\n"
    gnuplot(term + f"""set output 'outcomes.png'
set title 'Fetch outcomes over time ({bin_s} s bins, by the end of each fetch)'
set xlabel 'seconds since the churn began'; set ylabel 'fetches'
set style data histograms; set style histogram rowstacked; set style fill solid 0.8 border -1
set boxwidth 0.9; set key outside right
set xtics rotate by -45
plot 'outcomes.dat' using 2:xtic(int($0) % 4 == 0 ? stringcolumn(1) : '') title 'complete' lc rgb '#2e8b57', \\
     '' using 3 title 'error seen' lc rgb '#ff8c00', '' using 4 title 'stalled' lc rgb '#8b0000', \\
     '' using 5 title 'silent' lc rgb '#000000'
""", a.out)
    gnuplot(term + """set output 'build-cdf.png'
set title 'Circuit build time of the clients (cumulative)'
set xlabel 'build time (ms)'; set ylabel 'fraction of opened circuits'
set yrange [0:1]; set grid; set logscale x
plot 'build-cdf.dat' using 1:2 with steps lw 2 title 'opened circuits'
""", a.out)
    gnuplot(term + f"""set output 'relays-up.png'
set title 'Relays up over time (dots: kills)'
set xlabel 'seconds since the churn began'; set ylabel 'relays up'
set yrange [0:*]; set grid
plot 'relays-up.dat' using 1:2 with steps lw 2 title 'relays up', \\
     'kills.dat' using 1:(0.5) with points pt 7 ps 0.6 title 'a relay killed'
""", a.out)
    return 0 if passed else 1


if __name__ == "__main__":
    sys.exit(main())
