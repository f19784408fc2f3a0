"""Failures injected from outside: files that cannot be read or written,
writers and readers that misbehave, hostile select objects and extreme
inputs. Each must end in the documented exception or a correct table, never
in a crash, a silent success or damage to files the call does not own."""

import errno
import io
import os
import shutil
import socket
import sys
import tempfile

import pytest

import cubeflat
from conftest import forked_as_nobody

ROWS, COLS = 3000, 12


def cube_px():
    """ROWS x COLS cells, a distinct value each: about 0.5 MB of CSV, so the
    stream branch writes several blocks."""
    rows = ",".join(f'"r{i}"' for i in range(ROWS))
    cols = ",".join(f'"c{j}"' for j in range(COLS))
    data = "\n".join(" ".join(str(i * COLS + j) for j in range(COLS)) for i in range(ROWS))
    return (f'STUB="row";\nHEADING="col";\nVALUES("row")={rows};\nVALUES("col")={cols};\nDATA=\n{data};\n').encode()


CUBE = cube_px()
SMALL = b'STUB="a";\nVALUES("a")="x","y";\nDATA=\n1 2;\n'


def snapshot(folder):
    """Every file below `folder` with its bytes, and every folder."""
    found = {}
    for root, dirs, files in os.walk(folder):
        for d in dirs:
            found[os.path.join(root, d)] = "<dir>"
        for f in files:
            p = os.path.join(root, f)
            if os.path.isfile(p):
                with open(p, "rb") as fh:
                    found[p] = fh.read()
            else:
                found[p] = "<special>"
    return found


class Writer:
    """write() records its blocks; raises `error` on call number `fail_on`."""

    def __init__(self, fail_on=None, error=None):
        self.blocks, self.calls, self.fail_on, self.error = [], 0, fail_on, error

    def write(self, data):
        n = self.calls
        self.calls += 1
        if n == self.fail_on:
            raise self.error
        self.blocks.append(bytes(data))


# --- files ---------------------------------------------------------------


@pytest.mark.parametrize("px", [SMALL, CUBE], ids=["one-block", "many-blocks"])
def test_full_device_is_an_error_not_a_success(tmp_path, px):
    src = tmp_path / "in.px"
    src.write_bytes(px)
    with pytest.raises(RuntimeError, match="^Failed to write output file$"):
        cubeflat.convert(str(src), "/dev/full")
    assert src.read_bytes() == px


def make_missing(folder):
    return str(folder / "absent.px")


def make_socket(folder):
    # open() of a socket file fails with ENXIO, also for root.
    path = str(folder / "sock.px")
    s = socket.socket(socket.AF_UNIX)
    s.bind(path)
    s.close()
    return path


def make_below_a_file(folder):
    return str(folder / "in.px" / "x.px")


@pytest.mark.parametrize("make_input", [make_missing, make_socket, make_below_a_file])
def test_input_that_cannot_be_opened_touches_no_file(tmp_path, make_input):
    (tmp_path / "in.px").write_bytes(SMALL)
    out = tmp_path / "out.csv"
    out.write_bytes(b"keep me\n")
    src = make_input(tmp_path)
    before = snapshot(tmp_path)
    with pytest.raises(RuntimeError, match="^Failed to open input file$"):
        cubeflat.convert(src, str(out))
    assert snapshot(tmp_path) == before


def test_input_without_read_permission():
    """Root reads every file whatever its mode, so as root the call runs in a
    forked child that has given up root (user nobody). The folder lives
    directly under /tmp, so that only the file's own mode stops the read."""
    folder = tempfile.mkdtemp(prefix="cubeflat-perm-")
    try:
        os.chmod(folder, 0o777)
        src = os.path.join(folder, "secret.px")
        out = os.path.join(folder, "out.csv")
        with open(src, "wb") as f:
            f.write(SMALL)
        os.chmod(src, 0)
        before = snapshot(folder)
        message = run_as_nobody(lambda: convert_message(src, out))
        assert message == "Failed to open input file"
        assert snapshot(folder) == before
    finally:
        shutil.rmtree(folder)


def convert_message(src, out):
    try:
        cubeflat.convert(src, out)
    except RuntimeError as e:
        return str(e)
    return "no error"


def run_as_nobody(call):
    """Returns call()'s str result, computed as user nobody when we are root."""
    if os.geteuid() != 0:
        return call()

    def child(out):
        os.write(out, call().encode())
        return 0

    status, result = forked_as_nobody(child)
    assert status == 0
    return result


def test_folder_as_output_touches_no_file(tmp_path):
    src = tmp_path / "in.px"
    src.write_bytes(SMALL)
    folder = tmp_path / "out"
    folder.mkdir()
    (folder / "inside.csv").write_bytes(b"old\n")
    before = snapshot(tmp_path)
    with pytest.raises(RuntimeError, match="^Failed to open output file$"):
        cubeflat.convert(str(src), str(folder))
    assert snapshot(tmp_path) == before


def test_folder_as_input_is_a_read_error(tmp_path):
    out = tmp_path / "out.csv"
    with pytest.raises(RuntimeError, match="^Failed to read input file$"):
        cubeflat.convert(str(tmp_path), str(out))


