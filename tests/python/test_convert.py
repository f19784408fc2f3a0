"""cubeflat.convert: outputs of both entries, the choice of entry, and the
errors a caller can meet."""

import io
import itertools
import os
import pathlib
import site
import subprocess
import sys
import sysconfig
import textwrap

import pytest

import cubeflat
from conftest import (SMALL_PX, UNDER_ASAN, Reader, Sink, big_px, convert_stream, run_address_limited,
                      small_csv)

OPTIONS = list(itertools.product([False, True], repeat=3))


@pytest.mark.parametrize(("include_codes", "include_labels", "skip_empty"), OPTIONS)
def test_every_option_combination(convert_any, include_codes, include_labels, skip_empty):
    out = convert_any(
        SMALL_PX,
        include_codes=include_codes,
        include_labels=include_labels,
        skip_empty=skip_empty,
    )
    assert out == small_csv(include_codes, include_labels, skip_empty)


def test_defaults_are_labels_only_keeping_missing_values(convert_any):
    assert convert_any(SMALL_PX) == small_csv(False, True, False)


def test_options_by_position(convert_any):
    out = convert_any(SMALL_PX, True, False, True, {"sex": ["Women"]})
    expected = small_csv(True, False, True, keep=lambda f: f[1][1] == "Women")
    assert out == expected


def test_overview_example_rows(convert_any):
    px = (
        b'STUB="region";\nHEADING="year";\n'
        b'VALUES("region")="North","South";\nCODES("region")="N","S";\n'
        b'VALUES("year")="2020","2021";\nDATA=\n1 2 3 4;\n'
    )
    assert convert_any(px, include_codes=True) == (
        b"region_code,region_label,year_code,year_label,value\n"
        b"N,North,2020,2020,1\nN,North,2021,2021,2\n"
        b"S,South,2020,2020,3\nS,South,2021,2021,4\n"
    )


@pytest.mark.parametrize(
    ("value", "expected"),
    [
        (None, small_csv(False)),  # None converts to False
        (0, small_csv(False)),
        (1, small_csv(True)),  # ints convert through their truth value
        (2.5, small_csv(True)),
    ],
)
def test_flag_conversion(value, expected):
    assert convert_stream(SMALL_PX, include_codes=value) == expected


@pytest.mark.parametrize("value", ["yes", [1], object()])
def test_flag_of_other_type_is_rejected(value):
    reader = Reader(SMALL_PX)
    with pytest.raises(TypeError, match="incompatible function arguments"):
        cubeflat.convert(reader, Sink(), include_codes=value)
    assert reader.calls == 0


# --- the path entry ---------------------------------------------------------


class StrPath(str):
    pass


def test_str_subclass_paths_take_path_entry(tmp_path):
    src, dst = tmp_path / "in.px", tmp_path / "out.csv"
    src.write_bytes(SMALL_PX)
    dst.write_bytes(b"old content that is longer than the new table" * 100)
    assert cubeflat.convert(StrPath(src), StrPath(dst)) is None
    assert dst.read_bytes() == small_csv()


def test_non_ascii_paths_are_passed_as_utf8(tmp_path):
    src, dst = tmp_path / "väestö €.px", tmp_path / "tulos ö.csv"
    src.write_bytes(SMALL_PX)
    cubeflat.convert(str(src), str(dst))
    assert dst.read_bytes() == small_csv()
    # The name on disk is the UTF-8 encoding of the str.
    assert "tulos ö.csv".encode() in os.listdir(os.fsencode(tmp_path))


def test_crlf_file_converts_like_lf(convert_path):
    assert convert_path(SMALL_PX.replace(b"\n", b"\r\n")) == small_csv()


def test_path_entry_runs_with_stdout_missing(tmp_path, monkeypatch):
    src, dst = tmp_path / "in.px", tmp_path / "out.csv"
    src.write_bytes(SMALL_PX)
    monkeypatch.setattr(sys, "stdout", None)
    cubeflat.convert(str(src), str(dst))
    assert dst.read_bytes() == small_csv()


# --- the stream entry -------------------------------------------------------


def test_stream_entry_reads_once_and_never_flushes_or_closes():
    reader, sink = Reader(SMALL_PX), Sink()
    cubeflat.convert(reader, sink, include_codes=True)
    assert reader.calls == 1
    assert sink.data == small_csv(True)
    assert sink.other_calls == []


