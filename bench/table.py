#!/usr/bin/env python3
"""Turns the results of bench/run into its tables (Markdown).

    table.py --ratios FILE --results RESULTS_JSONL [--ratios-before FILE]
             [--loadavg FILE] [--loadavg-end FILE] [--idle FILE]

Service runs labelled "before:..." and "after:..." come from two builds run
side by side; then both are shown, with their comparison and the targets.
"""
import argparse
import json
import os
import platform

SIZE_ORDER = {65536: 0, 1 << 20: 1, 4 << 20: 2}
MODES = {"direct": 0, "plain": 1, "encrypted": 2}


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


def read_ratios(path):
    out = {}
    if not path:
        return out
    with open(path) as f:
        for line in f:
            parts = line.split()
            if len(parts) == 5 and parts[0] == "ratio:":
                out[parts[1]] = (float(parts[2]), float(parts[3]), float(parts[4]))
    return out


def read_load(path):
    if not path or not os.path.exists(path):
        return ""
    with open(path) as f:
        return " ".join(f.read().split()[:3])


class Run:
    """One load run: its build ("" for direct runs or a single build),
    store, path (direct, plain, encrypted), size and clients."""

    def __init__(self, r):
        self.r = r
        build, _, rest = r["label"].rpartition(":")
        self.build = build
        self.store, self.mode = rest.split("-")[0], rest.split("-")[1]
        self.size, self.clients = r["size"], r["clients"]

    def case(self):
        return (self.store, self.size, self.clients)

    def sort_key(self):
        return (self.store != "sink", SIZE_ORDER.get(self.size, 9), self.size, self.clients,
                MODES.get(self.mode, 3), self.build)

    def phase(self, name):
        return self.r[name]

    def cpu(self):
        svc = self.r.get("service")
        return svc["cpu_s_per_gib"] if svc else None

    def rss(self):
        svc = self.r.get("service")
        return svc["peak_rss_mib"] if svc else None

    def start_rss(self):
        svc = self.r.get("service")
        return svc.get("start_rss_mib") if svc else None


