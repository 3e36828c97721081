#!/usr/bin/env python3
"""Turns the results of bench/run into its one table (Markdown).

    table.py RATIOS RESULTS_JSONL [LOADAVG_FILE]
"""
import json
import os
import platform
import sys

SIZE_ORDER = {65536: 0, 1 << 20: 1, 4 << 20: 2}


def size_text(n):
    if n % (1 << 20) == 0:
        return f"{n >> 20}M"
    if n % 1024 == 0:
        return f"{n >> 10}K"
    return str(n)


def cpu_model():
    try:
        with open("/proc/cpuinfo") as f:
            for line in f:
                if line.startswith("model name"):
                    return line.split(":", 1)[1].strip()
    except OSError:
        pass
    return platform.processor() or "unknown CPU"


def main():
    if len(sys.argv) < 3:
        sys.exit(__doc__)
    ratios = []
    with open(sys.argv[1]) as f:
        for line in f:
            parts = line.split()
            if len(parts) == 5 and parts[0] == "ratio:":
                ratios.append((parts[1], float(parts[2]), float(parts[3]), float(parts[4])))
    runs = []
    with open(sys.argv[2]) as f:
        for line in f:
            line = line.strip()
            if line:
                runs.append(json.loads(line))
    load = ""
    if len(sys.argv) > 3:
        with open(sys.argv[3]) as f:
            load = " ".join(f.read().split()[:3])

    print(f"Machine: {os.cpu_count()} cores, {cpu_model()}; load average before the runs: {load or 'n/a'}")
    print("CPU s/GiB: the service's CPU seconds per GiB moved (uploads plus downloads); x floor: that over the")
    print("bare primitive passes for the same bytes (hot-path floors). % direct and +p50: against the same")
    print("store with no service in between.")
    print()
    print("| hot path, one 4 MiB chunk | service ms | floor ms | ratio |")
    print("|---|---:|---:|---:|")
    floor_ms = {}
    for name, path, floor, ratio in ratios:
        floor_ms[name] = floor
        print(f"| {name} | {path:.2f} | {floor:.2f} | {ratio:.2f} |")
    print()

    # The CPU floor of moving a GiB through the service (half up, half down)
    # in each mode: the bare primitive passes, per byte.
    floor_per_gib = {}
    for mode in ("plain", "encrypted"):
        up, down = floor_ms.get(f"upload/{mode}"), floor_ms.get(f"download/{mode}")
        if up is not None and down is not None:
            floor_per_gib[mode] = (up + down) / 1000 / (8 / 1024)

    # Direct runs by (store, size, clients), to compare the service with.
    def store_of(r):
        return r["label"].split("-", 1)[0]

    def mode_of(r):
        return r["label"].split("-")[1]

    direct = {}
    for r in runs:
        if r["mode"] == "direct":
            direct[(store_of(r), r["size"], r["clients"])] = r

    def key(r):
        return (store_of(r) != "sink", SIZE_ORDER.get(r["size"], 9), r["size"], r["clients"],
                {"direct": 0, "plain": 1, "encrypted": 2}.get(mode_of(r), 3))

    print("| store | size | clients | path | up MiB/s | up % direct | up p50/p99/max ms | up +p50 ms "
          "| down MiB/s | down % direct | down p50/p99/max ms | down +p50 ms | CPU s/GiB | CPU x floor "
          "| peak RSS MiB |")
    print("|---|---|---:|---|---:|---:|---|---:|---:|---:|---|---:|---:|---:|---:|")
    for r in sorted(runs, key=key):
        d = direct.get((store_of(r), r["size"], r["clients"]))
        cells = [store_of(r), size_text(r["size"]), str(r["clients"]), mode_of(r)]
        for phase in ("upload", "download"):
            p = r[phase]
            cells.append(f"{p['mib_per_s']:.0f}")
            if r["mode"] == "direct" or d is None or d[phase]["mib_per_s"] <= 0:
                cells.append("")
            else:
                cells.append(f"{100 * p['mib_per_s'] / d[phase]['mib_per_s']:.0f}%")
            cells.append(f"{p['p50_ms']:.1f} / {p['p99_ms']:.1f} / {p['max_ms']:.1f}")
            if r["mode"] == "direct" or d is None:
                cells.append("")
            else:
                cells.append(f"{p['p50_ms'] - d[phase]['p50_ms']:+.1f}")
        svc = r.get("service")
        cells.append(f"{svc['cpu_s_per_gib']:.2f}" if svc else "")
        fl = floor_per_gib.get(mode_of(r))
        cells.append(f"{svc['cpu_s_per_gib'] / fl:.1f}" if svc and fl else "")
        cells.append(f"{svc['peak_rss_mib']:.0f}" if svc else "")
        print("| " + " | ".join(cells) + " |")


if __name__ == "__main__":
    main()
