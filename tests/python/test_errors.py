"""How failures reach Python: RuntimeError whatever bytes the message holds,
the path and the system's reason beside the fixed text of a file error,
the encoding names refused or taken, and counts past 64 bits."""

import errno
import io
import os

import pytest

import cubeflat
from conftest import line_and_column, place_in

# A dimension named by a byte that is not UTF-8, with one code too few.
LATIN1_MISMATCH = b'STUB="\xff";\nVALUES("\xff")="a","b";\nCODES("\xff")="1";\nDATA=\n1 2;\n'
MISMATCH_MESSAGE = r"^VALUES and CODES count mismatch for dimension '\\xff': 2 values vs 1 codes$"

PX = b'STUB="a";\nVALUES("a")="x","y";\nDATA=\n1 2;\n'


def write(tmp_path, data, name="in.px"):
    path = tmp_path / name
    path.write_bytes(data)
    return path


# Every entry that reads metadata: the error comes from the call itself.
ENTRIES = {
    "convert stream": lambda src, **kw: cubeflat.convert(io.BytesIO(src.read_bytes()), io.BytesIO(), **kw),
    "convert path": lambda src, **kw: cubeflat.convert(str(src), str(src.with_suffix(".csv")), **kw),
    "info": lambda src, **kw: cubeflat.info(str(src), **kw),
    "read": lambda src, **kw: cubeflat.read(str(src), **kw),
}


@pytest.mark.parametrize("entry", ENTRIES)
@pytest.mark.parametrize(
    "data, options, message",
    [
        # Bytes of a Latin-1 file read without an encoding, in a name.
        (LATIN1_MISMATCH, {"encoding": None}, MISMATCH_MESSAGE),
        # A NUL would have ended the text early: "Unknown encoding: cp1252".
        (PX, {"encoding": "cp1252\0x"}, r"^Unknown encoding: cp1252\\x00x$"),
        (PX, {"encoding": "auto", "language": "e\0n"}, r"^Language not in PX file: e\\x00n \(languages: none\)$"),
        # An empty name is no encoding; it used to pass bytes through.
        (PX, {"encoding": ""}, r"^Unknown encoding: $"),
    ],
    ids=["not-utf8", "nul-encoding", "nul-language", "empty-encoding"],
)
def test_engine_errors_are_runtime_errors_with_the_whole_text(tmp_path, entry, data, options, message):
    src = write(tmp_path, data)
    if data is LATIN1_MISMATCH and entry in ("info", "read"):
        # These read such a file with its labels as codes: the same text
        # comes as a warning.
        # read() then refuses the names, which Arrow text cannot hold.
        with pytest.warns(UserWarning, match=message[:-1] + "; its labels serve as its codes$"):
            if entry == "read":
                with pytest.raises(RuntimeError, match="are not valid UTF-8"):
                    ENTRIES[entry](src, **options)
            else:
                ENTRIES[entry](src, **options)
        return
    with pytest.raises(RuntimeError, match=message):
        ENTRIES[entry](src, **options)


def test_stream_errors_are_valid_text(tmp_path):
    pa = pytest.importorskip("pyarrow")
    src = write(tmp_path, b'STUB="a";\nVALUES("a")="x","y";\nDATA=\n1 "\xff\0";\n')
    with pytest.raises(pa.ArrowInvalid, match=r"'\\xff\\x00' in cell a=y"):
        pa.table(cubeflat.read(str(src), encoding=None))


@pytest.mark.parametrize("entry", ENTRIES)
@pytest.mark.parametrize("name", ["auto", "AUTO", "Auto"])
def test_auto_in_any_case(tmp_path, entry, name):
    src = write(tmp_path, "STUB=\"a\";\nVALUES(\"a\")=\"Zürich\",\"y\";\nDATA=\n1 2;\n".encode("cp1252"))
    result = ENTRIES[entry](src, encoding=name)
    if entry == "info":
        assert result["encoding"] == "cp850"
        assert result["dimensions"][0]["labels"][0] == "Zürich".encode("cp1252").decode("cp850")


