import os
from typing import (Any, Callable, Iterable, Literal, Optional, Protocol,
                    TypedDict, Union)

class _Reader(Protocol):
    def read(self) -> bytes: ...

class _Writer(Protocol):
    def write(self, data: bytes, /) -> Any: ...

# Engine failures raise RuntimeError with the attributes `kind` ("input",
# "output", "format", "select", "encoding", "cancelled", or None), `line` and
# `column` (int or None); a file error also has `errno` (int or None) and
# `filename`.

class Dimension(TypedDict):
    name: str
    codes: list[str]
    labels: list[str]

class Info(TypedDict):
    dimensions: list[Dimension]
    cells: int
    languages: list[str]
    language: Union[str, None]
    encoding: Union[str, None]
    keys: bool
    title: Union[str, None]
    contents: Union[str, None]
    units: Union[str, None]
    source: Union[str, None]
    columns: list[str]

def convert(
    input: Union[str, os.PathLike[str], _Reader],
    output: Union[str, os.PathLike[str], _Writer, int, _OutputDescriptor],
    include_codes: bool = False,
    include_labels: bool = True,
    skip_empty: bool = False,
    select: Union[dict[Any, Union[str, Iterable[Any]]], None] = None,
    *,
    encoding: Union[str, None] = None,
    language: Union[str, None] = None,
    markers: Literal["keep", "empty", "flag"] = "keep",
    progress: Optional[Callable[[int, Optional[int]], Any]] = None,
    on_warning: Optional[Callable[[str], Any]] = None,
    atomic: bool = False,
    member: Union[str, None] = None,
) -> None: ...

def info(
    input: Union[str, os.PathLike[str], _Reader],
    encoding: Union[str, None] = None,
    language: Union[str, None] = None,
    *,
    on_warning: Optional[Callable[[str], Any]] = None,
    include_codes: bool = False,
    include_labels: bool = True,
    markers: Literal["keep", "empty", "flag"] = "flag",
    member: Union[str, None] = None,
) -> Info: ...

class Reader:
    """A PX file as Arrow record batches; made by read()."""

    def __arrow_c_stream__(self, requested_schema: object = None) -> object: ...
    def __arrow_c_schema__(self) -> object: ...
    def to_pandas(self) -> Any: ...
    def to_polars(self) -> Any: ...
    def _consume(self, consume: Callable[[Reader], Any]) -> Any: ...

def read(
    input: Union[str, os.PathLike[str], _Reader],
    *,
    include_codes: bool = False,
    include_labels: bool = True,
    skip_empty: bool = False,
    select: Union[dict[Any, Union[str, Iterable[Any]]], None] = None,
    encoding: Union[str, None] = "auto",
    language: Union[str, None] = None,
    markers: Literal["keep", "empty", "flag"] = "flag",
    batch_rows: int = 65536,
    progress: Optional[Callable[[int, Optional[int]], Any]] = None,
    on_warning: Optional[Callable[[str], Any]] = None,
    member: Union[str, None] = None,
) -> Reader: ...

def to_parquet(
    input: Union[str, os.PathLike[str], _Reader],
    output: Union[str, os.PathLike[str], _Writer],
    *,
    compression: Union[str, None] = "zstd",
    **options: Any,
) -> None: ...

def _encoding_name(name: str) -> Union[str, None]: ...
def _compressions() -> list[str]: ...
def members(path: Union[str, os.PathLike[str]]) -> list[str]: ...

def _check_input(input: Any) -> None: ...

class _OutputDescriptor:
    def __init__(self, fd: int) -> None: ...
    def fileno(self) -> int: ...
    def refuse_input(self, input: Any) -> None: ...
    def write(self, data: Any) -> int: ...

class _AtomicFile:
    def __init__(self, path: Union[str, os.PathLike[str]]) -> None: ...
    def fileno(self) -> int: ...
    def commit(self) -> None: ...
    def discard(self) -> None: ...
    @staticmethod
    def replaces(path: Union[str, os.PathLike[str]]) -> bool: ...
    def __enter__(self) -> _AtomicFile: ...
    def __exit__(self, *args: object) -> None: ...
