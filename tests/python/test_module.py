"""What `import cubeflat` offers: convert and info, their docstrings and
signatures, and the type stub installed beside them."""

import ast
import pathlib
import pydoc
import types

import cubeflat

DOC = (
    "\n"
    "        Convert a PX (PC-Axis) file to CSV.\n"
    "        Args:\n"
    "            input: Input file path (str) or file-like object (must have read()).\n"
    "            output: Output file path (str) or file-like object (must have write()).\n"
    "            include_codes: Include code columns (default: False)\n"
    "            include_labels: Include label columns (default: True)\n"
    "                        skip_empty: Skip rows whose value is missing (.) (default: False)\n"
    "            select: Optional dict mapping a dimension name to the list of value\n"
    '                    codes (or labels) to keep, e.g. {"Tiedot": ["ntp-cp"]}.\n'
    "                    Only rows matching every selected dimension are emitted, so\n"
    "                    filtering happens in C++ before any CSV is produced. Unknown\n"
    "                    dimensions or values raise an error. (default: None = no filter)\n"
    "            # Input must be UTF-8. Only UTF-8 is supported.\n"
    "        "
)

PARAMETERS = [
    ("input", None),
    ("output", None),
    ("include_codes", "False"),
    ("include_labels", "True"),
    ("skip_empty", "False"),
    ("select", "None"),
]
# After a bare `*`: keyword-only.
KEYWORD_ONLY = [("encoding", "None"), ("language", "None"), ("markers", "'keep'"),
                ("progress", "None"), ("on_warning", "None"), ("atomic", "False"),
                ("member", "None"), ("time", "'text'"), ("contents", "'rows'")]


def test_docstring_byte_for_byte():
    lines = DOC.split("\n")
    assert len(lines) == 15
    assert lines[7].startswith(" " * 24 + "skip_empty")
    # The continuation lines of select sit 8 deeper than the argument names.
    for line in lines[9:13]:
        assert line.startswith(" " * 20) and line[20] != " "
    assert lines[14] == " " * 8

    doc = cubeflat.convert.__doc__
    signature, rest = doc.split("\n", 1)
    # pybind11 puts its signature line and a blank line before the docstring
    # and a line feed after it.
    assert rest == "\n" + DOC + "\n"
    assert signature.startswith("convert(") and signature.endswith(") -> None")


def test_signature_line_names_parameters_and_defaults():
    signature = cubeflat.convert.__doc__.split("\n", 1)[0]
    params = signature[len("convert(") : -len(") -> None")].split(", ")
    assert params[len(PARAMETERS)] == "*"
    del params[len(PARAMETERS)]
    expected = PARAMETERS + KEYWORD_ONLY
    assert len(params) == len(expected)
    for text, (name, default) in zip(params, expected):
        assert text.split(":")[0] == name
        if default is None:
            assert "=" not in text
        else:
            assert text.endswith(" = " + default)


def test_help_shows_the_docstring():
    text = pydoc.render_doc(cubeflat.convert, renderer=pydoc.plaintext)
    assert "Convert a PX (PC-Axis) file to CSV." in text
    module_text = pydoc.render_doc(cubeflat, renderer=pydoc.plaintext)
    assert "convert(" in module_text
    assert "info(input" in module_text
    assert "Read the metadata of a PX file" in cubeflat.info.__doc__


def test_public_attributes():
    # A package over the private compiled module: every public name is in
    # dir() and help(), the writers in Python included.
    names = [n for n in dir(cubeflat) if not n.startswith("_") and not isinstance(getattr(cubeflat, n), types.ModuleType)]
    assert names == ["Error", "Reader", "convert", "info", "members", "read", "to_jsonstat", "to_parquet"]
    assert sorted(cubeflat.__all__) == names
    assert cubeflat.__doc__ is None
    assert cubeflat.convert.__module__ == "cubeflat._core"
    assert cubeflat.to_parquet.__module__ == "cubeflat.parquet"
    assert cubeflat.to_jsonstat.__module__ == "cubeflat.jsonstat"
    module_text = pydoc.render_doc(cubeflat, renderer=pydoc.plaintext)
    for name in ("to_parquet(", "to_jsonstat(", "class Error"):
        assert name in module_text
    assert issubclass(cubeflat.Error, RuntimeError) and cubeflat.Error.__module__ == "cubeflat"
    try:
        cubeflat.no_such_name
    except AttributeError as e:
        assert str(e) == "module 'cubeflat' has no attribute 'no_such_name'"
    else:
        raise AssertionError("no AttributeError")


def test_the_command_runs_as_a_module(tmp_path):
    import subprocess
    import sys

    px = tmp_path / "in.px"
    px.write_bytes(b'STUB="a";\nVALUES("a")="x";\nDATA=\n1;\n')
    result = subprocess.run([sys.executable, "-m", "cubeflat", str(px)], capture_output=True, timeout=60)
    assert (result.returncode, result.stdout) == (0, b"a,value\nx,1\n")


def test_stub_file_is_installed_beside_the_module():
    stub = pathlib.Path(cubeflat.__file__).with_name("__init__.pyi")
    assert stub.with_name("py.typed").exists()
    tree = ast.parse(stub.read_text(encoding="utf-8"))
    functions = [n for n in tree.body if isinstance(n, ast.FunctionDef)]
    assert [f.name for f in functions] == ["convert", "info", "read", "to_parquet", "to_jsonstat",
                                           "members"]
    args = functions[0].args
    assert [a.arg for a in args.args] == [name for name, _ in PARAMETERS]
    defaults = [None] * (len(args.args) - len(args.defaults)) + [ast.unparse(d) for d in args.defaults]
    assert defaults == [default for _, default in PARAMETERS]
    assert [a.arg for a in args.kwonlyargs] == [name for name, _ in KEYWORD_ONLY]
    assert [ast.unparse(d) for d in args.kw_defaults] == [default for _, default in KEYWORD_ONLY]
    assert ast.unparse(functions[0].returns) == "None"
    info_args = functions[1].args
    assert [a.arg for a in info_args.args] == ["input", "encoding", "language"]
    assert [a.arg for a in info_args.kwonlyargs] == [
        "on_warning", "include_codes", "include_labels", "markers", "member",
        "time", "contents"]
    assert ast.unparse(functions[1].returns) == "Info"
    for arg in args.args + args.kwonlyargs + info_args.args:
        assert arg.annotation is not None, arg.arg
    read = functions[2].args
    assert [a.arg for a in read.args] == ["input"]
    assert [a.arg for a in read.kwonlyargs] == [
        "include_codes", "include_labels", "skip_empty", "select", "encoding", "language", "markers",
        "batch_rows", "progress", "on_warning", "member", "time", "contents",
    ]
    assert [ast.unparse(d) for d in read.kw_defaults] == [
        "False", "True", "False", "None", "'auto'", "None", "'flag'", "65536", "None", "None",
        "None", "'text'", "'rows'",
    ]
    assert ast.unparse(functions[2].returns) == "Reader"
    # One stub, in the package.
    assert not (stub.parent.parent / "cubeflat-stubs").exists()


def test_keyword_names_are_accepted():
    import io

    out = io.BytesIO()
    cubeflat.convert(
        input=io.BytesIO(b'STUB="a";\nVALUES("a")="x";\nDATA=\n1;\n'),
        output=out,
        include_codes=True,
        include_labels=False,
        skip_empty=False,
        select={"a": ["x"]},
    )
    assert out.getvalue() == b"a,value\nx,1\n"
