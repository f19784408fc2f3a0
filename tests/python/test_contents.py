"""contents="columns": one value column per content of the CONTVARIABLE, in
read(), convert(), to_parquet(), info() and the command; the errors; the
real samples against read() pivoted; flat memory on a file whose contents
dimension comes first in the STUB."""

import errno
import io
import os
import subprocess
import sys
import sysconfig
import textwrap

import pytest

import cubeflat
from conftest import SAMPLES, UNDER_ASAN

pa = pytest.importorskip("pyarrow")
pd = pytest.importorskip("pandas")
pq = pytest.importorskip("pyarrow.parquet")

# The contents dimension first in the STUB, each content with its own unit
# and decimals, a VARIABLECODE on the dimension after it (its field
# metadata must follow it past the dropped contents column) and special
# values.
STUB_PX = (
    'CHARSET="ANSI";\n'
    'DECIMALS=0;\n'
    'CONTVARIABLE="Statistic";\n'
    'STUB="Statistic","region";\n'
    'HEADING="year";\n'
    'VALUES("Statistic")="Births","Rate";\n'
    'CODES("Statistic")="B1","R1";\n'
    'VALUES("region")="North","South";\n'
    'CODES("region")="N","S";\n'
    'VARIABLECODE("region")="REG";\n'
    'VALUES("year")="2020","2021";\n'
    'UNITS("Births")="persons";\n'
    'UNITS("Rate")="per 1000";\n'
    'PRECISION("Statistic","Rate")=1;\n'
    'DATA=\n'
    '1 2\n'
    '3 ".."\n'
    '1.5 2.5\n'
    '"-" 4.5;\n'
).encode()

# The same cube with the contents dimension in the HEADING, last.
HEADING_PX = (
    'CHARSET="ANSI";\n'
    'CONTVARIABLE="Statistic";\n'
    'STUB="region","year";\n'
    'HEADING="Statistic";\n'
    'VALUES("region")="North","South";\n'
    'VALUES("year")="2020","2021";\n'
    'VALUES("Statistic")="Births","Rate";\n'
    'DATA=\n'
    '1 1.5\n'
    '2 2.5\n'
    '3 "-"\n'
    '".." 4.5;\n'
).encode()

TABLE = {
    "region": ["North", "North", "South", "South"],
    "year": ["2020", "2021", "2020", "2021"],
    "Births": [1.0, 2.0, 3.0, None],
    "Births_flag": [None, None, None, ".."],
    "Rate": [1.5, 2.5, None, 4.5],
    "Rate_flag": [None, None, "-", None],
}


def table(px, **options):
    return pa.table(cubeflat.read(io.BytesIO(px), contents="columns", **options))


@pytest.mark.parametrize("batch_rows", [1, 3, 65536])
@pytest.mark.parametrize("px", [STUB_PX, HEADING_PX], ids=["stub", "heading"])
def test_read_gives_a_value_column_per_content(px, batch_rows):
    # Batches that end inside a run of one region, and between runs.
    assert table(px, batch_rows=batch_rows).to_pydict() == TABLE


@pytest.mark.parametrize("px", [STUB_PX, HEADING_PX], ids=["stub", "heading"])
def test_convert_writes_the_same_table_as_csv(px, tmp_path):
    out = tmp_path / "out.csv"
    src = tmp_path / "in.px"
    src.write_bytes(px)
    cubeflat.convert(str(src), str(out), markers="flag", contents="columns")
    assert out.read_text() == (
        "region,year,Births,Births_flag,Rate,Rate_flag\n"
        "North,2020,1,,1.5,\n"
        "North,2021,2,,2.5,\n"
        "South,2020,3,,,-\n"
        "South,2021,,..,4.5,\n")


@pytest.mark.parametrize("options, columns", [
    ({"include_codes": True},
     ["region_code", "region_label", "year_code", "year_label",
      "B1", "B1_flag", "R1", "R1_flag"]),
    ({"include_codes": True, "include_labels": False, "markers": "empty"},
     ["region", "year", "B1", "R1"]),
    ({"select": {"Statistic": ["Rate"]}, "markers": "empty"},
     ["region", "year", "Rate"]),
])
def test_names_follow_the_options_in_read_and_info(options, columns):
    assert table(STUB_PX, **options).column_names == columns
    naming = {k: v for k, v in options.items() if k != "select"}
    if "select" not in options:
        assert cubeflat.info(io.BytesIO(STUB_PX), contents="columns",
                             **naming)["columns"] == columns


