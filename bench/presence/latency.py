"""Presence latency: stamps the lines of "ubus listen lanroster.client", waits for the events
that actions expect, and prints p50 and p99 from each action to its event.

  latency.py stamp <file>                      stdin lines to <file>, each after its arrival in ns
  latency.py wait <actions> <events dir> <from> <timeout s>
                                               until every action from line <from> on has its event
  latency.py report <target table> <mesh dir>...
                                               one table of the rounds of every mesh
  latency.py quiet <mesh dir> <seconds>        the quiet LAN's events and cycles

An action line: "<t ns> <mode> <scenario> <node> <action> <MAC> [<round>]": the event <action>
for <MAC> on <node>'s listener (<events dir>/<node>), the first one after <t> and before the
next action on the same MAC.  A mesh dir holds its "actions", "events/<node>" and "done" (the
"<mode> <round>" whose events were all awaited; the rounds of a mesh that failed midway count
up to its last whole one).  The meshes are apart: the same MAC in two of them is two clients.
"""
import json
import os
import sys
import time


def stamp(path):
    with open(path, "a", buffering=1) as out:
        for line in sys.stdin:
            out.write("%d %s" % (time.time_ns(), line))


def events(folder):
    """(node, action, mac) -> sorted arrival times."""
    seen = {}
    for node in os.listdir(folder):
        with open(os.path.join(folder, node), errors="replace") as f:
            for line in f:
                t, _, text = line.partition(" ")
                try:
                    e = json.loads(text)["lanroster.client"]
                    key = (node, e["action"], e["client"]["mac"])
                except (ValueError, KeyError, TypeError):
                    continue
                seen.setdefault(key, []).append(int(t))
    for v in seen.values():
        v.sort()
    return seen


def actions(path, start=0):
    rows = []
    with open(path) as f:
        for n, line in enumerate(f):
            w = line.split()
            if len(w) in (6, 7):
                rows.append((n, int(w[0]), w[1], w[2], w[3], w[4], w[5], w[6] if len(w) == 7 else ""))
    # The window of each action ends at the next later action on the same MAC (one change
    # watched on two nodes is two lines of the same time).
    ends = []
    for r in rows:
        later = [o[1] for o in rows if o[6] == r[6] and o[1] > r[1]]
        ends.append(min(later) if later else None)
    return [(r, ends[i]) for i, r in enumerate(rows) if r[0] >= start]


def latency(seen, row, end):
    _, t, _, _, node, action, mac, _ = row
    for at in seen.get((node, action, mac), []):
        if at >= t and (end is None or at < end):
            return (at - t) / 1e9
    return None


def wait(path, folder, start, timeout):
    deadline = time.time() + timeout
    while True:
        seen = events(folder)
        if all(latency(seen, r, e) is not None for r, e in actions(path, start)):
            return 0
        if time.time() > deadline:
            return 1
        time.sleep(0.2)


def pct(values, p):
    """Nearest rank."""
    if not values:
        return None
    v = sorted(values)
    k = max(0, min(len(v) - 1, -(-p * len(v) // 100) - 1))
    return v[int(k)]


def cell(got):
    """p50, p99, count and misses of one cell's latencies (None: missed), as printed."""
    ok = [x for x in got if x is not None]
    p50, p99 = pct(ok, 50), pct(ok, 99)
    return ["-" if p50 is None else "%.2f s" % p50, "-" if p99 is None else "%.2f s" % p99,
            "%d" % len(got), "%d" % (len(got) - len(ok))]


def report(targets, folders):
    cells = {}
    done = {}
    for folder in folders:
        try:
            with open(os.path.join(folder, "done")) as f:
                whole = {tuple(line.split()) for line in f if len(line.split()) == 2}
        except OSError:
            whole = set()
        seen = events(os.path.join(folder, "events"))
        path = os.path.join(folder, "actions")
        for r, e in (actions(path) if os.path.exists(path) else []):
            if (r[2], r[7]) not in whole:
                continue
            cells.setdefault(((r[3], r[4]), r[2]), []).append(latency(seen, r, e))
        for mode, _ in whole:
            done[mode] = done.get(mode, 0) + 1
    rows = []
    with open(targets) as f:
        for line in f:
            if line.strip() and not line.startswith("#"):
                rows.append(line.rstrip("\n").split("|"))
    fmt = "%-30s %-5s | %7s %7s %4s %6s | %7s %7s %4s %6s | %s"
    print("%d mesh(es); whole rounds: %d with the event-driven view, %d with the cycle-only view" % (
        len(folders), done.get("realtime", 0), done.get("cycle", 0)))
    print("%-30s %-5s | %-27s | %-27s |" % ("", "", "event-driven view", "cycle-only view"))
    print(fmt % ("change", "at", "p50", "p99", "n", "missed", "p50", "p99", "n", "missed", "target"))
    figures = []
    for scen, node, what, target in rows:
        line = [what, node]
        for mode in ("realtime", "cycle"):
            got = cells.get(((scen, node), mode), [])
            line += cell(got)
            if got:
                figures.append("FIGURE|presence, realtime %d: %s at %s (p50 / p99, missed of n)|%s / %s, %s of %s|-|%s" % (
                    1 if mode == "realtime" else 0, what, node, line[-4], line[-3], line[-1], line[-2],
                    target if mode == "realtime" else "(the cycle-only view)"))
        line.append(target)
        print(fmt % tuple(line))
    print()
    for f in figures:
        print(f)
    return 0


def quiet(folder, seconds):
    """The quiet mesh's counts: "<node> <events> <cycles>" lines, and the events themselves."""
    try:
        with open(os.path.join(folder, "quiet")) as f:
            counts = [line.split() for line in f if len(line.split()) == 3]
    except OSError:
        counts = []
    if not counts:
        print("NOTE|presence quiet|no count: the quiet mesh did not finish")
        return 1
    told = sum(int(c[1]) for c in counts)
    print("quiet LAN, event-driven view, %s s: %s" % (seconds, ", ".join(
        "%s %s event(s) in %s cycles" % (c[0], c[1], c[2]) for c in counts)))
    try:
        with open(os.path.join(folder, "quiet-events"), errors="replace") as f:
            for line in f:
                print("  " + line.rstrip("\n"))
    except OSError:
        pass
    print("FIGURE|presence: events in %s s of a quiet LAN, %s (cycles)|%d (%s)|-|0" % (
        seconds, "/".join(c[0] for c in counts), told, "/".join(c[2] for c in counts)))
    return 0


def main():
    cmd = sys.argv[1]
    if cmd == "stamp":
        stamp(sys.argv[2])
        return 0
    if cmd == "wait":
        return wait(sys.argv[2], sys.argv[3], int(sys.argv[4]), float(sys.argv[5]))
    if cmd == "report":
        return report(sys.argv[2], sys.argv[3:])
    if cmd == "quiet":
        return quiet(sys.argv[2], sys.argv[3])
    print(__doc__, file=sys.stderr)
    return 2


if __name__ == "__main__":
    sys.exit(main())
