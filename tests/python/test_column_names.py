"""Column names where table libraries read them: a dimension whose column
would take the name of `value`, `flag` or another column gets "_dim"
appended, so that no library drops or refuses a column. The CSV header
keeps the names as they are."""

import io

import pytest

import cubeflat

# Dimensions named "value" and "flag", and one named as another's code
# column ("sex_code"), which the suffixes keep apart.
PX = (
    b'STUB="value","sex","sex_code";\nHEADING="flag";\n'
    b'VALUES("value")="v1";\nVALUES("sex")="m","f";\nCODES("sex")="1","2";\n'
    b'VALUES("sex_code")="c";\nVALUES("flag")="2020","2021";\n'
    b'DATA=\n1 2 3 ".";\n'
)


@pytest.mark.parametrize(
    "options, columns",
    [
        ({}, ["value_dim", "sex", "sex_code", "flag_dim", "value", "flag"]),
        ({"markers": "keep"}, ["value_dim", "sex", "sex_code", "flag", "value"]),
        ({"include_codes": True},
         ["value_code", "value_label", "sex_code", "sex_label", "sex_code_code",
          "sex_code_label", "flag_code", "flag_label", "value", "flag"]),
    ],
    ids=["labels", "keep", "codes-and-labels"],
)
def test_every_library_gets_every_column(options, columns):
    pa = pytest.importorskip("pyarrow")
    reader = cubeflat.read(io.BytesIO(PX), **options)
    table = pa.table(reader)
    assert table.column_names == columns
    assert table.column("value").to_pylist() == [1, 2, 3, None]
    assert list(reader.to_pandas().columns) == columns
    pl = pytest.importorskip("polars")
    assert pl.DataFrame(reader).columns == columns
    duckdb = pytest.importorskip("duckdb")
    assert [d[0] for d in duckdb.sql("SELECT * FROM reader").description] == columns


def test_csv_header_keeps_the_names():
    out = io.BytesIO()
    cubeflat.convert(io.BytesIO(PX), out, include_codes=True)
    assert out.getvalue().splitlines()[0] == (
        b"value_code,value_label,sex_code,sex_label,sex_code_code,sex_code_label,"
        b"flag_code,flag_label,value"
    )


def test_dask_columns_are_those_of_read(tmp_path):
    pytest.importorskip("dask.dataframe")
    import cubeflat.dask

    path = tmp_path / "cube.px"
    path.write_bytes(PX)
    frame = cubeflat.dask.read_px([path, path])
    assert list(frame.columns) == ["value_dim", "sex", "sex_code", "flag_dim", "value", "flag"]
    got = frame.compute(scheduler="sync")
    assert got["value"].tolist()[:3] == [1, 2, 3]
    assert got["value_dim"].astype(str).tolist() == ["v1"] * 8
