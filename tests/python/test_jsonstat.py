"""cubeflat.to_jsonstat: one JSON-stat 2.0 dataset, its head from the file's
facts, `value` and `status` written while the data are read. Readers no one
here wrote (jsonstat-validator, pyjstat) must take every sample."""

import errno
import io
import json
import math
import os
import subprocess
import sys

import pytest

import cubeflat
from conftest import SAMPLE_FILES, UNDER_ASAN, sample_params

pa = pytest.importorskip("pyarrow")

# Two contents with their own units and decimals, a time and a geographic
# dimension, notes on the table, a dimension and a value, special values.
CUBE_PX = (
    'CHARSET="ANSI";\n'
    'MATRIX="BIRTH1";\n'
    'TITLE="Births and rate by region and year";\n'
    'CONTENTS="Births";\n'
    'SOURCE="Statistics Office";\n'
    'LAST-UPDATED="20240215 10:30";\n'
    'CREATION-DATE="20240131 09:00";\n'
    'DECIMALS=0;\n'
    'NOTE="Provisional data";\n'
    'CONTVARIABLE="measure";\n'
    'STUB="region","measure";\n'
    'HEADING="year";\n'
    'VALUES("region")="North","South\\West";\n'
    'VALUES("measure")="Births","Rate";\n'
    'VALUES("year")="2023","2024";\n'
    'CODES("region")="N","SW";\n'
    'CODES("measure")="B","R";\n'
    'UNITS("Births")="persons";\n'
    'UNITS("Rate")="per 1000";\n'
    'PRECISION("measure","Rate")=2;\n'
    'TIMEVAL("year")=TLIST(A1),"2023","2024";\n'
    'MAP("region")="regions";\n'
    'NOTE("region")="Regions of 2020";\n'
    'VALUENOTE("region","South\\West")="With the islands";\n'
    'DATASYMBOL2="confidential";\n'
    "DATA=\n"
    "10 +11\n"
    "1.50 .25\n"
    '".." 20\n'
    "007 -;\n"
).encode()

PX_FACTS = {
    "title": "Births and rate by region and year", "contents": "Births",
    "source": "Statistics Office", "matrix": "BIRTH1",
    "creation_date": "20240131 09:00", "last_updated": "20240215 10:30",
    "decimals": "0",
    "notes": [{"text": "Provisional data", "mandatory": False}],
    "symbols": {"..": "confidential"},
    "contents_dimension": "measure", "time_dimension": "year",
    "measures": [
        {"code": "B", "label": "Births", "unit": "persons", "decimals": 0,
         "last_updated": "20240215 10:30"},
        {"code": "R", "label": "Rate", "unit": "per 1000", "decimals": 2,
         "last_updated": "20240215 10:30"}],
    "cell_notes": [],
}


def dataset(size, region, measure, year, value, status):
    return {
        "version": "2.0", "class": "dataset",
        "label": "Births and rate by region and year",
        "source": "Statistics Office", "updated": "2024-02-15T10:30:00",
        "note": ["Provisional data"],
        "id": ["region", "measure", "year"], "size": size,
        "role": {"time": ["year"], "geo": ["region"], "metric": ["measure"]},
        "dimension": {
            "region": {"label": "region", "note": ["Regions of 2020"],
                       "category": region},
            "measure": {"label": "measure", "category": measure},
            "year": {"label": "year", "category": year},
        },
        "extension": {"px": PX_FACTS},
        "value": value, "status": status,
    }


REGION = {"index": ["N", "SW"], "label": {"N": "North", "SW": "South\\West"},
          "note": {"SW": ["With the islands"]}}
UNITS = {"B": {"decimals": 0, "label": "persons"},
         "R": {"decimals": 2, "label": "per 1000"}}


def to_bytes(source, **options):
    out = io.BytesIO()
    cubeflat.to_jsonstat(source, out, **options)
    return out.getvalue()


def write_px(tmp_path, data, name="in.px"):
    path = tmp_path / name
    path.write_bytes(data)
    return str(path)


def test_cube_with_notes_units_and_special_values(tmp_path):
    out = to_bytes(write_px(tmp_path, CUBE_PX))
    assert json.loads(out) == dataset(
        [2, 2, 2], REGION,
        {"index": ["B", "R"], "label": {"B": "Births", "R": "Rate"},
         "unit": UNITS},
        {"index": ["2023", "2024"], "label": {"2023": "2023", "2024": "2024"}},
        [10, 11, 1.5, 0.25, None, 20, 7, None], {"4": "..", "7": "-"})
    # Numbers as the file writes them, made JSON: no float round trip.
    assert out.endswith(b'"value":[10,11,1.50,0.25,null,20,7,null],'
                        b'"status":{"4":"..","7":"-"}}')