class Tables:
    def __init__(self, runs, ratios):
        self.runs = runs
        self.direct = {r.case(): r for r in runs if r.mode == "direct"}
        # The CPU floor of moving a GiB through the service (half up, half
        # down) in each mode: the bare primitive passes, per byte.
        self.floor_per_gib = {}
        for mode in ("plain", "encrypted"):
            up, down = ratios.get(f"upload/{mode}"), ratios.get(f"download/{mode}")
            if up and down:
                self.floor_per_gib[mode] = (up[1] + down[1]) / 1000 / (8 / 1024)

    def pct_direct(self, r, phase):
        d = self.direct.get(r.case())
        if r.mode == "direct" or d is None or d.phase(phase)["mib_per_s"] <= 0:
            return None
        return 100 * r.phase(phase)["mib_per_s"] / d.phase(phase)["mib_per_s"]

    def added_p50(self, r, phase):
        d = self.direct.get(r.case())
        if r.mode == "direct" or d is None:
            return None
        return r.phase(phase)["p50_ms"] - d.phase(phase)["p50_ms"]

    def x_floor(self, r):
        fl = self.floor_per_gib.get(r.mode)
        c = r.cpu()
        return c / fl if c is not None and fl else None

    def full(self, build):
        print("| store | size | clients | path | up MiB/s | up % direct | up p50/p99/max ms | up +p50 ms "
              "| down MiB/s | down % direct | down p50/p99/max ms | down +p50 ms | CPU s/GiB | CPU x floor "
              "| start RSS MiB | peak RSS MiB |")
        print("|---|---|---:|---|---:|---:|---|---:|---:|---:|---|---:|---:|---:|---:|---:|")
        rows = [r for r in self.runs if r.mode == "direct" or r.build == build]
        for r in sorted(rows, key=Run.sort_key):
            cells = [r.store, size_text(r.size), str(r.clients), r.mode]
            for phase in ("upload", "download"):
                p = r.phase(phase)
                cells.append(f"{p['mib_per_s']:.0f}")
                pct = self.pct_direct(r, phase)
                cells.append("" if pct is None else f"{pct:.0f}%")
                cells.append(f"{p['p50_ms']:.1f} / {p['p99_ms']:.1f} / {p['max_ms']:.1f}")
                add = self.added_p50(r, phase)
                cells.append("" if add is None else f"{add:+.1f}")
            c, x, s0, m = r.cpu(), self.x_floor(r), r.start_rss(), r.rss()
            cells.append("" if c is None else f"{c:.2f}")
            cells.append("" if x is None else f"{x:.2f}")
            cells.append("" if s0 is None else f"{s0:.0f}")
            cells.append("" if m is None else f"{m:.0f}")
            print("| " + " | ".join(cells) + " |")

    def compare(self):
        by = {}
        for r in self.runs:
            if r.mode != "direct":
                by.setdefault((r.case(), r.mode), {})[r.build] = r
        print("| store | size | clients | path | CPU s/GiB | CPU x floor | up % direct | down % direct "
              "| up +p50 ms | down +p50 ms | start RSS MiB | peak RSS MiB |")
        print("|---|---|---:|---|---:|---:|---:|---:|---:|---:|---:|---:|")

        def pair(b, a, fmt):
            if b is None or a is None:
                return ""
            return f"{fmt(b)} → {fmt(a)}"

        for (case, mode), pr in sorted(by.items(), key=lambda kv: next(iter(kv[1].values())).sort_key()):
            b, a = pr.get("before"), pr.get("after")
            if b is None or a is None:
                continue
            cells = [a.store, size_text(a.size), str(a.clients), mode,
                     pair(b.cpu(), a.cpu(), lambda v: f"{v:.2f}"),
                     pair(self.x_floor(b), self.x_floor(a), lambda v: f"{v:.2f}"),
                     pair(self.pct_direct(b, "upload"), self.pct_direct(a, "upload"), lambda v: f"{v:.0f}%"),
                     pair(self.pct_direct(b, "download"), self.pct_direct(a, "download"), lambda v: f"{v:.0f}%"),
                     pair(self.added_p50(b, "upload"), self.added_p50(a, "upload"), lambda v: f"{v:+.1f}"),
                     pair(self.added_p50(b, "download"), self.added_p50(a, "download"), lambda v: f"{v:+.1f}"),
                     pair(b.start_rss(), a.start_rss(), lambda v: f"{v:.0f}"),
                     pair(b.rss(), a.rss(), lambda v: f"{v:.0f}")]
            print("| " + " | ".join(cells) + " |")

    def targets(self, build, ratios, idle):
        """One line per target of the performance work, for one build."""
        rows = [r for r in self.runs if r.mode != "direct" and r.build == build and r.store == "sink"]

        def verdict(ok):
            return "met" if ok else "NOT met"

        big = [(r, self.x_floor(r)) for r in rows if r.size >= (1 << 20)]
        big = [(r, x) for r, x in big if x is not None]
        if big:
            worst = max(big, key=lambda t: t[1])
            print(f"- chunks of 1 MiB and more, CPU at most 1.25 x floor: {verdict(worst[1] <= 1.25)} "
                  f"(worst {worst[1]:.2f}: {size_text(worst[0].size)}, {worst[0].clients} clients, {worst[0].mode}; "
                  f"range {min(x for _, x in big):.2f} to {worst[1]:.2f})")
        small = [r for r in rows if r.size == 65536 and r.cpu() is not None]
        if small:
            worst = max(small, key=Run.cpu)
            print(f"- 64 KiB, CPU at most 5 s/GiB: {verdict(worst.cpu() <= 5)} "
                  f"(worst {worst.cpu():.2f}: {worst.clients} clients, {worst.mode}; "
                  f"{worst.cpu() / 8192 * 1000:.2f} ms per chunk for its upload, download and delete)")
        one = [r for r in small if r.clients == 1]
        if one:
            adds = [(r, ph, self.added_p50(r, ph)) for r in one for ph in ("upload", "download")]
            adds = [t for t in adds if t[2] is not None]
            if adds:
                worst = max(adds, key=lambda t: t[2])
                print(f"- 64 KiB at one client, at most +0.5 ms p50: {verdict(worst[2] <= 0.5)} "
                      f"(worst {worst[2]:+.2f} ms: {worst[0].mode} {worst[1]}; "
                      + ", ".join(f"{r.mode} {ph} {v:+.2f}" for r, ph, v in adds) + ")")
        md5 = ratios.get("upload/plain")
        for r in rows:
            if r.size == 4 << 20 and r.clients == 1 and r.mode == "plain" and md5:
                add = self.added_p50(r, "upload")
                if add is not None:
                    print(f"- 4 MiB plain upload at one client, at most the MD5 floor + 1 ms = "
                          f"{md5[1] + 1:.2f} ms added p50: {verdict(add <= md5[1] + 1)} ({add:+.2f} ms)")
        for r in rows:
            if r.size == 4 << 20 and r.clients == 64:
                up, down = self.pct_direct(r, "upload"), self.pct_direct(r, "download")
                if up is not None and down is not None:
                    print(f"- 4 MiB at 64 clients, {r.mode}, at least 55% of direct: {verdict(min(up, down) >= 55)} "
                          f"(uploads {up:.0f}%, downloads {down:.0f}%)")
        worst = None
        for r in rows:
            if r.rss() is None:
                continue
            bound = 64 + 5 * r.clients * (2 if r.mode == "encrypted" else 1)
            if worst is None or r.rss() - bound > worst[1] - worst[2]:
                worst = (r, r.rss(), bound)
        if worst:
            r, rss, bound = worst
            print(f"- peak memory within 64 MiB + 5 MiB per chunk in flight: {verdict(rss <= bound)} "
                  f"(closest: {rss:.0f} MiB of {bound} MiB at {size_text(r.size)}, {r.clients} clients, {r.mode})")
        # Each case runs on services started for it: "start-CASE" is one
        # just started, "end-CASE" the same one after its runs.
        at = idle.get(build or "after")
        starts = [v for k, v in (at or {}).items() if k.startswith("start")]
        ends = [(v, k[len("end-"):]) for k, v in (at or {}).items() if k.startswith("end-")]
        if starts and ends:
            top = max(ends)
            lo, hi = f"{min(starts) / 1024:.0f}", f"{max(starts) / 1024:.0f}"
            print(f"- idle resident memory: {lo if lo == hi else lo + ' to ' + hi} MiB after start-up, "
                  f"at most {top[0] / 1024:.0f} MiB after a case's runs ({top[1]}; kept idle chunk buffers "
                  f"included)")


