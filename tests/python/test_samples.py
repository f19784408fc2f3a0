"""The real PX files of the shared sample folder, converted with every option
combination. Cells and values are counted here by a small reader of our own,
so the converter's row counts and header are checked against an independent
reading of each file; the KEYS sample is also checked against its dense
twin."""

import csv
import io
import itertools
import math
import os
import re
import subprocess
import sys

import pytest

import cubeflat

from conftest import LARGE_SAMPLE_BYTES, SAMPLE_FILES, SAMPLES, rows_to_check, sample_params

# The one sample whose VALUES and CODES counts differ (CODES("sex")="1","2",;).
MISMATCH_FILE = "se-scb_BE101ACE_dense.px"
MISMATCH_MESSAGE = "VALUES and CODES count mismatch for dimension 'sex': 3 values vs 2 codes"

TRIM = ' ";'
LIST_STATEMENT = re.compile(r'(VALUES|CODES|KEYS)\("(.*?)"\)=(.*)', re.S)
# "DATA=" begins a line, or follows a statement's semicolon on its line.
DATA_KEYWORD = re.compile(r'(?:^|[\r\n]|;[ \t]*)DATA=')
QUOTED_KEY = re.compile(r'\s*"((?:[^"]|"")*)"\s*,?')


def split_outside_quotes(text, sep):
    parts, start, quoted = [], 0, False
    for i, c in enumerate(text):
        if c == '"':
            quoted = not quoted
        elif c == sep and not quoted:
            parts.append(text[start:i])
            start = i + 1
    parts.append(text[start:])
    return parts


def items(text):
    """List items: a quoted piece is an item even when empty, and a quoted
    text written in parts over lines is one item."""
    result = []
    for piece in split_outside_quotes(text, ","):
        if '"' in piece:
            result.append(re.sub(r'"\s+"', "", piece).strip(TRIM))
        elif piece.strip(TRIM):
            result.append(piece.strip(TRIM))
    return result


class Sample:
    """What a PX file holds, read the simple way: statements end at a
    semicolon outside quotes, STUB comes before HEADING, the data start right
    after "DATA=" and are split at whitespace, commas and semicolons; KEYS
    rows are expanded, absent rows as zeros."""

    def __init__(self, path):
        text = path.read_bytes().decode("latin-1")  # one char per byte
        text = text.removeprefix("\xef\xbb\xbf")
        at = DATA_KEYWORD.search(text)
        assert at, f"{path.name} has no DATA= line"
        meta, data = text[: at.start()], text[at.end() :]
        stub, heading, self.values, self.codes, keys = [], [], {}, {}, {}
        for statement in split_outside_quotes(meta, ";"):
            statement = statement.lstrip("\r\n\t ").replace("\r\n", " ").replace("\n", " ")
            key, eq, rest = statement.partition("=")
            if eq and key.strip() in ("STUB", "HEADING"):
                (stub if key.strip() == "STUB" else heading).extend(items(rest))
                continue
            m = LIST_STATEMENT.fullmatch(statement)
            if m:
                table = {"VALUES": self.values, "CODES": self.codes, "KEYS": keys}[m.group(1)]
                table.setdefault(m.group(2).strip(TRIM), items(m.group(3)))
        self.dims = stub + heading
        if keys:
            self.tokens = self.expand_keys(data, stub, keys)
        else:
            self.tokens = [t for t in re.split(r"[\s;,]+", data) if t]
            assert len(self.tokens) == self.cells, f"{path.name}: values and cells differ"

    def expand_keys(self, data, stub, keys):
        per_row = math.prod(len(self.labels(d)) for d in self.dims[len(stub) :])
        names = [self.labels(d) if keys[d] == ["VALUES"] else self.code_list(d) for d in stub]
        rows = {}
        for line in data.splitlines():
            if not line.strip(" \t;,"):
                continue
            position, pos = [], 0
            for d in range(len(stub)):
                m = QUOTED_KEY.match(line, pos)
                position.append(names[d].index(m.group(1)))
                pos = m.end()
            rows[tuple(position)] = [t for t in re.split(r"[\s;,]+", line[pos:]) if t]
        tokens = []
        for position in itertools.product(*(range(len(n)) for n in names)):
            tokens += rows.get(position, ["0"] * per_row)
        return tokens

    def labels(self, d):
        return self.values.get(d, [d])

    def code_list(self, d):
        if d in self.values:
            return self.codes.get(d, self.values[d])
        return self.codes.get(d, [d])[:1]

    @property
    def cells(self):
        return math.prod(len(self.labels(d)) for d in self.dims)

    @property
    def rows(self):
        return self.cells

    def error(self):
        for d in self.dims:
            if d in self.values and d in self.codes and len(self.values[d]) != len(self.codes[d]):
                n_v, n_c = len(self.values[d]), len(self.codes[d])
                return f"VALUES and CODES count mismatch for dimension '{d}': {n_v} values vs {n_c} codes"
        return None

    def header(self, include_codes, include_labels):
        fields = []
        for d in self.dims:
            if include_codes and include_labels:
                fields += [f"{d}_code", f"{d}_label"]
            elif include_codes or include_labels:
                fields.append(d)
        return (fields or [""]) + ["value"]

    def cell_positions(self):
        """The per-dimension positions of each data row, in data order."""
        sizes = [len(self.labels(d)) for d in self.dims]
        return itertools.product(*map(range, sizes))

    def cell_position(self, index):
        """The per-dimension positions of data row `index` (from 0)."""
        position = []
        for d in reversed(self.dims):
            index, k = divmod(index, len(self.labels(d)))
            position.append(k)
        return position[::-1]


