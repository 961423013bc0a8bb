"""MQTT latency on the simulated mesh: from each "lanroster.client" event that "ubus listen"
prints on the main AP to the messages lanroster_mqtt makes of it, as "mosquitto_sub -v" prints
them, both stamped on arrival by the same clock (bench/presence/latency.py stamp).

  mqtt_latency.py wait <actions> <bus> <mqtt> <prefix> <timeout s>
      until the last action's change is in the main AP's view and every event of it so far
      has its messages (exit 1 at the timeout)
  mqtt_latency.py report <actions> <bus> <mqtt> <prefix>

An action line: "<t ns> <round> <change> <MAC> <node id>|offline": the simulator's command for
<change> began at <t>, and ends with the client on that node (online) or offline.  The bus
events of the MAC from <t> up to the next action are that change's; for each of them the
messages looked for, each the first of its topic after the event with the content it implies:
  <prefix>/event               the event itself ({"action":..., "client":...})
  <prefix>/client/<MAC>        the event's client table
  <prefix>/client/<MAC>/state  home/not_home, only when the event changes what the broker holds
"""
import json
import os
import sys
import time

sys.path.insert(0, os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "presence"))
from latency import pct  # noqa: E402  (nearest rank, as the presence benchmark's figures)

TARGET_S = 1.0
TOPICS = ("event", "state", "table")
CHANGES = (
    ("join", "wireless join on the main AP"),
    ("roam-main-re1", "roam main AP -> re1"),
    ("roam-re1-re2", "roam re1 -> re2"),
    ("leave", "wireless leave from re2"),
)


def stamped(path):
    """(t ns, text) of each stamped line."""
    out = []
    try:
        with open(path, errors="replace") as f:
            for line in f:
                t, _, text = line.rstrip("\n").partition(" ")
                if t.isdigit():
                    out.append((int(t), text))
    except OSError:
        pass
    return out


def actions(path):
    rows = []
    with open(path) as f:
        for line in f:
            w = line.split()
            if len(w) == 5:
                rows.append({"t": int(w[0]), "round": int(w[1]), "change": w[2], "mac": w[3],
                             "until": w[4]})
    for i, r in enumerate(rows):
        later = [o["t"] for o in rows[i + 1:] if o["mac"] == r["mac"]]
        r["end"] = min(later) if later else None
    return rows


def bus_events(path):
    """(t, event) of each lanroster.client event (the probe and garbage left out)."""
    out = []
    for t, text in stamped(path):
        try:
            e = json.loads(text)["lanroster.client"]
            e["client"]["mac"]
        except (ValueError, KeyError, TypeError):
            continue
        out.append((t, e))
    return out


def mqtt_messages(path, prefix):
    """(t, kind, MAC, payload) of the topics looked at; payload parsed where it is JSON."""
    out = []
    for t, text in stamped(path):
        topic, _, payload = text.partition(" ")
        if topic == prefix + "/event":
            try:
                e = json.loads(payload)
                out.append((t, "event", e["client"]["mac"], e))
            except (ValueError, KeyError, TypeError):
                continue
            continue
        head = prefix + "/client/"
        if not topic.startswith(head):
            continue
        rest = topic[len(head):]
        if rest.endswith("/state"):
            out.append((t, "state", rest[:-len("/state")], payload))
        elif "/" not in rest:
            try:
                out.append((t, "table", rest, json.loads(payload) if payload else None))
            except ValueError:
                continue
    return out


def match(acts, bus, msgs):
    """One row per bus event of an action's window: its change, action and the arrival of
    each topic's message (None: missed)."""
    rows = []
    used = set()
    macs = {a["mac"] for a in acts}
    # What the broker holds as home/not_home before the first action: the retained message.
    held = {}
    first = min(a["t"] for a in acts) if acts else 0
    for t, kind, mac, payload in msgs:
        if kind == "state" and t < first and mac in macs:
            held[mac] = payload
    for a in acts:
        mac, lo, hi = a["mac"], a["t"], a["end"]
        inside = lambda t: t >= lo and (hi is None or t < hi)  # noqa: E731
        last_state_at = lo
        for tb, e in bus:
            if e["client"]["mac"] != mac or not inside(tb):
                continue
            state = "home" if e["client"].get("online") else "not_home"
            want = {"event": e, "table": e["client"]}
            if held.get(mac) != state:
                want["state"] = state
                held[mac] = state
            got = {}
            for topic, content in want.items():
                got[topic] = None
                for i, (tm, kind, m, payload) in enumerate(msgs):
                    if i in used or kind != topic or m != mac or not inside(tm):
                        continue
                    # home/not_home says nothing of which event it is: they come in order.
                    if topic == "state" and tm < last_state_at:
                        continue
                    if payload == content:
                        used.add(i)
                        got[topic] = tm
                        if topic == "state":
                            last_state_at = tm
                        break
            rows.append({"action": a, "bus": tb, "what": e["action"], "got": got})
    return rows


