"""cubeflat benchmark: speed and memory against the raw-write limit and the
usual alternatives, in one run.

    python bench/run.py            # default set, 1 MB to 300 MB of data
    python bench/run.py --quick    # smoke run, under a minute

For every generated file (dense, or with ":keys" in KEYS form) and every
option set (labels only, the default;
codes and labels; skip_empty with a select keeping about a tenth of the
rows) the path conversion is timed in a fresh interpreter, interleaved with
a raw write of the same number of bytes to the same file system. The stream
branch, pyaxis + DataFrame.to_csv, a pure-Python reader and polars/DuckDB
writing the same table from memory run on the same files. The text options
are timed on a file whose metadata is Windows-1252: encoding="auto" and
markers="flag" against the default on that same file. On the 100 MB file the
DataFrame paths are measured too: cubeflat.read() into pyarrow (cells per
second), pandas (against pyaxis's parse of the same file) and polars
(against convert + polars.read_csv), and the peak RSS of a DuckDB aggregate
over read() of a generated 1 GB file. A gzipped generated file (1 GB
uncompressed) is converted by path (peak RSS) and by the command, side by
side with `zcat file | cubeflat -`, both written to /dev/null. Prints a table, checks the targets
(PASS/MISS) and writes JSON to bench/results/.

Needs `pip install . -r bench/requirements.txt` and cmake (for rawwrite).
"""

from __future__ import annotations

import argparse
import datetime
import json
import math
import os
import platform
import shutil
import statistics
import subprocess
import sys
import tempfile
import time

BENCH_DIR = os.path.dirname(os.path.abspath(__file__))
ROOT = os.path.dirname(BENCH_DIR)
sys.path.insert(0, BENCH_DIR)

import gen_px  # noqa: E402

MB = 1e6
MIB = 1 << 20

# (data section MB, dimensions, form)
DEFAULT_SIZES = [(1, 2, "dense"), (10, 3, "dense"), (100, 4, "dense"), (300, 5, "dense"),
                 (100, 4, "keys")]
QUICK_SIZES = [(1, 2, "dense"), (10, 3, "dense"), (1, 3, "keys")]

# The slow baselines run up to these sizes (MB); compared on the largest.
DEFAULT_CAPS = {"pure": 100, "pyaxis": 100, "inmemory": 100}
QUICK_CAPS = {"pure": 1, "pyaxis": 1, "inmemory": 10}

OPTION_SETS = ["labels", "codes+labels", "select+skip_empty"]

# Targets
RAW_RATIO_MAX = 1.5
TARGET_MIN_MB = 100
PYAXIS_SPEEDUP_MIN = 100
PURE_SPEEDUP_MIN = 20
PATH_RSS_MAX = 64 * MIB
STREAM_RSS_EXTRA = 64 * MIB
TEXT_OPTION_COST_MAX = 1.10  # encoding="auto" or markers="flag" over the default

# (data section MB, dimensions) of the Windows-1252 file for the text options
TEXT_SIZE = (100, 4)
QUICK_TEXT_SIZE = (10, 3)
TEXT_OPTIONS = {
    "default": {},
    'encoding="auto"': {"encoding": "auto"},
    'markers="flag"': {"markers": "flag"},
}
# DataFrames: measured on the file of FRAMES_MB; the DuckDB aggregate's
# memory on a file of DUCKDB_MB.
FRAMES_MB = 100
QUICK_FRAMES_MB = 10
DUCKDB_MB = 1000
QUICK_DUCKDB_MB = 10
# gzip input: data MB of the file (uncompressed), its peak RSS by path, and
# its speed against zcat piped into the command.
GZIP_MB = 1000
QUICK_GZIP_MB = 20
GZIP_RSS_MAX = 64 * MIB
GZIP_SPEED_MIN = 0.8
JSONSTAT_MB = 1000
QUICK_JSONSTAT_MB = 20
JSONSTAT_RSS_MAX = 64 * MIB
PANDAS_SPEEDUP_MIN = 100
READ_CELLS_PER_S_MIN = 50e6
DUCKDB_RSS_MAX = 150 * MIB


def options_for(name: str, info: dict) -> dict:
    if name == "labels":
        return {}
    if name == "codes+labels":
        return {"include_codes": True, "include_labels": True}
    return {"skip_empty": True, "select": info["select"]}


class Runner:
    def __init__(self, workdir: str, rawwrite: list[str] | None) -> None:
        self.workdir = workdir
        self.rawwrite = rawwrite
        self.output = os.path.join(workdir, "out.csv")

    def clear_output(self) -> None:
        for path in (self.output, self.output + ".polars"):
            if os.path.exists(path):
                os.unlink(path)
        # Each run starts with no dirty pages left by the one before.
        os.sync()

    def child(self, job: dict, output: str | None = None) -> dict:
        """Runs one measurement in a fresh interpreter, which reports its
        own time and peak RSS."""
        self.clear_output()
        job = dict(job, output=output or self.output)
        proc = subprocess.run(
            [sys.executable, os.path.join(BENCH_DIR, "measure_one.py"), json.dumps(job)],
            stdout=subprocess.PIPE, check=True,
        )
        return json.loads(proc.stdout)

    def raw_write(self, n_bytes: int) -> tuple[float, float]:
        """Wall and CPU seconds of writing `n_bytes` with large writes."""
        self.clear_output()
        if self.rawwrite:
            out = subprocess.run(self.rawwrite + [self.output, str(n_bytes)],
                                 check=True, capture_output=True, text=True).stdout
            r = json.loads(out)
            return r["seconds"], r["cpu_seconds"]
        block = memoryview(b"x" * MIB)
        cpu = time.process_time()
        start = time.perf_counter()
        fd = os.open(self.output, os.O_WRONLY | os.O_CREAT | os.O_TRUNC, 0o644)
        left = n_bytes
        while left:
            left -= os.write(fd, block[:min(left, MIB)])
        os.close(fd)
        return time.perf_counter() - start, time.process_time() - cpu