def main():
    ap = argparse.ArgumentParser()
    ap.add_argument("--ratios", required=True)
    ap.add_argument("--ratios-before")
    ap.add_argument("--results", required=True)
    ap.add_argument("--loadavg")
    ap.add_argument("--loadavg-end")
    ap.add_argument("--idle")
    a = ap.parse_args()

    ratios = read_ratios(a.ratios)
    before_ratios = read_ratios(a.ratios_before)
    runs = []
    with open(a.results) as f:
        for line in f:
            line = line.strip()
            if line:
                runs.append(Run(json.loads(line)))
    idle = {}
    if a.idle and os.path.exists(a.idle):
        with open(a.idle) as f:
            for line in f:
                parts = line.split()
                if len(parts) == 3 and parts[2].isdigit():
                    idle.setdefault(parts[0], {})[parts[1]] = int(parts[2])
    builds = sorted({r.build for r in runs if r.mode != "direct"}, key=lambda b: (b != "before", b))
    t = Tables(runs, ratios)

    print(f"Machine: {os.cpu_count()} cores, {cpu_model()}; load average before the runs: "
          f"{read_load(a.loadavg) or 'n/a'}, after: {read_load(a.loadavg_end) or 'n/a'}")
    print("CPU s/GiB: the service's CPU seconds per GiB moved (uploads plus downloads); x floor: that over the")
    print("bare primitive passes for the same bytes (hot-path floors). % direct and +p50: against the same")
    print("store with no service in between.")
    print()
    if before_ratios:
        print("| hot path, one 4 MiB chunk | before ms | after ms | floor ms | before ratio | after ratio |")
        print("|---|---:|---:|---:|---:|---:|")
        for name, (path, floor, ratio) in ratios.items():
            b = before_ratios.get(name)
            bp, br = (f"{b[0]:.2f}", f"{b[2]:.2f}") if b else ("", "")
            print(f"| {name} | {bp} | {path:.2f} | {floor:.2f} | {br} | {ratio:.2f} |")
    else:
        print("| hot path, one 4 MiB chunk | service ms | floor ms | ratio |")
        print("|---|---:|---:|---:|")
        for name, (path, floor, ratio) in ratios.items():
            print(f"| {name} | {path:.2f} | {floor:.2f} | {ratio:.2f} |")
    print()
    if "before" in builds:
        print("Before → after, same run:")
        print()
        t.compare()
        print()
    for b in builds:
        if b:
            print(f"All runs, {b}:")
            print()
        t.full(b)
        print()
    for b in builds:
        print(f"Targets ({b or 'this build'}):")
        t.targets(b, ratios, idle)
        print()


if __name__ == "__main__":
    main()