_parsed = {}


def sample(path):
    if path not in _parsed:
        _parsed[path] = Sample(path)
    return _parsed[path]


def check_table(out, s, include_codes, include_labels, expected_rows):
    csv_bytes = out.read_bytes()
    lines = csv_bytes.split(b"\n")
    assert lines.pop() == b"", "the table must end with a line feed"
    header = next(csv.reader([lines[0].decode("latin-1")]))
    assert header == s.header(include_codes, include_labels)
    assert len(lines) - 1 == expected_rows
    # Quoting: rows at both ends have exactly the header's fields.
    for line in lines[1:51] + lines[-50:]:
        assert len(next(csv.reader([line.decode("latin-1")]))) == len(header)
    return csv_bytes


COMBINATIONS = list(itertools.product([False, True], repeat=3))


@pytest.mark.usefixtures("samples")
@pytest.mark.parametrize("path", sample_params())
@pytest.mark.parametrize(
    "include_codes, include_labels, skip_empty",
    COMBINATIONS,
    ids=[f"codes{int(c)}-labels{int(lab)}-skip{int(s)}" for c, lab, s in COMBINATIONS],
)
def test_sample_converts_with_every_option(tmp_path, path, include_codes, include_labels, skip_empty):
    s = sample(path)
    out = tmp_path / "out.csv"
    options = {"include_codes": include_codes, "include_labels": include_labels, "skip_empty": skip_empty}
    if path.name == MISMATCH_FILE:
        assert s.error() == MISMATCH_MESSAGE  # our reading agrees with the file's notes
    if s.error():
        with pytest.raises(RuntimeError) as caught:
            cubeflat.convert(str(path), str(out), **options)
        assert str(caught.value) == s.error()
        assert not out.exists()  # refused before the output was opened
        return
    rows = s.rows
    if skip_empty:
        rows -= sum(t in (".", '"."') for t in s.tokens)
    cubeflat.convert(str(path), str(out), **options)
    csv_bytes = check_table(out, s, include_codes, include_labels, rows)
    if include_codes and include_labels and skip_empty:
        # The stream branch gives the same bytes.
        sink = io.BytesIO()
        with open(path, "rb") as f:
            cubeflat.convert(f, sink, **options)
        assert sink.getvalue() == csv_bytes