def test_real_binary_files_as_streams(tmp_path):
    src, dst = tmp_path / "in.px", tmp_path / "out.csv"
    src.write_bytes(SMALL_PX)
    with open(src, "rb") as fin, open(dst, "wb") as fout:
        cubeflat.convert(fin, fout)
        assert not fin.closed and not fout.closed
    assert dst.read_bytes() == small_csv()


def test_bytes_subclass_is_accepted():
    class Blob(bytes):
        pass

    sink = Sink()
    cubeflat.convert(Reader(Blob(SMALL_PX)), sink)
    assert sink.data == small_csv()


def test_input_bytes_are_left_unchanged():
    data = bytes(SMALL_PX)
    cubeflat.convert(Reader(data), Sink())
    assert data == SMALL_PX


def test_write_is_looked_up_once_after_read():
    events = []

    class Out:
        def __getattr__(self, name):
            events.append(name)
            if name == "write":
                return lambda data: events.append(len(data))
            raise AttributeError(name)

    class In:
        def read(self):
            events.append("read()")
            return SMALL_PX

    cubeflat.convert(In(), Out())
    assert events == ["read()", "write", len(small_csv())]


def test_stdout_output_is_left_alone(capfd):
    cubeflat.convert(Reader(SMALL_PX), Sink())
    print("after")
    captured = capfd.readouterr()
    assert captured.out == "after\n"
    assert captured.err == ""


# --- errors -----------------------------------------------------------------


class FsPath:
    """An os.PathLike that is not a pathlib.Path."""

    def __init__(self, path):
        self.path = path

    def __fspath__(self):
        return self.path


@pytest.mark.parametrize(
    ("as_input", "as_output"),
    [
        (pathlib.Path, pathlib.Path),
        (pathlib.Path, str),
        (str, lambda p: FsPath(str(p))),
        (lambda p: FsPath(str(p)), StrPath),
    ],
    ids=["Path-Path", "Path-str", "str-PathLike", "PathLike-str-subclass"],
)
def test_path_like_arguments_are_paths(tmp_path, as_input, as_output):
    src, dst = tmp_path / "in.px", tmp_path / "out.csv"
    src.write_bytes(SMALL_PX)
    dst.write_bytes(b"old content that is longer than the new table" * 100)
    cubeflat.convert(as_input(src), as_output(dst), include_codes=True)
    assert dst.read_bytes() == small_csv(True)


BYTES_PATH_MESSAGE = (
    "bytes paths are not supported: pass the path as str or os.PathLike "
    "(os.fsdecode() turns bytes into str), or PX data as a file object such "
    "as io.BytesIO(data)"
)


@pytest.mark.parametrize(
    ("make_input", "make_output"),
    [
        (lambda d: os.fsencode(d / "in.px"), lambda d: str(d / "out.csv")),
        (lambda d: str(d / "in.px"), lambda d: os.fsencode(d / "out.csv")),
        (lambda d: FsPath(os.fsencode(d / "in.px")), lambda d: d / "out.csv"),
        # PX data given as bytes instead of a file object.
        (lambda d: SMALL_PX, lambda d: Sink()),
        (lambda d: Reader(SMALL_PX), lambda d: os.fsencode(d / "out.csv")),
    ],
    ids=["bytes-input", "bytes-output", "PathLike-giving-bytes", "data-as-bytes", "reader-and-bytes"],
)
def test_bytes_paths_are_a_type_error(tmp_path, make_input, make_output):
    (tmp_path / "in.px").write_bytes(SMALL_PX)
    source, output = make_input(tmp_path), make_output(tmp_path)
    with pytest.raises(TypeError) as excinfo:
        cubeflat.convert(source, output)
    assert str(excinfo.value) == BYTES_PATH_MESSAGE
    assert sorted(p.name for p in tmp_path.iterdir()) == ["in.px"]
    if isinstance(source, Reader):
        assert source.calls == 0
    if isinstance(output, Sink):
        assert output.blocks == []


def test_input_without_read_fails():
    sink = Sink()
    with pytest.raises(AttributeError, match="read"):
        cubeflat.convert(42, sink)
    assert sink.blocks == []


# --- a path on one side, an object on the other -----------------------------


