"""What the file says about its numbers: info()'s table facts, notes,
measures, cell notes and symbols on hand-written fixtures and on every
sample; the same facts in the Arrow schema and the Parquet file; the
command's --info and --info --json."""

import csv
import io
import json
import os
import re
import shutil
import subprocess
import sys
import sysconfig

import pytest

import cubeflat
from conftest import NO_DIMENSION_FACTS, NO_MEASURE_FACTS, UNDER_ASAN, sample_params
from cubeflat.describe import format_info

pa = pytest.importorskip("pyarrow")

# One fixture for each family of keywords; every cell has its own value.
FACTS_PX = (
    'CHARSET="ANSI";\n'
    'CODEPAGE="windows-1252";\n'
    'AXIS-VERSION="2013";\n'
    'LANGUAGE="fi";\n'
    'LANGUAGES="fi","en";\n'
    'CREATION-DATE="20240131 09:00";\n'
    'DECIMALS=0;\n'
    'MATRIX="VÄ01";\n'
    'TABLEID="t01";\n'
    'SUBJECT-CODE="VA";\n'
    'SUBJECT-AREA="Väestö";\n'
    'SUBJECT-AREA[en]="Population";\n'
    'TITLE="Väestö";\n'
    'TITLE[en]="Population";\n'
    'CONTENTS="Väestö";\n'
    'UNITS="henkeä";\n'
    'STUB="alue","tieto";\n'
    'STUB[en]="area","measure";\n'
    'HEADING="vuosi";\n'
    'HEADING[en]="year";\n'
    'CONTVARIABLE="tieto";\n'
    'VALUES("alue")="Koko maa","Åland";\n'
    'VALUES[en]("area")="Whole country","Aland";\n'
    'CODES("alue")="SSS","MK21";\n'
    'VALUES("tieto")="Syntyneet","Osuus";\n'
    'VALUES[en]("measure")="Births","Share";\n'
    'CODES("tieto")="B","S";\n'
    'VALUES("vuosi")="2023","2024";\n'
    'VARIABLECODE("alue")="ALUE";\n'
    'VARIABLE-TYPE("alue")="G";\n'
    'ELIMINATION("alue")="Koko maa";\n'
    'ELIMINATION[en]("area")="Whole country";\n'
    'TIMEVAL("vuosi")=TLIST(A1,"2023"-"2024");\n'
    'NOTE("alue")="Alueet 2024";\n'
    'NOTEX[en]("area")="Areas of 2024";\n'
    'VALUENOTEX("alue","Åland")="Ahvenanmaa";\n'
    'VALUENOTE[en]("area","Aland")="The islands";\n'
    'HIERARCHIES("alue")="Koko maa","Koko maa":"Åland";\n'
    'UNITS("Syntyneet")="henkeä";\n'
    'UNITS("Osuus")="%";\n'
    'UNITS[en]("Births")="persons";\n'
    'STOCKFA("Syntyneet")="F";\n'
    'PRECISION("tieto","Osuus")=1;\n'
    'LAST-UPDATED="20240201 10:00";\n'
    'NOTEX="Lue tämä";\n'
    'NOTE[en]="Optional";\n'
    'CELLNOTE("*","Osuus","2024")="Ennakko";\n'
    'DATASYMBOL2="ei saatavilla";\n'
    'DATASYMBOLNIL="nolla";\n'
    'DATA=\n1 2 3 4\n5 6 7 8;\n'
).encode("cp1252")

NO_FACTS = NO_DIMENSION_FACTS
MEASURE = NO_MEASURE_FACTS

FI_DIMENSIONS = [
    {"name": "alue", "codes": ["SSS", "MK21"], "labels": ["Koko maa", "Åland"],
     **NO_FACTS, "code": "ALUE", "type": "G", "role": "geo",
     "elimination": "Koko maa",
     "notes": [{"text": "Alueet 2024", "mandatory": False}],
     "value_notes": [{"code": "MK21", "text": "Ahvenanmaa",
                      "mandatory": True}],
     "parents": [None, "SSS"]},
    {"name": "tieto", "codes": ["B", "S"], "labels": ["Syntyneet", "Osuus"],
     **NO_FACTS, "role": "metric", "precision": {"S": 1}},
    {"name": "vuosi", "codes": ["2023", "2024"], "labels": ["2023", "2024"],
     **NO_FACTS, "role": "time", "time_frequency": "A1",
     "time_values": ["2023", "2024"]},
]

