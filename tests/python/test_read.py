"""cubeflat.read(): the table as Arrow record batches, for pyarrow, polars,
DuckDB and pandas. The same rows and columns as the CSV of the same call;
errors in the middle of the data reach the consumer as exceptions, never as
a short table; readers consumed twice or dropped early stay safe."""

import csv
import gc
import io
import json
import os
import re
import subprocess
import sys
import textwrap
import threading

import pytest

import cubeflat
from conftest import LARGE_SAMPLE_BYTES, place_in, rows_to_check, run_address_limited, sample_params

pa = pytest.importorskip("pyarrow")
pl = pytest.importorskip("polars")
duckdb = pytest.importorskip("duckdb")
pd = pytest.importorskip("pandas")

# Three dimensions, codes on two of them, a label that needs CSV quotes, two
# equal labels, and values of every shape: integers, decimals, exponents, a
# sign, quotes, and the special values bare and quoted. Distinct values, so
# a shifted cell shows.
CUBE = (
    'STUB="region","sex";\n'
    'HEADING="year";\n'
    'VALUES("region")="North, upper","South","South";\n'
    'CODES("region")="N","S1","S2";\n'
    'VALUES("sex")="Men","Women";\n'
    'VALUES("year")="2020","2021","2022";\n'
    'CODES("year")="y20","y21","y22";\n'
    "DATA=\n"
    "1 2.5 -3\n"
    '3.6521398E7 . ".."\n'
    '"7" +8 1e-3\n'
    '"-" ... "."\n'
    "13 14 15\n"
    "16 17 18;\n"
).encode()

CELLS = 18


def csv_table(px, **options):
    """The CSV of convert() as (column names, rows), the value read as a
    number (None when empty or not a number, as a special value kept as
    text is) and a quoted number unquoted, as read() takes it."""
    out = io.BytesIO()
    cubeflat.convert(io.BytesIO(px), out, **options)
    return typed_rows(out.getvalue().decode())


def typed_rows(text):
    records = list(csv.reader(io.StringIO(text)))
    names = records[0]
    # Without dimension columns every line still begins with a comma.
    first = 1 if len(names) > 1 and names[0] == "" else 0
    names = names[first:]
    rows = []
    for record in records[1:]:
        record = record[first:]
        row = []
        for name, field in zip(names, record):
            if name == "flag":
                row.append(field or None)
            elif name == "value":
                text = field[1:-1] if len(field) >= 2 and field[0] == field[-1] == '"' else field
                try:
                    row.append(float(text))
                except ValueError:
                    row.append(None)
            else:
                row.append(field)
        rows.append(tuple(row))
    return names, rows


def arrow_rows(table, columns=None):
    names = columns or table.column_names
    data = table.select(names).to_pydict()
    return list(zip(*(data[n] for n in names)))


def source(kind, px, tmp_path):
    if kind == "path":
        path = tmp_path / "cube.px"
        path.write_bytes(px)
        return str(path)
    if kind == "pathlike":
        path = tmp_path / "cube.px"
        path.write_bytes(px)
        return path
    return io.BytesIO(px)


OPTION_SETS = [
    pytest.param({}, id="labels"),
    pytest.param({"include_codes": True}, id="codes-and-labels"),
    pytest.param({"include_codes": True, "include_labels": False}, id="codes"),
    pytest.param({"include_labels": False}, id="no-dimension-columns"),
    pytest.param({"skip_empty": True}, id="skip-empty"),
    pytest.param({"include_codes": True, "select": {"region": ["S2", "North, upper"], "year": ["y21"]}},
                 id="select-code-and-label"),
    pytest.param({"skip_empty": True, "select": {"sex": ["Women"]}}, id="select-skip-empty"),
]


