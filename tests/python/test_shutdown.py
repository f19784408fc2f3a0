"""A daemon thread inside a conversion when the interpreter exits: the
process ends as usual instead of aborting ("FATAL: exception not rethrown",
SIGABRT) or crashing. Each case runs in a fresh interpreter whose thread
reads an input that never ends (standard input, fed by the test), so the
conversion is still running when the main thread returns."""

import subprocess
import sys
import textwrap
import threading

import pytest
from conftest import ENDLESS_HEAD as HEAD, feed_endless_cube

# 10^9 cells: the input ends only when the reader has gone.

# The thread's body; `progress` tells the main thread that the engine runs.
ENTRIES = {
    "convert path to path": "cubeflat.convert('/dev/stdin', OUT, progress=progress)",
    "convert path to stream": "cubeflat.convert('/dev/stdin', io.BytesIO(), progress=progress)",
    # An object input is read whole first: 64 MB keep the engine busy.
    "convert stream to path": (
        "cubeflat.convert(io.BytesIO(HEAD + b'12345 ' * 11_000_000), OUT, progress=progress)"
    ),
    "read into pyarrow": (
        "import pyarrow as pa; pa.table(cubeflat.read('/dev/stdin', progress=progress))"
    ),
    "read into DuckDB": (
        "import duckdb; r = cubeflat.read('/dev/stdin', progress=progress); "
        "duckdb.sql('SELECT sum(value) FROM r').fetchall()"
    ),
}

SCRIPT = """
import io, sys, threading
import cubeflat
HEAD = {head!r}
OUT = {out!r}
started = threading.Event()
def progress(done, total):
    started.set()
def run():
    {body}
threading.Thread(target=run, daemon=True).start()
if not started.wait(60):
    sys.exit(3)
"""


def without_forced_unwind_report(err):
    # UBSan reports every `catch (abi::__forced_unwind&)`, pybind11's own
    # included, as a reference bound to null: the unwind that ends a thread
    # carries no C++ object. The catch is right; the report is not.
    return "".join(line for line in err.splitlines(keepends=True)
                   if "reference binding to null pointer of type 'struct __forced_unwind'" not in line)


@pytest.mark.parametrize(
    "entry",
    [
        *[e for e in ENTRIES if e != "read into DuckDB"],
        pytest.param(
            "read into DuckDB",
            marks=pytest.mark.xfail(
                strict=False,
                reason="DuckDB takes the interpreter lock back in a destructor of its "
                "own at exit and aborts, also over a pyarrow reader",
            ),
        ),
    ],
)
def test_exit_during_a_conversion_in_a_daemon_thread(tmp_path, entry):
    pytest.importorskip("pyarrow")
    if "DuckDB" in entry:
        pytest.importorskip("duckdb")
    script = SCRIPT.format(head=HEAD, out=str(tmp_path / "out.csv"),
                           body=textwrap.indent(ENTRIES[entry], "    ").strip())
    child = subprocess.Popen([sys.executable, "-c", script], stdin=subprocess.PIPE,
                             stdout=subprocess.PIPE, stderr=subprocess.PIPE)
    feeder = threading.Thread(target=feed_endless_cube, args=(child.stdin,), daemon=True)
    feeder.start()
    try:
        child.wait(timeout=120)
    finally:
        child.kill()
    feeder.join(30)
    out, err = child.stdout.read(), child.stderr.read()
    child.stdout.close()
    child.stderr.close()
    assert (child.returncode, without_forced_unwind_report(err.decode(errors="replace"))) == (0, "")
    assert out == b""