def find_rawwrite() -> list[str] | None:
    """Builds bench/rawwrite.cpp in build-bench/ when needed; None falls back
    to a Python loop of large writes."""
    exe = os.path.join(ROOT, "build-bench", "rawwrite")
    src = os.path.join(BENCH_DIR, "rawwrite.cpp")
    if not os.path.exists(exe) or os.path.getmtime(exe) < os.path.getmtime(src):
        try:
            build = os.path.join(ROOT, "build-bench")
            subprocess.run(["cmake", "-S", ROOT, "-B", build, "-DCUBEFLAT_BENCH=ON",
                            "-DCMAKE_BUILD_TYPE=Release"], check=True, capture_output=True)
            subprocess.run(["cmake", "--build", build, "--target", "rawwrite", "-j2"],
                           check=True, capture_output=True)
        except (OSError, subprocess.CalledProcessError) as e:
            print(f"note: rawwrite not built ({e}); using a Python write loop")
            return None
    return [exe]


def median(xs: list[float]) -> float:
    return statistics.median(xs)


def spread(xs: list[float]) -> float:
    """Half the range, as a percentage of the median."""
    return 100 * (max(xs) - min(xs)) / 2 / median(xs) if len(xs) > 1 else 0.0


def measure_cubeflat(runner: Runner, info: dict, reps: int) -> dict:
    results = {}
    for name in OPTION_SETS:
        job = {"kind": "path", "input": info["path"], "options": options_for(name, info)}
        times, cpus, raws, raw_cpus, rss, out_bytes = [], [], [], [], [], 0
        # Conversion and raw write alternate, so that a change in the
        # machine's load hits both.
        for _ in range(reps):
            r = runner.child(job)
            out_bytes = r["out_bytes"]
            times.append(r["seconds"])
            cpus.append(r["cpu_seconds"])
            rss.append(r["peak_rss"])
            raw, raw_cpu = runner.raw_write(out_bytes)
            raws.append(raw)
            raw_cpus.append(raw_cpu)
        results[name] = {
            "seconds": median(times), "runs": times, "spread_pct": spread(times),
            "cpu_seconds": median(cpus), "cpu_runs": cpus,
            "out_bytes": out_bytes, "peak_rss": max(rss),
            "raw_seconds": median(raws), "raw_runs": raws,
            "raw_cpu_seconds": median(raw_cpus), "raw_cpu_runs": raw_cpus,
            "raw_ratio": median(times) / median(raws),
            "raw_cpu_ratio": median(cpus) / median(raw_cpus),
        }
    job = {"kind": "stream", "input": info["path"], "options": {}}
    runs = [runner.child(job) for _ in range(reps)]
    times = [r["seconds"] for r in runs]
    results["stream"] = {
        "seconds": median(times), "runs": times, "spread_pct": spread(times),
        "cpu_seconds": median([r["cpu_seconds"] for r in runs]),
        "out_bytes": runs[0]["out_bytes"], "write_calls": runs[0]["write_calls"],
        "smallest_block_but_last": runs[0]["smallest_block_but_last"],
        "peak_rss": max(r["peak_rss"] for r in runs),
    }
    return results


def measure_text_options(runner: Runner, workdir: str, mb: float, dims: int,
                         reps: int) -> dict:
    """The default, encoding="auto" and markers="flag" on one Windows-1252
    file, alternated run by run so a change in load hits all three."""
    path = os.path.join(workdir, f"cube_{mb:g}mb_{dims}d_cp1252.px")
    info = gen_px.generate(path, mb, dims, encoding="cp1252")
    runs: dict = {name: [] for name in TEXT_OPTIONS}
    cpus: dict = {name: [] for name in TEXT_OPTIONS}
    out_bytes: dict = {}
    rss: dict = {name: 0 for name in TEXT_OPTIONS}
    try:
        for _ in range(reps):
            for name, options in TEXT_OPTIONS.items():
                r = runner.child({"kind": "path", "input": path, "options": options})
                runs[name].append(r["seconds"])
                cpus[name].append(r["cpu_seconds"])
                out_bytes[name] = r["out_bytes"]
                rss[name] = max(rss[name], r["peak_rss"])
    finally:
        os.unlink(path)
        os.unlink(path + ".json")
    base = median(runs["default"])
    base_cpu = median(cpus["default"])
    return {
        "mb": mb, "dims": dims, "cells": info["cells"], "reps": reps,
        "results": {
            name: {"seconds": median(runs[name]), "runs": runs[name],
                   "spread_pct": spread(runs[name]),
                   "cpu_seconds": median(cpus[name]), "cpu_runs": cpus[name],
                   "out_bytes": out_bytes[name], "peak_rss": rss[name],
                   "ratio": median(runs[name]) / base,
                   "cpu_ratio": median(cpus[name]) / base_cpu,
                   # Best of N, as the house benchmarks report: on a shared
                   # machine the least disturbed run is the steadiest figure.
                   "best_seconds": min(runs[name]),
                   "best_ratio": min(runs[name]) / min(runs["default"]),
                   "best_cpu_ratio": min(cpus[name]) / min(cpus["default"])}
            for name in TEXT_OPTIONS
        },
    }


