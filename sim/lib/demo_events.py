"""The demos' event lines: reads "lanroster-cli --json watch" (one event a line, each with the
time it arrived), prints each event with its delay after the action the demo marked for the
client, and notes "<action> <MAC>" in a file the demo waits on.

  demo_events.py <marks file> <seen file> [<device id>=<node name>...]

A mark is a line "<Unix time in ns> <MAC> <what the demo did>", written once the action is
done (an event may come first); the latest one of the MAC counts.
"""
import json
import sys
import time


def mark_of(path, mac):
    try:
        with open(path) as f:
            lines = [line.rstrip("\n").split(" ", 2) for line in f if line.strip()]
    except OSError:
        return None, ""
    for w in reversed(lines):
        if len(w) == 3 and w[1] == mac:
            return int(w[0]) / 1e9, w[2]
    return None, ""


def wait_mark(path, mac, at):
    """The client's latest mark from before the event, waiting a little for it to be written."""
    deadline = time.time() + 5
    while True:
        t, what = mark_of(path, mac)
        if (t is not None and t <= at) or time.time() > deadline:
            return (t, what) if t is not None and t <= at else (None, "")
        time.sleep(0.05)


def main():
    marks, seen = sys.argv[1], sys.argv[2]
    names = dict(a.split("=", 1) for a in sys.argv[3:])
    for line in sys.stdin:
        try:
            e = json.loads(line)
            c = e["client"]
            action, at = e["action"], float(e["time"])
        except (ValueError, KeyError, TypeError):
            continue
        t, what = wait_mark(marks, c.get("mac", ""), at)
        delay = "%+6.2f s after '%s'" % (at - t, what) if t is not None else ""
        node = names.get(c.get("node", ""), c.get("node", "")[:8] or "-")
        print("  event %-6s %s  %-8s at %s:%s  %s" % (action, c.get("mac", "?"), c.get("hostname") or "-",
              node, c.get("port") or "?", delay), flush=True)
        with open(seen, "a") as f:
            f.write("%s %s\n" % (action, c.get("mac", "")))
    return 0


if __name__ == "__main__":
    sys.exit(main())