FI_INFO = {
    "dimensions": FI_DIMENSIONS,
    "columns": ["alue", "tieto", "vuosi", "value", "flag"],
    "cells": 8, "languages": ["fi", "en"], "language": "fi",
    "encoding": "cp1252", "keys": False, "title": "Väestö",
    "contents": "Väestö", "units": "henkeä", "source": None,
    "table": {"title": "Väestö", "contents": "Väestö", "units": "henkeä",
              "matrix": "VÄ01", "table_id": "t01", "subject_code": "VA",
              "subject_area": "Väestö", "creation_date": "20240131 09:00",
              "last_updated": "20240201 10:00", "axis_version": "2013",
              "decimals": "0"},
    "notes": [{"text": "Lue tämä", "mandatory": True}],
    "contents_dimension": "tieto",
    "time_dimension": "vuosi",
    "measures": [
        {**MEASURE, "code": "B", "label": "Syntyneet", "unit": "henkeä",
         "decimals": 0, "stock_flow": "F", "last_updated": "20240201 10:00"},
        {**MEASURE, "code": "S", "label": "Osuus", "unit": "%",
         "decimals": 1, "last_updated": "20240201 10:00"},
    ],
    "cell_notes": [{"cell": [None, "S", "2024"], "text": "Ennakko",
                    "mandatory": False}],
    "symbols": {"..": "ei saatavilla", "-": "nolla"},
}


def test_info_of_every_keyword_family():
    assert cubeflat.info(io.BytesIO(FACTS_PX), "auto") == FI_INFO


def test_info_in_another_language_falls_back_per_item():
    en = cubeflat.info(io.BytesIO(FACTS_PX), "auto", "en")
    area, measure, year = en["dimensions"]
    assert (area["name"], area["code"], area["elimination"]) == (
        "area", "ALUE", "Whole country")
    # English notes replace the Finnish ones; English value notes too.
    assert area["notes"] == [{"text": "Areas of 2024", "mandatory": True}]
    assert area["value_notes"] == [
        {"code": "MK21", "text": "The islands", "mandatory": False}]
    assert area["parents"] == [None, "SSS"]
    assert (measure["role"], year["time_frequency"]) == ("metric", "A1")
    assert en["notes"] == [{"text": "Optional", "mandatory": False}]
    assert en["table"]["title"] == "Population"
    assert en["table"]["subject_area"] == "Population"
    assert en["contents_dimension"] == "measure"
    # An English unit for Births; the Finnish one for Share, by position.
    assert [(m["label"], m["unit"], m["decimals"]) for m in en["measures"]] == [
        ("Births", "persons", 0), ("Share", "%", 1)]
    assert en["cell_notes"][0]["cell"] == [None, "S", "2024"]


def test_info_without_decoding_keeps_the_bytes():
    info = cubeflat.info(io.BytesIO(FACTS_PX))
    assert info["table"]["matrix"] == "V\udcc401"
    assert info["dimensions"][0]["value_notes"][0]["code"] == "MK21"


def test_old_keys_are_unchanged_by_the_facts():
    info = cubeflat.info(io.BytesIO(FACTS_PX), "auto")
    old = {k: info[k] for k in ("columns", "cells", "languages", "language",
                                "encoding", "keys", "title", "contents",
                                "units", "source")}
    assert old == {k: FI_INFO[k] for k in old}


def _field_metadata(field):
    return {k.decode(): v.decode() for k, v in (field.metadata or {}).items()}


