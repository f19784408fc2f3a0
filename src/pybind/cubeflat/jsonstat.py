"""A PX file as one JSON-stat 2.0 dataset.

    cubeflat.to_jsonstat("data.px", "data.json", select={"Year": ["2024"]})

The engine writes the dataset while it reads the data: the `value` array
cell by cell, then `status` (cell index to special symbol), so that memory
stays flat whatever the file size.
"""

from __future__ import annotations

import warnings
from typing import Any

from cubeflat import _core


def to_jsonstat(input: Any, output: Any, include_codes: bool = False,
                include_labels: bool = True, skip_empty: bool = False,
                select: Any = None, *, encoding: str | None = None,
                language: str | None = None, markers: str = "flag",
                progress: Any = None, on_warning: Any = None,
                atomic: bool = True, member: str | None = None,
                time: str = "text", contents: str = "rows") -> None:
    """Writes the PX file `input` as a JSON-stat 2.0 dataset to `output`.

    input: a path, a file object, or a URL.
    output: a path, written atomically (a new file renamed over it once the
        dataset is whole), a binary file object, or a descriptor.
    The other arguments are those of convert(). `select` gives the dataset's
        categories and size; `encoding` None means "auto" (JSON is UTF-8);
        `markers` "flag" (the default; "keep" alike) puts every special
        value's symbol into `status`, "empty" writes no `status`.
        skip_empty, include_codes and include_labels change nothing: the
        categories carry codes and labels, and `value` has a place for
        every cell. A value that is neither a number nor a special value
        raises. There is no time="date": the periods are the time
        dimension's categories. on_warning: as for read(); by default a
        UserWarning. Repeated codes (or labels, without CODES) give a
        warning, and the repeats ids of their own: the code with ~2, ~3...
        appended.
    """
    if on_warning is None:
        # As read(), info() and to_parquet(): a fault that leaves the table
        # readable (a CODES list of the wrong length, repeated codes) is a
        # warning, not an error.
        on_warning = _warn
    if time != "text":
        raise ValueError("to_jsonstat() takes no time='date': JSON-stat gives "
                         "the periods as the time dimension's categories")
    return _core._to_jsonstat(
        input, output, include_codes, include_labels, skip_empty, select,
        encoding=encoding, language=language, markers=markers,
        progress=progress, on_warning=on_warning, atomic=atomic,
        member=member, time=time, contents=contents)


def _warn(message: str) -> None:
    # The caller of to_jsonstat(), not this module, is where it points.
    warnings.warn(message, UserWarning, stacklevel=3)