@pytest.mark.parametrize("options", OPTION_SETS)
@pytest.mark.parametrize("markers", ["keep", "empty", "flag"])
@pytest.mark.parametrize("kind", ["path", "pathlike", "file"])
@pytest.mark.parametrize("batch_rows", [1, 4, 65536])
def test_same_rows_and_columns_as_the_csv(tmp_path, options, markers, kind, batch_rows):
    names, rows = csv_table(CUBE, markers=markers, **options)
    reader = cubeflat.read(source(kind, CUBE, tmp_path), markers=markers, batch_rows=batch_rows, **options)
    table = pa.table(reader)
    assert table.column_names == names
    assert arrow_rows(table) == rows
    batches = table.to_batches()
    assert all(0 < b.num_rows <= batch_rows for b in batches)
    assert all(b.num_rows == batch_rows for b in batches[:-1])


def test_column_types():
    table = pa.table(cubeflat.read(io.BytesIO(CUBE), include_codes=True))
    dictionary = pa.dictionary(pa.int32(), pa.string())
    assert table.schema == pa.schema(
        [pa.field(name, dictionary, nullable=False)
         for name in ("region_code", "region_label", "sex_code", "sex_label", "year_code", "year_label")]
        + [pa.field("value", pa.float64()), pa.field("flag", dictionary)]
    )
    # Repeated labels share one dictionary entry; every batch shares the
    # dictionary.
    assert table.column("region_label").chunk(0).dictionary.to_pylist() == ["North, upper", "South"]


def test_numbers_and_special_values():
    table = pa.table(cubeflat.read(io.BytesIO(CUBE), include_labels=False))
    assert table.column_names == ["value", "flag"]
    assert table.column("value").to_pylist() == [
        1, 2.5, -3, 36521398, None, None,
        7, 8, 0.001, None, None, None,
        13, 14, 15, 16, 17, 18,
    ]
    assert table.column("flag").to_pylist() == [
        None, None, None, None, ".", "..",
        None, None, None, "-", "...", ".",
        None, None, None, None, None, None,
    ]


def test_markers_keep_has_no_flag_column():
    table = pa.table(cubeflat.read(io.BytesIO(CUBE), markers="keep"))
    assert table.column_names == ["region", "sex", "year", "value"]
    assert table.column("value").null_count == 5


# Windows-1252 labels, a name with a letter outside ASCII, and English
# variants of every statement.
CP1252_CUBE = (
    'CHARSET="ANSI";\nLANGUAGE="fr";\nLANGUAGES="fr","en";\n'
    'STUB="Région";\nSTUB[en]="Region";\n'
    'VALUES("Région")="Café","Crêpe";\nVALUES[en]("Region")="Coffee","Pancake";\n'
    "DATA=\n1.5 2;\n"
).encode("cp1252")


@pytest.mark.parametrize(
    "options",
    [{}, {"encoding": "cp1252"}, {"language": "en"}, {"language": "fr", "include_codes": True}],
    ids=["auto", "named", "english", "french-codes"],
)
def test_text_options_as_for_convert(options):
    names, rows = csv_table(CP1252_CUBE, **{"encoding": "auto", **options})
    table = pa.table(cubeflat.read(io.BytesIO(CP1252_CUBE), **options))
    assert table.column_names == names + ["flag"]
    assert arrow_rows(table, names) == rows
    assert rows[0][0] in ("Café", "Coffee")


def test_undecoded_text_is_refused():
    with pytest.raises(RuntimeError, match="^Names, labels or codes are not valid UTF-8"):
        cubeflat.read(io.BytesIO(CP1252_CUBE), encoding=None)