def test_skip_empty_drops_only_rows_without_any_value():
    # South 2021: Births "..", Rate 4.5 stays; a select that keeps Births
    # alone leaves that row with nothing.
    got = table(STUB_PX, skip_empty=True, markers="empty")
    assert got.num_rows == 4
    births = table(STUB_PX, skip_empty=True, markers="empty",
                   select={"Statistic": ["B1"]})
    assert births.to_pydict() == {"region": ["North", "North", "South"],
                                  "year": ["2020", "2021", "2020"],
                                  "Births": [1.0, 2.0, 3.0]}


def test_units_and_decimals_reach_arrow_and_parquet(tmp_path):
    def field_metadata(schema, name):
        meta = schema.field(name).metadata or {}
        return {k.decode(): v.decode() for k, v in meta.items()}

    out = tmp_path / "out.parquet"
    cubeflat.to_parquet(io.BytesIO(STUB_PX), str(out), contents="columns")
    for schema in (table(STUB_PX).schema, pq.read_schema(out)):
        assert field_metadata(schema, "Births") == {"unit": "persons",
                                                    "decimals": "0"}
        assert field_metadata(schema, "Rate") == {"unit": "per 1000",
                                                  "decimals": "1"}
        assert field_metadata(schema, "region")["code"] == "REG"
        assert field_metadata(schema, "year") == {}
    assert pq.read_table(out).to_pydict() == TABLE


NO_CONTENTS = "contents=\"columns\" needs a CONTVARIABLE, and this file has none"


@pytest.mark.parametrize("call", ["read", "convert", "info", "to_jsonstat"])
def test_errors_name_the_fault_before_any_output(call, tmp_path):
    no_contvariable = STUB_PX.replace(b'CONTVARIABLE="Statistic";\n', b"")
    clash = STUB_PX.replace(b'"Births","Rate"', b'"Births","region"')
    out = tmp_path / "out"
    for px, message in [
        (no_contvariable, NO_CONTENTS),
        (clash, "contents=\"columns\" would give two columns named 'region'"),
    ]:
        if call == "to_jsonstat":
            px, message = STUB_PX, (
                "contents=\"columns\" does not apply to JSON-stat, which "
                "keeps the contents as its metric dimension")
        with pytest.raises(RuntimeError, match=message) as caught:
            if call == "read":
                cubeflat.read(io.BytesIO(px), contents="columns")
            elif call == "info":
                cubeflat.info(io.BytesIO(px), contents="columns")
            else:
                getattr(cubeflat, call)(io.BytesIO(px), str(out),
                                        contents="columns")
        assert caught.value.kind == "format"
        assert not out.exists()
    with pytest.raises(ValueError, match="contents must be one of"):
        cubeflat.read(io.BytesIO(STUB_PX), contents="wide")


def test_a_value_that_is_no_number_names_its_cell_as_with_rows():
    # The cell waits in a queue: the error still names where the input
    # holds it.
    bad = STUB_PX.replace(b"DATA=\n1 2\n", b"DATA=\n1 2x\n")
    message = ("Value is neither a number nor a missing-value marker: '2x' "
               "in cell Statistic=Births, region=North, year=2021 "
               r"\(line 16, column 3\)")
    with pytest.raises(RuntimeError, match=message):
        cubeflat.read(io.BytesIO(bad), contents="columns")._consume(pa.table)
    with pytest.raises(RuntimeError, match=message):
        cubeflat.convert(io.BytesIO(bad), io.BytesIO(), markers="empty",
                         contents="columns")


def test_command_writes_columns_for_csv_and_parquet(tmp_path):
    src = tmp_path / "in.px"
    src.write_bytes(STUB_PX)
    command = [os.path.join(sysconfig.get_path("scripts"), "cubeflat"),
               "--contents", "columns", "--markers", "empty"]
    result = subprocess.run([*command, str(src)], capture_output=True,
                            text=True, check=True)
    assert result.stdout.splitlines() == [
        "region,year,Births,Rate", "North,2020,1,1.5", "North,2021,2,2.5",
        "South,2020,3,", "South,2021,,4.5"]
    out = tmp_path / "out.parquet"
    subprocess.run([*command, "--format", "parquet", str(src), str(out)],
                   capture_output=True, check=True)
    assert pq.read_table(out).column_names == ["region", "year", "Births",
                                               "Rate"]