def test_arrow_schema_and_parquet_carry_the_facts(tmp_path):
    table = pa.table(cubeflat.read(io.BytesIO(FACTS_PX)))
    px = json.loads(table.schema.metadata[b"px"])
    assert px["title"] == "Väestö"
    assert px["notes"] == [{"text": "Lue tämä", "mandatory": True}]
    assert px["contents_dimension"] == "tieto"
    assert px["measures"][1] == {"code": "S", "label": "Osuus", "unit": "%",
                                 "decimals": 1,
                                 "last_updated": "20240201 10:00"}
    assert _field_metadata(table.schema.field("alue")) == {
        "code": "ALUE", "type": "G", "role": "geo",
        "elimination": "Koko maa",
        "notes": '[{"text":"Alueet 2024","mandatory":false}]'}
    assert _field_metadata(table.schema.field("vuosi")) == {
        "role": "time", "time_frequency": "A1"}
    # Two contents: the value column has no one unit.
    assert _field_metadata(table.schema.field("value")) == {}
    assert table.column("value").to_pylist() == [1, 2, 3, 4, 5, 6, 7, 8]

    out = tmp_path / "t.parquet"
    cubeflat.to_parquet(io.BytesIO(FACTS_PX), str(out))
    import pyarrow.parquet as pq
    schema = pq.read_schema(out)
    assert json.loads(schema.metadata[b"px"]) == px
    assert _field_metadata(schema.field("alue"))["code"] == "ALUE"


def test_value_column_has_the_unit_of_the_only_content():
    px = (b'DECIMALS=2;\nUNITS="EUR";\nSTUB="a";\nVALUES("a")="x","y";\n'
          b'DATA=\n1 2;\n')
    reader = cubeflat.read(io.BytesIO(px), include_codes=True)
    schema = pa.table(reader).schema
    assert _field_metadata(schema.field("value")) == {"unit": "EUR",
                                                      "decimals": "2"}
    # No facts on a dimension: no field metadata at all.
    assert schema.field("a_code").metadata is None


@pytest.mark.parametrize("path", sample_params())
def test_every_sample_has_its_time_units_and_notes(samples, path):
    data = path.read_bytes()
    quiet = {"on_warning": lambda message: None}
    info = cubeflat.info(str(path), "auto", **quiet)
    assert pa.table(cubeflat.read(str(path), **quiet)).schema.metadata[b"px"]
    head = data[:data.index(b"\nDATA=")]
    # TIMEVAL of the default language names the time dimension and its
    # frequency.
    timeval = re.search(rb'^TIMEVAL(\[[^]]*\])?\("[^"]*"\)=TLIST\(([^,)]+)',
                        head, re.M)
    if timeval:
        frequencies = [d["time_frequency"] for d in info["dimensions"]
                       if d["time_frequency"]]
        assert frequencies == [timeval.group(2).decode()]
        assert info["time_dimension"] is not None
        time_dim = next(d for d in info["dimensions"]
                        if d["name"] == info["time_dimension"])
        assert time_dim["role"] == "time"
        assert time_dim["time_values"]
    units = re.findall(rb'^UNITS(\[[^]]*\])?(\("[^"]*"\))?=', head, re.M)
    if units:
        assert any(m["unit"] for m in info["measures"])
    if info["contents_dimension"]:
        # Every content value with a UNITS statement has that unit.
        measure_units = {m["label"]: m["unit"] for m in info["measures"]}
        for label, unit in re.findall(rb'^UNITS\("([^"]*)"\)="([^"]*)"',
                                      head, re.M):
            if label.decode() in measure_units:
                assert measure_units[label.decode()] == unit.decode()
    plain_notes = re.findall(rb'^NOTEX?=', head, re.M)
    assert len(info["notes"]) >= min(len(plain_notes), 1)
    value_notes = re.findall(rb'^VALUENOTEX?\(', head, re.M)
    if value_notes:
        assert any(d["value_notes"] for d in info["dimensions"])
    json.dumps(info)  # everything is plain data


