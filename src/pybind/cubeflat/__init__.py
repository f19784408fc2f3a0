# cubeflat: PC-Axis (PX) statistical cubes as flat tables. The converting
# entries are the compiled module's (cubeflat._core); the writers of other
# formats, the command (cubeflat.cli) and the URL reader are Python.
from cubeflat._core import Error, Reader, convert, info, members, read
from cubeflat.jsonstat import to_jsonstat
from cubeflat.parquet import to_parquet

from cubeflat import _core


def _url_opener(text):
    # cubeflat.remote is imported only for a str that may be a URL.
    from cubeflat import remote

    return remote.opener(text)


_core._url_opener = _url_opener

__all__ = ["Error", "Reader", "convert", "info", "members", "read", "to_jsonstat", "to_parquet"]
