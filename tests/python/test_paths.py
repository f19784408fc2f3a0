"""Paths as the system knows them: names that are not UTF-8, given as
os.fsdecode() makes them, and FIFOs whose open blocks until Ctrl-C."""

import io
import os
import pathlib
import subprocess
import sys

import pytest

import cubeflat

PX = b'STUB="a";\nVALUES("a")="x","y";\nDATA=\n1 2;\n'
CSV = b"a,value\nx,1\ny,2\n"
NAME = os.fsdecode(b"\xff.px")  # "\udcff.px"


@pytest.mark.parametrize("kind", [str, pathlib.Path])
@pytest.mark.parametrize(
    "entry",
    ["convert input", "convert output", "convert input to stream", "convert stream to output", "info", "read"],
)
def test_names_that_are_not_utf8(tmp_path, kind, entry):
    odd = tmp_path / NAME
    plain = tmp_path / "plain.px"
    plain.write_bytes(PX)
    if entry != "convert output" and entry != "convert stream to output":
        odd.write_bytes(PX)
    out = tmp_path / os.fsdecode(b"out\xfe.csv")
    if entry == "convert input":
        cubeflat.convert(kind(odd), str(tmp_path / "out.csv"))
        assert (tmp_path / "out.csv").read_bytes() == CSV
    elif entry == "convert output":
        cubeflat.convert(str(plain), kind(out))
        assert out.read_bytes() == CSV
    elif entry == "convert input to stream":
        sink = io.BytesIO()
        cubeflat.convert(kind(odd), sink)
        assert sink.getvalue() == CSV
    elif entry == "convert stream to output":
        cubeflat.convert(io.BytesIO(PX), kind(out))
        assert out.read_bytes() == CSV
    elif entry == "info":
        assert cubeflat.info(kind(odd))["cells"] == 2
    else:
        pa = pytest.importorskip("pyarrow")
        assert pa.table(cubeflat.read(kind(odd))).column("value").to_pylist() == [1, 2]


def test_missing_odd_name_is_named_as_given(tmp_path):
    odd = str(tmp_path / NAME)
    with pytest.raises(RuntimeError, match="^Failed to open input file$") as caught:
        cubeflat.convert(odd, io.BytesIO())
    assert caught.value.filename == odd


# Run in a fresh interpreter: a library that puts its own SIGINT handler in
# with SA_RESTART (polars does, at import) makes the kernel restart the open
# instead of interrupting it, and the test process may have imported one.
FIFO_CHILD = """
import os, signal, sys, threading
import cubeflat

entry, fifo, src, out = sys.argv[1:]
calls = {
    "convert input": lambda: cubeflat.convert(fifo, out),
    "convert output": lambda: cubeflat.convert(src, fifo),
    "info": lambda: cubeflat.info(fifo),
    "read": lambda: cubeflat.read(fifo),
    "members": lambda: cubeflat.members(fifo),
}


def release():
    # Should the open not stop, the other end comes and ends the wait.
    flags = os.O_WRONLY if entry != "convert output" else os.O_RDONLY
    try:
        os.close(os.open(fifo, flags | os.O_NONBLOCK))
    except OSError:
        pass


threading.Timer(0.3, os.kill, (os.getpid(), signal.SIGINT)).start()
rescue = threading.Timer(10, release)
rescue.start()
try:
    calls[entry]()
except KeyboardInterrupt:
    rescue.cancel()
    sys.exit(0)
rescue.cancel()
sys.exit("the open was not interrupted")
"""


@pytest.mark.parametrize("entry", ["convert input", "convert output", "info", "read",
                                   "members"])
def test_ctrl_c_while_a_fifo_waits_for_its_other_end(tmp_path, entry):
    fifo = tmp_path / "fifo"
    os.mkfifo(fifo)
    src = tmp_path / "in.px"
    src.write_bytes(PX)
    child = subprocess.run(
        [sys.executable, "-c", FIFO_CHILD, entry, str(fifo), str(src), str(tmp_path / "out.csv")],
        capture_output=True, text=True, timeout=60)
    assert (child.returncode, child.stderr) == (0, "")