def missing(tmp_path):
    return str(tmp_path / "missing.px")


@pytest.mark.parametrize(
    "call, message, errno_, which",
    [
        (lambda t: cubeflat.convert(missing(t), str(t / "out.csv")),
         "Failed to open input file", errno.ENOENT, "missing.px"),
        (lambda t: cubeflat.convert(missing(t), io.BytesIO()),
         "Failed to open input file", errno.ENOENT, "missing.px"),
        (lambda t: cubeflat.info(missing(t)), "Failed to open input file", errno.ENOENT, "missing.px"),
        (lambda t: cubeflat.read(missing(t)), "Failed to open input file", errno.ENOENT, "missing.px"),
        (lambda t: cubeflat.convert(io.BytesIO(PX), str(t / "no" / "out.csv")),
         "Failed to open output file", errno.ENOENT, "no/out.csv"),
        (lambda t: cubeflat.convert(str(write(t, PX)), str(t / "no" / "out.csv")),
         "Failed to open output file", errno.ENOENT, "no/out.csv"),
        (lambda t: cubeflat.convert(str(t), io.BytesIO()), "Failed to read input file", errno.EISDIR, ""),
        (lambda t: cubeflat.convert(io.BytesIO(b"x"), io.BytesIO()),
         "DATA= section not found in PX file", None, None),
    ],
    ids=["convert-path", "convert-to-stream", "info", "read", "output-from-stream", "output",
         "read-a-folder", "not-a-file-error"],
)
def test_file_errors_carry_errno_and_filename(tmp_path, call, message, errno_, which):
    with pytest.raises(RuntimeError, match=f"^{message}$") as caught:
        call(tmp_path)
    assert caught.type is cubeflat.Error
    if which is None:
        # One set of attributes on every error; those that do not apply
        # are None.
        assert (caught.value.errno, caught.value.filename) == (None, None)
        return
    assert caught.value.errno == errno_
    assert caught.value.filename == str(tmp_path / which)


@pytest.mark.skipif(not os.path.exists("/dev/full"), reason="needs /dev/full")
@pytest.mark.parametrize("source", ["path", "stream"])
def test_full_disk_carries_enospc(tmp_path, source):
    src = write(tmp_path, PX)
    with pytest.raises(RuntimeError, match=r"^Failed to write output file$") as caught:
        cubeflat.convert(str(src) if source == "path" else io.BytesIO(PX), "/dev/full")
    assert (caught.value.errno, caught.value.filename) == (errno.ENOSPC, "/dev/full")


def test_cell_count_past_64_bits_is_exact(tmp_path):
    # 2^70 cells: seven dimensions of 1024 positions.
    labels = ",".join(f'"{i}"' for i in range(1024))
    names = [f"d{i}" for i in range(7)]
    px = ('STUB=' + ",".join(f'"{n}"' for n in names) + ";\n"
          + "".join(f'VALUES("{n}")={labels};\n' for n in names) + "DATA=\n1;\n").encode()
    src = write(tmp_path, px)
    assert cubeflat.info(str(src))["cells"] == 2**70
    with pytest.raises(RuntimeError, match=f"but the cube has {2**70} cells"):
        cubeflat.convert(str(src), io.BytesIO())


# Faults the engine finds at a place of its own choosing: the message ends
# with the line and column (in input bytes, from 1) of the byte `shift`
# bytes after `at`, however the input is read. {offset} stands for that
# byte's input offset.
HEAD = b'CHARSET="ANSI";\nSTUB="region";\nHEADING="year";\nVALUES("region")="North",\n"South";\nVALUES("year")="2020","2021";\n'
KEYS_HEAD = HEAD.replace(b"HEADING", b'KEYS("region")=VALUES;\r\nHEADING')


