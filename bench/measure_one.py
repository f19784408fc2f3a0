"""One measured conversion, run by bench/run.py in a fresh interpreter so
that the parent can read this process's own peak RSS.

    python bench/measure_one.py '{"kind": "path", "input": ..., ...}'

Prints one JSON line: the seconds of the timed part, the bytes written and
the process's peak RSS.
Each kind imports only what it needs, so the peak RSS is the conversion's
plus the bare interpreter's.
"""

from __future__ import annotations

import json
import os
import resource
import sys
import time


class CountingWriter:
    """A file-like output that keeps nothing: the stream branch's cost
    without the cost of storing its result."""

    def __init__(self) -> None:
        self.bytes = 0
        self.calls = 0
        self.smallest_but_last: int | None = None  # smallest block before the last
        self.last = 0

    def write(self, block: bytes) -> None:
        if self.calls and (self.smallest_but_last is None or self.last < self.smallest_but_last):
            self.smallest_but_last = self.last
        self.last = len(block)
        self.bytes += len(block)
        self.calls += 1


def cpu_seconds() -> float:
    """User and kernel CPU time of this process: unlike the wall clock, not
    stretched by other processes competing for the two cores."""
    usage = resource.getrusage(resource.RUSAGE_SELF)
    return usage.ru_utime + usage.ru_stime


def timed_write(write, job: dict) -> dict:
    cpu = cpu_seconds()
    start = time.perf_counter()
    write(job["input"], job["output"], **job["options"])
    seconds = time.perf_counter() - start
    return {"seconds": seconds, "cpu_seconds": cpu_seconds() - cpu,
            "out_bytes": os.path.getsize(job["output"])}


def run_path(job: dict) -> dict:
    import cubeflat

    return timed_write(cubeflat.convert, job)


def run_jsonstat(job: dict) -> dict:
    import cubeflat

    return timed_write(cubeflat.to_jsonstat, job)


def run_stream(job: dict) -> dict:
    import io

    import cubeflat

    with open(job["input"], "rb") as f:
        source = io.BytesIO(f.read())  # the only copy on the Python side
    sink = CountingWriter()
    cpu = cpu_seconds()
    start = time.perf_counter()
    cubeflat.convert(source, sink, **job["options"])
    seconds = time.perf_counter() - start
    return {"seconds": seconds, "cpu_seconds": cpu_seconds() - cpu,
            "out_bytes": sink.bytes, "write_calls": sink.calls,
            "smallest_block_but_last": sink.smallest_but_last}


def run_pure(job: dict) -> dict:
    sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
    import pure_python_px

    start = time.perf_counter()
    pure_python_px.convert(job["input"], job["output"], **job["options"])
    seconds = time.perf_counter() - start
    return {"seconds": seconds, "out_bytes": os.path.getsize(job["output"])}


def run_pyaxis(job: dict) -> dict:
    from pyaxis import pyaxis

    start = time.perf_counter()
    frame = pyaxis.parse(job["input"], encoding="utf-8")["DATA"]
    parsed = time.perf_counter()
    frame.to_csv(job["output"], index=False)
    seconds = time.perf_counter() - start
    return {
        "seconds": seconds,
        "parse_seconds": parsed - start,
        "to_csv_seconds": seconds - (parsed - start),
        "out_bytes": os.path.getsize(job["output"]),
    }


def build_table(path: str):
    """The labels-only table of a PX file as a polars DataFrame: dimension
    columns as Enum (how a sensible program holds repeated labels), the value
    as String with missing markers as null."""
    import math

    import numpy as np
    import polars as pl

    sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
    import pure_python_px

    with open(path, "rb") as f:
        names, values, _, first = pure_python_px.read_metadata(f)
        data = first + f.read()
    names = [n.strip(pure_python_px.TRIM) for n in names]
    labels = [values.get(n) or [n] for n in names]
    extents = [len(v) for v in labels]
    cells = math.prod(extents)
    text = data.translate(bytes.maketrans(b";\t\r\n", b"    ")).decode("utf-8")
    del data
    tokens = pl.Series("value", [text]).str.split(" ").explode()
    del text
    tokens = tokens.filter(tokens != "").head(cells)
    tokens = pl.select(
        pl.when(tokens.is_in([".", '"."'])).then(None).otherwise(tokens).alias("value")
    ).to_series()
    columns = []
    for d, (name, dim_labels) in enumerate(zip(names, labels)):
        inner = math.prod(extents[d + 1:])
        outer = math.prod(extents[:d])
        index = np.tile(np.repeat(np.arange(len(dim_labels), dtype=np.uint32), inner), outer)
        if len(set(dim_labels)) == len(dim_labels):
            dtype = pl.Enum(dim_labels)
        else:
            dtype = pl.String
        columns.append(pl.Series(name, dim_labels, dtype=dtype).gather(index))
    columns.append(tokens)
    return pl.DataFrame(columns)


class ArrowStream:
    """Hands a polars frame to DuckDB as an Arrow C stream."""

    def __init__(self, frame) -> None:
        self.frame = frame

    def __arrow_c_stream__(self, requested_schema=None):
        return self.frame.__arrow_c_stream__(requested_schema)