@pytest.mark.parametrize("as_path", [str, pathlib.Path])
def test_path_input_into_write(tmp_path, as_path):
    src = tmp_path / "in.px"
    src.write_bytes(SMALL_PX)
    sink = Sink()
    cubeflat.convert(as_path(src), sink, include_codes=True, select={"sex": ["Men"]})
    assert sink.data == small_csv(True, keep=lambda f: f[1][0] == "Men")
    assert sink.other_calls == []


@pytest.mark.parametrize("as_path", [str, pathlib.Path])
def test_read_into_path_output(tmp_path, as_path):
    dst = tmp_path / "out.csv"
    dst.write_bytes(b"old content that is longer than the new table" * 100)
    reader = Reader(SMALL_PX)
    cubeflat.convert(reader, as_path(dst), skip_empty=True)
    assert reader.calls == 1
    assert dst.read_bytes() == small_csv(skip_empty=True)


def test_mixed_output_object_without_write_fails_before_the_file_is_read(tmp_path):
    with pytest.raises(AttributeError, match="write"):
        cubeflat.convert(str(tmp_path / "missing.px"), object())


def test_mixed_failures(tmp_path):
    # A missing input never reaches write().
    sink = Sink()
    with pytest.raises(RuntimeError, match="^Failed to open input file$"):
        cubeflat.convert(str(tmp_path / "missing.px"), sink)
    assert sink.blocks == []

    # Read, then rejected before the output file is created.
    reader = Reader(SMALL_PX)
    with pytest.raises(RuntimeError, match=r"^select filter references unknown dimension\(s\): nope$"):
        cubeflat.convert(reader, str(tmp_path / "out.csv"), select={"nope": ["x"]})
    assert reader.calls == 1
    assert list(tmp_path.iterdir()) == []


@pytest.mark.parametrize(
    ("result", "type_name"),
    [
        ("STUB=...", "str"),  # a file opened in text mode
        (bytearray(SMALL_PX), "bytearray"),
        (memoryview(SMALL_PX), "memoryview"),
        (None, "NoneType"),
    ],
)
def test_read_result_must_be_bytes(result, type_name):
    sink = Sink()
    with pytest.raises(TypeError) as excinfo:
        cubeflat.convert(Reader(result), sink)
    assert str(excinfo.value) == f"Object of type '{type_name}' is not an instance of 'bytes'"
    assert sink.blocks == []


def test_read_result_type_name_is_the_interpreters():
    class Custom:
        pass

    with pytest.raises(TypeError) as excinfo:
        cubeflat.convert(Reader(Custom()), Sink())
    assert str(excinfo.value) == "Object of type 'Custom' is not an instance of 'bytes'"


def test_text_mode_file_fails_with_type_error(tmp_path):
    src = tmp_path / "in.px"
    src.write_bytes(SMALL_PX)
    with open(src, encoding="utf-8") as fin:
        with pytest.raises(TypeError, match=r"^Object of type 'str' is not an instance of 'bytes'$"):
            cubeflat.convert(fin, Sink())


def test_exception_from_read_passes_unchanged():
    problem = ConnectionResetError(104, "peer went away")

    class Failing:
        def read(self):
            raise problem

    with pytest.raises(ConnectionResetError) as excinfo:
        cubeflat.convert(Failing(), Sink())
    assert excinfo.value is problem


@pytest.mark.parametrize("stdout", [None, object()], ids=["None", "no-write-flush"])
def test_stream_entry_needs_sys_stdout(monkeypatch, stdout):
    reader = Reader(SMALL_PX)
    monkeypatch.setattr(sys, "stdout", stdout)
    with pytest.raises(AttributeError):
        cubeflat.convert(reader, Sink())
    assert reader.calls == 0


def test_stdout_without_flush_fails(monkeypatch):
    class WriteOnly:
        def write(self, text):
            return len(text)

    monkeypatch.setattr(sys, "stdout", WriteOnly())
    with pytest.raises(AttributeError, match="flush"):
        cubeflat.convert(Reader(SMALL_PX), Sink())


