"""Output to a descriptor the caller holds (standard output, say): written
by the engine at the descriptor's offset and left open, its input refused
as output, its write errors with errno; the same for Parquet, and for
writers in Python through cubeflat._core._OutputDescriptor."""

import errno
import io
import os

import pytest

import cubeflat

PX = b'STUB="a";\nHEADING="b";\nVALUES("a")="x","y";\nVALUES("b")="p","q";\nDATA=\n1 2\n3 4;\n'
CSV = b"a,b,value\nx,p,1\nx,q,2\ny,p,3\ny,q,4\n"


@pytest.fixture
def src(tmp_path):
    path = tmp_path / "in.px"
    path.write_bytes(PX)
    return path


def descriptor(path, flags):
    fd = os.open(path, flags | os.O_CLOEXEC, 0o644)
    return fd


@pytest.mark.parametrize("wrapped", [False, True], ids=["int", "_OutputDescriptor"])
@pytest.mark.parametrize("source", ["path", "object"])
def test_written_at_the_offset_and_left_open(tmp_path, src, source, wrapped):
    out = tmp_path / "out.csv"
    out.write_bytes(b"before\n")
    fd = descriptor(out, os.O_WRONLY | os.O_APPEND)
    try:
        for _ in range(2):
            cubeflat.convert(str(src) if source == "path" else io.BytesIO(PX),
                             cubeflat._core._OutputDescriptor(fd) if wrapped else fd)
        os.write(fd, b"after\n")  # still open
    finally:
        os.close(fd)
    assert out.read_bytes() == b"before\n" + CSV + CSV + b"after\n"


def test_progress_and_options_reach_a_descriptor(tmp_path, src):
    out = tmp_path / "out.csv"
    seen = []
    fd = descriptor(out, os.O_WRONLY | os.O_CREAT)
    try:
        cubeflat.convert(str(src), fd, include_codes=True, select={"a": ["y"]},
                         progress=lambda done, total: seen.append((done, total)))
    finally:
        os.close(fd)
    assert out.read_bytes() == b"a_code,a_label,b_code,b_label,value\ny,y,p,p,3\ny,y,q,q,4\n"
    assert seen[-1] == (len(PX), len(PX))


@pytest.mark.parametrize("how", ["same", "hardlink", "symlink-input"])
def test_its_own_input_is_refused(tmp_path, src, how):
    target, source = src, src
    if how == "hardlink":
        target = tmp_path / "hard.px"
        os.link(src, target)
    elif how == "symlink-input":
        source = tmp_path / "link.px"
        os.symlink(src, source)
    fd = descriptor(target, os.O_WRONLY | os.O_APPEND)
    try:
        with pytest.raises(RuntimeError, match="^Input and output are the same file$") as caught:
            cubeflat.convert(str(source), fd)
        assert caught.value.kind == "output"
        out = cubeflat._core._OutputDescriptor(fd)
        with pytest.raises(RuntimeError, match="^Input and output are the same file$"):
            out.refuse_input(str(source))
        out.refuse_input(io.BytesIO(PX))  # no path: nothing to compare
    finally:
        os.close(fd)
    assert src.read_bytes() == PX


@pytest.mark.parametrize("source", ["path", "object"])
@pytest.mark.parametrize(
    "target, reason",
    [("/dev/full", errno.ENOSPC), ("read-only", errno.EBADF)],
    ids=["full", "read-only"],
)
def test_write_errors_carry_errno(tmp_path, src, source, target, reason):
    if target == "/dev/full" and not os.access(target, os.W_OK):
        pytest.skip("no writable /dev/full")
    if target == "read-only":
        target = tmp_path / "other.csv"
        target.write_bytes(b"")
        fd = descriptor(target, os.O_RDONLY)
    else:
        fd = descriptor(target, os.O_WRONLY)
    try:
        with pytest.raises(RuntimeError, match="^Failed to write output file$") as caught:
            cubeflat.convert(str(src) if source == "path" else io.BytesIO(PX), fd)
        assert (caught.value.kind, caught.value.errno, caught.value.filename) == ("output", reason, "")
        with pytest.raises(RuntimeError, match="^Failed to write output file$") as caught:
            cubeflat._core._OutputDescriptor(fd).write(b"x")
        assert caught.value.errno == reason
    finally:
        os.close(fd)
    assert src.read_bytes() == PX


def test_folder_as_input_is_an_open_error(tmp_path, src):
    with pytest.raises(RuntimeError, match="^Failed to open input file$") as caught:
        cubeflat._core._check_input(str(tmp_path))
    assert (caught.value.kind, caught.value.errno, caught.value.filename) == (
        "input", errno.EISDIR, str(tmp_path))
    fifo = tmp_path / "fifo"
    os.mkfifo(fifo)
    # A file, a missing path, a FIFO (not opened: that would block) and an
    # object pass.
    for ok in (str(src), str(tmp_path / "missing.px"), str(fifo), io.BytesIO(PX)):
        cubeflat._core._check_input(ok)


def test_output_descriptor_writes_whole_buffers(tmp_path):
    out = tmp_path / "out.bin"
    fd = descriptor(out, os.O_WRONLY | os.O_CREAT)
    try:
        writer = cubeflat._core._OutputDescriptor(fd)
        assert writer.fileno() == fd
        data = bytes(range(256)) * 4096
        assert writer.write(memoryview(data)[1:]) == len(data) - 1
        assert writer.write(bytearray(b"!")) == 1
    finally:
        os.close(fd)
    assert out.read_bytes() == data[1:] + b"!"
    with pytest.raises(TypeError):
        cubeflat._core._OutputDescriptor("1")
    with pytest.raises(TypeError):
        cubeflat._core._OutputDescriptor(True)


class TestParquet:
    """to_parquet writes through an _OutputDescriptor as through any object
    with write(), with the engine's checks; a bare int stays refused."""

    def test_to_a_descriptor(self, tmp_path, src):
        pq = pytest.importorskip("pyarrow.parquet")
        out = tmp_path / "out.parquet"
        fd = descriptor(out, os.O_WRONLY | os.O_CREAT)
        try:
            cubeflat.to_parquet(str(src), cubeflat._core._OutputDescriptor(fd))
            os.fstat(fd)  # still open
        finally:
            os.close(fd)
        assert pq.read_table(out).to_pydict() == {
            "a": ["x", "x", "y", "y"], "b": ["p", "q", "p", "q"],
            "value": [1.0, 2.0, 3.0, 4.0], "flag": [None] * 4}

    @pytest.mark.parametrize("target", ["same", "/dev/full"])
    def test_refusals_and_write_errors(self, tmp_path, src, target):
        pytest.importorskip("pyarrow")
        if target == "/dev/full" and not os.access(target, os.W_OK):
            pytest.skip("no writable /dev/full")
        fd = descriptor(src if target == "same" else target, os.O_WRONLY | os.O_APPEND)
        message = ("Input and output are the same file" if target == "same"
                   else "Failed to write output file")
        try:
            with pytest.raises(RuntimeError, match=f"^{message}$"):
                cubeflat.to_parquet(str(src), cubeflat._core._OutputDescriptor(fd))
        finally:
            os.close(fd)
        assert src.read_bytes() == PX
