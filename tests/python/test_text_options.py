"""The keyword-only text options of cubeflat.convert (encoding, language,
markers) and cubeflat.info, through both branches of the module."""

import io

import pytest

import cubeflat

from conftest import NO_DIMENSION_FACTS, NO_MEASURE_FACTS, Reader, place_in

# Windows-1252 labels under CHARSET="ANSI", a second language, KEYS data
# whose keys name the default language's labels (and need decoding too), and
# a special value in each spelling.
PX = (
    'CHARSET="ANSI";\n'
    'LANGUAGE="de";\n'
    'LANGUAGES="de","fr";\n'
    'TITLE="Bevölkerung "\n'
    '"nach Kanton";\n'
    'TITLE[fr]="Population";\n'
    'UNITS="Personen";\n'
    'STUB="Kanton";\n'
    'STUB[fr]="Canton";\n'
    'HEADING="Jahr";\n'
    'VALUES("Kanton")="Zürich","Genève";\n'
    'VALUES[fr]("Canton")="Zurich","Genève";\n'
    'CODES("Kanton")="ZH","GE";\n'
    'VALUES("Jahr")="2020","2021";\n'
    'KEYS("Kanton")=VALUES;\n'
    "DATA=\n"
    '"Zürich",1 ".."\n'
    '"Genève",- "4";\n'
).encode("cp1252")


def test_auto_decodes_labels_and_select_matches_the_text(convert_any):
    out = convert_any(PX, encoding="auto", select={"Kanton": ["Genève"]})
    assert out.decode("utf-8") == 'Kanton,Jahr,value\nGenève,2020,-\nGenève,2021,"""4"""\n'


def test_default_passes_the_bytes_through(convert_any):
    assert convert_any(PX).split(b"\n")[1] == "Zürich,2020,1".encode("cp1252")


@pytest.mark.parametrize(
    ("options", "expected"),
    [
        ({"markers": "keep"}, ['Zurich,2020,1', 'Zurich,2021,""".."""', "Genève,2020,-", 'Genève,2021,"""4"""']),
        ({"markers": "empty"}, ["Zurich,2020,1", "Zurich,2021,", "Genève,2020,", "Genève,2021,4"]),
        ({"markers": "empty", "skip_empty": True}, ["Zurich,2020,1", "Genève,2021,4"]),
        ({"markers": "flag"}, ["Zurich,2020,1,", "Zurich,2021,,..", "Genève,2020,,-", "Genève,2021,4,"]),
    ],
    ids=["keep", "empty", "empty-skip", "flag"],
)
def test_language_and_markers(convert_any, options, expected):
    out = convert_any(PX, encoding="cp1252", language="fr", **options).decode("utf-8")
    header = "Canton,Jahr,value" + (",flag" if options["markers"] == "flag" else "")
    assert out.splitlines() == [header] + expected


def test_new_options_are_keyword_only():
    with pytest.raises(TypeError):
        cubeflat.convert(io.BytesIO(PX), io.BytesIO(), False, True, False, None, "auto")


@pytest.mark.parametrize("markers", ["drop", "", "KEEP"])
def test_unknown_markers_setting(markers):
    reader = Reader(PX)
    with pytest.raises(ValueError, match=r"^markers must be one of 'keep', 'empty', 'flag'$"):
        cubeflat.convert(reader, io.BytesIO(), markers=markers)
    assert reader.calls == 0  # refused before the input was read


@pytest.mark.parametrize(
    ("options", "message"),
    [
        ({"encoding": "klingon"}, "Unknown encoding: klingon"),
        ({"language": "it"}, r"Language not in PX file: it \(languages: de, fr\)"),
        # Line 4, the ö of "Bevölkerung".
        ({"encoding": "utf-8"}, r"Input is not valid utf-8: byte 0xF6 at offset 62 \(line 4, column 11\)"),
    ],
)
def test_errors(convert_any, options, message):
    assert PX.index(b"\xf6") == 62
    assert place_in(PX, 62) == " (line 4, column 11)"
    with pytest.raises(RuntimeError, match=f"^{message}$"):
        convert_any(PX, **options)