def run_inmemory(job: dict) -> dict:
    """polars write_csv and DuckDB COPY of the same table, each repeated;
    building the table is not timed."""
    import statistics

    frame = build_table(job["input"])
    result: dict = {"rows": frame.height}
    times = []
    for _ in range(job["reps"]):
        os.unlink(job["output"]) if os.path.exists(job["output"]) else None
        os.sync()
        start = time.perf_counter()
        frame.write_csv(job["output"])
        times.append(time.perf_counter() - start)
    result["polars"] = {
        "seconds": statistics.median(times),
        "runs": times,
        "out_bytes": os.path.getsize(job["output"]),
    }
    if job.get("keep_output"):
        os.replace(job["output"], job["output"] + ".polars")
    try:
        import duckdb
    except ImportError:
        return result
    con = duckdb.connect()
    # Loaded into a DuckDB table first (not timed) through the Arrow stream
    # interface, which needs no pyarrow.
    con.register("frame", ArrowStream(frame))
    con.execute("CREATE TABLE cube AS SELECT * FROM frame")
    con.unregister("frame")
    del frame
    times = []
    for _ in range(job.get("duckdb_reps", job["reps"])):
        os.unlink(job["output"]) if os.path.exists(job["output"]) else None
        os.sync()
        start = time.perf_counter()
        con.execute(f"COPY cube TO '{job['output']}' (HEADER, DELIMITER ',')")
        times.append(time.perf_counter() - start)
    result["duckdb"] = {
        "seconds": statistics.median(times),
        "runs": times,
        "out_bytes": os.path.getsize(job["output"]),
    }
    return result


def timed(fn):
    """Wall and CPU seconds of fn(), and its result."""
    cpu = cpu_seconds()
    start = time.perf_counter()
    result = fn()
    return time.perf_counter() - start, cpu_seconds() - cpu, result


def run_read_pyarrow(job: dict) -> dict:
    """cubeflat.read() into a pyarrow Table: the engine's Arrow path.
    pandas is imported first: pyarrow.table() looks for it on first use."""
    import pandas  # noqa: F401
    import pyarrow as pa

    import cubeflat

    seconds, cpu, table = timed(lambda: pa.table(cubeflat.read(job["input"])))
    return {"seconds": seconds, "cpu_seconds": cpu, "rows": table.num_rows}


def run_read_pandas(job: dict) -> dict:
    # Imported before the clock starts, as pyaxis's own imports are.
    import pandas  # noqa: F401
    import pyarrow  # noqa: F401

    import cubeflat

    seconds, cpu, frame = timed(lambda: cubeflat.read(job["input"]).to_pandas())
    return {"seconds": seconds, "cpu_seconds": cpu, "rows": len(frame)}


def run_read_polars(job: dict) -> dict:
    import polars as pl

    import cubeflat

    seconds, cpu, frame = timed(lambda: pl.DataFrame(cubeflat.read(job["input"])))
    return {"seconds": seconds, "cpu_seconds": cpu, "rows": frame.height}


def run_convert_read_csv(job: dict) -> dict:
    """What a user does without read(): CSV on disk, parsed back by polars."""
    import polars as pl

    import cubeflat

    def both():
        cubeflat.convert(job["input"], job["output"])
        return pl.read_csv(job["output"])

    seconds, cpu, frame = timed(both)
    return {"seconds": seconds, "cpu_seconds": cpu, "rows": frame.height}


def run_pyaxis_parse(job: dict) -> dict:
    from pyaxis import pyaxis

    seconds, cpu, frame = timed(lambda: pyaxis.parse(job["input"], encoding="utf-8")["DATA"])
    return {"seconds": seconds, "cpu_seconds": cpu, "rows": len(frame)}


def run_duckdb_aggregate(job: dict) -> dict:
    """A grouped sum over read(): DuckDB pulls the batches and keeps none,
    so the peak RSS is the engine's batch plus DuckDB's own."""
    import duckdb

    import cubeflat

    con = duckdb.connect()
    con.register("cube", cubeflat.read(job["input"]))
    first = con.sql("SELECT * FROM cube LIMIT 0").columns[0]
    query = f'SELECT "{first}", sum(value), count(*) FROM cube GROUP BY ALL'
    seconds, cpu, rows = timed(lambda: con.sql(query).fetchall())
    return {"seconds": seconds, "cpu_seconds": cpu, "groups": len(rows),
            "rows": sum(r[2] for r in rows)}


KINDS = {
    "path": run_path,
    "jsonstat": run_jsonstat,
    "stream": run_stream,
    "pure": run_pure,
    "pyaxis": run_pyaxis,
    "inmemory": run_inmemory,
    "read_pyarrow": run_read_pyarrow,
    "read_pandas": run_read_pandas,
    "read_polars": run_read_polars,
    "convert_read_csv": run_convert_read_csv,
    "pyaxis_parse": run_pyaxis_parse,
    "duckdb_aggregate": run_duckdb_aggregate,
}


def peak_rss() -> int:
    """This address space's high-water mark in bytes. Not ru_maxrss: Linux
    carries that across exec from the forking parent, whose size would then
    show up here."""
    with open("/proc/self/status") as f:
        for line in f:
            if line.startswith("VmHWM:"):
                return int(line.split()[1]) * 1024
    raise RuntimeError("no VmHWM in /proc/self/status")


def main() -> None:
    job = json.loads(sys.argv[1])
    result = KINDS[job["kind"]](job)
    result["peak_rss"] = peak_rss()
    print(json.dumps(result))


if __name__ == "__main__":
    main()
