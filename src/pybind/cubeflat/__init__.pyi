import os
from typing import (Any, Callable, Iterable, Literal, Optional, Protocol,
                    TypedDict, Union)

class _Reader(Protocol):
    def read(self) -> bytes: ...

class _Writer(Protocol):
    def write(self, data: bytes, /) -> Any: ...

class Error(RuntimeError):
    """Every failure of the engine, of an input or of a URL."""
    # "input", "output", "format", "select", "encoding", "cancelled", or None
    kind: Optional[str]
    line: Optional[int]  # the place in the input, from 1
    column: Optional[int]
    errno: Optional[int]  # of a file that could not be opened, read, written
    filename: Optional[str]
    url: Optional[str]  # without its credentials
    status: Optional[int]  # the server's HTTP status

class Note(TypedDict):
    text: str  # as written; "#" is the file's line break
    mandatory: bool  # NOTEX, VALUENOTEX, CELLNOTEX

class ValueNote(Note):
    code: str  # the value's code

class Dimension(TypedDict):
    name: str
    codes: list[str]
    labels: list[str]
    code: Union[str, None]  # VARIABLECODE
    type: Union[str, None]  # VARIABLE-TYPE, as written
    # "time" (TIMEVAL, type Time/T), "metric" (CONTVARIABLE, type
    # Content/C), "geo" (MAP, type Geographical/G) or None.
    role: Union[str, None]
    map: Union[str, None]
    domain: Union[str, None]
    # ELIMINATION: "YES", "NO" or the label of the value that stands for
    # the whole dimension.
    elimination: Union[str, None]
    notes: list[Note]  # NOTE("dim"), NOTEX("dim")
    time_frequency: Union[str, None]  # TIMEVAL's unit: "A1", "Q1", "K", ...
    time_values: list[str]  # TIMEVAL's periods, a range written out
    value_notes: list[ValueNote]  # VALUENOTE, VALUENOTEX
    precision: dict[str, int]  # PRECISION: value code -> decimals
    # HIERARCHIES: per value (as `codes`) its parent's code, None for a
    # root; None without HIERARCHIES.
    parents: Union[list[Union[str, None]], None]
    hierarchy_names: list[str]  # HIERARCHYNAMES

class Measure(TypedDict):
    """One content of the table: per value of the contents dimension
    (CONTVARIABLE), from the statements keyed by its label, else the
    table's; a table without one has a single measure."""
    code: Union[str, None]  # the value's code; None without CONTVARIABLE
    label: Union[str, None]  # the value's label, else CONTENTS
    unit: Union[str, None]  # UNITS
    decimals: Union[int, None]  # PRECISION, else DECIMALS
    reference_period: Union[str, None]  # REFPERIOD
    base_period: Union[str, None]  # BASEPERIOD
    price_basis: Union[str, None]  # CFPRICES: "C" current, "F" fixed
    stock_flow: Union[str, None]  # STOCKFA: "S", "F" or "A"
    day_adjusted: Union[str, None]  # DAYADJ
    seasonally_adjusted: Union[str, None]  # SEASADJ
    last_updated: Union[str, None]  # LAST-UPDATED
    contact: Union[str, None]  # CONTACT

class CellNote(Note):
    # Per dimension (output order) the value's code, None for "*" (any).
    cell: list[Union[str, None]]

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
    columns: list[str]  # read()'s column names for the options given
    # The table's facts that the file has, in this order: title,
    # description, contents, units, source, database, matrix, table_id,
    # subject_code, subject_area, survey, creation_date, last_updated,
    # next_update, update_frequency, copyright, contact, link, infofile,
    # axis_version, decimals, show_decimals. Texts as written.
    table: dict[str, str]
    notes: list[Note]  # NOTE, NOTEX of the table
    contents_dimension: Union[str, None]  # CONTVARIABLE's dimension
    time_dimension: Union[str, None]  # TIMEVAL's, else of type time
    measures: list[Measure]
    cell_notes: list[CellNote]  # CELLNOTE, CELLNOTEX
    # DATASYMBOL1..6 and DATASYMBOLNIL by the special value the data write
    # ("." .. "......", "-"); DATASYMBOLSUM under "sum".
    symbols: dict[str, str]

def convert(
    input: Union[str, os.PathLike[str], _Reader],
    output: Union[str, os.PathLike[str], _Writer, int],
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
    time: Literal["text", "date"] = "text",
    contents: Literal["rows", "columns"] = "rows",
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
    time: Literal["text", "date"] = "text",
    contents: Literal["rows", "columns"] = "rows",
) -> Info: ...

class Reader:
    """A PX file as Arrow record batches; made by read()."""

    def __arrow_c_stream__(self, requested_schema: object = None) -> object: ...
    def __arrow_c_schema__(self) -> object: ...
    def to_arrow(self) -> Any: ...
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
    time: Literal["text", "date"] = "text",
    # "columns": one value column per content of the CONTVARIABLE, each
    # with its unit and decimals as field metadata.
    contents: Literal["rows", "columns"] = "rows",
) -> Reader: ...

def to_parquet(
    input: Union[str, os.PathLike[str], _Reader],
    output: Union[str, os.PathLike[str], _Writer],
    *,
    compression: Union[str, None] = "zstd",
    include_codes: bool = False,
    include_labels: bool = True,
    skip_empty: bool = False,
    select: Optional[dict[str, Union[str, Iterable[str]]]] = None,
    encoding: Union[str, None] = "auto",
    language: Union[str, None] = None,
    markers: Literal["keep", "empty", "flag"] = "flag",
    batch_rows: int = 65536,
    progress: Optional[Callable[[int, Optional[int]], Any]] = None,
    on_warning: Optional[Callable[[str], Any]] = None,
    member: Union[str, None] = None,
    time: Literal["text", "date"] = "text",
    contents: Literal["rows", "columns"] = "rows",
) -> None: ...

def to_jsonstat(
    input: Union[str, os.PathLike[str], _Reader],
    output: Union[str, os.PathLike[str], _Writer, int],
    include_codes: bool = False,
    include_labels: bool = True,
    skip_empty: bool = False,
    select: Optional[dict[str, Union[str, Iterable[str]]]] = None,
    *,
    encoding: Union[str, None] = None,
    language: Union[str, None] = None,
    markers: Literal["keep", "empty", "flag"] = "flag",
    progress: Optional[Callable[[int, Optional[int]], Any]] = None,
    on_warning: Optional[Callable[[str], Any]] = None,
    atomic: bool = True,
    member: Union[str, None] = None,
    time: Literal["text"] = "text",
    contents: Literal["rows"] = "rows",
) -> None: ...

def members(path: Union[str, os.PathLike[str]]) -> list[str]: ...