def as_text(field):
    """The str whose UTF-8 form is the field's bytes, or None: select names
    and values reach the engine UTF-8 encoded, so a field in another
    encoding cannot be asked for."""
    try:
        return field.encode("latin-1").decode("utf-8")
    except UnicodeDecodeError:
        return None


@pytest.mark.usefixtures("samples")
@pytest.mark.parametrize("path", sample_params())
def test_sample_with_a_select_filter(tmp_path, path):
    """Keeps the first code of the first dimension and the last label of the
    last dimension that have VALUES (and can be written as str); the rows are
    counted from the cells."""
    s = sample(path)
    listed = [
        d
        for d in s.dims
        if d in s.values and None not in (as_text(d), as_text(s.code_list(d)[0]), as_text(s.labels(d)[-1]))
    ]
    if s.error() or not listed:
        pytest.skip("no conversion to filter")
    wanted = {}
    wanted.setdefault(listed[0], []).append(s.code_list(listed[0])[0])
    wanted.setdefault(listed[-1], []).append(s.labels(listed[-1])[-1])
    kept = {}
    for i, d in enumerate(s.dims):
        if d in wanted:
            codes, labels = s.code_list(d), s.labels(d)
            kept[i] = {k for k in range(len(labels)) if codes[k] in wanted[d] or labels[k] in wanted[d]}
    rows = sum(all(pos[i] in keep for i, keep in kept.items()) for pos in s.cell_positions())
    assert rows > 0
    select = {as_text(d): [as_text(w) for w in ws] for d, ws in wanted.items()}
    out = tmp_path / "out.csv"
    cubeflat.convert(str(path), str(out), include_codes=True, select=select)
    check_table(out, s, True, True, rows)


# Per sample: the codec its bytes really are in (not always what CHARSET or
# CODEPAGE says), and what encoding="auto" must choose, with the step that
# decides it.
REAL_ENCODINGS = {
    # CODEPAGE says ISO-8859-15, but its 0x92 bytes are Windows-1252's "’"
    # (nothing else in it differs between the two).
    "ch-bfs_0602000000_107_multilingual.px": ("cp1252", "cp1252"),
    "es-ine_14001_semicolon-per-data-line.px": ("cp1252", "cp1252"),  # CHARSET="ANSI"
    "es-ine_27067_data-on-DATA-line.px": ("iso8859-15", "iso8859-15"),  # CODEPAGE
    "eu-eustat_112311_cindus_ind01_es-eu-en.px": ("cp1252", "cp1252"),  # CHARSET="ANSI"
    "fi-statfin_020_ati_tau_102_en_heading-only.px": ("ascii", "utf-8"),  # valid UTF-8
    "fi-traficom_010_kats_tau_101_2017-2020.px": ("cp1252", "cp1252"),  # CODEPAGE
    "gl-statgl_SOXATI4_utf8.px": ("utf-8", "utf-8"),  # valid UTF-8
    "ie-cso_MIM04_utf8-bom.px": ("utf-8", "utf-8"),  # byte-order mark
    "ie-cso_VSA08_deaths_large.px": ("ascii", "utf-8"),  # valid UTF-8
    "se-scb_BE0101F1allKeywords_all-markers.px": ("ascii", "utf-8"),  # valid UTF-8
    "se-scb_BE101ACE_dense.px": ("cp1252", "cp1252"),  # CHARSET="ANSI"
    "se-scb_BE101ACEkeys_keys.px": ("cp1252", "cp1252"),  # CHARSET="ANSI"
    "se-scb_PR0101D8_stub-only.px": ("ascii", "utf-8"),  # valid UTF-8
    "ua-ukrstat_020101_cp1251.px": ("cp1251", "cp1251"),  # CODEPAGE
}