@pytest.mark.usefixtures("samples")
@pytest.mark.parametrize("path", sample_params())
def test_real_samples_give_the_table_of_their_csv(path):
    options = {"encoding": "auto", "markers": "flag", "include_codes": True}
    px = path.read_bytes()
    if len(px) > LARGE_SAMPLE_BYTES:
        out = io.BytesIO()
        cubeflat.convert(io.BytesIO(px), out, **options)
        # No field of the large samples holds a line break.
        lines = out.getvalue().decode().split("\n")
        assert lines.pop() == ""
        picked = rows_to_check(len(lines) - 1)
        names, rows = typed_rows("\n".join([lines[0]] + [lines[1 + i] for i in picked]))
        table = pa.table(cubeflat.read(path, **options))
        assert table.column_names == names
        assert table.num_rows == len(lines) - 1
        assert arrow_rows(table.take(picked)) == rows
        return
    try:
        names, rows = csv_table(px, **options)
    except RuntimeError as e:
        # A sample the converter refuses is refused by read() alike.
        with pytest.raises(RuntimeError, match=re.escape(str(e))):
            pa.table(cubeflat.read(path, **options))
        return
    table = pa.table(cubeflat.read(path, **options))
    assert table.column_names == names
    assert arrow_rows(table) == rows


# --- consumers -------------------------------------------------------------


def _pyarrow(r):
    return pa.table(r)


def _record_batch_reader(r):
    return pa.RecordBatchReader.from_stream(r).read_all()


def _polars(r):
    return pl.DataFrame(r).to_arrow()


def _polars_from_arrow(r):
    return pl.from_arrow(pa.RecordBatchReader.from_stream(r)).to_arrow()


def _to_polars(r):
    return r.to_polars().to_arrow()


def _duckdb(r):
    return duckdb.sql("SELECT * FROM r").to_arrow_table()


def _to_pandas(r):
    return pa.Table.from_pandas(r.to_pandas(), preserve_index=False)


def _to_arrow(r):
    return r.to_arrow()


CONSUMERS = [
    pytest.param(_pyarrow, id="pyarrow.table"),
    pytest.param(_record_batch_reader, id="RecordBatchReader.from_stream"),
    pytest.param(_polars, id="polars.DataFrame"),
    pytest.param(_polars_from_arrow, id="polars.from_arrow"),
    pytest.param(_to_polars, id="to_polars"),
    pytest.param(_duckdb, id="duckdb.sql"),
    pytest.param(_to_pandas, id="to_pandas"),
    pytest.param(_to_arrow, id="to_arrow"),
]


@pytest.mark.parametrize("consume", CONSUMERS)
def test_every_consumer_gets_the_whole_table(consume):
    names, rows = csv_table(CUBE, include_codes=True)
    reader = cubeflat.read(io.BytesIO(CUBE), include_codes=True, markers="keep", batch_rows=4)
    table = consume(reader)
    assert table.column_names == names
    got = [tuple(None if v is not None and v != v else v for v in row) for row in arrow_rows(table)]
    assert got == rows


def test_pandas_gets_categoricals_and_float_values():
    frame = cubeflat.read(io.BytesIO(CUBE)).to_pandas()
    assert list(frame.columns) == ["region", "sex", "year", "value", "flag"]
    assert isinstance(frame["region"].dtype, pd.CategoricalDtype)
    assert list(frame["region"].cat.categories) == ["North, upper", "South"]
    assert frame["value"].dtype == "float64"
    assert frame["value"].isna().sum() == 5


def test_polars_gets_categoricals():
    frame = cubeflat.read(io.BytesIO(CUBE)).to_polars()
    assert frame.schema["region"] == pl.Categorical
    assert frame.schema["value"] == pl.Float64
    assert frame.height == CELLS


def test_duckdb_aggregate():
    r = cubeflat.read(io.BytesIO(CUBE), select={"sex": ["Men"]})
    got = duckdb.sql("SELECT region, sum(value), count(flag) FROM r GROUP BY ALL ORDER BY region").fetchall()
    assert got == [("North, upper", 0.5, 0), ("South", pytest.approx(57.001), 0)]
    r = cubeflat.read(io.BytesIO(CUBE))
    got = duckdb.sql("SELECT flag, count(*) FROM r WHERE flag IS NOT NULL GROUP BY ALL ORDER BY flag").fetchall()
    assert got == [("-", 1), (".", 2), ("..", 1), ("...", 1)]