def test_all_keywords_sample(samples):
    info = cubeflat.info(
        str(samples / "se-scb_BE0101F1allKeywords_all-markers.px"), "auto",
        on_warning=lambda message: None)
    assert info["symbols"] == {".": "one", "..": "two", "...": "three",
                               "....": "four", ".....": "five",
                               "......": "six", "-": "nil", "sum": "sum"}
    assert [n["mandatory"] for n in info["notes"]] == [True, False]
    var1 = info["dimensions"][0]
    assert (var1["role"], var1["map"], var1["elimination"]) == (
        "geo", "Mapname", "var1val1")
    assert info["contents_dimension"] == "var4head"
    assert [(m["label"], m["price_basis"], m["stock_flow"], m["unit"])
            for m in info["measures"]] == [("var4val1", "C", "F", "number"),
                                           ("var4val2", "F", "F", "number")]
    assert len(info["cell_notes"]) == 4
    assert info["cell_notes"][0] == {
        "cell": [None, "21", None, "41", None],
        "text": "Mandatory cellnote for variable 2 value 1 and variable 4 "
                "value 1", "mandatory": True}


def _command():
    script = os.path.join(sysconfig.get_path("scripts"), "cubeflat")
    return script if os.path.exists(script) else shutil.which("cubeflat")


def test_command_info_json_and_text(tmp_path):
    (tmp_path / "fi.px").write_bytes(FACTS_PX)
    result = subprocess.run([_command(), "--info", "--json", "fi.px"],
                            capture_output=True, cwd=tmp_path, timeout=60)
    assert (result.returncode, result.stderr) == (0, b"")
    assert json.loads(result.stdout) == cubeflat.info(
        str(tmp_path / "fi.px"), "auto")

    result = subprocess.run([_command(), "--info", "fi.px", "fi.px"],
                            capture_output=True, cwd=tmp_path, timeout=60)
    text = result.stdout.decode()
    assert "== fi.px\ntitle: Väestö\ncontents: Väestö\n" in text
    assert "[note (mandatory): Lue tämä]\n" in text
    assert "symbol ..: ei saatavilla\n" in text
    assert "measure Osuus: unit %, decimals 1," in text
    assert ("  [code: ALUE; type: G; role: geo; elimination: Koko maa]\n"
            "  [note: Alueet 2024]\n"
            "  [value note MK21 (mandatory): Ahvenanmaa]\n"
            "  [MK21 in SSS]\n") in text
    assert "[cell note (*, S, 2024): Ennakko]\n" in text

    # Several inputs: one JSON document a line.
    result = subprocess.run([_command(), "--info", "--json", "fi.px", "-"],
                            input=FACTS_PX, capture_output=True,
                            cwd=tmp_path, timeout=60)
    lines = result.stdout.decode().splitlines()
    assert [json.loads(line)["title"] for line in lines] == ["Väestö"] * 2

    result = subprocess.run([_command(), "--json", "fi.px"],
                            capture_output=True, cwd=tmp_path, timeout=60)
    assert result.returncode == 2
    assert b"--json goes with --info" in result.stderr


def test_format_info_prints_only_what_the_file_has():
    px = b'STUB="a";\nVALUES("a")="x";\nDATA=\n1;\n'
    assert format_info(cubeflat.info(io.BytesIO(px))) == [
        "encoding: none (bytes as they are)", "cells: 1",
        "dimension 1: a (1 values)", "  x"]


TIME_PX = (
    'STUB="{first}";\n'
    'HEADING="{last}";\n'
    'VALUES("quarter")="2024 Q4","2025 Q1";\n'
    'CODES("quarter")="2024Q4","2025Q1";\n'
    'VALUES("sex")="men","women";\n'
    'TIMEVAL("quarter")=TLIST(Q1),"2024Q4","2025Q1";\n'
    'DATA=\n1 2\n3 4;\n'
)