@pytest.mark.parametrize("name, contents", [
    ("ie-cso_MIM04_utf8-bom.px", "Statistic"),  # first in the STUB
    ("se-scb_BE0101F1allKeywords_all-markers.px", "var4head"),  # HEADING
])
def test_samples_equal_rows_pivoted(name, contents):
    path = SAMPLES / name
    if not path.exists():
        pytest.skip(f"{name} missing")
    rows = cubeflat.read(path).to_pandas()
    reader = cubeflat.read(path, contents="columns")
    schema = pa.schema(reader)
    columns = reader.to_pandas()
    info = cubeflat.info(path, encoding="auto")
    # Each content's unit and decimals on its own column.
    for measure in info["measures"]:
        meta = schema.field(measure["label"]).metadata or {}
        unit, decimals = measure["unit"], measure["decimals"]
        assert meta.get(b"unit") == (None if unit is None else unit.encode())
        assert meta.get(b"decimals") == (
            None if decimals is None else str(decimals).encode())
    labels = next(d["labels"] for d in info["dimensions"]
                  if d["name"] == contents)
    others = [d["name"] for d in info["dimensions"] if d["name"] != contents]
    assert len(labels) > 1
    assert list(columns.columns) == others + [
        c for label in labels for c in (label, label + "_flag")]
    assert len(columns) * len(labels) == len(rows)
    for frame in (rows, columns):
        frame[others] = frame[others].astype(str)
    rows["flag"] = rows["flag"].astype(object)
    index = pd.MultiIndex.from_frame(columns[others])
    values = rows.pivot(index=others, columns=contents, values="value")
    flags = rows.pivot(index=others, columns=contents, values="flag")
    values, flags = values.reindex(index), flags.reindex(index)
    for label in labels:
        pd.testing.assert_series_equal(
            columns[label], values[label].reset_index(drop=True),
            check_names=False)
        assert (columns[label + "_flag"].astype(object).fillna("").tolist()
                == flags[label].fillna("").tolist())


def test_dask_partitions_take_the_value_columns(tmp_path):
    pytest.importorskip("dask.dataframe")
    import cubeflat.dask
    paths = []
    for name, px in [("stub.px", STUB_PX), ("heading.px", HEADING_PX)]:
        paths.append(tmp_path / name)
        paths[-1].write_bytes(px)
    frame = cubeflat.dask.read_px(paths, contents="columns", markers="empty")
    got = frame.compute()
    assert list(got.columns) == ["region", "year", "Births", "Rate"]
    assert got["Rate"].tolist()[:2] == [1.5, 2.5]
    assert len(got) == 8


@pytest.mark.skipif(UNDER_ASAN, reason="peak memory means nothing under ASan")
def test_memory_stays_flat_with_contents_first_in_the_stub(tmp_path):
    # ~200 MB: four contents first in the STUB, so that three quarters of
    # the cells wait for the last content's, most of them in the queues'
    # temporary files.
    contents, regions, years = 4, 360_000, 20
    src = tmp_path / "big.px"
    with open(src, "w") as f:
        f.write('CONTVARIABLE="s";\nSTUB="s","region";\nHEADING="year";\n')
        f.write('VALUES("s")="A","B","C","D";\nVALUES("region")=')
        f.write(",".join(f'"r{r}"' for r in range(regions)))
        f.write(";\nVALUES(\"year\")=")
        f.write(",".join(f'"{1900 + y}"' for y in range(years)))
        f.write(";\nDATA=\n")
        pool = [" ".join(f"{(i * 7 + j) % 100000}.5" for j in range(years))
                + "\n" for i in range(997)]
        for line in range(contents * regions):
            f.write(pool[line % len(pool)])
        f.write(";\n")
    assert os.path.getsize(src) > 190_000_000
    out = tmp_path / "big.csv"
    script = textwrap.dedent(f"""
        import cubeflat
        cubeflat.convert({str(src)!r}, {str(out)!r}, contents="columns")
        with open("/proc/self/status") as f:
            print([l.split()[1] for l in f if l.startswith("VmHWM:")][0])
    """)
    result = subprocess.run([sys.executable, "-c", script], capture_output=True,
                            text=True, timeout=600, check=True)
    peak_kb = int(result.stdout.strip())
    assert peak_kb < 64 * 1024, f"peak RSS {peak_kb} KiB"
    with open(out, "rb") as f:
        assert f.readline() == b"region,year,A,B,C,D\n"
        lines = 1 + sum(1 for _ in f)
    assert lines == 1 + regions * years
    # The last row holds the last cell of every content.
    last = [pool[(c * regions + regions - 1) % len(pool)].split()[-1]
            for c in range(contents)]
    with open(out, "rb") as f:
        f.seek(-200, os.SEEK_END)
        assert f.read().splitlines()[-1].decode() == (
            f"r{regions - 1},{1900 + years - 1}," + ",".join(last))