# --- failures in the middle of the data --------------------------------------


def cube_with_bad_value(position, word=b"oops"):
    values = [str(i).encode() for i in range(CELLS)]
    values[position] = word
    return CUBE.split(b"DATA=\n")[0] + b"DATA=\n" + b" ".join(values) + b";\n"


BAD_VALUE_MESSAGE = "Value is neither a number nor a missing-value marker: 'oops' in cell region=South, sex=Women, year=2022" + place_in(
    cube_with_bad_value(CELLS - 1), cube_with_bad_value(CELLS - 1).rindex(b"oops")
)


@pytest.mark.parametrize("consume", CONSUMERS)
def test_bad_value_after_some_batches_raises_in_every_consumer(consume):
    # Batches of 4: four of them are complete before the last cell fails.
    reader = cubeflat.read(io.BytesIO(cube_with_bad_value(CELLS - 1)), batch_rows=4)
    with pytest.raises(Exception, match="'oops' in cell region=South, sex=Women, year=2022"):
        consume(reader)


def test_bad_value_message_in_full():
    with pytest.raises(pa.ArrowInvalid) as e:
        pa.table(cubeflat.read(io.BytesIO(cube_with_bad_value(CELLS - 1))))
    assert str(e.value) == BAD_VALUE_MESSAGE


def test_batches_before_the_error_come_then_the_error():
    stream = pa.RecordBatchReader.from_stream(cubeflat.read(io.BytesIO(cube_with_bad_value(CELLS - 1)), batch_rows=4))
    got = [stream.read_next_batch().num_rows for _ in range(4)]
    assert got == [4, 4, 4, 4]
    with pytest.raises(pa.ArrowInvalid, match="oops"):
        stream.read_next_batch()
    # The error stays: a consumer that tries again does not get a short end.
    with pytest.raises(pa.ArrowInvalid, match="oops"):
        stream.read_next_batch()


@pytest.mark.parametrize("consume", CONSUMERS)
def test_data_section_too_short_raises_in_every_consumer(consume):
    short = CUBE.replace(b"16 17 18;", b"16 17;")
    reader = cubeflat.read(io.BytesIO(short), batch_rows=4)
    with pytest.raises(Exception, match="Data section holds 17 values but the cube has 18 cells"):
        consume(reader)


def test_keys_file_gives_the_table_of_its_dense_twin():
    head = (
        'STUB="region","sex";\nHEADING="year";\n'
        'VALUES("region")="North","South";\nCODES("region")="N","S";\n'
        'VALUES("sex")="Men","Women";\nVALUES("year")="2020","2021";\n'
    )
    keys = head + 'KEYS("region")=CODES;\nKEYS("sex")=VALUES;\nDATA=\n"N","Women",1,".."\n"S","Men",3.5,4\n'
    dense = head + 'DATA=\n0 0 1 ".." 3.5 4 0 0;\n'
    got = pa.table(cubeflat.read(io.BytesIO(keys.encode()), include_codes=True, batch_rows=3))
    want = pa.table(cubeflat.read(io.BytesIO(dense.encode()), include_codes=True))
    assert got.to_pydict() == want.to_pydict()
    assert got.column("value").to_pylist() == [0, 0, 1, None, 3.5, 4, 0, 0]


def big_cube(cells_per_region=25, regions=4000):
    labels = ",".join(f'"r{i}"' for i in range(regions))
    years = ",".join(f'"{2000 + i}"' for i in range(cells_per_region))
    head = f'STUB="region";\nHEADING="year";\nVALUES("region")={labels};\nVALUES("year")={years};\nDATA=\n'
    n = regions * cells_per_region
    data = "\n".join(" ".join(str(i * cells_per_region + j) for j in range(cells_per_region)) for i in range(regions))
    return (head + data + ";\n").encode(), n