def verify_outputs(runner: Runner, info: dict) -> tuple[dict, dict]:
    """cubeflat and the pure-Python reader must agree byte for byte; a cheap
    check of both. polars' output of the same table is compared for the
    record only, to show the baselines write the same table."""
    checks, notes = {}, {}
    for name in OPTION_SETS:
        options = options_for(name, info)
        runner.child({"kind": "path", "input": info["path"], "options": options})
        expected = os.path.join(runner.workdir, "expected.csv")
        os.replace(runner.output, expected)
        runner.child({"kind": "pure", "input": info["path"], "options": options})
        with open(expected, "rb") as a, open(runner.output, "rb") as b:
            checks[f"pure == cubeflat ({name})"] = a.read() == b.read()
        if name == "labels":
            try:
                runner.child({"kind": "inmemory", "input": info["path"], "reps": 1,
                              "keep_output": True})
                with open(expected, "rb") as a, open(runner.output + ".polars", "rb") as b:
                    notes["polars == cubeflat (labels)"] = a.read() == b.read()
            except subprocess.CalledProcessError:
                pass  # reported when the baselines run
        os.unlink(expected)
    return checks, notes


def measure_baselines(runner: Runner, info: dict, mb: float, caps: dict, reps: int) -> dict:
    """A baseline that fails (not installed, out of memory) is left out with
    a note; it never stops the run."""
    results = {}
    single = 1 if mb >= 10 else reps
    for kind in ("pure", "pyaxis"):
        if mb > caps[kind]:
            continue
        try:
            runs = [runner.child({"kind": kind, "input": info["path"], "options": {}})
                    for _ in range(single)]
        except subprocess.CalledProcessError as e:
            print(f"  note: {kind} failed ({e}); left out")
            continue
        times = [r["seconds"] for r in runs]
        results[kind] = {"seconds": median(times), "runs": times,
                         "out_bytes": runs[0]["out_bytes"],
                         "peak_rss": max(r["peak_rss"] for r in runs)}
        if kind == "pyaxis":
            results[kind]["parse_seconds"] = runs[0]["parse_seconds"]
            results[kind]["to_csv_seconds"] = runs[0]["to_csv_seconds"]
    if mb <= caps["inmemory"]:
        # One DuckDB COPY of a 100 MB file's table takes about 20 s.
        try:
            r = runner.child({"kind": "inmemory", "input": info["path"], "reps": reps,
                              "duckdb_reps": 1 if mb >= 100 else reps})
        except subprocess.CalledProcessError as e:
            print(f"  note: polars/DuckDB failed ({e}); left out")
            return results
        for tool in ("polars", "duckdb"):
            if tool in r:
                results[tool] = dict(r[tool], peak_rss=r["peak_rss"])
    return results


def measure_frames(runner: Runner, info: dict, reps: int, baselines: dict) -> dict:
    """The DataFrame paths on one file, each run in a fresh interpreter;
    pyaxis's parse comes from the baseline run on the same file when there
    was one."""
    results = {}
    for kind in ("read_pyarrow", "read_pandas", "read_polars", "convert_read_csv"):
        try:
            runs = [runner.child({"kind": kind, "input": info["path"]}) for _ in range(reps)]
        except subprocess.CalledProcessError as e:
            print(f"  note: {kind} failed ({e}); left out")
            continue
        results[kind] = {
            "seconds": median([r["seconds"] for r in runs]),
            "runs": [r["seconds"] for r in runs],
            "cpu_seconds": median([r["cpu_seconds"] for r in runs]),
            "rows": runs[0]["rows"],
            "peak_rss": max(r["peak_rss"] for r in runs),
        }
    pyaxis = baselines.get("pyaxis")
    if pyaxis is not None:
        results["pyaxis_parse"] = {"seconds": pyaxis["parse_seconds"], "from": "baseline run"}
    else:
        try:
            r = runner.child({"kind": "pyaxis_parse", "input": info["path"]})
            results["pyaxis_parse"] = {"seconds": r["seconds"], "cpu_seconds": r["cpu_seconds"],
                                       "peak_rss": r["peak_rss"]}
        except subprocess.CalledProcessError as e:
            print(f"  note: pyaxis failed ({e}); left out")
    return results


def measure_duckdb_rss(runner: Runner, workdir: str, mb: float) -> dict | None:
    path = os.path.join(workdir, f"duckdb_{mb:g}mb.px")
    if shutil.disk_usage(workdir).free < mb * MB * 2 + 1e9:
        print(f"skip the DuckDB aggregate on {mb:g} MB: not enough disk")
        return None
    for dims in (4, 5, 6):  # a big file needs more dimensions than a small one
        try:
            info = gen_px.generate(path, mb, dims)
            break
        except ValueError:
            continue
    try:
        r = runner.child({"kind": "duckdb_aggregate", "input": path})
    except subprocess.CalledProcessError as e:
        print(f"  note: DuckDB aggregate failed ({e}); left out")
        return None
    finally:
        os.unlink(path)
        os.unlink(path + ".json")
    return dict(r, mb=mb, in_bytes=info["data_bytes"], cells=info["cells"])