@pytest.mark.parametrize(
    ("px", "message"),
    [
        (b"", "DATA= section not found in PX file"),
        (b'STUB="a";\nVALUES("a")="x";\n', "DATA= section not found in PX file"),
        (b'STUB="a";\ndata=\n1;\n', "DATA= section not found in PX file"),
        (
            b'STUB="a";\nVALUES("a")="x";\nNOTE="a "quoted" word;\nDATA=\n1;\n',
            "DATA= section not found in PX file (unterminated quote opened on line 3)",
        ),
        (
            'STUB="a";\nVALUES("a")="x";\nDATA=\n1;\n'.encode("utf-16"),
            'DATA= section not found in PX file (the input looks like UTF-16: pass encoding="utf-16" or "auto")',
        ),
        (
            b'STUB="region";\nVALUES("region")="A","B","C";\nCODES("region")="a","b";\nDATA=\n1;\n',
            "VALUES and CODES count mismatch for dimension 'region': 3 values vs 2 codes",
        ),
        (b'STUB="region";\nVALUES("region")=;\nDATA=\n1;\n', "VALUES list is empty for dimension 'region'"),
    ],
)
def test_rejected_px_content(convert_any, px, message):
    with pytest.raises(RuntimeError) as excinfo:
        convert_any(px)
    assert str(excinfo.value) == message


def test_rejected_px_writes_nothing_to_the_stream():
    sink = Sink()
    with pytest.raises(RuntimeError, match="DATA= section not found"):
        cubeflat.convert(Reader(b""), sink)
    assert sink.blocks == []


# Failures found before the first output byte: the output file is opened
# only after them.
EARLY_FAILURES = [
    ("missing-input", None, {}, "Failed to open input file"),
    ("folder-input", "<folder>", {}, "Failed to read input file"),
    ("no-data", b'STUB="region";\nVALUES("region")="A";\n', {}, "DATA= section not found in PX file"),
    (
        "count-mismatch",
        b'STUB="region";\nVALUES("region")="A","B";\nCODES("region")="a";\nDATA=\n1 2;\n',
        {},
        "VALUES and CODES count mismatch for dimension 'region': 2 values vs 1 codes",
    ),
    (
        "empty-list",
        b'STUB="region";\nVALUES("region")=;\nDATA=\n1;\n',
        {},
        "VALUES list is empty for dimension 'region'",
    ),
    ("unknown-name", SMALL_PX, {"regoin": ["01"]}, "select filter references unknown dimension(s): regoin"),
    ("unknown-value", SMALL_PX, {"region": ["99"]}, "select filter references unknown value(s): region=99"),
]


@pytest.mark.parametrize("existing", [b"keep me\n" * 1000, None], ids=["existing", "absent"])
@pytest.mark.parametrize(
    ("source", "px", "select", "message"),
    [
        pytest.param(source, px, select, message, id=f"{source}-{name}")
        for name, px, select, message in EARLY_FAILURES
        for source in ("path", "object")
        if source == "path" or isinstance(px, bytes)  # only a path can be missing
    ],
)
def test_early_failure_leaves_the_output_file_alone(tmp_path, source, existing, px, select, message):
    src, dst = tmp_path / "in.px", tmp_path / "out.csv"
    if px == "<folder>":
        src.mkdir()
    elif px is not None:
        src.write_bytes(px)
    if existing is not None:
        dst.write_bytes(existing)
        os.utime(dst, ns=(10**18, 10**18))
    with pytest.raises(RuntimeError) as excinfo:
        cubeflat.convert(str(src) if source == "path" else Reader(px), dst, select=select)
    assert str(excinfo.value) == message
    if existing is None:
        assert not dst.exists()
    else:
        assert dst.read_bytes() == existing
        assert os.stat(dst).st_mtime_ns == 10**18  # not rewritten either


def test_output_in_missing_directory(tmp_path):
    src = tmp_path / "in.px"
    src.write_bytes(SMALL_PX)
    with pytest.raises(RuntimeError, match=r"^Failed to open output file$"):
        cubeflat.convert(str(src), str(tmp_path / "no" / "such" / "out.csv"))


@pytest.mark.parametrize("spelling", ["same", "dotted", "symlink"])
def test_same_file_as_input_and_output_keeps_the_input(tmp_path, spelling):
    src = tmp_path / "in.px"
    src.write_bytes(SMALL_PX)
    if spelling == "same":
        dst = str(src)
    elif spelling == "dotted":
        dst = str(tmp_path / "." / "in.px")
    else:
        (tmp_path / "link.px").symlink_to(src)
        dst = str(tmp_path / "link.px")
    with pytest.raises(RuntimeError, match=r"^Input and output are the same file$"):
        cubeflat.convert(str(src), dst)
    assert src.read_bytes() == SMALL_PX