def test_progress_reports_bytes_and_total(tmp_path):
    px, n = big_cube()
    path = tmp_path / "big.px"
    path.write_bytes(px)
    calls = []
    table = pa.table(cubeflat.read(path, progress=lambda done, total: calls.append((done, total))))
    assert table.num_rows == n
    assert calls, "progress was never called"
    assert all(total == len(px) for _, total in calls)
    assert all(0 < done <= len(px) for done, _ in calls)
    assert [done for done, _ in calls] == sorted(done for done, _ in calls)
    # It ends where the input did.
    assert calls[-1] == (len(px), len(px))


@pytest.mark.parametrize("consume", CONSUMERS)
def test_keyboard_interrupt_from_progress_stops_every_consumer(consume):
    px, _ = big_cube()

    def interrupt(done, total):
        raise KeyboardInterrupt

    reader = cubeflat.read(io.BytesIO(px), progress=interrupt, batch_rows=1000)
    with pytest.raises(BaseException) as e:
        consume(reader)
    assert "KeyboardInterrupt" in repr(e.value) or isinstance(e.value, KeyboardInterrupt)


@pytest.mark.parametrize("method", ["to_pandas", "to_polars", "to_arrow"])
def test_conveniences_raise_the_callbacks_own_exception(method):
    px, _ = big_cube()

    class Stop(Exception):
        pass

    def stop(done, total):
        raise Stop("enough")

    reader = cubeflat.read(io.BytesIO(px), progress=stop)
    with pytest.raises(Stop, match="enough"):
        getattr(reader, method)()
    # Ctrl-C ends as KeyboardInterrupt, not as the consumer's error.
    reader = cubeflat.read(io.BytesIO(px), progress=lambda done, total: (_ for _ in ()).throw(KeyboardInterrupt))
    with pytest.raises(KeyboardInterrupt):
        getattr(reader, method)()


def test_callback_exception_while_read_reads_the_metadata(tmp_path):
    # Metadata of several blocks: the callback runs before read() returns,
    # and its exception comes out of read() as itself.
    px, _ = big_cube(cells_per_region=1, regions=30_000)
    path = tmp_path / "wide.px"
    path.write_bytes(px)

    def stop(done, total):
        raise KeyboardInterrupt

    with pytest.raises(KeyboardInterrupt):
        cubeflat.read(path, progress=stop)


@pytest.mark.parametrize(
    "options",
    [{}, {"select": {"region": ["N"]}}, {"skip_empty": True}],
    ids=["all", "select", "skip-empty"],
)
def test_batch_rows_beyond_the_table_allocate_only_its_rows(tmp_path, options):
    # batch_rows=10**9 gave an 18-cell table the buffers of 10**9 rows
    # (8.4 GB). The child may map only 4 GiB more than it has after its
    # imports (less under an outer limit, any of which the bug passes): a
    # bound on address space, which no load on the machine moves.
    path = tmp_path / "cube.px"
    path.write_bytes(CUBE)
    script = """
        import json
        import pyarrow as pa
        import cubeflat
        limit_address_space(4 << 30, 1 << 30)
        table = pa.table(cubeflat.read(sys.argv[1], batch_rows=10**9, **json.loads(sys.argv[2])))
        print(table.num_rows)
    """
    result = run_address_limited(script, path, json.dumps(options), timeout=120)
    expected = pa.table(cubeflat.read(io.BytesIO(CUBE), **options)).num_rows
    assert result.stdout.strip() == str(expected), result.stdout + result.stderr