def test_select_gives_the_selection_size_and_categories(tmp_path):
    out = json.loads(to_bytes(write_px(tmp_path, CUBE_PX),
                              select={"measure": ["R"], "year": ["2024"]}))
    assert out == dataset(
        [2, 1, 1], REGION,
        {"index": ["R"], "label": {"R": "Rate"}, "unit": {"R": UNITS["R"]}},
        {"index": ["2024"], "label": {"2024": "2024"}},
        [0.25, None], {"1": "-"})


def test_select_of_a_value_with_a_note_keeps_only_kept_notes(tmp_path):
    out = json.loads(to_bytes(write_px(tmp_path, CUBE_PX),
                              select={"region": ["N"]}))
    assert out["dimension"]["region"]["category"] == {
        "index": ["N"], "label": {"N": "North"}}
    assert out["size"] == [1, 2, 2]
    assert out["value"] == [10, 11, 1.5, 0.25]
    assert "status" not in out


def small_cube(values, extra=""):
    return ('STUB="a";\nHEADING="b";\nVALUES("a")="x","y";\n'
            f'VALUES("b")="p","q";\n{extra}DATA=\n{values};\n').encode()


@pytest.mark.parametrize("px, text", [
    ("1.50", "1.50"),       # trailing zero stays
    ("+3", "3"),            # no '+' in JSON
    (".5", "0.5"),          # a point needs a digit before it
    ("-.5", "-0.5"),
    ("5.", "5"),            # ... and after it
    ("007", "7"),           # no leading zeros
    ("-00.10", "-0.10"),
    ("0", "0"),
    ("-0", "-0"),
    ("3.6521398E7", "3.6521398E7"),  # exponents as written
    ("1e-05", "1e-05"),
    ("2.E+3", "2E+3"),
    ('"12"', "12"),         # quotes are no part of the number
    ("123456789012345678901234567890", "123456789012345678901234567890"),
])
def test_numbers_keep_their_digits(tmp_path, px, text):
    out = to_bytes(write_px(tmp_path, small_cube(f"{px} 1 2 3")))
    assert f'"value":[{text},1,2,3]'.encode() in out
    json.loads(out)


@pytest.mark.parametrize("markers, status", [
    ("flag", {"0": ".", "1": "..", "2": "-", "3": "......."}),
    ("keep", {"0": ".", "1": "..", "2": "-", "3": "......."}),
    ("empty", None),
])
def test_special_values_are_null_with_their_symbol_in_status(tmp_path, markers, status):
    out = json.loads(to_bytes(write_px(tmp_path, small_cube('. ".." "-" .......')),
                              markers=markers))
    assert out["value"] == [None] * 4
    assert out.get("status") == status


@pytest.mark.parametrize("bad", ["1,5", "abc", "1.2.3", "nan", "inf", "0x10"])
def test_a_value_that_is_no_number_is_an_error(tmp_path, bad):
    with pytest.raises(RuntimeError, match="neither a number nor a missing-value"):
        to_bytes(write_px(tmp_path, small_cube(f'1 2 "{bad}" 4')))


def test_skip_empty_and_the_column_options_change_nothing(tmp_path):
    src = write_px(tmp_path, CUBE_PX)
    assert to_bytes(src, skip_empty=True, include_codes=True,
                    include_labels=False) == to_bytes(src)


def test_text_is_utf8_and_escaped(tmp_path):
    # cp1252 bytes: "auto" decodes them; a tab, a backslash stay escaped.
    px = small_cube("1 2 3 4", 'TITLE="Caf\xe9\tbar \\ baz";\n'
                    ).replace(b'"x"', 'Åland'.encode("cp1252").join([b'"', b'"']))
    px = px.replace("Caf\xe9".encode(), "Caf\xe9".encode("cp1252"))
    px = b'CODEPAGE="windows-1252";\n' + px
    out = to_bytes(write_px(tmp_path, px))
    doc = json.loads(out.decode("utf-8"))
    assert doc["label"] == "Caf\xe9\tbar \\ baz"
    assert doc["dimension"]["a"]["category"]["label"]["\xc5land"] == "\xc5land"
    assert b'"label":"Caf\xc3\xa9\\tbar \\\\ baz"' in out


