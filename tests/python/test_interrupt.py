"""Ctrl-C while a consumer reads a stream on threads of its own (DuckDB's):
Python's handler runs on its main thread only, which waits inside the
consumer, so the stream itself notices the signal and stops; the input
here never ends, so only that stops the query."""

import signal
import subprocess
import sys
import threading

import pytest
from conftest import feed_endless_cube


SCRIPT = """
import sys, threading, cubeflat, duckdb
con = duckdb.connect()
con.execute("SET threads = 2")
def progress(done, total):
    if done > 1 << 22 and not progress.told:
        progress.told = True
        print("reading", flush=True)
progress.told = False
r = cubeflat.read("/dev/stdin", progress=progress)
try:
    con.sql("SELECT sum(value) FROM r").fetchall()
except BaseException as e:
    print(type(e).__name__, e, flush=True)
"""


def test_ctrl_c_stops_a_duckdb_query():
    pytest.importorskip("duckdb")
    child = subprocess.Popen([sys.executable, "-c", SCRIPT], stdin=subprocess.PIPE,
                             stdout=subprocess.PIPE, stderr=subprocess.PIPE)
    feeder = threading.Thread(target=feed_endless_cube, args=(child.stdin,), daemon=True)
    feeder.start()
    try:
        assert child.stdout.readline() == b"reading\n"
        child.send_signal(signal.SIGINT)
        # Without the stream's own look the query reads on for ever.
        child.wait(timeout=60)
    finally:
        child.kill()
    feeder.join(30)
    out = child.stdout.read().decode()
    child.stdout.close()
    child.stderr.close()
    assert "KeyboardInterrupt" in out or "interrupted" in out, out


CONVENIENCE = """
import sys, cubeflat
def progress(done, total):
    if done > 1 << 22 and not progress.told:
        progress.told = True
        print("reading", flush=True)
progress.told = False
r = cubeflat.read("/dev/stdin", progress=progress)
try:
    r.{method}()
except BaseException as e:
    print(type(e).__name__, flush=True)
"""


@pytest.mark.parametrize("method", ["to_arrow", "to_pandas"])
def test_ctrl_c_in_a_convenience_is_keyboard_interrupt(method):
    # pyarrow.table(r) can only say ArrowInvalid("KeyboardInterrupt").
    pytest.importorskip("pyarrow")
    child = subprocess.Popen([sys.executable, "-c", CONVENIENCE.format(method=method)],
                             stdin=subprocess.PIPE, stdout=subprocess.PIPE,
                             stderr=subprocess.PIPE)
    feeder = threading.Thread(target=feed_endless_cube, args=(child.stdin,), daemon=True)
    feeder.start()
    try:
        assert child.stdout.readline() == b"reading\n"
        child.send_signal(signal.SIGINT)
        child.wait(timeout=60)
    finally:
        child.kill()
    feeder.join(30)
    out = child.stdout.read().decode()
    child.stdout.close()
    child.stderr.close()
    assert out == "KeyboardInterrupt\n"
