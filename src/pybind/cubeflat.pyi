import os
from typing import Any, Callable, Iterable, Optional, Protocol, Union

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
