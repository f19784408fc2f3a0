"""cubeflat.to_parquet: the table of read() as Parquet; to a file object, a
failure leaves no footer (no reader takes the short file for a table) and
raises the stream's own exception."""

import io
import os

import pytest

import cubeflat
from conftest import SMALL_PX, big_px

pa = pytest.importorskip("pyarrow")
pq = pytest.importorskip("pyarrow.parquet")

BIG = big_px(n_a=200)
BIG_BROKEN = BIG[:-2] + b" 99;\n"


class Chunks:
    """A binary output that records what reaches it; `closed` as pyarrow
    asks it."""

    def __init__(self):
        self.buffer = io.BytesIO()
        self.closed = False

    def write(self, data):
        return self.buffer.write(data)


@pytest.mark.parametrize("options", [{}, {"include_codes": True, "markers": "keep"},
                                     {"select": {"sex": ["Women"]}}])
@pytest.mark.parametrize("to", ["path", "pathlike", "object"])
def test_table_is_that_of_read(tmp_path, options, to):
    src = tmp_path / "in.px"
    src.write_bytes(SMALL_PX)
    if to == "object":
        out = Chunks()
        cubeflat.to_parquet(str(src), out, **options)
        table = pq.read_table(io.BytesIO(out.buffer.getvalue()))
    else:
        dst = tmp_path / "out.parquet"
        cubeflat.to_parquet(str(src) if to == "path" else src,
                            str(dst) if to == "path" else dst, **options)
        table = pq.read_table(dst)
    assert table.equals(pa.table(cubeflat.read(str(src), **options)))
    assert table.column_names == cubeflat.info(
        str(src), encoding="auto",
        **{k: v for k, v in options.items() if k != "select"})["columns"]


def test_one_row_group_per_batch(tmp_path):
    src = tmp_path / "in.px"
    src.write_bytes(BIG)
    dst = tmp_path / "out.parquet"
    cubeflat.to_parquet(str(src), str(dst), batch_rows=30_000)
    meta = pq.ParquetFile(dst).metadata
    assert meta.num_rows == 100_000
    assert meta.num_row_groups == 4


def ctrl_c_after_first_block(done, total):
    if done > 0:
        raise KeyboardInterrupt


@pytest.mark.parametrize(
    ("px", "options", "raises", "match"),
    [
        (BIG_BROKEN, {}, RuntimeError, "^Data section holds 100001 values"),
        (BIG, {"progress": ctrl_c_after_first_block}, KeyboardInterrupt, None),
        (BIG.replace(b" 151 ", b" x "), {}, RuntimeError,
         "^Value is neither a number nor a missing-value marker: 'x'"),
    ],
    ids=["error-in-last-block", "ctrl-c", "not-a-number"],
)
def test_failure_to_a_stream_leaves_no_footer(tmp_path, px, options, raises, match):
    src = tmp_path / "in.px"
    src.write_bytes(px)
    out = Chunks()
    with pytest.raises(raises, match=match) as e:
        cubeflat.to_parquet(str(src), out, batch_rows=10_000, **options)
    written = out.buffer.getvalue()
    # Row groups before the failure may have gone out; the footer never does.
    assert written.startswith(b"PAR1")
    assert len(written) == 4 or not written.endswith(b"PAR1")
    if px is BIG_BROKEN:
        assert len(written) > 100_000  # nine batches of 10000 rows
    with pytest.raises(pa.ArrowInvalid):
        pq.read_table(io.BytesIO(written))
    if raises is RuntimeError:
        # The engine's own error, not pyarrow's report of it.
        assert e.value.kind in ("format", None)


def test_failure_before_any_batch_writes_nothing():
    out = Chunks()
    with pytest.raises(RuntimeError, match="^DATA= section not found"):
        cubeflat.to_parquet(io.BytesIO(b"STUB=\"a\";\n"), out)
    assert out.buffer.getvalue() == b""


def test_write_raising_stops_and_is_raised(tmp_path):
    src = tmp_path / "in.px"
    src.write_bytes(BIG)

    class Failing(Chunks):
        def write(self, data):
            if self.buffer.tell() > 10_000:
                raise OSError(28, "No space left on device")
            return super().write(data)

    with pytest.raises(OSError, match="No space left"):
        cubeflat.to_parquet(str(src), Failing(), batch_rows=1000, compression=None)


def test_fifo_is_written_in_place(tmp_path):
    import threading

    src = tmp_path / "in.px"
    src.write_bytes(SMALL_PX)
    fifo = tmp_path / "out.fifo"
    os.mkfifo(fifo)
    got = []

    def read_all():
        with open(fifo, "rb") as f:
            got.append(f.read())

    reader = threading.Thread(target=read_all)
    reader.start()
    cubeflat.to_parquet(str(src), str(fifo))
    reader.join(30)
    assert pq.read_table(io.BytesIO(got[0])).num_rows == 8
    assert os.path.exists(fifo) and not os.path.isfile(fifo)


def test_bad_output_is_a_type_error():
    with pytest.raises(TypeError):
        cubeflat.to_parquet(io.BytesIO(SMALL_PX), 42)
    with pytest.raises(TypeError):
        cubeflat.to_parquet(io.BytesIO(SMALL_PX), b"out.parquet")