def measure_gzip(runner: Runner, workdir: str, mb: float, reps: int) -> dict | None:
    """A gzipped file converted by path and by the command, against zcat
    piped into the command; every output goes to /dev/null, so that the
    decompression, not the disk, makes the difference."""
    import gzip

    import cubeflat

    if "gzip" not in cubeflat._core._compressions():
        print("  note: this build reads no gzip; the gzip measurement is left out")
        return None
    command = shutil.which("cubeflat", path=os.path.dirname(sys.executable))
    if command is None or shutil.which("zcat") is None:
        print("  note: no cubeflat command or zcat; the gzip measurement is left out")
        return None
    path = os.path.join(workdir, f"gzip_{mb:g}mb.px")
    packed = path + ".gz"
    for dims in (4, 5, 6):
        try:
            info = gen_px.generate(path, mb, dims)
            break
        except ValueError:
            continue
    with open(path, "rb") as src, gzip.open(packed, "wb", compresslevel=1) as dst:
        shutil.copyfileobj(src, dst, 1 << 20)
    plain_bytes = os.path.getsize(path)
    os.unlink(path)
    os.unlink(path + ".json")
    try:
        rss = runner.child({"kind": "path", "input": packed, "options": {}},
                           output=os.devnull)["peak_rss"]
        shell = {"gzip path": f"{command} -q {packed} > /dev/null",
                 "zcat | cubeflat -": f"zcat {packed} | {command} -q - > /dev/null"}
        seconds = {name: [] for name in shell}
        for _ in range(reps):
            for name, line in shell.items():  # interleaved: the same load for both
                start = time.perf_counter()
                subprocess.run(["bash", "-o", "pipefail", "-c", line], check=True)
                seconds[name].append(time.perf_counter() - start)
    finally:
        os.unlink(packed)
    best = {name: min(xs) for name, xs in seconds.items()}
    return {"mb": mb, "in_bytes": plain_bytes, "cells": info["cells"],
            "peak_rss": rss, "reps": reps, "seconds": seconds,
            "speed_ratio": best["zcat | cubeflat -"] / best["gzip path"]}


def print_gzip(gz: dict | None) -> None:
    if not gz:
        return
    print(f"\ngzip input ({gz['mb']:g} MB uncompressed, best of {gz['reps']}, "
          f"output to /dev/null)")
    for name, xs in gz["seconds"].items():
        print(f"  {name:<20} {min(xs):7.2f} s  "
              f"{gz['in_bytes'] / MB / min(xs):7.1f} MB/s of text")
    print(f"  peak RSS by path     {gz['peak_rss'] / MIB:7.1f} MB")


def check_gzip_targets(gz: dict | None) -> list[dict]:
    if not gz:
        return [{"target": "gzip input", "pass": None, "detail": "not measured"}]
    return [
        {"target": f"gzip by path peak RSS < 64 MB ({gz['mb']:g} MB uncompressed)",
         "pass": gz["peak_rss"] < GZIP_RSS_MAX,
         "detail": f"{gz['peak_rss'] / MIB:.1f} MB"},
        {"target": f"gzip input >= {GZIP_SPEED_MIN:.0%} of zcat | cubeflat - "
                   f"({gz['mb']:g} MB)",
         "pass": gz["speed_ratio"] >= GZIP_SPEED_MIN,
         "detail": f"{gz['speed_ratio']:.0%} (best of {gz['reps']} each)"},
    ]


def measure_jsonstat(runner: Runner, workdir: str, mb: float, reps: int) -> dict:
    """JSON-stat against CSV of the same generated file, by path, each
    run in a fresh interpreter, interleaved so that both see the same load;
    with the JSON-stat run's peak RSS."""
    path = os.path.join(workdir, f"jsonstat_{mb:g}mb.px")
    for dims in (4, 5, 6):
        try:
            info = gen_px.generate(path, mb, dims)
            break
        except ValueError:  # too many values for so few dimensions
            continue
    runs: dict = {"csv": [], "jsonstat": []}
    try:
        for _ in range(reps):
            for kind, name in (("path", "csv"), ("jsonstat", "jsonstat")):
                runs[name].append(runner.child({"kind": kind, "input": path,
                                                "options": {}}))
    finally:
        os.unlink(path)
        os.unlink(path + ".json")
    best = {name: min(r["cpu_seconds"] for r in rs) for name, rs in runs.items()}
    return {"mb": mb, "cells": info["cells"], "reps": reps, "cpu_seconds": best,
            "out_bytes": {name: rs[0]["out_bytes"] for name, rs in runs.items()},
            "peak_rss": max(r["peak_rss"] for r in runs["jsonstat"]),
            "cpu_ratio": best["jsonstat"] / best["csv"]}


def print_jsonstat(js: dict | None) -> None:
    if not js:
        return
    print(f"\nJSON-stat against CSV ({js['mb']:g} MB, {js['cells']} cells, "
          f"best CPU of {js['reps']}, by path)")
    for name, cpu in js["cpu_seconds"].items():
        print(f"  {name:<9} {cpu:7.2f} s CPU  {js['out_bytes'][name] / MB:8.1f} MB out")
    print(f"  JSON-stat peak RSS {js['peak_rss'] / MIB:7.1f} MB")


def check_jsonstat_targets(js: dict | None) -> list[dict]:
    if not js:
        return [{"target": "JSON-stat", "pass": None, "detail": "not measured"}]
    return [
        {"target": f"JSON-stat at least as fast as CSV ({js['mb']:g} MB)",
         "pass": js["cpu_ratio"] <= 1.0,
         "detail": f"{js['cpu_ratio']:.0%} of the CSV's CPU"},
        {"target": f"JSON-stat peak RSS < 64 MB ({js['mb']:g} MB)",
         "pass": js["peak_rss"] < JSONSTAT_RSS_MAX,
         "detail": f"{js['peak_rss'] / MIB:.1f} MB"},
    ]