@pytest.mark.skipif(not os.path.exists("/dev/full"), reason="needs /dev/full")
def test_full_disk_is_reported(tmp_path):
    src = tmp_path / "in.px"
    src.write_bytes(SMALL_PX)
    with pytest.raises(RuntimeError, match=r"^Failed to write output file$"):
        cubeflat.convert(str(src), "/dev/full")


@pytest.mark.parametrize("which", ["input", "output"])
def test_path_without_utf8_form_names_the_file_of_its_bytes(tmp_path, which):
    src = tmp_path / "in.px"
    src.write_bytes(SMALL_PX)
    paths = {"input": str(src), "output": str(tmp_path / "out.csv")}
    paths[which] = str(tmp_path / "bad\udc80name")
    if which == "input":
        src.rename(paths["input"])
    cubeflat.convert(paths["input"], paths["output"])
    assert sorted(p.name for p in tmp_path.iterdir()) == sorted(["bad\udc80name", "in.px" if which == "output" else "out.csv"])
    assert (tmp_path / os.path.basename(paths["output"])).read_bytes() == small_csv()


def test_select_error_after_header_in_streams_before_output_in_files(tmp_path):
    message = "select filter references unknown dimension(s): regoin"
    sink = Sink()
    with pytest.raises(RuntimeError) as excinfo:
        cubeflat.convert(Reader(SMALL_PX), sink, select={"regoin": ["01"]})
    assert str(excinfo.value) == message
    # The header row was produced before the filter was resolved and still
    # reaches write() while the error travels out.
    assert sink.data == b"region,sex,year,value\n"

    # A file is opened only once the filter is resolved: an existing one
    # keeps its content.
    src, dst = tmp_path / "in.px", tmp_path / "out.csv"
    src.write_bytes(SMALL_PX)
    dst.write_bytes(b"keep me")
    with pytest.raises(RuntimeError) as excinfo:
        cubeflat.convert(str(src), str(dst), select={"regoin": ["01"]})
    assert str(excinfo.value) == message
    assert dst.read_bytes() == b"keep me"


def test_module_is_the_installed_one():
    # The tests exercise the module that pip installed, not a build tree.
    installed = {pathlib.Path(p).resolve() for p in site.getsitepackages()}
    installed.add(pathlib.Path(sysconfig.get_paths()["platlib"]).resolve())
    # A package: its folder lies in site-packages.
    assert pathlib.Path(cubeflat.__file__).resolve().parent.parent in installed


@pytest.mark.parametrize(
    "data, rows, holds, place",
    [
        # Values missing: the end of the input; one too many: that value.
        (b"", b"", 0, "(line 4, column 1)"),
        (b"1", b"x,1\n", 1, "(line 4, column 2)"),
        (b"1 2 3;", b"x,1\ny,2\n", 3, "(line 4, column 5)"),
    ],
    ids=["empty", "fewer", "more"],
)
def test_data_section_must_fill_the_cube_exactly(tmp_path, data, rows, holds, place):
    """The rows before the error stay, in a file as in a stream."""
    px = b'STUB="a";\nVALUES("a")="x","y";\nDATA=\n' + data
    message = f"Data section holds {holds} values but the cube has 2 cells {place}"
    sink = Sink()
    with pytest.raises(RuntimeError) as caught:
        cubeflat.convert(io.BytesIO(px), sink)
    assert str(caught.value) == message
    assert sink.data == b"a,value\n" + rows
    src, dst = tmp_path / "in.px", tmp_path / "out.csv"
    src.write_bytes(px)
    with pytest.raises(RuntimeError) as caught:
        cubeflat.convert(str(src), str(dst))
    assert str(caught.value) == message
    assert dst.read_bytes() == b"a,value\n" + rows


def test_stream_entry_matches_path_entry_on_generated_cube(convert_path):
    from conftest import big_px

    px = big_px(seed=3)
    for options in ({}, {"include_codes": True, "skip_empty": True}):
        assert convert_stream(px, **options) == convert_path(px, **options)
    assert len(convert_path(px)) > 200_000


