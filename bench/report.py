#!/usr/bin/env python3
"""Summarises the benchmarks' JSON output (bench/run.sh writes it) as the
figures bench/README.md lists."""
import json
import sys
from pathlib import Path


def load(path):
    if not Path(path).exists():
        return {}
    runs = {}
    for run in json.loads(Path(path).read_text())["benchmarks"]:
        if run.get("error_occurred"):
            print(f"  {run['name']}: ERROR {run.get('error_message', '')}")
            continue
        if run.get("run_type") == "aggregate" and run.get("aggregate_name") != "median":
            continue
        runs[run.get("run_name", run["name"])] = run
    return runs


def readout(runs):
    print("Readout overhead, full frame 768x512, binning 1, counting camera (median of repetitions)")
    print(f"  {'N':>2} {'plug-in ns/px':>14} {'bare loop ns/px':>16} {'ratio':>7} {'overhead ns/px':>15}")
    for settle in (1, 3):
        plugin = runs.get(f"BM_ReadoutPlugin/{settle}")
        baseline = runs.get(f"BM_ReadoutBaseline/{settle}")
        if not plugin or not baseline:
            continue
        p, b = plugin["s_per_pixel"] * 1e9, baseline["s_per_pixel"] * 1e9
        print(f"  {settle:>2} {p:>14.2f} {b:>16.2f} {p / b:>7.3f} {p - b:>15.2f}")


def accesses(runs):
    print("Accesses per pixel, counted over one full frame")
    for settle in (1, 3):
        run = runs.get(f"BM_AccessesPerPixel/{settle}/iterations:1")
        if run:
            print(f"  N={settle}: {run['status_reads_per_pixel']:.0f} status reads (5N+1 = {5 * settle + 1}), "
                  f"{run['control_writes_per_pixel']:.0f} control writes; "
                  f"full frame at 1 us per access: {run['frame_s_at_1us']:.2f} s")


def emptying(runs):
    print("Emptying wait: PluginStartPose's return past the delay, in us (negative: early)")
    print(f"  {'delay':>6} {'samples':>7}   from the wait's clock note: {'median':>8} {'p99':>8} {'worst':>8} {'best':>8}"
          f"   from the call: {'median':>8} {'p99':>8} {'worst':>8}")
    for name, run in runs.items():
        if not name.startswith("BM_EmptyingWait/"):
            continue
        delay = name.split("/")[1]
        print(f"  {delay + ' ms':>6} {run['iterations']:>7}   {'':27}{run['wait_median_us']:>8.1f} {run['wait_p99_us']:>8.1f} "
              f"{run['wait_worst_us']:>8.1f} {run['wait_best_us']:>8.1f}   {'':15}{run['call_median_us']:>8.1f} "
              f"{run['call_p99_us']:>8.1f} {run['call_worst_us']:>8.1f}")


def virtual_camera(runs):
    print("Virtual camera (statically linked), full frame through PluginReadCCD")
    for settle in (1, 3):
        run = runs.get(f"BM_SimReadout/{settle}/iterations:10")
        if run:
            print(f"  N={settle}: {run['s_per_access'] * 1e9:.2f} ns per port access, "
                  f"{run['s_per_pixel'] * 1e9:.1f} ns per pixel, {run['real_time']:.1f} ms per frame")
    run = runs.get("BM_SimSkyRender/iterations:10")
    if run:
        print(f"  sky render at the end of a full-frame exposure: {run['real_time']:.2f} ms")


def linux_bindings(runs):
    print("Linux backend bindings, full frame through the system-call stand-ins "
          "(1 us per access, 0.46 us per system call)")
    print(f"  {'binding':<15} {'N':>2} {'accesses':>10} {'syscalls/access':>16} {'at open':>8} "
          f"{'bus floor s':>12} {'modelled s':>11} {'x floor':>8}")
    for settle in (1, 3):
        for binding in ("ppdev", "direct", "claimed_direct"):
            run = runs.get(f"BM_ReadoutSystemCalls/{binding}/N:{settle}/iterations:1")
            if run:
                print(f"  {binding:<15} {settle:>2} {run['accesses']:>10.0f} {run['syscalls_per_access']:>16.3f} "
                      f"{run['open_syscalls']:>8.0f} {run['bus_floor_s']:>12.2f} {run['modelled_s']:>11.2f} "
                      f"{run['x_floor']:>8.2f}")
    run = runs.get("BM_IoctlRoundTrip")
    if run:
        print(f"  one ioctl round trip on this machine (FIONREAD on a pipe): {run['real_time']:.0f} ns")


def capture(runs):
    run = runs.get("BM_CapturePhases/iterations:20/real_time")
    if not run:
        return
    print("Whole capture through the loader (libcorvane-sim, full frame, 0.01 s, emptying 0.2 s, reading delay 2)")
    phases = ["start_s", "exposure_s", "readout_s", "fits_encode_s", "file_write_s"]
    for phase in phases:
        print(f"  {phase[:-2]:<12} {run[phase] * 1e3:9.2f} ms")
    print(f"  {'total':<12} {sum(run[p] for p in phases) * 1e3:9.2f} ms")


def main():
    out = Path(sys.argv[1])
    readout_runs = {**load(out / "readout.json"), **load(out / "emptying.json")}
    readout(readout_runs)
    accesses(readout_runs)
    emptying(readout_runs)
    virtual_camera(load(out / "virtual_camera.json"))
    linux_bindings(load(out / "linux_bindings.json"))
    capture(load(out / "capture.json"))


if __name__ == "__main__":
    main()