@pytest.mark.usefixtures("samples")
@pytest.mark.parametrize("path", sample_params())
def test_sample_with_auto_encoding_gives_the_real_text_as_utf8(tmp_path, path):
    real, chosen = REAL_ENCODINGS[path.name]
    s = sample(path)

    def text(field):
        return field.encode("latin-1").decode(real)

    out = tmp_path / "out.csv"
    if s.error():
        with pytest.raises(RuntimeError, match=re.escape(text(s.error()))):
            cubeflat.convert(str(path), str(out), encoding="auto")
        return
    info = cubeflat.info(str(path), encoding="auto")
    assert info["encoding"] == chosen
    assert [d["name"] for d in info["dimensions"]] == [text(d) for d in s.dims]
    for d, dim in zip(s.dims, info["dimensions"]):
        assert dim["labels"] == [text(v) for v in s.labels(d)]
        assert dim["codes"] == [text(c) for c in s.code_list(d)]

    cubeflat.convert(str(path), str(out), encoding="auto", markers="flag", include_codes=True)
    csv_text = out.read_bytes().decode("utf-8")  # strict UTF-8, the whole table
    if path.stat().st_size > LARGE_SAMPLE_BYTES:
        # No field of the large samples holds a line break: a line is a row.
        lines = csv_text.split("\n")
        assert lines.pop() == ""
        picked = rows_to_check(len(lines) - 1)
        rows = list(csv.reader([lines[0]] + [lines[1 + i] for i in picked]))
    else:
        rows = list(csv.reader(io.StringIO(csv_text)))
        lines, picked = rows, range(len(rows) - 1)
    assert len(lines) - 1 == s.rows
    assert rows[0][-2:] == ["value", "flag"]
    assert all(len(row) == len(rows[0]) for row in rows)
    # Every row's labels are those of its cell, in the real encoding.
    labels = [[text(v) for v in s.labels(d)] for d in s.dims]
    for row, i in zip(rows[1:], picked, strict=True):
        assert row[1:-2:2] == [labels[d][k] for d, k in enumerate(s.cell_position(i))]


@pytest.mark.usefixtures("samples")
@pytest.mark.parametrize("path", sample_params())
def test_sample_in_each_of_its_languages(tmp_path, path):
    s = sample(path)
    languages = cubeflat.info(str(path))["languages"] if not s.error() else []
    if len(languages) < 2:
        pytest.skip("one language")
    out = tmp_path / "out.csv"
    for language in languages:
        info = cubeflat.info(str(path), encoding="auto", language=language)
        assert info["cells"] == s.cells
        cubeflat.convert(str(path), str(out), encoding="auto", language=language)
        lines = out.read_bytes().decode("utf-8").splitlines()
        assert len(lines) - 1 == s.rows
        assert next(csv.reader([lines[0]])) == [d["name"] for d in info["dimensions"]] + ["value"]


@pytest.mark.usefixtures("samples")
@pytest.mark.parametrize("path", sample_params())
def test_sample_text_holds_no_control_characters(path):
    """0x80-0x9F are control characters in ISO 8859: a file declaring it
    that holds them is Windows-1252, and its text comes out with the
    punctuation the file means (the Swiss file's French "d’automobiles")."""
    c1 = re.compile("[\x80-\x9f]")
    languages = cubeflat.info(str(path), on_warning=lambda message: None)["languages"] or [None]
    for language in languages:
        info = cubeflat.info(str(path), encoding="auto", language=language, on_warning=lambda message: None)
        texts = [info[key] or "" for key in ("title", "contents", "units", "source")]
        for dim in info["dimensions"]:
            texts += [dim["name"], *dim["codes"], *dim["labels"]]
        assert [t for t in texts if c1.search(t)] == [], language


@pytest.mark.usefixtures("samples")
@pytest.mark.skipif(bool(SAMPLE_FILES) and not (SAMPLES / "ch-bfs_0602000000_107_multilingual.px").exists(), reason="no Swiss sample")
def test_swiss_sample_in_french_has_its_apostrophes():
    info = cubeflat.info(str(SAMPLES / "ch-bfs_0602000000_107_multilingual.px"), encoding="auto", language="fr")
    assert info["encoding"] == "cp1252"
    labels = [label for dim in info["dimensions"] for label in dim["labels"]]
    assert "45-47 Commerce, réparation d’automobiles et de motocycles" in labels


