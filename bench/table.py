#!/usr/bin/env python3
"""Prints the benchmark table from Google Benchmark JSON files.

Every figure is the median aggregate of a counter, that is the median over
the repetitions of a value formed within one repetition."""
import json
import sys


def medians(paths):
    found = {}
    for path in paths:
        with open(path) as f:
            data = json.load(f)
        for b in data.get("benchmarks", []):
            if b.get("aggregate_name") != "median":
                continue
            name = b["run_name"].split("/iterations:")[0]
            found[name] = b
    return found


def fmt(value, digits=0):
    if value is None:
        return "-"
    return f"{value:,.{digits}f}"


def table(title, header, rows):
    print(f"\n{title}")
    widths = [max(len(str(r[i])) for r in [header] + rows) for i in range(len(header))]
    line = lambda r: "| " + " | ".join(str(c).ljust(w) if i == 0 else str(c).rjust(w)
                                        for i, (c, w) in enumerate(zip(r, widths))) + " |"
    print(line(header))
    print("|" + "|".join("-" * (w + 2) for w in widths) + "|")
    for r in rows:
        print(line(r))


def verdict(ok):
    return "met" if ok else "NOT met"


def main():
    m = medians(sys.argv[1:])
    goals = []
    packet = m.get("BM_Packet")
    if packet:
        rows = []
        for name in ["pbx", "pbx_reused", "pbx_load", "pbx_load_reused", "pugixml", "pugixml_load",
                     "rapidxml", "tinyxml2", "floor"]:
            rows.append([name, fmt(packet.get(f"{name}_ns_per_packet")),
                         fmt(packet.get(f"{name}_vs_pugixml"), 2), fmt(packet.get(f"{name}_allocs"), 1)])
        table(f"Workload 1: charge packet, {int(packet['bytes'])} bytes, fresh documents"
              " (load = Load alone; floor = copy + memchr)",
              ["reader", "ns/packet", "x pugixml", "allocs/packet"], rows)
        vs_pugi = packet.get("pbx_vs_pugixml")
        vs_rapid = packet.get("pbx_vs_rapidxml")
        goals.append(f"workload 1, at most 0.5x pugixml: {vs_pugi:.2f}x, {verdict(vs_pugi <= 0.5)}")
        goals.append(f"workload 1, ahead of rapidxml: {vs_rapid:.2f}x its time, {verdict(vs_rapid < 1.0)}")
    for key, label in [("BM_Large/default_malloc", "default malloc"), ("BM_Large/no_trim", "heap trimming off")]:
        large = m.get(key)
        if not large:
            continue
        rows = []
        for name in ["pbx", "pbx_load", "pugixml", "pugixml_load", "rapidxml", "tinyxml2"]:
            rows.append([name, fmt(large.get(f"{name}_MBps")), fmt(large.get(f"{name}_vs_pugixml"), 2),
                         fmt(large.get(f"{name}_allocs"), 1)])
        table(f"Workload 2: 100,000 Data children, {large['bytes'] / 1e6:.1f} MB, {label}",
              ["reader", "MB/s", "x pugixml time", "allocs/document"], rows)
        ratio = large.get("pbx_vs_pugixml")
        goals.append(f"workload 2 ({label}), at least pugixml's throughput: {ratio:.2f}x its time, "
                     f"{verdict(ratio <= 1.0)}")
    rows = []
    for n in [1000, 10000, 100000, 1000000]:
        b = m.get(f"BM_GrowthDocument/{n}")
        if b:
            rows.append([f"{n:,}", fmt(b.get("pbx_ns_per_element"), 1), fmt(b.get("pugixml_ns_per_element"), 1),
                         fmt(b.get("pbx_vs_pugixml"), 2)])
    if rows:
        table("Workload 4: documents of n elements, Load + walk",
              ["elements", "pbx ns/element", "pugixml ns/element", "x pugixml"], rows)
    rows = []
    for n in [1, 10, 100, 1000, 20000]:
        b = m.get(f"BM_GrowthPacket/{n}")
        if b:
            rows.append([f"{n:,}", fmt(b.get("pbx_ns_per_item"), 1), fmt(b.get("pugixml_ns_per_item"), 1),
                         fmt(b.get("pbx_vs_pugixml"), 2)])
    if rows:
        table("Workload 4: packets of k Data items, fresh documents",
              ["items", "pbx ns/item", "pugixml ns/item", "x pugixml"], rows)
    rows = []
    per_packet = {}
    for k in [1, 100, 10000]:
        b = m.get(f"BM_Inbound/{k}")
        if b:
            per_packet[k] = b.get("run_ns_per_packet")
            rows.append([f"{k:,}", fmt(b.get("run_ns_per_packet")), fmt(b.get("floor_ns_per_packet")),
                         fmt(b.get("run_vs_floor"), 2), fmt(b.get("allocs_per_packet"), 1),
                         fmt(b.get("trace_lines_per_packet"), 1)])
    if rows:
        table("Workload 3/4: inbound path through Run, bytes one by one, trace on tmpfs "
              "(floor = the trace's open, fstat, seek, write, close of the same lines)",
              ["packets/frame", "ns/packet", "floor ns/packet", "x floor", "allocs/packet", "trace lines/packet"],
              rows)
        if 1 in per_packet:
            b = m[f"BM_Inbound/1"]
            goals.append(f"workload 3, within 1.3x of the trace floor: {b['run_vs_floor']:.2f}x, "
                         f"{verdict(b['run_vs_floor'] <= 1.3)}")
        if 1 in per_packet and 10000 in per_packet:
            growth = per_packet[10000] / per_packet[1]
            goals.append(f"workload 4, k = 1 to 10,000 packets per frame grows < 30%: {growth:.2f}x, "
                         f"{verdict(growth < 1.3)}")
    if goals:
        print("\nGoals:")
        for g in goals:
            print(f"- {g}")


main()