@pytest.mark.parametrize("first,last", [("quarter", "sex"), ("sex", "quarter")])
@pytest.mark.parametrize("batch_rows", [1, 3, 65536])
def test_time_as_dates_beside_the_labels(first, last, batch_rows):
    import datetime
    px = TIME_PX.format(first=first, last=last).encode()
    table = pa.table(cubeflat.read(io.BytesIO(px), time="date",
                                   include_codes=True, batch_rows=batch_rows))
    names = ["quarter_code", "quarter_label", "quarter_date"]
    dims = [*names, "sex_code", "sex_label"] if first == "quarter" else [
        "sex_code", "sex_label", *names]
    assert table.column_names == [*dims, "value", "flag"]
    assert table.schema.field("quarter_date").type == pa.date32()
    assert _field_metadata(table.schema.field("quarter_date"))[
        "time_frequency"] == "Q1"
    q4, q1 = datetime.date(2024, 10, 1), datetime.date(2025, 1, 1)
    expected = [q4, q4, q1, q1] if first == "quarter" else [q4, q1, q4, q1]
    assert table.column("quarter_date").to_pylist() == expected
    assert table.column("quarter_label").to_pylist() == [
        {q4: "2024 Q4", q1: "2025 Q1"}[d] for d in expected]
    assert table.column("value").to_pylist() == [1, 2, 3, 4]
    # pandas gets a datetime column, not Python date objects.
    frame = cubeflat.read(io.BytesIO(px), time="date").to_pandas()
    assert frame["quarter_date"].dtype.kind == "M"
    assert list(frame["quarter_date"].dt.date) == expected
    # The default: today's table.
    plain = pa.table(cubeflat.read(io.BytesIO(px), include_codes=True))
    assert plain.column_names == [c for c in table.column_names
                                  if c != "quarter_date"]


def test_time_as_dates_reaches_parquet(tmp_path):
    import datetime
    import pyarrow.parquet as pq
    px = TIME_PX.format(first="quarter", last="sex").encode()
    out = tmp_path / "t.parquet"
    cubeflat.to_parquet(io.BytesIO(px), str(out), time="date")
    table = pq.read_table(out)
    assert table.column("quarter_date").to_pylist()[0] == datetime.date(
        2024, 10, 1)


@pytest.mark.parametrize("px,message", [
    (b'STUB="a";\nDATA=\n1;\n',
     r"^No time dimension in PX file \(no TIMEVAL, no VARIABLE-TYPE of time\)$"),
    (b'STUB="y";\nVALUES("y")="2024","2024X";\n'
     b'TIMEVAL("y")=TLIST(A1),"2024","2024X";\nDATA=\n1 2;\n',
     r"^Time code is not a period of TLIST\(A1\): '2024X' of dimension 'y'$"),
])
def test_time_as_dates_errors(px, message):
    with pytest.raises(RuntimeError, match=message):
        cubeflat.read(io.BytesIO(px), time="date")
    with pytest.raises(ValueError, match="^time must be one of 'text', 'date'$"):
        cubeflat.read(io.BytesIO(px), time="dates")


@pytest.mark.parametrize("path", sample_params())
def test_every_sample_with_a_time_dimension_has_its_dates(samples, path):
    quiet = {"on_warning": lambda message: None}
    info = cubeflat.info(str(path), "auto", **quiet)
    if info["time_dimension"] is None:
        pytest.skip("no time dimension")
    table = pa.table(cubeflat.read(str(path), time="date", **quiet))
    dates = table.column(info["time_dimension"] + "_date")
    assert dates.null_count == 0
    dim = next(d for d in info["dimensions"]
               if d["name"] == info["time_dimension"])
    assert len(dates.unique()) == len(dim["codes"])
    # Years begin on January 1st; every date is a period's first day.
    assert all(d.day == 1 or dim["time_frequency"][0] in "WD"
               for d in dates.unique().to_pylist())


@pytest.mark.parametrize("path", sample_params())
def test_every_sample_csv_has_the_dates_of_read(samples, path):
    quiet = {"on_warning": lambda message: None}
    info = cubeflat.info(str(path), "auto", time="text", **quiet)
    if info["time_dimension"] is None:
        pytest.skip("no time dimension")
    options = {"encoding": "auto", "markers": "flag", "time": "date", **quiet}
    table = pa.table(cubeflat.read(str(path), **options))
    out = io.BytesIO()
    cubeflat.convert(str(path), out, **options)
    rows = list(csv.reader(io.StringIO(out.getvalue().decode())))
    assert rows[0] == table.column_names
    assert rows[0] == cubeflat.info(str(path), "auto", time="date",
                                    **quiet)["columns"]
    column = rows[0].index(info["time_dimension"] + "_date")
    assert [row[column] for row in rows[1:]] == [
        d.isoformat() for d in table.column(column).to_pylist()]
    # Without dates, the CSV is today's byte for byte.
    plain, dated = io.BytesIO(), io.BytesIO()
    cubeflat.convert(str(path), plain, encoding="auto", **quiet)
    cubeflat.convert(str(path), dated, encoding="auto", time="text", **quiet)
    assert plain.getvalue() == dated.getvalue()


