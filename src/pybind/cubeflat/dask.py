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


def _read_partition(path: str, **options: Any):
    return cubeflat.read(path, **options).to_pandas()


def _meta(info: dict, options: dict):
    """The empty frame every partition looks like: the columns of the CSV
    header, dimensions as categoricals whose categories are left unknown
    (each file has its own labels), value float64, flag categorical."""
    import pandas as pd
    from dask.dataframe.utils import clear_known_categories

    codes = options.get("include_codes", False)
    labels = options.get("include_labels", True)
    columns = {}
    for dim in info["dimensions"]:
        name = dim["name"]
        if codes and labels:
            columns[f"{name}_code"] = dim["codes"]
            columns[f"{name}_label"] = dim["labels"]
        elif codes:
            columns[name] = dim["codes"]
        elif labels:
            columns[name] = dim["labels"]
    meta = pd.DataFrame({
        name: pd.Series(pd.Categorical([], categories=pd.unique(pd.Series(values))))
        for name, values in columns.items()
    })
    meta["value"] = pd.Series([], dtype="float64")
    if options.get("markers", "flag") == "flag":
        meta["flag"] = pd.Series(pd.Categorical([]))
    return clear_known_categories(meta)


def read_px(paths: Union[PathLike, Iterable[PathLike]], **options: Any):
    """A Dask DataFrame of the PX files at `paths`, one partition per file,
    in the order given. `options` are those of cubeflat.read(); the columns
    come from cubeflat.info() of the first file, so every file must have the
    same dimensions."""
    import dask.dataframe as dd

    if isinstance(paths, (str, os.PathLike)):
        paths = [paths]
    paths = [os.fspath(p) for p in paths]
    if not paths:
        raise ValueError("read_px needs at least one path")
    info = cubeflat.info(paths[0], encoding=options.get("encoding", "auto"),
                         language=options.get("language"))
    return dd.from_map(_read_partition, paths, meta=_meta(info, options),
                       label="read-px", enforce_metadata=False, **options)
