import os
from typing import Any, Callable, Iterable, Literal, Optional, Protocol, Union

class _Reader(Protocol):
    def read(self) -> bytes: ...

class _Writer(Protocol):
    def write(self, data: bytes, /) -> Any: ...

def convert(
    input: Union[str, os.PathLike[str], _Reader],
    output: Union[str, os.PathLike[str], _Writer],
    include_codes: bool = False,
    include_labels: bool = True,
    skip_empty: bool = False,
    select: Union[dict[Any, Union[str, Iterable[Any]]], None] = None,
    *,
    progress: Optional[Callable[[int, Optional[int]], Any]] = None,
) -> None: ...

class Reader:
    """A PX file as Arrow record batches; made by read()."""

    def __arrow_c_stream__(self, requested_schema: object = None) -> object: ...
    def __arrow_c_schema__(self) -> object: ...
    def to_pandas(self) -> Any: ...
    def to_polars(self) -> Any: ...

def read(
    input: Union[str, os.PathLike[str], _Reader],
    *,
    include_codes: bool = False,
    include_labels: bool = True,
    skip_empty: bool = False,
    select: Union[dict[Any, Iterable[Any]], None] = None,
    encoding: Union[str, None] = "auto",
    language: Union[str, None] = None,
    markers: Literal["keep", "empty", "flag"] = "flag",
    batch_rows: int = 65536,
    progress: Union[Callable[[int, Union[int, None]], Any], None] = None,
) -> Reader: ...
