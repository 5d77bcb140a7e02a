#!/usr/bin/env python3
"""Turns the results files of scripts/bench_multicast.sh into Markdown tables:
every run, the ratios of our channel to each peer, our channel's engine
figures, the raw UDP ceiling and the profile. A cell in a later file
replaces the same cell of an earlier one (a rerun of some cells).

    bench_multicast_table.py RESULTS...
"""
import math
import re
import sys

# Sequence numbers a reader can have repaired per second with the default
# budgets (reqPerTick and resendPerTick per peer per tick).
REPAIR_PER_S = 110
# Payload bytes of one packet of our channel (a fragment's share).
PACKET_PAYLOAD = 2985


def parse(paths):
    cells, head, ceil, prof = [], [], [], []
    lines = []
    for path in paths:
        own = open(path).read().splitlines()
        # A file with a ceiling or a profile replaces the earlier ones'.
        for kind in ("ceiling ", "profile "):
            if any(x.startswith(kind) for x in own):
                lines = [x for x in lines if not x.startswith(kind)]
        lines += own
    for line in lines:
        line = line.rstrip("\n")
        if line.startswith("#"):
            head.append(line[1:].strip())
        elif line.startswith("cell "):
            f = line.split()
            d = {"t": f[1]}
            for w in f[2:]:
                if "=" in w:
                    k, v = w.split("=", 1)
                    d.setdefault(k, v)
            d["na"] = "n/a" in line
            cells.append(d)
        elif line.startswith("ceiling "):
            ceil.append(line[len("ceiling "):])
        elif line.startswith("profile "):
            prof.append(line[len("profile "):])
    return cells, head, ceil, prof


def num(d, k, default=None):
    try:
        return float(d[k])
    except (KeyError, ValueError):
        return default


def fmt(v, digits=0):
    if v is None:
        return "-"
    if digits == 0:
        return f"{v:,.0f}"
    return f"{v:,.{digits}f}"


def ratio(a, b):
    if a is None or b is None or b == 0 or a == 0:
        return "-"
    return f"{a / b:.3g}"


def short(p):
    """A profile line with the function's name alone, a result line with the
    figures that matter for the profile."""
    f = p.split()
    if len(f) > 2 and f[1] == "result":
        keep = ("sent", "delivered", "rate", "cpu_us_per_msg", "p50_us", "p99_us", "api_allocs")
        return f[0] + " run: " + " ".join(w for w in f[2:] if w.split("=")[0] in keep)
    m = re.match(r"(\w+) top +([0-9,]+) \( *([0-9.]+)%\) +(.*)$", p)
    if not m:
        return p
    name = re.sub(r" \[[^]]*\]$", "", m.group(4))
    name = re.sub(r"^(\?\?\?|\S+\.(c|S|h|cc|cpp)):", "", name)
    name = re.sub(r"@@GLIBC\S*", "", name)
    name = re.sub(r"\(anonymous namespace\)::", "", name)
    name = re.sub(r"\(.*\)( \[clone [^]]*\])?$", "", name)
    return f"{m.group(1)}: `{name}` {m.group(3)}% ({m.group(2)} instructions)"


