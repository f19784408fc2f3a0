"""A PX file as a Parquet file, one row group per batch of cubeflat.read().

    import cubeflat.parquet   # or: cubeflat.to_parquet
    cubeflat.to_parquet("data.px", "data.parquet", include_codes=True)

Memory holds one batch whatever the file size. pyarrow is imported only
here.
"""

from __future__ import annotations

import contextlib
import os
from typing import Any

import cubeflat

DEFAULT_COMPRESSION = "zstd"


class _Sink:
    """The output as pyarrow writes it. After a failure pyarrow still writes
    the rest of a row group and a footer on closing; abandon() drops every
    later write, so that no reader takes the bytes written so far for a
    whole (shorter) table. Every write() is offered again until the output
    has taken all of it (a raw file or a pipe may take part)."""

    def __init__(self, out):
        self.out = out
        self.abandoned = False

    def abandon(self):
        self.abandoned = True

    def write(self, data):
        if self.abandoned:
            return len(data)
        view = memoryview(data).cast("B")
        while view:
            taken = self.out.write(view)
            if taken is None:
                # A non-blocking raw file without room: wait for it.
                import select

                select.select([], [self.out.fileno()], [])
                continue
            view = view[taken:]
        return len(data)

    def flush(self):
        pass

    @property
    def closed(self):
        # Asked by the Parquet writer before it writes.
        return bool(getattr(self.out, "closed", False))


def _write(reader, out, compression):
    """Writes the table of `reader` to the file object `out`; raises the
    stream's own exception (an engine error, Ctrl-C, one of a progress
    callback) rather than pyarrow's report of it, with no footer written."""
    import pyarrow as pa
    import pyarrow.parquet as pq

    sink = _Sink(out)

    def write_all(source):
        batches = pa.RecordBatchReader.from_stream(source)
        writer = pq.ParquetWriter(sink, batches.schema, compression=compression)
        try:
            for batch in batches:
                writer.write_batch(batch)
        except BaseException:
            sink.abandon()
            with contextlib.suppress(Exception):
                writer.close()
            raise
        writer.close()

    reader._consume(write_all)


def _path_of(output):
    if isinstance(output, (bytes, bytearray)):
        raise TypeError("bytes paths are not supported: pass the path as str "
                        "or os.PathLike")
    if isinstance(output, (str, os.PathLike)):
        return os.fspath(output)
    return None


def to_parquet(input: Any, output: Any, *,
               compression: str | None = DEFAULT_COMPRESSION,
               include_codes: bool = False, include_labels: bool = True,
               skip_empty: bool = False, select: Any = None,
               encoding: str | None = "auto", language: str | None = None,
               markers: str = "flag", batch_rows: int = 65536,
               progress: Any = None, on_warning: Any = None,
               member: str | None = None, time: str = "text",
               contents: str = "rows") -> None:
    """Writes the table of the PX file `input` as Parquet to `output`.

    input: as for cubeflat.read(). output: a path (str or os.PathLike) or a
    binary file object with write(). The other arguments are those of
    cubeflat.read(), with its defaults; compression is pyarrow's (default
    "zstd", None for none).

    To a path, the file is written beside it and renamed over it only once
    whole, keeping an existing file's mode and owner; a failure or Ctrl-C
    leaves no new file and an existing one as it was. A FIFO or a device is
    written in place. To a file object, a failure ends the output without a
    Parquet footer, so no reader takes it for a table, and is raised.
    Errors are those of read() and convert()."""
    if isinstance(output, cubeflat._core._OutputDescriptor):
        # A descriptor held open (standard output): the engine refuses the
        # input file as output and reports write errors with errno.
        output.refuse_input(input)
    path = _path_of(output)
    if path is None and not hasattr(output, "write"):
        raise TypeError("output must be a path (str or os.PathLike) or a "
                        "binary file object with write()")
    reader = cubeflat.read(
        input, include_codes=include_codes, include_labels=include_labels,
        skip_empty=skip_empty, select=select, encoding=encoding,
        language=language, markers=markers, batch_rows=batch_rows,
        progress=progress, on_warning=on_warning, member=member, time=time,
        contents=contents)
    if path is None:
        _write(reader, output, compression)
        return
    if not cubeflat._core._AtomicFile.replaces(path):
        with open(path, "wb", buffering=0) as raw:
            _write(reader, raw, compression)
        return
    with cubeflat._core._AtomicFile(path) as target:
        with open(target.fileno(), "wb", buffering=0, closefd=False) as raw:
            _write(reader, raw, compression)
        target.commit()
