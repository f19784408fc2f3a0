"""The keyword-only text options of cubeflat.convert (encoding, language,
markers) and cubeflat.info, through both branches of the module."""

import io

import pytest

import cubeflat

from conftest import Reader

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
        ({"encoding": "utf-8"}, "Input is not valid utf-8: byte 0xF6 at offset 62"),
    ],
)
def test_errors(convert_any, options, message):
    assert PX.index(b"\xf6") == 62
    with pytest.raises(RuntimeError, match=f"^{message}$"):
        convert_any(PX, **options)


def test_info_gives_the_agreed_dict(tmp_path):
    path = tmp_path / "a.px"
    path.write_bytes(PX)
    info = cubeflat.info(str(path), encoding="auto")
    assert info == {
        "dimensions": [
            {"name": "Kanton", "codes": ["ZH", "GE"], "labels": ["Zürich", "Genève"]},
            {"name": "Jahr", "codes": ["2020", "2021"], "labels": ["2020", "2021"]},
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
    }
    # The stream branch, positional arguments and another language.
    fr = cubeflat.info(io.BytesIO(PX), "cp1252", "fr")
    assert fr["dimensions"][0] == {"name": "Canton", "codes": ["ZH", "GE"], "labels": ["Zurich", "Genève"]}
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