@pytest.mark.parametrize("px", [STUB_PX, HEADING_PX], ids=["stub", "heading"])
def test_time_as_dates_beside_the_content_columns(px):
    # The contents dimension comes before the time dimension in STUB_PX:
    # the date column must follow the year's column in the rows' layout.
    px = px.replace(b"DATA=", b'TIMEVAL("year")=TLIST(A1),"2020","2021";\nDATA=')
    expected = ["region", "year", "year_date", "Births", "Births_flag",
                "Rate", "Rate_flag"]
    dated = table(px, time="date")
    assert dated.column_names == expected
    assert [d.isoformat() for d in dated.column("year_date").to_pylist()] == [
        "2020-01-01", "2021-01-01"] * 2
    out = io.BytesIO()
    cubeflat.convert(io.BytesIO(px), out, contents="columns", time="date",
                     markers="flag")
    assert out.getvalue().decode().splitlines() == [
        ",".join(expected),
        "North,2020,2020-01-01,1,,1.5,",
        "North,2021,2021-01-01,2,,2.5,",
        "South,2020,2020-01-01,3,,,-",
        "South,2021,2021-01-01,,..,4.5,",
    ]
    assert cubeflat.info(io.BytesIO(px), contents="columns",
                         time="date")["columns"] == expected


def write_many_contents(path, contents=1000, regions=100, long_ones=100):
    """`contents` contents first in the STUB; the first `long_ones` hold
    values of 700 digits, so that each of their queues passes its memory
    and spills. Returns the CSV rows expected."""
    def value(c, r):
        return f"{c}{r:03d}" + "7" * 700 if c < long_ones else f"{c}.{r}"
    with open(path, "w") as f:
        f.write('CONTVARIABLE="s";\nSTUB="s","region";\nHEADING="year";\n')
        f.write('VALUES("s")=' + ",".join(f'"c{c}"' for c in range(contents)))
        f.write(';\nVALUES("region")=' + ",".join(f'"r{r}"' for r in range(regions)))
        f.write(';\nVALUES("year")="2024";\nDATA=\n')
        for c in range(contents):
            f.write("\n".join(value(c, r) for r in range(regions)) + "\n")
        f.write(";\n")
    header = "region,year," + ",".join(f"c{c}" for c in range(contents))
    return [header] + [f"r{r},2024," + ",".join(value(c, r) for c in range(contents))
                       for r in range(regions)]


def test_a_thousand_contents_spill_to_one_file(tmp_path):
    """A hundred of the queues spill: one temporary file for all of them,
    not a descriptor each, under a limit of 64 descriptors."""
    src, out = tmp_path / "many.px", tmp_path / "many.csv"
    expected = write_many_contents(src)
    script = textwrap.dedent(f"""
        import resource, cubeflat
        resource.setrlimit(resource.RLIMIT_NOFILE, (64, 64))
        cubeflat.convert({str(src)!r}, {str(out)!r}, contents="columns")
    """)
    result = subprocess.run([sys.executable, "-c", script], capture_output=True,
                            text=True, timeout=600)
    assert result.returncode == 0, result.stderr
    assert out.read_text().splitlines() == expected


def test_spill_errors_name_the_temporary_folder(tmp_path, monkeypatch):
    """TMPDIR is where the spill goes; a failure there names it, in the
    error and in the command's message, never the output."""
    src = tmp_path / "many.px"
    write_many_contents(src, contents=300, long_ones=1)  # 64 KiB a queue
    missing = tmp_path / "missing"
    monkeypatch.setenv("TMPDIR", str(missing))
    with pytest.raises(RuntimeError) as caught:
        cubeflat.convert(str(src), io.BytesIO(), contents="columns")
    error = caught.value
    assert str(error) == "Failed to write the temporary file of the content columns"
    assert (error.kind, error.filename, error.errno) == ("output", str(missing),
                                                         errno.ENOENT)
    command = os.path.join(sysconfig.get_path("scripts"), "cubeflat")
    result = subprocess.run([command, "--contents", "columns", str(src)],
                            capture_output=True, text=True, timeout=60)
    assert result.returncode != 0
    assert result.stderr == (
        f"cubeflat: {src}: Failed to write the temporary file of the content "
        f"columns: {missing}: No such file or directory\n")