def test_sigint_during_a_stream_interrupts_it(tmp_path):
    # A real Ctrl-C while the main thread is inside the stream: the stream
    # stops at its next block instead of building the whole table.
    px, n = big_cube(regions=200_000)
    path = tmp_path / "big.px"
    path.write_bytes(px)
    script = textwrap.dedent(
        """
        import os, signal, sys, threading, time
        import pyarrow as pa
        import cubeflat
        r = cubeflat.read(sys.argv[1])
        threading.Timer(0.05, os.kill, (os.getpid(), signal.SIGINT)).start()
        try:
            t = pa.table(r)
        except KeyboardInterrupt:
            print("interrupted")
        except Exception as e:
            print("error", type(e).__name__, e)
        else:
            print("complete", t.num_rows)
        """
    )
    result = subprocess.run([sys.executable, "-c", script, str(path)], capture_output=True, text=True, timeout=120)
    out = result.stdout.strip()
    # Either the interrupt came during the stream (an error, never a short
    # table) or the machine was quick enough to finish first.
    assert out in ("interrupted", f"complete {n}") or out.startswith("error") and "KeyboardInterrupt" in out, (
        result.stdout + result.stderr
    )


# --- lifetimes -----------------------------------------------------------------


def test_reader_consumed_twice_gives_the_table_twice(tmp_path):
    reader = cubeflat.read(source("path", CUBE, tmp_path), batch_rows=5)
    first = pa.table(reader)
    second = pa.table(reader)
    assert first.equals(second)
    assert pl.DataFrame(reader).height == CELLS
    assert duckdb.sql("SELECT count(*) FROM reader").fetchall() == [(CELLS,)]


def test_stream_released_early_and_reader_dropped_first():
    reader = cubeflat.read(io.BytesIO(CUBE), batch_rows=3)
    stream = pa.RecordBatchReader.from_stream(reader)
    assert stream.read_next_batch().num_rows == 3
    del stream  # released with most of the data unread
    capsule = reader.__arrow_c_stream__()
    del capsule  # never consumed
    later = pa.RecordBatchReader.from_stream(reader)
    del reader
    gc.collect()
    assert later.read_all().num_rows == CELLS  # the stream keeps the input alive


def test_batches_outlive_stream_and_reader():
    reader = cubeflat.read(io.BytesIO(CUBE), batch_rows=4)
    stream = pa.RecordBatchReader.from_stream(reader)
    batch = stream.read_next_batch()
    del stream, reader
    gc.collect()
    assert batch.column("value").to_pylist() == [1, 2.5, -3, 36521398]
    assert batch.column("region").to_pylist() == ["North, upper"] * 4


def test_schema_capsule_without_reading_data(tmp_path):
    reader = cubeflat.read(source("path", CUBE, tmp_path))
    assert pa.schema(reader).names == ["region", "sex", "year", "value", "flag"]
    pa.table(reader)
    assert pa.schema(reader).names == ["region", "sex", "year", "value", "flag"]


def test_streams_of_one_reader_in_threads():
    px, n = big_cube()
    reader = cubeflat.read(io.BytesIO(px), batch_rows=1000)
    results = []

    def work():
        results.append(pa.table(reader).column("value").to_pylist())

    threads = [threading.Thread(target=work) for _ in range(4)]
    for t in threads:
        t.start()
    for t in threads:
        t.join()
    assert results == [list(map(float, range(n)))] * 4


def test_batch_is_built_without_the_interpreter_lock(tmp_path):
    # The data come from a FIFO that only the main thread fills, while
    # another thread consumes the stream. If a batch were built holding the
    # lock, the main thread could not write and the child would hang.
    script = textwrap.dedent(
        """
        import os, sys, threading
        import pyarrow as pa
        import cubeflat
        fifo = sys.argv[1]
        os.mkfifo(fifo)
        result = []
        def work():
            try:
                result.append(pa.table(cubeflat.read(fifo)).column("value").to_pylist())
            except BaseException as exc:
                result.append(exc)
        t = threading.Thread(target=work)
        t.start()
        with open(fifo, "wb") as f:
            f.write(b'STUB="a";\\nVALUES("a")="x","y";\\nDATA=\\n')
            f.flush()
            f.write(b"1 2;\\n")
        t.join()
        print(result)
        """
    )
    result = subprocess.run(
        [sys.executable, "-c", script, str(tmp_path / "fifo")], capture_output=True, timeout=60, text=True
    )
    assert result.returncode == 0, result.stderr
    assert result.stdout == "[[1.0, 2.0]]\n"