@pytest.mark.parametrize("to", ["path", "pathlike", "object", "descriptor"])
def test_every_output_gets_the_same_bytes(tmp_path, to):
    src = write_px(tmp_path, CUBE_PX)
    expected = to_bytes(src)
    dst = tmp_path / "out.json"
    if to == "object":
        assert to_bytes(src) == expected
        return
    if to == "descriptor":
        with open(dst, "wb") as f:
            cubeflat.to_jsonstat(src, f.fileno())
    else:
        cubeflat.to_jsonstat(src if to == "path" else tmp_path / "in.px",
                             str(dst) if to == "path" else dst)
    assert dst.read_bytes() == expected


def test_from_a_file_object(tmp_path):
    assert to_bytes(io.BytesIO(CUBE_PX)) == to_bytes(write_px(tmp_path, CUBE_PX))


def test_a_failed_conversion_leaves_an_existing_file_as_it_was(tmp_path):
    src = write_px(tmp_path, small_cube("1 2 3 x"))
    dst = tmp_path / "out.json"
    dst.write_bytes(b"old")
    with pytest.raises(RuntimeError, match="neither a number"):
        cubeflat.to_jsonstat(src, str(dst))
    assert dst.read_bytes() == b"old"
    assert sorted(os.listdir(tmp_path)) == ["in.px", "out.json"]


@pytest.mark.parametrize("head, options, message", [
    ('STUB="a";\nHEADING="a";\nVALUES("a")="x","y";\n',
     {}, "JSON-stat needs distinct dimension names: 'a' twice"),
])
def test_keys_of_the_dataset_must_differ(tmp_path, head, options, message):
    src = write_px(tmp_path, (head + 'VALUES("b")="p","q";\nDATA=\n1 2 3 4;\n').encode())
    dst = tmp_path / "out.json"
    dst.write_bytes(b"old")
    for atomic in (True, False):  # found before the output is touched
        with pytest.raises(RuntimeError, match=f"^{message}$"):
            cubeflat.to_jsonstat(src, str(dst), atomic=atomic, **options)
        assert dst.read_bytes() == b"old"


REPEAT_WARNING = ("JSON-stat needs distinct value codes: '{}' twice in dimension "
                  "'a'; the repeats get ids of their own: the code with ~2, ~3... "
                  "appended")


@pytest.mark.parametrize("lists, select, ids, labels, repeated", [
    # Without CODES the labels are the codes (a real INE file repeats one).
    ('VALUES("a")="x","y","x";\n', None, ["x", "y", "x~2"], ["x", "y", "x"], "x"),
    ('VALUES("a")="x","y","z";\nCODES("a")="k","k","k~2";\n', None,
     ["k", "k~3", "k~2"], ["x", "y", "z"], "k"),
    # The filter keeps both values that a code names.
    ('VALUES("a")="x","y","z";\nCODES("a")="k","k","m";\n', {"a": ["k"]},
     ["k", "k~2"], ["x", "y"], "k"),
])
def test_repeated_codes_get_ids_of_their_own_with_a_warning(
        tmp_path, lists, select, ids, labels, repeated):
    jsonstat_validator = pytest.importorskip("jsonstat_validator")
    src = write_px(tmp_path, ('STUB="a";\nHEADING="b";\n' + lists +
                              'VALUES("b")="p";\nDATA=\n1 2 3;\n').encode())
    with pytest.warns(UserWarning) as caught:
        doc = json.loads(to_bytes(src, select=select))
    assert [str(w.message) for w in caught] == [REPEAT_WARNING.format(repeated)]
    assert caught[0].filename == __file__  # the caller's line
    category = doc["dimension"]["a"]["category"]
    assert category == {"index": ids, "label": dict(zip(ids, labels))}
    assert jsonstat_validator.validate_jsonstat(doc)
    messages = []
    assert json.loads(to_bytes(src, select=select, on_warning=messages.append)) == doc
    assert messages == [REPEAT_WARNING.format(repeated)]


def test_a_select_that_leaves_one_of_two_codes_is_a_dataset(tmp_path):
    src = write_px(tmp_path, b'STUB="a";\nHEADING="b";\nVALUES("a")="x","y";\n'
                   b'CODES("a")="k","k";\nVALUES("b")="p","q";\nDATA=\n1 2 3 4;\n')
    assert json.loads(to_bytes(src, select={"a": ["y"]}))["value"] == [3, 4]


# CODES("sex") lists two codes for three values, as a real SCB file does.
SHORT_CODES_PX = (
    'STUB="sex";\nHEADING="year";\n'
    'VALUES("sex")="men","women","total";\nCODES("sex")="1","2";\n'
    'VALUES("year")="2023";\nDATA=\n1 2 3;\n').encode()
