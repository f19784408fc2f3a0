"""The select argument: every Python shape it may take, and its errors."""

import collections
import types

import pytest

import cubeflat
from conftest import SMALL_PX, Reader, Sink, convert_stream, small_csv

SELECT_MESSAGE = "select must be a dict mapping dimension name to a list of value codes/labels"


def region(fields):
    return fields[0]


def year(fields):
    return fields[2]


def gen(*items):
    yield from items


class OrderedSubclass(collections.OrderedDict):
    pass


class LyingDict(dict):
    """A dict whose own iteration methods lie; the entries themselves count."""

    def items(self):
        return iter([("nonexistent", ["x"])])

    def __iter__(self):
        return iter(["nonexistent"])

    def keys(self):
        return ["nonexistent"]


class StrValue(str):
    pass


class Code:
    """An item whose str() is a code of the file."""

    def __init__(self, text):
        self.text = text

    def __str__(self):
        return self.text


@pytest.mark.parametrize(
    ("select", "keep"),
    [
        (None, None),
        ({}, None),
        ({"region": ["19"]}, lambda f: region(f)[0] == "19"),  # a code
        ({"region": ("Lappi",)}, lambda f: region(f)[0] == "19"),  # a label
        # A plain str is one value, not a list of its characters.
        ({"region": "19"}, lambda f: region(f)[0] == "19"),
        ({"region": StrValue("Lappi")}, lambda f: region(f)[0] == "19"),
        ({"region": {"01", "Lappi"}}, None),  # a set; code and label of two positions
        # A generator (made afresh for each entry) is consumed.
        (lambda: {"year": gen("y21")}, lambda f: year(f)[0] == "y21"),
        ({"year": {"y20": 1}}, lambda f: year(f)[0] == "y20"),  # a dict gives its keys
        ({"year": [2021]}, lambda f: year(f)[1] == "2021"),  # numbers pass through str()
        ({"year": [Code("y20")]}, lambda f: year(f)[0] == "y20"),
        ({"year": ["y20", "y20", "2020"]}, lambda f: year(f)[0] == "y20"),  # duplicates
        ({"sex": ["Women"], "year": ["y21"]}, lambda f: f[1][0] == "Women" and year(f)[0] == "y21"),
        ({"region": []}, lambda f: False),  # an empty list keeps no row
        ({' "region" ': ["01"]}, lambda f: region(f)[0] == "01"),  # the key is trimmed
        (collections.OrderedDict(year=["y20"]), lambda f: year(f)[0] == "y20"),
        (OrderedSubclass(year=["y21"]), lambda f: year(f)[0] == "y21"),
        # The entries are walked directly, not through the overridden methods.
        (LyingDict(sex=["Men"]), lambda f: f[1][0] == "Men"),
    ],
    ids=[
        "none", "empty", "code", "label-tuple", "str", "str-subclass", "set", "generator", "dict-keys", "int",
        "str-method", "duplicates", "two-dims", "empty-list", "trimmed-key", "ordereddict",
        "dict-subclass", "overridden-items",
    ],
)
def test_select_shapes(convert_any, select, keep):
    if callable(select):
        select = select()
    assert convert_any(SMALL_PX, select=select) == small_csv(keep=keep)


def test_first_of_two_keys_with_equal_str_wins(convert_any):
    px = b'STUB="1";\nVALUES("1")="a","b";\nDATA=\n10 20;\n'
    # int 1 and str "1" name the same dimension; the later entry is dropped
    # without being applied or reported.
    assert convert_any(px, select={1: ["b"], "1": ["zzz"]}) == b"1,value\nb,20\n"
    assert convert_any(px, select={"1": ["a"], 1: ["zzz"]}) == b"1,value\na,10\n"


def test_a_million_unknown_values_make_a_short_message(convert_any):
    # The message listed every one: 16 MB of text.
    wanted = [f"X{i}" for i in range(1_000_000)]
    with pytest.raises(RuntimeError) as excinfo:
        convert_any(SMALL_PX, select={"region": wanted})
    listed = ", ".join(f"region=X{i}" for i in range(20))
    assert str(excinfo.value) == f"select filter references unknown value(s): {listed} and 999980 more"