def main():
    cells, head, ceil, prof = parse(sys.argv[1:])
    out = []
    out.append("Run: " + "; ".join(head))
    out.append("")
    runs = {}
    for d in cells:
        key = (d["t"], d.get("r"), d.get("size"), d.get("loss"))
        runs.setdefault(key, {})[d.get("leg", "?")] = d
    out.append("| transport | readers | size B | loss % | leg | offered/s | written/s | "
               "delivered/s | MB/s | p50 us | p99 us | CPU us/msg W | CPU us/msg R | "
               "repaired | lost | loss reads | end | rc |")
    out.append("|" + "---|" * 18)
    for key, legs in runs.items():
        t, r, s, l = key
        w = legs.get("writer", {})
        for leg in ("lossy", "clean"):
            d = legs.get(leg)
            if not d:
                continue
            if d["na"]:
                continue
            reads = None
            if t == "trox":
                reads = sum(num(d, k, 0) for k in ("loss61", "loss62", "loss63"))
            out.append(
                f"| {t} | {r} | {s} | {l} | {leg} | {d.get('offered', '-')} | "
                f"{fmt(num(w, 'rate'))} | {fmt(num(d, 'rate'))} | {fmt(num(d, 'mbps'), 2)} | "
                f"{fmt(num(d, 'p50_us'))} | {fmt(num(d, 'p99_us'))} | "
                f"{fmt(num(w, 'cpu_us_per_msg'), 1)} | {fmt(num(d, 'cpu_us_per_msg'), 1)} | "
                f"{fmt(num(d, 'rxmt_rcvd')) if t == 'trox' else 'n/a'} | "
                f"{fmt(num(d, 'missing'))} | {fmt(reads) if reads is not None else 'n/a'} | "
                f"{d.get('end', '-')} | {d.get('rc', '-')} |")
    out.append("")
    out.append("Ratios of our channel to each peer in the same cell and leg (delivered "
               "messages/s; p50 latency and reader CPU per message: peer over ours, so above 1 "
               "means ours is better on every column):")
    out.append("")
    out.append("| readers | size B | loss % | leg | vs epgm rate | vs epgm p50 | vs epgm CPU | "
               "vs norm rate | vs norm p50 | vs norm CPU | vs udp rate | vs udp p50 | vs udp CPU |")
    out.append("|" + "---|" * 13)
    for key, legs in runs.items():
        t, r, s, l = key
        if t != "trox":
            continue
        for leg in ("lossy", "clean"):
            ours = legs.get(leg)
            if not ours:
                continue
            row = f"| {r} | {s} | {l} | {leg} |"
            for peer in ("epgm", "norm", "udp"):
                p = runs.get((peer, r, s, l), {}).get(leg)
                if not p or p["na"] or not num(p, "delivered"):
                    row += " - | - | - |"
                    continue
                row += (f" {ratio(num(ours, 'rate'), num(p, 'rate'))} |"
                        f" {ratio(num(p, 'p50_us'), num(ours, 'p50_us'))} |"
                        f" {ratio(num(p, 'cpu_us_per_msg'), num(ours, 'cpu_us_per_msg'))} |")
            out.append(row)
    out.append("")
    out.append("Our channel: allocations in the write and read calls after the warm-up "
               "(api) and in the whole process (all), the packet-pool peak (sampled packets in "
               "use; packets made), the user-to-engine queue peak (sampled records queued; "
               "records made), repair requests sent, and whether the lost sequence numbers "
               "exceed what the budgets repair (about 110 per second):")
    out.append("")
    out.append("| readers | size B | loss % | leg | api allocs W/R | all allocs W/R | "
               "pool peak W/R | pool made W | queue peak W | queue records W | req sent | "
               "lost numbers/s | over budget | down |")
    out.append("|" + "---|" * 14)
    for key, legs in runs.items():
        t, r, s, l = key
        if t != "trox":
            continue
        w = legs.get("writer", {})
        for leg in ("lossy", "clean"):
            d = legs.get(leg)
            if not d:
                continue
            size = int(s)
            pkts = max(1, math.ceil(size / PACKET_PAYLOAD))
            lossy = leg == "lossy"
            numbers = (float(l) / 100.0) * (num(w, "rate", 0) or 0) * pkts if lossy else 0.0
            out.append(
                f"| {r} | {s} | {l} | {leg} | {fmt(num(w, 'api_allocs'))}/"
                f"{fmt(num(d, 'api_allocs'))} | {fmt(num(w, 'allocs'))}/{fmt(num(d, 'allocs'))} | "
                f"{fmt(num(w, 'pool_peak'))}/{fmt(num(d, 'pool_peak'))} | "
                f"{fmt(num(w, 'pool_made'))} | {fmt(num(w, 'queue_peak'))} | "
                f"{fmt(num(w, 'queue_records'))} | {fmt(num(d, 'req_sent'))} | "
                f"{fmt(numbers)} | {'yes' if numbers > REPAIR_PER_S else 'no'} | "
                f"{d.get('down', '-')} |")
    out.append("")
    out.append("Raw UDP ceiling:")
    out.append("")
    for c in ceil:
        out.append(f"- {c}")
    out.append("")
    out.append("Callgrind (one writer, one reader, 100 B, no loss), most expensive functions "
               "by own cost:")
    out.append("")
    for p in prof:
        out.append(f"- {short(p)}")
    print("\n".join(out))
    breaches = [d for legs in runs.values() for d in legs.values()
                if d["t"] == "trox" and d.get("breach") == "1"]
    return 1 if breaches else 0


if __name__ == "__main__":
    sys.exit(main())