SHORT_CODES_WARNING = ("VALUES and CODES count mismatch for dimension 'sex': "
                       "3 values vs 2 codes; its labels serve as its codes")


def test_a_short_codes_list_is_read_from_the_labels_with_a_warning(tmp_path):
    """As read(), info() and to_parquet() read it."""
    src = write_px(tmp_path, SHORT_CODES_PX)
    with pytest.warns(UserWarning) as caught:
        doc = json.loads(to_bytes(src))
    assert [str(w.message) for w in caught] == [SHORT_CODES_WARNING]
    assert doc["dimension"]["sex"]["category"]["index"] == ["men", "women", "total"]
    assert doc["value"] == [1, 2, 3]
    messages = []
    assert json.loads(to_bytes(io.BytesIO(SHORT_CODES_PX),
                               on_warning=messages.append)) == doc
    assert messages == [SHORT_CODES_WARNING]
    with pytest.warns(UserWarning) as caught:
        pa.table(cubeflat.read(src))
    assert [str(w.message) for w in caught] == [SHORT_CODES_WARNING]


def two_contents(statements):
    return ('CONTVARIABLE="measure";\nSTUB="measure";\nHEADING="year";\n'
            'VALUES("measure")="Births","Deaths";\nVALUES("year")="2023";\n'
            + statements + "DATA=\n1\n2;\n").encode()


@pytest.mark.parametrize("statements, updated, units", [
    # UNITS without DECIMALS: a unit needs decimals all the same.
    ('UNITS("Births")="persons";\nUNITS("Deaths")="persons";\n', None,
     {"Births": {"decimals": 0, "label": "persons"},
      "Deaths": {"decimals": 0, "label": "persons"}}),
    # A date written by hand, as a real INE file has it.
    ('LAST-UPDATED="05/10/99";\n', None, None),
    # Each content updated after the table was made.
    ('CREATION-DATE="20190514 09:00";\n'
     'LAST-UPDATED("Births")="20251114 08:00";\n'
     'LAST-UPDATED("Deaths")="20251105 08:00";\n', "2025-11-14T08:00:00", None),
    ('LAST-UPDATED("Deaths")="20240301";\n', "2024-03-01", None),
])
def test_dataset_is_valid_whatever_the_dates_and_units(tmp_path, statements,
                                                       updated, units):
    jsonstat_validator = pytest.importorskip("jsonstat_validator")
    doc = json.loads(to_bytes(write_px(tmp_path, two_contents(statements))))
    assert jsonstat_validator.validate_jsonstat(doc)
    assert doc.get("updated") == updated
    assert doc["dimension"]["measure"]["category"].get("unit") == units
    if "05/10/99" in statements:
        assert doc["extension"]["px"]["last_updated"] == "05/10/99"


def test_a_short_data_section_is_an_error(tmp_path):
    with pytest.raises(RuntimeError, match="Data section holds 3 values"):
        to_bytes(write_px(tmp_path, small_cube("1 2 3")))


def spilled_px(n):
    """n cells, most of them special values: their status entries pass the
    writer's 1 MiB in memory and go through its temporary file."""
    symbols = ["..", "-", "...", "."]
    values = [str(i) if i % 5 == 0 else symbols[i % 4] for i in range(n)]
    return (f'STUB="a";\nHEADING="b";\nVALUES("a")={labels("a", n // 10)};\n'
            f'VALUES("b")={labels("b", 10)};\nDATA=\n' + " ".join(values) + ";\n"
            ).encode(), values


def labels(prefix, n):
    """A VALUES list of n labels: "p0","p1",..."""
    return ",".join(f'"{prefix}{i}"' for i in range(n))


def test_status_beyond_memory_comes_whole_and_in_order(tmp_path):
    px, values = spilled_px(200_000)
    out = to_bytes(write_px(tmp_path, px))
    status_text = out[out.index(b'"status":'):]
    doc = json.loads(out)
    expected = {str(i): v for i, v in enumerate(values) if i % 5}
    assert doc["status"] == expected
    assert len(status_text) > 2 << 20
    # In cell order: the spilled entries first, then those held.
    assert list(doc["status"]) == list(expected)
    assert doc["value"] == [i if i % 5 == 0 else None for i in range(200_000)]


def test_status_spill_errors_name_the_temporary_folder(tmp_path, monkeypatch):
    px, _ = spilled_px(200_000)
    missing = tmp_path / "missing"
    monkeypatch.setenv("TMPDIR", str(missing))
    with pytest.raises(RuntimeError) as caught:
        to_bytes(write_px(tmp_path, px))
    error = caught.value
    assert str(error) == "Failed to write the temporary file of the JSON-stat status"
    assert (error.kind, error.filename, error.errno) == ("output", str(missing),
                                                         errno.ENOENT)