@pytest.mark.parametrize(
    ("select", "message"),
    [
        # A str is one value, matched whole.
        ({"region": "19, 01"}, "select filter references unknown value(s): region=19, 01"),
        ({b"region": ["01"]}, "select filter references unknown dimension(s): b'region'"),
        ({"region": [b"01"]}, "select filter references unknown value(s): region=b'01'"),
        ({"region": [" 01"]}, "select filter references unknown value(s): region= 01"),
        ({"year": [2020.0]}, "select filter references unknown value(s): year=2020.0"),
        (
            {"regoin": ["01"], "year": ["1999"]},
            "select filter references unknown dimension(s): regoin; value(s): year=1999",
        ),
    ],
)
def test_select_names_that_match_nothing(convert_any, select, message):
    with pytest.raises(RuntimeError) as excinfo:
        convert_any(SMALL_PX, select=select)
    assert str(excinfo.value).startswith(message)


@pytest.mark.parametrize(
    "select",
    [
        [("region", ["01"])],
        (("region", ["01"]),),
        "region",
        types.MappingProxyType({"region": ["01"]}),
        collections.UserDict({"region": ["01"]}),
        collections.ChainMap({"region": ["01"]}),
        0,
    ],
    ids=["list-of-pairs", "tuple-of-pairs", "str", "mappingproxy", "userdict", "chainmap", "int"],
)
def test_select_that_is_not_a_dict(tmp_path, select):
    reader = Reader(SMALL_PX)
    with pytest.raises(RuntimeError) as excinfo:
        cubeflat.convert(reader, Sink(), select=select)
    assert str(excinfo.value) == SELECT_MESSAGE
    assert reader.calls == 0

    # The path entry fails the same way before any file is opened.
    dst = tmp_path / "out.csv"
    with pytest.raises(RuntimeError) as excinfo:
        cubeflat.convert(str(tmp_path / "missing.px"), str(dst), select=select)
    assert str(excinfo.value) == SELECT_MESSAGE
    assert not dst.exists()


class BadStr:
    def __str__(self):
        raise ZeroDivisionError("no text for you")


def broken_gen():
    yield "01"
    raise KeyError("generator broke")


class NotAStr:
    def __str__(self):
        return 42


@pytest.mark.parametrize(
    ("select", "error", "match"),
    [
        ({"region": None}, TypeError, "not iterable"),
        ({"region": 5}, TypeError, "not iterable"),
        ({BadStr(): ["01"]}, ZeroDivisionError, "no text for you"),
        ({"region": ["01", BadStr()]}, ZeroDivisionError, "no text for you"),
        ({"region": broken_gen()}, KeyError, "generator broke"),
        ({"region": [NotAStr()]}, TypeError, "__str__ returned non-string"),
        ({"re\udcffgion": ["01"]}, UnicodeEncodeError, "surrogates not allowed"),
        ({"region": ["0\ud8001"]}, UnicodeEncodeError, "surrogates not allowed"),
    ],
    ids=["none", "int", "key-str", "item-str", "iteration", "str-type", "key-utf8", "item-utf8"],
)
def test_select_conversion_errors_pass_unchanged(tmp_path, select, error, match):
    reader = Reader(SMALL_PX)
    with pytest.raises(error, match=match):
        cubeflat.convert(reader, Sink(), select=select)
    assert reader.calls == 0


def test_select_conversion_error_opens_no_file(tmp_path):
    src, dst = tmp_path / "in.px", tmp_path / "out.csv"
    src.write_bytes(SMALL_PX)
    with pytest.raises(TypeError):
        cubeflat.convert(str(src), str(dst), select={"region": None})
    assert not dst.exists()


def test_select_exception_object_is_the_one_raised():
    problem = ValueError("from __str__")

    class Raises:
        def __str__(self):
            raise problem

    with pytest.raises(ValueError) as excinfo:
        cubeflat.convert(Reader(SMALL_PX), Sink(), select={"region": [Raises()]})
    assert excinfo.value is problem


def test_select_dict_is_not_modified():
    select = {"region": ["19"], "year": ("y20",)}
    snapshot = {k: list(v) for k, v in select.items()}
    convert_stream(SMALL_PX, select=select)
    assert {k: list(v) for k, v in select.items()} == snapshot


def test_select_with_skip_empty_and_codes(convert_any):
    out = convert_any(SMALL_PX, include_codes=True, skip_empty=True, select={"sex": ["Men"]})
    assert out == small_csv(True, True, True, keep=lambda f: f[1][0] == "Men")