def print_frames(frames: dict, duckdb_rss: dict | None) -> None:
    if frames:
        print()
        print(f"DataFrames, {frames['mb']:g} MB file ({frames['cells']} cells): "
              f"{'seconds':>8} {'cpu s':>7} {'RSS MB':>7}")
        labels = {
            "read_pyarrow": "read() -> pyarrow.table",
            "read_pandas": "read().to_pandas()",
            "read_polars": "read() -> polars.DataFrame",
            "convert_read_csv": "convert + polars.read_csv",
            "pyaxis_parse": "pyaxis parse (baseline)",
        }
        for kind, label in labels.items():
            r = frames["results"].get(kind)
            if r is None:
                continue
            cpu = f"{r['cpu_seconds']:7.3f}" if "cpu_seconds" in r else " " * 7
            rss = f"{r['peak_rss'] / MIB:7.0f}" if "peak_rss" in r else " " * 7
            print(f"  {label:<40} {r['seconds']:8.3f} {cpu} {rss}")
    if duckdb_rss:
        print(f"  DuckDB GROUP BY over read() of {duckdb_rss['mb']:g} MB "
              f"({duckdb_rss['cells']} cells): {duckdb_rss['seconds']:.2f} s, "
              f"peak RSS {duckdb_rss['peak_rss'] / MIB:.0f} MB")


def check_frame_targets(frames: dict, duckdb_rss: dict | None) -> list[dict]:
    targets = []

    def add(name: str, ok: bool | None, detail: str) -> None:
        targets.append({"target": name, "pass": ok, "detail": detail})

    r = frames.get("results", {})
    where = f"{frames['mb']:g} MB" if frames else "not run"
    if "read_pandas" in r and "pyaxis_parse" in r:
        speedup = r["pyaxis_parse"]["seconds"] / r["read_pandas"]["seconds"]
        add(f"read().to_pandas() >= {PANDAS_SPEEDUP_MIN}x faster than pyaxis parse ({where})",
            speedup >= PANDAS_SPEEDUP_MIN, f"{speedup:.0f}x")
    else:
        add(f"read().to_pandas() >= {PANDAS_SPEEDUP_MIN}x faster than pyaxis parse", None,
            "not measured")
    if "read_polars" in r and "convert_read_csv" in r:
        speedup = r["convert_read_csv"]["seconds"] / r["read_polars"]["seconds"]
        add(f"read() into polars faster than convert + read_csv ({where})", speedup > 1,
            f"{speedup:.1f}x")
    if "read_pyarrow" in r:
        wall = r["read_pyarrow"]["rows"] / r["read_pyarrow"]["seconds"]
        cpu = r["read_pyarrow"]["rows"] / r["read_pyarrow"]["cpu_seconds"]
        add(f"read() into pyarrow >= {READ_CELLS_PER_S_MIN / 1e6:.0f}M cells/s on one core ({where})",
            cpu >= READ_CELLS_PER_S_MIN,
            f"{cpu / 1e6:.1f}M per CPU second, {wall / 1e6:.1f}M per wall second")
    if duckdb_rss is None:
        add(f"DuckDB aggregate over read() < {DUCKDB_RSS_MAX / MIB:.0f} MB peak RSS", None,
            "not measured")
    else:
        add(f"DuckDB aggregate over read() of {duckdb_rss['mb']:g} MB < "
            f"{DUCKDB_RSS_MAX / MIB:.0f} MB peak RSS",
            duckdb_rss["peak_rss"] < DUCKDB_RSS_MAX, f"{duckdb_rss['peak_rss'] / MIB:.0f} MB")
    return targets


def verify_keys(runner: Runner, dims: int) -> dict:
    """A small KEYS file must give the table of its dense twin."""
    checks = {}
    path = os.path.join(runner.workdir, "keys_check.px")
    twin = os.path.join(runner.workdir, "keys_check_twin.px")
    info = gen_px.generate(path, 1, dims, keys=True, twin=twin)
    for name in OPTION_SETS:
        options = options_for(name, info)
        runner.child({"kind": "path", "input": twin, "options": options})
        expected = os.path.join(runner.workdir, "expected.csv")
        os.replace(runner.output, expected)
        runner.child({"kind": "path", "input": path, "options": options})
        with open(expected, "rb") as a, open(runner.output, "rb") as b:
            checks[f"KEYS == dense twin ({name})"] = a.read() == b.read()
        os.unlink(expected)
    for p in (path, path + ".json", twin):
        os.unlink(p)
    return checks


def fmt_mb(n: float) -> str:
    return f"{n / MB:.1f}" if n < 100 * MB else f"{n / MB:.0f}"


def print_tables(sizes: list[dict]) -> None:
    print()
    print(f"{'data':>7} {'dims':>4}  {'conversion':<24} {'in MB':>6} {'out MB':>7} "
          f"{'median s':>9} {'±%':>4} {'out MB/s':>8} {'RSS MB':>7} {'raw s':>7} {'x raw':>6} "
          f"{'cpu s':>7} {'x raw cpu':>9}")
    for s in sizes:
        for name in OPTION_SETS + ["stream"]:
            r = s["cubeflat"][name]
            label = "path, " + name if name != "stream" else "stream (BytesIO), labels"
            if s.get("form") == "keys":
                label = "KEYS " + label
            raw = f"{r['raw_seconds']:7.3f} {r['raw_ratio']:6.2f}" if "raw_seconds" in r else " " * 14
            cpu = f"{r['cpu_seconds']:7.3f}"
            if "raw_cpu_ratio" in r:
                cpu += f" {r['raw_cpu_ratio']:9.2f}"
            print(f"{s['mb']:>5g}MB {s['dims']:>4}  {label:<24} {fmt_mb(s['in_bytes']):>6} "
                  f"{fmt_mb(r['out_bytes']):>7} {r['seconds']:9.3f} {r['spread_pct']:4.0f} "
                  f"{r['out_bytes'] / MB / r['seconds']:8.0f} {r['peak_rss'] / MIB:7.1f} {raw} {cpu}")
    print()
    print(f"{'data':>7}  {'baseline (labels only)':<28} {'seconds':>9} {'out MB/s':>8} "
          f"{'RSS MB':>7} {'cubeflat is':>12}")
    for s in sizes:
        path = s["cubeflat"]["labels"]["seconds"]
        for tool, label in (("pyaxis", "pyaxis + to_csv"), ("pure", "pure Python + csv"),
                            ("polars", "polars write_csv (memory)"),
                            ("duckdb", "DuckDB COPY (memory)")):
            r = s["baselines"].get(tool)
            if r is None:
                continue
            print(f"{s['mb']:>5g}MB  {label:<28} {r['seconds']:9.3f} "
                  f"{r['out_bytes'] / MB / r['seconds']:8.0f} {r['peak_rss'] / MIB:7.0f} "
                  f"{r['seconds'] / path:11.2f}x")