@pytest.mark.usefixtures("samples")
@pytest.mark.skipif(bool(SAMPLE_FILES) and not (SAMPLES / MISMATCH_FILE).exists(), reason="no sample with short CODES")
def test_mismatch_sample_is_read_with_its_labels_and_a_warning(tmp_path):
    """convert() keeps the error (test_sample_converts_with_every_option);
    read(), info() and convert(on_warning=...) build the table from the
    labels when no code is asked for."""
    pa = pytest.importorskip("pyarrow")
    path = SAMPLES / MISMATCH_FILE
    s = sample(path)
    warning = MISMATCH_MESSAGE + "; its labels serve as its codes"
    with pytest.warns(UserWarning) as caught:
        info = cubeflat.info(str(path), encoding="auto")
    assert [str(w.message) for w in caught] == [warning]
    sex = next(d for d in info["dimensions"] if d["name"] == "sex")
    assert sex["codes"] == sex["labels"] == s.labels("sex")
    with pytest.warns(UserWarning) as caught:
        table = pa.table(cubeflat.read(path))
    assert [str(w.message) for w in caught] == [warning]
    assert table.num_rows == s.rows
    assert set(table.column("sex").to_pylist()) == set(s.labels("sex"))
    messages = []
    out = tmp_path / "out.csv"
    cubeflat.convert(str(path), str(out), on_warning=messages.append)
    assert messages == [warning]
    check_table(out, s, False, True, s.rows)
    with pytest.raises(RuntimeError, match=f"^{re.escape(MISMATCH_MESSAGE)}$"):
        cubeflat.read(path, include_codes=True)


KEYS_FILE = "se-scb_BE101ACEkeys_keys.px"


@pytest.mark.usefixtures("samples")
@pytest.mark.skipif(bool(SAMPLE_FILES) and not (SAMPLES / KEYS_FILE).exists(), reason="no KEYS sample")
@pytest.mark.parametrize("skip_empty", [False, True])
def test_keys_sample_gives_the_table_of_its_dense_twin(tmp_path, skip_empty):
    """The dense twin's CODES("sex") lists two codes for three values: it is
    compared without that statement, with labels only."""
    dense = (SAMPLES / MISMATCH_FILE).read_bytes()
    sex_codes = b'CODES("sex")="1","2",;\n'
    assert dense.count(sex_codes) == 1
    twin = tmp_path / "dense.px"
    twin.write_bytes(dense.replace(sex_codes, b""))
    from_keys, from_dense = tmp_path / "keys.csv", tmp_path / "dense.csv"
    cubeflat.convert(str(SAMPLES / KEYS_FILE), str(from_keys), skip_empty=skip_empty)
    cubeflat.convert(str(twin), str(from_dense), skip_empty=skip_empty)
    assert from_keys.read_bytes() == from_dense.read_bytes()
    assert from_keys.read_bytes().count(b"\n") == 8064 + 1


@pytest.mark.parametrize("ci", [True, False], ids=["ci", "no-ci"])
def test_a_missing_sample_folder_fails_under_ci_and_skips_elsewhere(tmp_path, ci):
    missing = tmp_path / "no-samples"
    env = {k: v for k, v in os.environ.items() if k != "CI"}
    env["CUBEFLAT_SAMPLES"] = str(missing)
    if ci:
        env["CI"] = "true"
    result = subprocess.run(
        [sys.executable, "-m", "pytest", "-q", "-p", "no:cacheprovider", __file__,
         "-k", "not missing_sample_folder"],
        env=env, capture_output=True, text=True, timeout=120,
    )
    summary = result.stdout.strip().splitlines()[-1]
    assert "passed" not in summary, result.stdout  # every test here needs the samples
    if ci:
        assert result.returncode != 0
        assert f"no PX samples in {missing}, and CI is set" in result.stdout
        assert "skipped" not in summary, result.stdout
    else:
        assert result.returncode == 0, result.stdout
        assert re.fullmatch(r"\d+ skipped(, \d+ deselected)? in .*", summary), result.stdout