@pytest.mark.parametrize("path", sample_params())
@pytest.mark.usefixtures("samples")
# pyjstat's DataFrame writer goes through its own deprecated function.
@pytest.mark.filterwarnings("ignore::DeprecationWarning:pyjstat")
def test_sample_is_valid_jsonstat_with_read_values(path):
    jsonstat_validator = pytest.importorskip("jsonstat_validator")
    pyjstat = pytest.importorskip("pyjstat.pyjstat")
    quiet = {"on_warning": lambda message: None}
    out = to_bytes(str(path), **quiet)
    doc = json.loads(out)
    assert jsonstat_validator.validate_jsonstat(doc)
    table = pa.table(cubeflat.read(str(path), **quiet))
    info = cubeflat.info(str(path), encoding="auto", **quiet)
    assert math.prod(doc["size"]) == info["cells"] == table.num_rows
    assert doc["value"] == table.column("value").to_pylist()
    assert doc["id"] == [d["name"] for d in info["dimensions"]]
    # Read back by pyjstat: the same dimension labels and values as read().
    frame = pyjstat.Dataset.read(out.decode()).write("dataframe")
    expected = table.to_pandas()
    dims = [c for c in expected.columns if c not in ("value", "flag")]
    assert list(frame.columns) == dims + ["value"]
    for column in dims:
        assert frame[column].astype(str).tolist() == expected[column].astype(str).tolist()
    assert [None if v != v else v for v in frame["value"].tolist()] == \
        table.column("value").to_pylist()


def test_validator_refuses_a_broken_dataset(tmp_path):
    """The sample test above means something: the validator checks sizes."""
    jsonstat_validator = pytest.importorskip("jsonstat_validator")
    doc = json.loads(to_bytes(write_px(tmp_path, CUBE_PX)))
    doc["size"] = [2, 2, 3]
    with pytest.raises(Exception):
        assert jsonstat_validator.validate_jsonstat(doc)


MEMORY_SCRIPT = r"""
import sys, cubeflat
cubeflat.to_jsonstat(sys.argv[1], sys.argv[2])
for line in open("/proc/self/status"):
    if line.startswith("VmHWM:"):
        print(int(line.split()[1]) // 1024)
"""


def write_large_px(path, target_bytes):
    """A generated cube of about target_bytes, every 97th value missing."""
    per_row = 100
    rows = target_bytes // (per_row * 9) // 1000 * 1000
    with open(path, "wb") as f:
        f.write(('STUB="row","part";\nHEADING="col";\n'
                 f'VALUES("row")={labels("r", rows // 1000)};\n'
                 f'VALUES("part")={labels("p", 1000)};\n'
                 f'VALUES("col")={labels("c", per_row)};\n'
                 "DATA=\n").encode())
        line = " ".join("." if i % 97 == 0 else f"{i}.{i % 7}{i % 3}"
                        for i in range(1_000_000, 1_000_000 + per_row)) + "\n"
        block = (line * 1000).encode()
        for _ in range(rows // 1000):
            f.write(block)
        f.write(b";\n")
    return rows * per_row


@pytest.mark.skipif(not sys.platform.startswith("linux"), reason="/proc/self/status")
def test_memory_stays_flat_on_a_large_file(tmp_path):
    src = tmp_path / "large.px"
    cells = write_large_px(src, 200_000_000)
    assert os.path.getsize(src) > 190_000_000
    dst = tmp_path / "large.json"
    baseline = subprocess.run(
        [sys.executable, "-c", MEMORY_SCRIPT.replace("cubeflat.to_jsonstat(sys.argv[1], sys.argv[2])", "")],
        capture_output=True, text=True, check=True)
    result = subprocess.run([sys.executable, "-c", MEMORY_SCRIPT, str(src), str(dst)],
                            capture_output=True, text=True, check=True)
    peak_mb = int(result.stdout)
    # The interpreter and the module alone take what `baseline` says; the
    # conversion adds its blocks, the status entries held (1 MiB) and the
    # package's modules: about 7 MB, whatever the file size.
    # Under AddressSanitizer the interpreter alone takes most of 64 MB: there
    # only the growth counts.
    assert (UNDER_ASAN or peak_mb < 64) and peak_mb - int(baseline.stdout) < 16, (
        peak_mb, baseline.stdout)
    with open(dst, "rb") as f:
        f.seek(-200, os.SEEK_END)
        assert f.read().endswith(b"}}")
    assert os.path.getsize(dst) > cells * 5