def print_text_options(text: dict) -> None:
    print()
    print(f"Windows-1252 file, {text['mb']:g} MB, {text['dims']} dims: "
          f"{'option':<18} {'out MB':>7} {'best s':>7} {'x default':>9} {'median s':>9} "
          f"{'±%':>4} {'x default':>9} {'cpu s':>7} {'x default cpu':>13} {'RSS MB':>7}")
    for name, r in text["results"].items():
        print(f"{'':>37}{name:<18} {fmt_mb(r['out_bytes']):>7} {r['best_seconds']:7.3f} "
              f"{r['best_ratio']:9.3f} {r['seconds']:9.3f} "
              f"{r['spread_pct']:4.0f} {r['ratio']:9.3f} {r['cpu_seconds']:7.3f} "
              f"{r['cpu_ratio']:13.3f} {r['peak_rss'] / MIB:7.1f}")


def check_targets(sizes: list[dict], text: dict | None = None) -> list[dict]:
    targets = []

    def add(name: str, ok: bool | None, detail: str) -> None:
        targets.append({"target": name, "pass": ok, "detail": detail})

    if text is not None:
        for name in ('encoding="auto"', 'markers="flag"'):
            r = text["results"][name]
            add(f"{name} <= {TEXT_OPTION_COST_MAX}x the default's CPU time, best of "
                f"{text['reps']} (Windows-1252, {text['mb']:g} MB)",
                # CPU time: the wall clock of a shared 2-core machine moves by
                # tens of per cent from run to run, the CPU time far less.
                r["best_cpu_ratio"] <= TEXT_OPTION_COST_MAX,
                f"best {r['best_cpu_ratio']:.3f}x CPU time, {r['best_ratio']:.3f}x wall; "
                f"median {r['cpu_ratio']:.3f}x CPU time, {r['ratio']:.3f}x wall")
    if not sizes:
        return targets

    big = [s for s in sizes if s["mb"] >= TARGET_MIN_MB]
    for name in ("labels", "codes+labels"):
        if not big:
            add(f"path <= {RAW_RATIO_MAX}x raw write ({name})", None,
                f"no file >= {TARGET_MIN_MB} MB in this run")
        for s in big:
            r = s["cubeflat"][name]
            add(f"path <= {RAW_RATIO_MAX}x raw write ({name}, {s['mb']:g} MB)",
                r["raw_ratio"] <= RAW_RATIO_MAX,
                f"{r['raw_ratio']:.2f}x wall, {r['raw_cpu_ratio']:.2f}x CPU time")

    for tool, need, label in (("pyaxis", PYAXIS_SPEEDUP_MIN, "pyaxis + to_csv"),
                              ("pure", PURE_SPEEDUP_MIN, "pure-Python reader"),
                              ("polars", 1, "polars write_csv from memory"),
                              ("duckdb", 1, "DuckDB COPY from memory")):
        word = "faster than" if need == 1 else f">= {need}x faster than"
        done = [s for s in sizes if tool in s["baselines"]]
        if not done:
            add(f"{word} {label}", None, "not measured")
            continue
        s = max(done, key=lambda s: s["mb"])
        speedup = s["baselines"][tool]["seconds"] / s["cubeflat"]["labels"]["seconds"]
        add(f"{word} {label} ({s['mb']:g} MB)", speedup >= need if need > 1 else speedup > 1,
            f"{speedup:.2f}x" if speedup < 10 else f"{speedup:.1f}x")

    worst = max(sizes, key=lambda s: max(s["cubeflat"][n]["peak_rss"] for n in OPTION_SETS))
    rss = max(worst["cubeflat"][n]["peak_rss"] for n in OPTION_SETS)
    add("path peak RSS < 64 MB at every size", rss < PATH_RSS_MAX,
        f"max {rss / MIB:.1f} MB ({worst['mb']:g} MB file)")
    blocks = [s["cubeflat"]["stream"]["smallest_block_but_last"] for s in sizes]
    blocks = [b for b in blocks if b is not None]
    if blocks:
        add("stream branch writes blocks >= 64 KiB (all but the last)",
            min(blocks) >= 64 * 1024, f"smallest {min(blocks)} bytes")
    worst_stream = max(sizes, key=lambda s: s["cubeflat"]["stream"]["peak_rss"] - s["in_bytes"])
    extra = worst_stream["cubeflat"]["stream"]["peak_rss"] - worst_stream["in_bytes"]
    add("stream peak RSS < input + 64 MB at every size", extra < STREAM_RSS_EXTRA,
        f"input + {extra / MIB:.1f} MB at most ({worst_stream['mb']:g} MB file)")
    return targets