@pytest.mark.parametrize(
    "data, options, at, shift, message",
    [
        (HEAD + b"DATA=\n1 2\n3 n/a;\n", {"markers": "empty"}, b"n/a", 0,
         "Value is neither a number nor a missing-value marker: 'n/a' in cell region=South, year=2021"),
        # Metadata that is no UTF-8: "auto" goes by CHARSET="ANSI".
        (b'NOTE="caf\xe9";\n' + HEAD + b"DATA=\n1 2\n3 4\x81;\n", {"encoding": "auto"}, b"\x81", 0,
         "Input is not valid cp1252: byte 0x81 at offset {offset}"),
        (HEAD.replace(b'"South"', b'"S\x81uth"') + b"DATA=\n1 2 3 4;\n", {"encoding": "cp1252"}, b"\x81", 0,
         "Input is not valid cp1252: byte 0x81 at offset {offset}"),
        (HEAD + b"DATA=\n1 2\n3 4\n5;\n", {}, b"5;", 0, "Data section holds 5 values but the cube has 4 cells"),
        # Values missing: the end of the input.
        (HEAD + b"DATA=\n1 2\n3", {}, b"\n3", 2, "Data section holds 3 values but the cube has 4 cells"),
        (HEAD + b"DATA=\n1 2 3 " + b"9" * ((1 << 20) + 1), {}, b"3 9", 2, "Data value longer than 1 MiB"),
        (KEYS_HEAD + b'DATA=\r\n"North",1 2\r\n"East",3 4\r\n', {}, b'"East"', 0,
         "KEYS row names unknown value 'East' of dimension 'region'"),
        (KEYS_HEAD + b'DATA=\r\n"South",3 4\r\n  "North",1 2\r\n', {}, b'  "North"', 2,
         'KEYS rows out of order at row "North"'),
        (KEYS_HEAD + b'DATA=\r\n"North",1 2\r\n3 4\r\n', {}, b"3 4", 0,
         "KEYS row does not begin with a quoted key for every STUB dimension"),
        # A row of the wrong length: where it ends.
        (KEYS_HEAD + b'DATA=\r\n"North",1 2 9\r\n', {}, b" 9\r", 2,
         'Data section holds 5 values but the cube has 4 cells (KEYS row "North" holds 3 values, not 2)'),
        # KEYS statements: the one at fault.
        (HEAD + b'KEYS("region")=VALUES; KEYS("year")=VALUES;\nDATA=\n', {}, b'KEYS("year")', 0,
         "KEYS must be given for every STUB dimension and no other: given for 'year'"),
        (HEAD + b'KEYS("region")=LABELS;\nDATA=\n', {}, b"KEYS", 0,
         "KEYS must be VALUES or CODES for dimension 'region'"),
        # A CR alone ends a line, in the data as in the metadata.
        (b'STUB="r";\rVALUES("r")="a","b";\rDATA=\r1 2\r\n3\r', {}, b"3\r", 0,
         "Data section holds 3 values but the cube has 2 cells"),
    ],
    ids=["no number", "value byte, auto", "label byte", "count, one too many", "count, one short",
         "value too long", "unknown key", "row order", "row without key", "row length",
         "KEYS for no STUB dimension", "KEYS of another kind", "lines ended by CR"],
)
@pytest.mark.parametrize("entry", ["convert stream", "convert path", "read"])
def test_added_messages_end_with_the_place(tmp_path, entry, data, options, at, shift, message):
    offset = data.index(at) + shift
    src = write(tmp_path, data)
    with pytest.raises(Exception) as caught:
        if entry == "read":
            pa = pytest.importorskip("pyarrow")
            pa.table(cubeflat.read(str(src), **{"encoding": "cp1252", **options}))
        else:
            ENTRIES[entry](src, **options)
    if entry != "read":
        assert caught.type is cubeflat.Error
    assert str(caught.value) == message.format(offset=offset) + place_in(data, offset)