def test_reader_object_is_released_after_the_call():
    import gc
    import weakref

    reader, sink = Reader(SMALL_PX), Sink()
    refs = [weakref.ref(reader), weakref.ref(sink)]
    cubeflat.convert(reader, sink)
    del reader, sink
    gc.collect()
    assert [r() for r in refs] == [None, None]


def test_bytesio_round_trip():
    out = io.BytesIO()
    cubeflat.convert(io.BytesIO(SMALL_PX), out, skip_empty=True)
    assert out.getvalue() == small_csv(skip_empty=True)


@pytest.mark.skipif(UNDER_ASAN, reason="no memory bound holds under AddressSanitizer")
@pytest.mark.parametrize(
    ("call", "times"),
    [("convert", 6), ("info", 13)],
)
def test_a_large_values_list_takes_a_few_times_its_size(tmp_path, call, times):
    # A VALUES list of 16 MB of short labels took 9.6 (convert) and 19 (info)
    # times its size: copies between stages, escaped caches, hash maps. The
    # child may map only `times` times the list's size beyond what it has
    # after its imports: a bound on address space, which no load on the
    # machine moves (now about 3.8 and 7.7 times).
    labels = [f'"v{i:07d}"' for i in range(1_450_000)]
    values = ",\n".join(",".join(labels[i : i + 8]) for i in range(0, len(labels), 8))
    size = len(values)
    data = "\n".join(" ".join(["1"] * 1000) for _ in range(len(labels) // 1000)) + "\n"
    path = tmp_path / "big.px"
    path.write_text(f'STUB="item";\nHEADING="h";\nVALUES("item")={values};\nVALUES("h")="x";\nDATA=\n{data}')
    script = """
        import cubeflat
        call, path, limit = sys.argv[1], sys.argv[2], int(sys.argv[3])
        limit_address_space(limit, limit)
        if call == "convert":
            cubeflat.convert(path, path + ".csv")
        else:
            cubeflat.info(path)
        print("ok")
    """
    result = run_address_limited(script, call, path, times * size, timeout=300)
    assert result.stdout.strip() == "ok", result.stdout + result.stderr


class BlockFile:
    """A binary file object with readinto() and read(); counts both."""

    def __init__(self, data):
        self.inner = io.BytesIO(data)
        self.readintos = 0
        self.reads = 0

    def readinto(self, buffer):
        self.readintos += 1
        return self.inner.readinto(buffer)

    def read(self, *args):
        self.reads += 1
        return self.inner.read(*args)


@pytest.mark.parametrize("output", ["path", "writer"])
def test_a_file_object_with_readinto_is_read_a_block_at_a_time(tmp_path, output):
    # open(p, "rb") was read whole with read(): the input held in memory.
    data = big_px(100, 50, 20)
    source = BlockFile(data)
    if output == "path":
        cubeflat.convert(source, str(tmp_path / "out.csv"))
        got = (tmp_path / "out.csv").read_bytes()
    else:
        sink = io.BytesIO()
        cubeflat.convert(source, sink)
        got = sink.getvalue()
    expected = io.BytesIO()
    cubeflat.convert(Reader(data), expected)
    assert got == expected.getvalue()
    assert source.reads == 0 and source.readintos > 10


@pytest.mark.skipif(UNDER_ASAN, reason="AddressSanitizer keeps freed memory")
def test_an_opened_file_converts_in_flat_memory(tmp_path):
    # 25.9 MB peak for a 14 MB input through open(p, "rb"), 12.3 MB by path.
    src = tmp_path / "big.px"
    src.write_bytes(big_px(400, 250, 40))
    script = (
        "import cubeflat, resource, sys\n"
        "before = resource.getrusage(resource.RUSAGE_SELF).ru_maxrss\n"
        "with open(sys.argv[1], 'rb') as f:\n"
        "    cubeflat.convert(f, '/dev/null')\n"
        "print(resource.getrusage(resource.RUSAGE_SELF).ru_maxrss - before)\n")
    grown_kb = int(subprocess.run([sys.executable, "-c", script, str(src)], check=True,
                                  capture_output=True, text=True, timeout=300).stdout)
    assert grown_kb * 1024 < src.stat().st_size / 4