def machine_info() -> dict:
    def first(path: str, prefix: str) -> str:
        try:
            with open(path) as f:
                for line in f:
                    if line.startswith(prefix):
                        return line.split(":", 1)[1].strip()
        except OSError:
            pass
        return "?"

    def version(pkg: str) -> str:
        try:
            from importlib.metadata import version as v
            return v(pkg)
        except Exception:
            return "not installed"

    def git(*args: str) -> str:
        try:
            return subprocess.run(["git", "-C", ROOT, *args], capture_output=True,
                                  text=True, check=True).stdout.strip()
        except (OSError, subprocess.CalledProcessError):
            return "?"

    return {
        "date": datetime.datetime.now().isoformat(timespec="seconds"),
        "cpu": first("/proc/cpuinfo", "model name"),
        "cores": os.cpu_count(),
        "memory": first("/proc/meminfo", "MemTotal"),
        "kernel": platform.release(),
        "python": platform.python_version(),
        "commit": git("rev-parse", "--short", "HEAD"),
        "src_uncommitted_changes": bool(git("status", "--porcelain", "src")),
        "versions": {p: version(p) for p in ("cubeflat", "pyaxis", "pandas", "polars", "duckdb")},
        "cubeflat_module": subprocess.run(
            [sys.executable, "-c", "import cubeflat; print(cubeflat.__file__)"],
            capture_output=True, text=True).stdout.strip(),
    }