def test_info_gives_the_agreed_dict(tmp_path):
    path = tmp_path / "a.px"
    path.write_bytes(PX)
    info = cubeflat.info(str(path), encoding="auto")
    assert info == {
        "dimensions": [
            {"name": "Kanton", "codes": ["ZH", "GE"], "labels": ["Zürich", "Genève"],
             **NO_DIMENSION_FACTS},
            {"name": "Jahr", "codes": ["2020", "2021"], "labels": ["2020", "2021"],
             **NO_DIMENSION_FACTS},
        ],
        "cells": 4,
        "languages": ["de", "fr"],
        "language": "de",
        "encoding": "cp1252",
        "keys": True,
        "title": "Bevölkerung nach Kanton",
        "contents": None,
        "units": "Personen",
        "source": None,
        "columns": ["Kanton", "Jahr", "value", "flag"],
        "table": {"title": "Bevölkerung nach Kanton", "units": "Personen"},
        "notes": [],
        "contents_dimension": None,
        "time_dimension": None,
        "measures": [{**NO_MEASURE_FACTS, "unit": "Personen"}],
        "cell_notes": [],
        "symbols": {},
    }
    # The stream branch, positional arguments and another language.
    fr = cubeflat.info(io.BytesIO(PX), "cp1252", "fr")
    assert fr["dimensions"][0] == {"name": "Canton", "codes": ["ZH", "GE"], "labels": ["Zurich", "Genève"],
                                   **NO_DIMENSION_FACTS}
    assert fr["title"] == "Population"
    assert fr["units"] == "Personen"  # no [fr] variant: the default


def test_info_codes_that_are_the_labels_are_a_list_of_their_own():
    # Without CODES the two lists hold the same str objects, never one list.
    info = cubeflat.info(io.BytesIO(PX), encoding="auto")
    year = info["dimensions"][1]
    assert year["codes"] == year["labels"] == ["2020", "2021"]
    year["codes"].append("2022")
    assert year["labels"] == ["2020", "2021"]


def test_info_without_encoding_keeps_every_byte():
    info = cubeflat.info(io.BytesIO(PX))
    assert info["encoding"] is None
    label = info["dimensions"][0]["labels"][0]
    assert label.encode("utf-8", "surrogateescape") == "Zürich".encode("cp1252")


def test_info_reads_only_the_metadata():
    class Truncated:
        def read(self):
            return PX[: PX.index(b"DATA=") + 5]

    assert cubeflat.info(Truncated(), encoding="auto")["cells"] == 4


@pytest.mark.parametrize(
    ("data", "name"),
    [
        (b"\xff\xfe" + PX.decode("cp1252").encode("utf-16-le"), "utf-16-le"),
        (b"\xfe\xff" + PX.decode("cp1252").encode("utf-16-be"), "utf-16-be"),
        (b"\xef\xbb\xbf" + PX.decode("cp1252").encode("utf-8"), "utf-8"),
    ],
    ids=["utf-16-le", "utf-16-be", "utf-8-mark"],
)
def test_byte_order_marks(convert_any, data, name):
    assert cubeflat.info(io.BytesIO(data), encoding="auto")["encoding"] == name
    out = convert_any(data, encoding="auto").decode("utf-8")
    assert out.splitlines()[1] == "Zürich,2020,1"


# A CODES list one short of its VALUES, as real office files have one.
SHORT_CODES = PX.replace(b'CODES("Kanton")="ZH","GE";', b'CODES("Kanton")="ZH";')
SHORT_CODES_ERROR = "VALUES and CODES count mismatch for dimension 'Kanton': 2 values vs 1 codes"
SHORT_CODES_WARNING = SHORT_CODES_ERROR + "; its labels serve as its codes"
SHORT_CODES_CSV = "Kanton,Jahr,value\nZürich,2020,1\nZürich,2021,\nGenève,2020,\nGenève,2021,4\n"