# Faults of a dimension's lists keep the text they always had; the place of
# the statement at fault travels beside it.
@pytest.mark.parametrize(
    "data, at, message",
    [
        (HEAD + b'NOTE="x"; CODES("region")="N";\nDATA=\n1 2 3 4;\n', b"CODES",
         "VALUES and CODES count mismatch for dimension 'region': 2 values vs 1 codes"),
        (b'STUB="a","b";\nVALUES("a")="x";  VALUES("b")=;\nDATA=\n1;\n', b'VALUES("b")',
         "VALUES list is empty for dimension 'b'"),
        (b'STUB="a";\nCODES("a")=;\nDATA=\n1;\n', b"CODES", "CODES list is empty for dimension 'a'"),
    ],
    ids=["count mismatch", "empty VALUES", "empty CODES"],
)
@pytest.mark.parametrize("entry", ["convert stream", "convert path", "read"])
def test_list_faults_carry_their_statements_place(tmp_path, entry, data, at, message):
    src = write(tmp_path, data)
    with pytest.raises(RuntimeError) as caught:
        ENTRIES[entry](src, include_codes=True)
    assert str(caught.value) == message
    assert (caught.value.line, caught.value.column) == line_and_column(data, data.index(at))


# ---- one exception class, one set of attributes ----

ATTRIBUTES = ("kind", "line", "column", "errno", "filename", "url", "status")


@pytest.mark.parametrize("call, expected", [
    (lambda t: cubeflat.convert(io.BytesIO(b"x"), io.BytesIO()), {"kind": "format"}),
    (lambda t: cubeflat.convert(str(t / "missing.px"), io.BytesIO()),
     {"kind": "input", "errno": errno.ENOENT, "filename": "missing.px"}),
    # An empty name was refused without a kind.
    (lambda t: cubeflat.convert(io.BytesIO(b"x"), io.BytesIO(), encoding=""), {"kind": "encoding"}),
    (lambda t: cubeflat.info(io.BytesIO(b'STUB="a";\n')), {"kind": "format"}),
    (lambda t: cubeflat.read(str(t / "missing.px")),
     {"kind": "input", "errno": errno.ENOENT, "filename": "missing.px"}),
], ids=["engine", "file", "empty-encoding", "info", "read"])
def test_every_failure_is_cubeflat_error_with_every_attribute(tmp_path, monkeypatch, call, expected):
    monkeypatch.chdir(tmp_path)
    with pytest.raises(cubeflat.Error) as caught:
        call(tmp_path.relative_to(tmp_path))
    assert isinstance(caught.value, RuntimeError)
    got = {name: getattr(caught.value, name) for name in ATTRIBUTES}
    assert {k: v for k, v in got.items() if v is not None and k not in ("line", "column")} == expected


def test_url_failures_are_cubeflat_error():
    error = cubeflat._core._error("Failed to open input URL: https://h/x.px: HTTP 404",
                                  kind="input", url="https://h/x.px", status=404)
    assert type(error) is cubeflat.Error
    assert (error.kind, error.url, error.status, error.line, error.filename) == (
        "input", "https://h/x.px", 404, None, None)
    with pytest.raises(TypeError, match="no attribute 'colour'"):
        cubeflat._core._error("x", colour="red")


@pytest.mark.parametrize("entry", ["to_parquet", "to_jsonstat", "convert", "read", "info"])
def test_a_wrong_keyword_names_the_function_called(entry, tmp_path):
    # to_parquet(..., bogus=1) used to dump the signature of read().
    if entry == "to_parquet":
        pytest.importorskip("pyarrow")
    args = {"to_parquet": ("in.px", "out.parquet"), "to_jsonstat": ("in.px", "out.json"),
            "convert": ("in.px", "out.csv"), "read": ("in.px",), "info": ("in.px",)}[entry]
    with pytest.raises(TypeError) as caught:
        getattr(cubeflat, entry)(*args, bogus=1)
    assert str(caught.value).startswith(f"{entry}()")
    assert "read()" not in str(caught.value) or entry == "read"