def main() -> int:
    parser = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    parser.add_argument("--quick", action="store_true", help="smoke run, under a minute")
    parser.add_argument("--sizes", help="comma-separated MB:dims, e.g. 1:2,100:4")
    parser.add_argument("--reps", type=int, help="runs per measurement (median)")
    parser.add_argument("--workdir", help="where inputs and outputs go (default: a temp dir)")
    parser.add_argument("--keep", action="store_true", help="keep the generated files")
    parser.add_argument("--no-baselines", action="store_true")
    parser.add_argument("--only-text-options", action="store_true",
                        help="time only the text options on the Windows-1252 file")
    parser.add_argument("--only-frames", action="store_true",
                        help="measure only the DataFrame paths and the DuckDB aggregate")
    parser.add_argument("--frames-mb", type=float,
                        help="file size of the DataFrame measurements (default 100; quick 10)")
    parser.add_argument("--gzip-mb", type=float,
                        help="uncompressed size of the gzip measurement (default 1000; "
                             "quick 20; 0 skips)")
    parser.add_argument("--only-gzip", action="store_true",
                        help="measure only the gzip input")
    parser.add_argument("--jsonstat-mb", type=float,
                        help="file size of the JSON-stat measurement (default 1000; "
                             "quick 20; 0 skips)")
    parser.add_argument("--only-jsonstat", action="store_true",
                        help="measure only JSON-stat against CSV")
    parser.add_argument("--duckdb-mb", type=float,
                        help="file size of the DuckDB memory check (default 1000; quick 10; 0 skips)")
    args = parser.parse_args()

    started = time.perf_counter()
    sizes = QUICK_SIZES if args.quick else DEFAULT_SIZES
    if args.sizes:
        sizes = []
        for spec in args.sizes.split(","):
            mb, dims, *form = spec.split(":")
            sizes.append((float(mb), int(dims), form[0] if form else "dense"))
    caps = QUICK_CAPS if args.quick else DEFAULT_CAPS
    frames_mb = args.frames_mb or (QUICK_FRAMES_MB if args.quick else FRAMES_MB)
    duckdb_mb = args.duckdb_mb if args.duckdb_mb is not None else (
        QUICK_DUCKDB_MB if args.quick else DUCKDB_MB)
    gzip_mb = args.gzip_mb if args.gzip_mb is not None else (
        QUICK_GZIP_MB if args.quick else GZIP_MB)
    jsonstat_mb = args.jsonstat_mb if args.jsonstat_mb is not None else (
        QUICK_JSONSTAT_MB if args.quick else JSONSTAT_MB)
    if args.no_baselines:
        caps = {k: 0 for k in caps}

    import cubeflat  # noqa: F401  (fail early when the module is not installed)

    workdir = args.workdir or tempfile.mkdtemp(prefix="cubeflat-bench-")
    os.makedirs(workdir, exist_ok=True)
    runner = Runner(workdir, find_rawwrite())
    info_all = machine_info()
    print(f"cubeflat benchmark, {info_all['date']}, {info_all['cpu']}, "
          f"{info_all['cores']} cores, Python {info_all['python']}, commit {info_all['commit']}"
          + (" (src/ has uncommitted changes)" if info_all["src_uncommitted_changes"] else ""))
    print(f"module {info_all['cubeflat_module']}")
    # The cores are shared: a load above 2 stretches every wall-clock figure.
    print("load average at start: " + " ".join(f"{x:.1f}" for x in os.getloadavg()))
    info_all["loadavg_start"] = os.getloadavg()
    print(f"files in {workdir}")

    results: list[dict] = []
    frames: dict = {}
    duckdb_rss = None
    checks: dict = {}
    notes: dict = {}
    text = None
    gz = None
    js = None
    if args.only_text_options:
        sizes = []
        duckdb_mb = 0
        gzip_mb = 0
        jsonstat_mb = 0
    if args.only_frames:
        sizes = []
        gzip_mb = 0
        jsonstat_mb = 0
    only_gzip = args.only_gzip or args.only_jsonstat
    if only_gzip:
        sizes = []
        duckdb_mb = 0
    if args.only_gzip:
        jsonstat_mb = 0
    if args.only_jsonstat:
        gzip_mb = 0
    try:
        if not args.only_frames and not only_gzip:
            text_mb, text_dims = QUICK_TEXT_SIZE if args.quick else TEXT_SIZE
            text = measure_text_options(runner, workdir, text_mb, text_dims,
                                        args.reps or (3 if args.quick else 5))
            print(f"text options on a {text_mb:g} MB Windows-1252 file done at "
                  f"{time.perf_counter() - started:.0f} s", flush=True)
        for mb, dims, form in sizes:
            free = shutil.disk_usage(workdir).free
            if free < mb * MB * 20 + 1e9:
                print(f"skip {mb:g} MB: {free / 1e9:.0f} GB free is not enough")
                continue
            keys = form == "keys"
            if keys and not any(k.startswith("KEYS") for k in checks):
                for name, ok in verify_keys(runner, dims).items():
                    checks[name] = ok
                    print(f"  {name}: {'same bytes' if ok else 'DIFFERENT'}")
            path = os.path.join(workdir, f"cube_{mb:g}mb_{dims}d{'_keys' if keys else ''}.px")
            t = time.perf_counter()
            info = gen_px.generate(path, mb, dims, keys=keys)
            in_bytes = os.path.getsize(path)
            print(f"{mb:g} MB, {dims} dims {info['extents']}{' KEYS' if keys else ''}: "
                  f"{info['cells']} cells, generated in {time.perf_counter() - t:.1f} s", flush=True)
            if not keys and not any(k.startswith("pure") for k in checks) and not args.no_baselines:
                pure_checks, notes = verify_outputs(runner, info)
                checks.update(pure_checks)
                for name, ok in {**pure_checks, **notes}.items():
                    print(f"  {name}: {'same bytes' if ok else 'DIFFERENT'}")
            reps = args.reps or (3 if args.quick or mb >= 100 else 5)
            entry = {"mb": mb, "dims": dims, "form": form, "extents": info["extents"],
                     "cells": info["cells"], "in_bytes": in_bytes,
                     "select": {k: f"{len(v)} values" for k, v in info["select"].items()},
                     "select_fraction": info["select_fraction"], "reps": reps}
            entry["cubeflat"] = measure_cubeflat(runner, info, reps)
            entry["baselines"] = {} if keys else measure_baselines(runner, info, mb, caps, reps)
            results.append(entry)
            if mb == frames_mb and not keys and not frames:
                frames = {"mb": mb, "cells": info["cells"],
                          "results": measure_frames(runner, info, 1 if args.quick else reps,
                                                    entry["baselines"])}
            os.unlink(path)
            os.unlink(path + ".json")
            print(f"  done at {time.perf_counter() - started:.0f} s", flush=True)
        if args.only_frames:
            path = os.path.join(workdir, f"frames_{frames_mb:g}mb.px")
            info = gen_px.generate(path, frames_mb, 4)
            frames = {"mb": frames_mb, "cells": info["cells"],
                      "results": measure_frames(runner, info, args.reps or 3, {})}
            os.unlink(path)
            os.unlink(path + ".json")
            print(f"DataFrame paths on {frames_mb:g} MB done at "
                  f"{time.perf_counter() - started:.0f} s", flush=True)
        if duckdb_mb:
            duckdb_rss = measure_duckdb_rss(runner, workdir, duckdb_mb)
        if gzip_mb:
            gz = measure_gzip(runner, workdir, gzip_mb, args.reps or 3)
            print(f"gzip input on {gzip_mb:g} MB done at "
                  f"{time.perf_counter() - started:.0f} s", flush=True)
        if jsonstat_mb:
            js = measure_jsonstat(runner, workdir, jsonstat_mb, args.reps or 3)
            print(f"JSON-stat on {jsonstat_mb:g} MB done at "
                  f"{time.perf_counter() - started:.0f} s", flush=True)
    finally:
        runner.clear_output()
        if not args.keep and not args.workdir:
            shutil.rmtree(workdir, ignore_errors=True)

    if results:
        print_tables(results)
    if text is not None:
        print_text_options(text)
    print_frames(frames, duckdb_rss)
    print_gzip(gz)
    print_jsonstat(js)
    targets = check_targets(results, text) + check_frame_targets(frames, duckdb_rss)
    if gzip_mb:
        targets += check_gzip_targets(gz)
    if jsonstat_mb:
        targets += check_jsonstat_targets(js)
    print()
    for t in targets:
        word = "n/a " if t["pass"] is None else ("PASS" if t["pass"] else "MISS")
        print(f"{word}  {t['target']}: {t['detail']}")
    elapsed = time.perf_counter() - started
    info_all["loadavg_end"] = os.getloadavg()
    print(f"\ntotal time {elapsed:.0f} s, load average at end: "
          + " ".join(f"{x:.1f}" for x in os.getloadavg()))

    os.makedirs(os.path.join(BENCH_DIR, "results"), exist_ok=True)
    stamp = datetime.datetime.now().strftime("%Y%m%d-%H%M%S")
    out = os.path.join(BENCH_DIR, "results",
                       f"bench-{stamp}{'-quick' if args.quick else ''}.json")
    with open(out, "w") as f:
        json.dump({"machine": info_all, "mode": "quick" if args.quick else "default",
                   "checks": checks, "notes": notes, "sizes": results,
                   "text_options": text, "frames": frames,
                   "duckdb_aggregate": duckdb_rss, "gzip": gz, "jsonstat": js,
                   "targets": targets,
                   "seconds": elapsed}, f, indent=1)
    print(f"results: {os.path.relpath(out, ROOT)}")
    # Only the output checks decide the exit status; a missed target is a
    # finding, not a failure.
    failed = sum(not ok for ok in checks.values())
    print(f"checks: {len(checks) - failed} passed, {failed} failed")
    return 1 if failed else 0


if __name__ == "__main__":
    sys.exit(main())