def reached(a, bus):
    """Whether the main AP's view shows the action's end: the last event of the MAC since it."""
    last = None
    for tb, e in bus:
        if e["client"]["mac"] == a["mac"] and tb >= a["t"]:
            last = e["client"]
    if last is None:
        return False
    if a["until"] == "offline":
        return not last.get("online")
    return bool(last.get("online")) and last.get("node") == a["until"]


def wait(path, bus_path, mqtt_path, prefix, timeout):
    deadline = time.time() + timeout
    while True:
        acts = actions(path)
        bus = bus_events(bus_path)
        if acts and reached(acts[-1], bus):
            rows = match(acts[-1:], bus, mqtt_messages(mqtt_path, prefix))
            if all(v is not None for r in rows for v in r["got"].values()):
                return 0
        if time.time() > deadline:
            return 1
        time.sleep(0.1)


def ms(seconds):
    if seconds is None:
        return "-"
    return "%.1f ms" % (seconds * 1e3) if seconds < 1 else "%.2f s" % seconds


def report(path, bus_path, mqtt_path, prefix):
    acts = actions(path)
    bus = bus_events(bus_path)
    rows = match(acts, bus, mqtt_messages(mqtt_path, prefix))
    rounds = len({a["round"] for a in acts})
    names = {
        "event": prefix + "/event",
        "state": prefix + "/client/<MAC>/state",
        "table": prefix + "/client/<MAC>",
    }
    fmt = "%-30s %-6s %-28s %5s %9s %9s %9s %6s | %9s %9s | %s"
    print("MQTT on the 3-node mesh, %d round(s): from the bus event on the main AP to the message"
          " at the subscriber; the action's figure from the simulator's command, for information"
          % rounds)
    print(fmt % ("change", "event", "topic", "n", "p50", "p99", "max", "missed", "action p50",
                 "p99", "target"))
    figures = []
    for change, what in CHANGES:
        mine = [a for a in acts if a["change"] == change]
        if not mine:
            continue
        told = [r for r in rows if r["action"]["change"] == change]
        kinds = []
        for r in told:
            if r["what"] not in kinds:
                kinds.append(r["what"])
        for kind in kinds:
            these = [r for r in told if r["what"] == kind]
            for topic in TOPICS:
                cells = [r for r in these if topic in r["got"]]
                if not cells:
                    continue
                d = [(r["got"][topic] - r["bus"]) / 1e9 for r in cells if r["got"][topic]]
                da = [(r["got"][topic] - r["action"]["t"]) / 1e9 for r in cells if r["got"][topic]]
                missed = len(cells) - len(d)
                p50, p99, top = pct(d, 50), pct(d, 99), max(d) if d else None
                print(fmt % (what, kind, names[topic], len(cells), ms(p50), ms(p99), ms(top),
                             missed, ms(pct(da, 50)), ms(pct(da, 99)), "<= 1 s"))
                figures.append("FIGURE|mqtt mesh: %s, %s on %s (p50 / p99 / max, missed of n)|"
                               "%s / %s / %s, %d of %d|-|<= 1 s" % (
                                   what, kind, names[topic], ms(p50), ms(p99), ms(top), missed,
                                   len(cells)))
        # A change the main AP's view never showed gives no bus event to measure from.
        unseen = sum(1 for a in mine if not reached_in_window(a, bus))
        if unseen:
            print("%-30s %d of %d round(s): the main AP's view did not show the change before"
                  " the next one" % (what, unseen, len(mine)))
    print()
    for f in figures:
        print(f)
    worst = [(r["got"][t] - r["bus"]) / 1e9 for r in rows for t in r["got"] if r["got"][t]]
    missed = sum(1 for r in rows for t in r["got"] if r["got"][t] is None)
    print("NOTE|mqtt mesh|%d bus events, %d messages missed, the slowest %s (target <= 1 s)" % (
        len(rows), missed, ms(max(worst)) if worst else "-"))
    return 0


def reached_in_window(a, bus):
    window = [(t, e) for t, e in bus if a["end"] is None or t < a["end"]]
    return reached(a, window)


def main():
    cmd = sys.argv[1] if len(sys.argv) > 1 else ""
    if cmd == "wait" and len(sys.argv) == 7:
        return wait(sys.argv[2], sys.argv[3], sys.argv[4], sys.argv[5], float(sys.argv[6]))
    if cmd == "report" and len(sys.argv) == 6:
        return report(sys.argv[2], sys.argv[3], sys.argv[4], sys.argv[5])
    print(__doc__, file=sys.stderr)
    return 2


if __name__ == "__main__":
    sys.exit(main())