# --- arguments -----------------------------------------------------------------


class Unreadable:
    pass


class TextReader:
    def read(self):
        return "STUB=..."


@pytest.mark.parametrize(
    "call, error, message",
    [
        (lambda p: cubeflat.read(p, markers="maybe"), ValueError, "markers must be one of 'keep', 'empty', 'flag'"),
        (lambda p: cubeflat.read(p, batch_rows=0), ValueError, "batch_rows must be at least 1"),
        (lambda p: cubeflat.read(p, progress=5), TypeError, "progress must be None or a callable"),
        (lambda p: cubeflat.read(p.encode()), TypeError, "bytes paths are not supported"),
        (lambda p: cubeflat.read(Unreadable()), TypeError, "input must be a path"),
        (lambda p: cubeflat.read(TextReader()), TypeError, "'str' is not an instance of 'bytes'"),
        (lambda p: cubeflat.read(p + ".missing"), RuntimeError, "^Failed to open input file$"),
        (lambda p: cubeflat.read(p, select={"regoin": ["x"]}), RuntimeError,
         "^select filter references unknown dimension\\(s\\): regoin$"),
        (lambda p: cubeflat.read(p, select=["region"]), RuntimeError, "^select must be a dict"),
        (lambda p: cubeflat.read(io.BytesIO(b'STUB="a";\n')), RuntimeError, "^DATA= section not found in PX file$"),
        # read() decodes ("auto"), but finds no mark: only "utf-16" helps.
        (lambda p: cubeflat.read(io.BytesIO(CUBE.decode().encode("utf-16-le"))), RuntimeError,
         '^DATA= section not found in PX file \\(the input looks like UTF-16: pass encoding="utf-16"\\)$'),
    ],
    ids=["markers", "batch-rows", "progress", "bytes-path", "no-read", "text-read", "missing-file",
         "unknown-select", "select-type", "no-data", "utf-16-without-mark"],
)
def test_argument_and_metadata_errors_come_from_read_itself(tmp_path, call, error, message):
    path = tmp_path / "cube.px"
    path.write_bytes(CUBE)
    with pytest.raises(error, match=message):
        call(str(path))


def test_path_without_utf8_form_fails_as_for_convert(tmp_path):
    with pytest.raises(RuntimeError, match="^Failed to open input file$") as caught:
        cubeflat.read(str(tmp_path / "bad\udc80name"))
    assert caught.value.filename == str(tmp_path / "bad\udc80name")


def test_reader_cannot_be_built_directly():
    with pytest.raises(TypeError):
        cubeflat.Reader()


def test_module_import_loads_no_dataframe_library():
    code = (
        "import sys, cubeflat\n"
        "print(sorted(m for m in ('pyarrow', 'polars', 'pandas', 'duckdb', 'dask', 'numpy') if m in sys.modules))"
    )
    result = subprocess.run([sys.executable, "-c", code], capture_output=True, text=True, check=True)
    assert result.stdout == "[]\n"


def test_stream_error_text_shows_bytes_that_are_not_utf8_escaped():
    # Consumers take the stream's error text for UTF-8: a raw byte of the
    # input in it comes out as \xNN, in the consumer's error and in the
    # engine's, which _consume raises as itself.
    data = io.BytesIO(cube_with_bad_value(CELLS - 1, word=b"o\xffps"))
    reader = cubeflat.read(data, encoding=None)
    with pytest.raises(pa.ArrowInvalid) as e:
        pa.table(reader)
    assert "'o\\xffps' in cell region=South" in str(e.value)
    with pytest.raises(RuntimeError) as e:
        reader._consume(pa.table)
    assert "'o\\xffps' in cell region=South" in str(e.value)
    assert e.value.kind == "format"
