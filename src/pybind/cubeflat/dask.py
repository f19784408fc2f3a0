"""Many PX files as one Dask DataFrame, one partition per file.

    import cubeflat.dask
    frame = cubeflat.dask.read_px(sorted(glob.glob("data/*.px")), include_codes=True)
    frame.groupby("Year")["value"].sum().compute()

Each partition is `cubeflat.read(path, **options).to_pandas()`, built on
whichever worker runs it, so only the paths travel and the files are read
where the workers are (they must see the same paths). Dask, pandas and
pyarrow are imported only here.
"""

from __future__ import annotations

import os
from typing import Any, Iterable, Union

import cubeflat

PathLike = Union[str, "os.PathLike[str]"]


def _read_partition(path: str, expected: list, first: str, **options: Any):
    import pyarrow as pa

    try:
        reader = cubeflat.read(path, **options)
        # A file of other dimensions would otherwise become columns of NaN.
        got = _schema(reader).names
        if got != expected:
            raise ValueError(f"{path}: its columns {got} differ from those "
                             f"of the first file, {first}: {expected}")
        # The engine's own error, not pyarrow's report of it, as
        # Reader.to_pandas() converts.
        table = reader._consume(pa.table)
    except RuntimeError as e:
        raise _naming(e, path) from e
    return table.to_pandas(split_blocks=True, self_destruct=True,
                           date_as_object=False)


_ERROR_ATTRIBUTES = ("kind", "line", "column", "errno", "filename", "url",
                     "status")


def _naming(error, path):
    """The error of a partition as the command reports it, "<path>:
    <message>": among many files, the message alone does not tell which
    failed. A cubeflat.Error with the original's attributes."""
    return cubeflat._core._error(
        f"{path}: {error}",
        **{name: getattr(error, name, None) for name in _ERROR_ATTRIBUTES})


def _schema(reader):
    import pyarrow as pa

    return pa.schema(reader)


def _meta(schema):
    """The empty frame every partition looks like: the columns of the first
    file's table, named as read() names them, dimensions as categoricals
    whose categories are left unknown (each file has its own labels), value
    float64, flag categorical, dates datetime64 (as Reader.to_pandas gives
    them)."""
    from dask.dataframe.utils import clear_known_categories

    return clear_known_categories(
        schema.empty_table().to_pandas(date_as_object=False))


def read_px(paths: Union[PathLike, Iterable[PathLike]], **options: Any):
    """A Dask DataFrame of the PX files at `paths`, one partition per file,
    in the order given. `options` are those of cubeflat.read(); the columns
    come from the first file, and a partition whose file has other columns
    raises ValueError naming that file."""
    import dask.dataframe as dd

    if isinstance(paths, (str, os.PathLike)):
        paths = [paths]
    paths = [os.fspath(p) for p in paths]
    if not paths:
        raise ValueError("read_px needs at least one path")
    schema = _schema(cubeflat.read(paths[0], **options))
    return dd.from_map(_read_partition, paths, meta=_meta(schema),
                       label="read-px", enforce_metadata=False,
                       expected=_columns(paths[0], options), first=paths[0],
                       **options)


_NAMING_OPTIONS = ("include_codes", "include_labels", "encoding", "language",
                   "markers", "contents", "time")


def _columns(path, options):
    """The column names of read(path, **options)'s table, as the engine
    names them."""
    naming = {k: options[k] for k in _NAMING_OPTIONS if k in options}
    naming.setdefault("encoding", "auto")  # read()'s default
    # read() has reported the file's warnings already.
    return cubeflat.info(path, on_warning=lambda message: None,
                         **naming)["columns"]