def test_short_codes_stay_an_error_for_convert_by_default(convert_any):
    with pytest.raises(RuntimeError, match=f"^{SHORT_CODES_ERROR}$"):
        convert_any(SHORT_CODES, encoding="auto")


@pytest.mark.parametrize(
    ("options", "expected"),
    [
        ({}, SHORT_CODES_CSV),
        ({"include_codes": True}, None),
        ({"include_codes": True, "include_labels": False}, None),
    ],
    ids=["labels", "codes", "codes-only"],
)
def test_short_codes_with_on_warning(convert_any, options, expected):
    messages = []
    if expected is None:
        with pytest.raises(RuntimeError, match=f"^{SHORT_CODES_ERROR}$"):
            convert_any(SHORT_CODES, encoding="auto", on_warning=messages.append, **options)
        assert messages == []
        return
    out = convert_any(SHORT_CODES, encoding="auto", markers="empty", on_warning=messages.append, **options)
    assert out.decode("utf-8") == expected
    assert messages == [SHORT_CODES_WARNING]


def test_short_codes_read_warns_once_and_gives_the_labels(tmp_path):
    pa = pytest.importorskip("pyarrow")
    path = tmp_path / "short.px"
    path.write_bytes(SHORT_CODES)
    for source in (str(path), io.BytesIO(SHORT_CODES)):
        with pytest.warns(UserWarning) as caught:
            reader = cubeflat.read(source)
        assert [str(w.message) for w in caught] == [SHORT_CODES_WARNING]
        # Every consumer reads the metadata again, without a second warning
        # (pytest turns one into an error).
        for _ in range(2):
            table = pa.table(reader)
            assert table.column("Kanton").to_pylist() == ["Zürich", "Zürich", "Genève", "Genève"]
        with pytest.raises(RuntimeError, match=f"^{SHORT_CODES_ERROR}$"):
            cubeflat.read(source if isinstance(source, str) else io.BytesIO(SHORT_CODES), include_codes=True)


def test_short_codes_info_warns_and_gives_the_labels_as_codes():
    with pytest.warns(UserWarning) as caught:
        info = cubeflat.info(io.BytesIO(SHORT_CODES), encoding="auto")
    assert [str(w.message) for w in caught] == [SHORT_CODES_WARNING]
    assert info["dimensions"][0] == {"name": "Kanton", "codes": ["Zürich", "Genève"], "labels": ["Zürich", "Genève"],
                                     **NO_DIMENSION_FACTS}
    messages = []
    assert cubeflat.info(io.BytesIO(SHORT_CODES), "auto", on_warning=messages.append) == info
    assert messages == [SHORT_CODES_WARNING]


class Stop(Exception):
    pass


def stop(message):
    raise Stop(message)


@pytest.mark.parametrize(
    "call",
    [
        lambda source, **kw: cubeflat.convert(source, io.BytesIO(), **kw),
        lambda source, **kw: cubeflat.read(source, **kw),
        lambda source, **kw: cubeflat.info(source, **kw),
    ],
    ids=["convert", "read", "info"],
)
@pytest.mark.parametrize("branch", ["path", "stream"])
def test_on_warning_raising_stops_the_call(tmp_path, call, branch):
    path = tmp_path / "short.px"
    path.write_bytes(SHORT_CODES)
    source = str(path) if branch == "path" else io.BytesIO(SHORT_CODES)
    with pytest.raises(Stop, match=f"^{SHORT_CODES_WARNING}$"):
        call(source, on_warning=stop)
    with pytest.raises(TypeError, match="^on_warning must be None or a callable taking the message$"):
        call(io.BytesIO(SHORT_CODES), on_warning="print")