def test_csv_time_errors_leave_the_output_as_it_was(tmp_path):
    out = tmp_path / "t.csv"
    out.write_bytes(b"old")
    for atomic in (False, True):
        with pytest.raises(RuntimeError, match="^No time dimension"):
            cubeflat.convert(io.BytesIO(b'STUB="a";\nDATA=\n1;\n'), str(out),
                             time="date", atomic=atomic)
        assert out.read_bytes() == b"old"
    with pytest.raises(ValueError, match="takes no time='date'"):
        cubeflat.to_jsonstat(io.BytesIO(b""), str(out), time="date")


def test_command_time_date(tmp_path):
    import datetime
    import pyarrow.parquet as pq
    (tmp_path / "t.px").write_bytes(
        TIME_PX.format(first="quarter", last="sex").encode())
    result = subprocess.run(
        [_command(), "--time", "date", "--format", "parquet", "-o", "out",
         "t.px"], capture_output=True, cwd=tmp_path, timeout=60)
    assert (result.returncode, result.stderr) == (0, b"")
    table = pq.read_table(tmp_path / "out" / "t.parquet")
    assert table.column("quarter_date").to_pylist()[-1] == datetime.date(
        2025, 1, 1)
    result = subprocess.run([_command(), "--time", "date", "t.px"],
                            capture_output=True, cwd=tmp_path, timeout=60)
    assert (result.returncode, result.stderr) == (0, b"")
    assert result.stdout.decode().splitlines()[:2] == [
        "quarter,quarter_date,sex,value", "2024 Q4,2024-10-01,men,1"]
    result = subprocess.run(
        [_command(), "--time", "date", "--format", "jsonstat", "t.px"],
        capture_output=True, cwd=tmp_path, timeout=60)
    assert result.returncode == 2
    assert b"--time date needs --format csv or parquet" in result.stderr


# Repeated notes, about 30 MB of them, before a one-cell table: the convert
# path reports no facts, and info() keeps statements at about their size.
MANY_NOTES = 1_800_000
REPEATED_NOTES = {
    # Table notes, which a CSV conversion never reads.
    "convert": b'NOTE="abc def";\n',
    # Notes on a dimension the table lacks: read, then left out.
    "info": b'NOTE("nowhere")="abc";\n',
}
PEAK_RUNNER = """
import sys, cubeflat
if sys.argv[1] == "convert":
    cubeflat.convert(sys.argv[2], sys.argv[3])
else:
    assert cubeflat.info(sys.argv[2])["notes"] == []
with open("/proc/self/status") as f:
    print([l.split()[1] for l in f if l.startswith("VmHWM:")][0])
"""


def _peak_kib(entry, px, out):
    """Peak RSS in KiB of one call of `entry` on `px` in a fresh interpreter
    (VmHWM: the new address space's own)."""
    result = subprocess.run([sys.executable, "-c", PEAK_RUNNER, entry, str(px), str(out)],
                            capture_output=True, text=True, timeout=300, check=True)
    return int(result.stdout)


@pytest.mark.skipif(UNDER_ASAN, reason="peak memory means nothing under ASan")
@pytest.mark.parametrize("entry", sorted(REPEATED_NOTES))
def test_repeated_notes_cost_about_their_size(tmp_path, entry):
    table = b'STUB="a";\nVALUES("a")="x";\nDATA=\n1;\n'
    small = tmp_path / "small.px"
    small.write_bytes(table)
    big = tmp_path / "notes.px"
    big.write_bytes(REPEATED_NOTES[entry] * MANY_NOTES + table)
    size_kib = big.stat().st_size // 1024
    growth = _peak_kib(entry, big, tmp_path / "out.csv") - _peak_kib(entry, small, tmp_path / "out.csv")
    # A string and a list per statement took 10 to 35 times the input.
    assert growth < 2 * size_kib, (growth, size_kib)