def same_by_name(folder, src):
    return str(src)


def same_by_other_spelling(folder, src):
    return str(folder / "." / ".." / folder.name / src.name)


def same_by_symlink(folder, src):
    link = folder / "link.csv"
    link.symlink_to(src)
    return str(link)


def same_by_hardlink(folder, src):
    link = folder / "hard.csv"
    os.link(src, link)
    return str(link)


@pytest.mark.parametrize("spell", [same_by_name, same_by_other_spelling, same_by_symlink, same_by_hardlink])
@pytest.mark.parametrize("output_first", [False, True])
def test_same_file_in_and_out_keeps_the_input(tmp_path, spell, output_first):
    src = tmp_path / "data.px"
    src.write_bytes(CUBE)
    other = spell(tmp_path, src)
    a, b = (other, str(src)) if output_first else (str(src), other)
    before = snapshot(tmp_path)
    with pytest.raises(RuntimeError, match="^Input and output are the same file$"):
        cubeflat.convert(a, b)
    assert snapshot(tmp_path) == before


# --- write() and read() --------------------------------------------------


def clean_blocks():
    w = Writer()
    cubeflat.convert(io.BytesIO(CUBE), w)
    assert len(w.blocks) >= 4, "the cube must give several blocks"
    return w.blocks


@pytest.mark.parametrize("where", ["first", "middle", "final"])
def test_write_raising_propagates_after_the_blocks_before_it(where):
    blocks = clean_blocks()
    fail_on = {"first": 0, "middle": len(blocks) // 2, "final": len(blocks) - 1}[where]
    error = OSError(errno.ENOSPC, "disk full while writing")
    w = Writer(fail_on=fail_on, error=error)
    with pytest.raises(OSError) as caught:
        cubeflat.convert(io.BytesIO(CUBE), w)
    assert caught.value is error
    # Delivered blocks stay delivered, and nothing comes after the failure.
    assert w.blocks == blocks[:fail_on]
    assert w.calls == fail_on + 1


def test_engine_error_wins_over_a_failing_write():
    w = Writer(fail_on=0, error=ValueError("writer broken"))
    msg = "^select filter references unknown value\\(s\\): a=zz$"
    with pytest.raises(RuntimeError, match=msg):
        cubeflat.convert(io.BytesIO(SMALL), w, select={"a": ["zz"]})
    assert w.calls == 1  # the header was offered once, at the end


class Reader:
    def __init__(self, result=None, error=None):
        self.result, self.error = result, error

    def read(self):
        if self.error is not None:
            raise self.error
        return self.result


@pytest.mark.parametrize(
    "reader, error, message",
    [
        (Reader("DATA=\n1\n"), TypeError, "Object of type 'str' is not an instance of 'bytes'"),
        (Reader(bytearray(SMALL)), TypeError, "Object of type 'bytearray' is not an instance of 'bytes'"),
        (Reader(memoryview(SMALL)), TypeError, "Object of type 'memoryview' is not an instance of 'bytes'"),
        (Reader(None), TypeError, "Object of type 'NoneType' is not an instance of 'bytes'"),
        (Reader(error=OSError(errno.EIO, "device gone")), OSError, "device gone"),
        (Reader(error=KeyboardInterrupt()), KeyboardInterrupt, ""),
    ],
    ids=["str", "bytearray", "memoryview", "None", "raises", "interrupt"],
)
def test_read_misbehaving(reader, error, message):
    w = Writer()
    with pytest.raises(error) as caught:
        cubeflat.convert(reader, w)
    assert str(caught.value).endswith(message)
    assert w.calls == 0


def test_stdout_none_breaks_only_the_stream_branch(tmp_path, monkeypatch):
    src = tmp_path / "in.px"
    src.write_bytes(SMALL)
    monkeypatch.setattr(sys, "stdout", None)
    w = Writer()
    with pytest.raises(AttributeError):
        cubeflat.convert(io.BytesIO(SMALL), w)
    assert w.calls == 0
    cubeflat.convert(str(src), str(tmp_path / "out.csv"))
    assert (tmp_path / "out.csv").read_bytes() == b"a,value\nx,1\ny,2\n"


class BadStr:
    def __init__(self, error):
        self.error = error

    def __hash__(self):
        return id(self)

    def __str__(self):
        raise self.error


@pytest.mark.parametrize("as_key", [True, False], ids=["key", "item"])
@pytest.mark.parametrize("branch", ["path", "stream"])
def test_select_whose_str_raises(tmp_path, as_key, branch):
    error = LookupError("no text for this object")
    select = {BadStr(error): ["x"]} if as_key else {"a": ["x", BadStr(error)]}
    src = tmp_path / "in.px"
    src.write_bytes(SMALL)
    out = tmp_path / "out.csv"
    w = Writer()
    with pytest.raises(LookupError) as caught:
        if branch == "path":
            cubeflat.convert(str(src), str(out), select=select)
        else:
            cubeflat.convert(io.BytesIO(SMALL), w, select=select)
    assert caught.value is error
    assert not out.exists()  # nothing was opened yet
    assert w.calls == 0


# Two dimensions of two positions each; every cell its own value.
GRID = b'STUB="a";\nHEADING="b";\nVALUES("a")="x","y";\nVALUES("b")="p","q";\nDATA=\n1 2 3 4;\n'


class Meddler:
    """A select key whose str() changes the select dict; the binding once
    held its entries unowned across that call and read freed memory."""

    def __init__(self, text, meddle):
        self.text, self.meddle = text, meddle

    def __hash__(self):
        return id(self)

    def __str__(self):
        self.meddle()
        return self.text


def select_cleared_by_key():
    select = {}
    select[Meddler("a", select.clear)] = ["y"]
    select["b"] = ["q"]
    return select


def select_refilled_by_key():
    select = {}

    def refill():
        select.clear()
        select.update({f"k{i}": [object()] for i in range(100)})

    select[Meddler("a", refill)] = ["y"]
    select["b"] = ["q"]
    return select


@pytest.mark.parametrize(
    "make_select, expected",
    [
        # The select given is the select used, whatever str() does to it.
        (select_cleared_by_key, b"a,b,value\ny,q,4\n"),
        (select_refilled_by_key, b"a,b,value\ny,q,4\n"),
    ],
    ids=["key-clears-dict", "key-refills-dict"],
)
def test_select_changed_by_its_own_str(make_select, expected):
    w = Writer()
    cubeflat.convert(io.BytesIO(GRID), w, select=make_select())
    assert b"".join(w.blocks) == expected


# --- extreme inputs --------------------------------------------------------


def convert_both(tmp_path, px, **options):
    """Converts through both branches; returns the one CSV they agree on."""
    src = tmp_path / "in.px"
    out = tmp_path / "out.csv"
    src.write_bytes(px)
    cubeflat.convert(str(src), str(out), **options)
    w = Writer()
    cubeflat.convert(io.BytesIO(px), w, **options)
    by_path = out.read_bytes()
    assert b"".join(w.blocks) == by_path
    return by_path


@pytest.mark.parametrize("branch", ["path", "stream"])
def test_empty_input(tmp_path, branch):
    src = tmp_path / "in.px"
    src.write_bytes(b"")
    w = Writer()
    with pytest.raises(RuntimeError, match="^DATA= section not found in PX file$"):
        if branch == "path":
            cubeflat.convert(str(src), str(tmp_path / "out.csv"))
        else:
            cubeflat.convert(io.BytesIO(b""), w)
    assert w.calls == 0


def test_input_holding_only_the_data_keyword(tmp_path):
    assert convert_both(tmp_path, b"DATA=7") == b",value\n,7\n"
    assert convert_both(tmp_path, b"DATA=7", include_codes=True, skip_empty=True) == b",value\n,7\n"
    # No dimension is one cell, which needs its value.
    with pytest.raises(RuntimeError, match=r"^Data section holds 0 values but the cube has 1 cells \(line 1, column 6\)$"):
        convert_both(tmp_path, b"DATA=")


def test_single_token_of_1_mib(tmp_path):
    token = (b"0123456789" * 110_000)[: 1 << 20][:-1] + b"!"
    px = b'STUB="d";\nVALUES("d")="only";\nDATA=\n' + token + b"\n"
    csv = convert_both(tmp_path, px, include_codes=True)
    assert csv == b"d_code,d_label,value\nonly,only," + token + b"\n"


@pytest.mark.parametrize("branch", ["path", "stream"])
def test_single_token_of_50_mb_is_refused(tmp_path, branch):
    px = b'STUB="d";\nVALUES("d")="only";\nDATA=\n' + b"0123456789" * 5_000_000 + b"\n"
    src, out = tmp_path / "in.px", tmp_path / "out.csv"
    src.write_bytes(px)
    w = Writer()
    with pytest.raises(RuntimeError, match=r"^Data value longer than 1 MiB \(line 4, column 1\)$"):
        if branch == "path":
            cubeflat.convert(str(src), str(out), include_codes=True)
        else:
            cubeflat.convert(io.BytesIO(px), w, include_codes=True)


def test_ten_thousand_dimensions_of_one_value(tmp_path):
    n = 10_000
    names = [f"dim{i}" for i in range(n)]
    stub = ",".join(f'"{name}"' for name in names[: n // 2])
    heading = ",".join(f'"{name}"' for name in names[n // 2 :])
    # Every third dimension has no VALUES: its one position is its name.
    values = "".join(f'VALUES("{name}")="v{i}";\nCODES("{name}")="c{i}";\n' for i, name in enumerate(names) if i % 3)
    px = f"STUB={stub};\nHEADING={heading};\n{values}DATA=\n42\n".encode()
    csv = convert_both(tmp_path, px, include_codes=True, select={"dim9998": ["c9998"]})
    header, row, rest = csv.split(b"\n")
    assert rest == b""
    expected_header = [f"{name}_{kind}" for name in names for kind in ("code", "label")] + ["value"]
    assert header.decode().split(",") == expected_header
    cells = []
    for i, name in enumerate(names):
        cells += [f"c{i}", f"v{i}"] if i % 3 else [name, name]
    assert row.decode().split(",") == cells + ["42"]
