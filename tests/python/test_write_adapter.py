"""How output reaches a Python write(): block sizes, and what happens when
write() raises."""

import _thread
import errno
import io
import os
import threading
import time

import pytest

import cubeflat
from conftest import SMALL_PX, Reader, Sink, big_px, convert_stream, small_csv

FLUSH_THRESHOLD = 65536
BIG_PX = big_px()


@pytest.fixture(scope="module")
def big_csv():
    out = convert_stream(BIG_PX)
    assert len(out) > 3 * FLUSH_THRESHOLD
    return out


@pytest.mark.parametrize("options", [{}, {"include_codes": True}, {"skip_empty": True}])
def test_block_sizes(options):
    sink = Sink()
    cubeflat.convert(Reader(BIG_PX), sink, **options)
    sizes = [len(b) for b in sink.blocks]
    assert len(sizes) >= 3
    assert all(size >= FLUSH_THRESHOLD for size in sizes[:-1]), sizes
    assert 0 < sizes[-1]
    assert sink.data == convert_stream(BIG_PX, **options)
    assert sink.other_calls == []


def test_small_output_is_one_write_at_the_end():
    sink = Sink()
    cubeflat.convert(Reader(SMALL_PX), sink)
    assert sink.blocks == [small_csv()]


def test_header_only_output_is_one_write():
    sink = Sink()
    cubeflat.convert(Reader(SMALL_PX), sink, select={"region": []})
    assert sink.blocks == [b"region,sex,year,value\n"]


def test_long_row_is_passed_whole():
    # One row far longer than the threshold goes out in one block together
    # with what was buffered before it; it is never split.
    value = b"x" * 100_000
    px = b'STUB="a";\nVALUES("a")="only";\nDATA=\n' + value + b";\n"
    sink = Sink()
    cubeflat.convert(Reader(px), sink)
    assert sink.blocks == [b"a,value\nonly," + value + b"\n"]


# --- short writes -----------------------------------------------------------


class Taker(Sink):
    """Takes at most `limit` bytes of each offer and says how many, as an
    unbuffered file or a non-blocking pipe does."""

    def __init__(self, limit):
        super().__init__()
        self.limit = limit
        self.offers = []

    def write(self, data):
        self.offers.append(data)
        self.blocks.append(data[: self.limit])
        return len(self.blocks[-1])


@pytest.mark.parametrize("limit", [1000, FLUSH_THRESHOLD - 1, 3 * FLUSH_THRESHOLD])
def test_short_write_gets_the_rest_offered(big_csv, limit):
    sink = Taker(limit)
    cubeflat.convert(Reader(BIG_PX), sink)
    assert sink.data == big_csv
    # After a short write the next offer is exactly the rest of that block.
    for offer, took, following in zip(sink.offers, sink.blocks, sink.offers[1:]):
        if len(took) < len(offer):
            assert following == offer[len(took) :]


class Counted(int):
    pass


@pytest.mark.parametrize(
    "result",
    [None, object(), True, 10**30, -1, Counted(10**9)],
    ids=["None", "object", "True", "huge", "negative", "int-subclass"],
)
def test_write_result_that_is_no_short_count_means_all_taken(big_csv, result):
    class Odd(Sink):
        def write(self, data):
            super().write(data)
            return result

    sink = Odd()
    cubeflat.convert(Reader(BIG_PX), sink)
    assert sink.data == big_csv


class StallingRaw(io.RawIOBase):
    """A raw writer without a descriptor that would block (returns None)
    `stalls` times before each write it takes."""

    def __init__(self, stalls):
        self.stalls, self.pending, self.taken = stalls, stalls, []

    def writable(self):
        return True

    def write(self, data):
        if self.pending:
            self.pending -= 1
            return None
        self.pending = self.stalls
        self.taken.append(bytes(data))
        return len(data)


def test_raw_writer_that_blocked_once_gets_the_block_again(big_csv):
    out = StallingRaw(stalls=1)
    cubeflat.convert(Reader(BIG_PX), out)
    assert b"".join(out.taken) == big_csv


@pytest.mark.parametrize(
    "make_output",
    [lambda: StallingRaw(stalls=2), lambda: Taker(0)],
    ids=["raw-returns-None", "returns-zero"],
)
def test_writer_that_takes_nothing_is_an_error_not_a_hang(make_output):
    out = make_output()
    with pytest.raises(BlockingIOError, match="^.*write\\(\\) took none of the output") as excinfo:
        cubeflat.convert(Reader(BIG_PX), out)
    assert excinfo.value.errno == errno.EAGAIN


def nonblocking_pipe():
    read_end, write_end = os.pipe()
    os.set_blocking(write_end, False)
    return read_end, open(write_end, "wb", buffering=0)


def test_nonblocking_pipe_gets_everything(big_csv):
    # The pipe holds far less than the table; a slow reader in this process
    # drains it while the converter waits for room.
    read_end, out = nonblocking_pipe()
    received = []

    def drain():
        with open(read_end, "rb", buffering=0) as pipe:
            while chunk := pipe.read(4096):
                received.append(chunk)
                time.sleep(0.0005)

    reader = threading.Thread(target=drain)
    reader.start()
    try:
        cubeflat.convert(Reader(BIG_PX), out)
    finally:
        out.close()
        reader.join()
    assert b"".join(received) == big_csv


def test_ctrl_c_while_waiting_for_a_full_pipe():
    read_end, out = nonblocking_pipe()
    timer = threading.Timer(0.3, _thread.interrupt_main)
    timer.start()
    try:
        with pytest.raises(KeyboardInterrupt):
            cubeflat.convert(Reader(BIG_PX), out)
    finally:
        timer.cancel()
        out.close()
        os.close(read_end)


# --- write() raising --------------------------------------------------------


class DiskFull(OSError):
    pass


class FailingSink(Sink):
    """Raises `error` from the write() call number `fail_at` (1-based)."""

    def __init__(self, fail_at, error):
        super().__init__()
        self.fail_at = fail_at
        self.error = error
        self.offered = []

    def write(self, data):
        self.offered.append(data)
        if len(self.offered) == self.fail_at:
            raise self.error
        return super().write(data)


@pytest.mark.parametrize("fail_at", [1, 2, 3])
def test_failing_threshold_flush(big_csv, fail_at):
    error = DiskFull(28, "No space left on device")
    sink = FailingSink(fail_at, error)
    with pytest.raises(DiskFull) as excinfo:
        cubeflat.convert(Reader(BIG_PX), sink)
    # The very exception write() raised, type, arguments and all.
    assert excinfo.value is error
    assert excinfo.value.errno == 28
    # write() is not called after it failed, and the blocks delivered before
    # the failure are the start of the table.
    assert len(sink.offered) == fail_at
    assert len(sink.offered[-1]) >= FLUSH_THRESHOLD
    assert big_csv.startswith(sink.data)
    assert big_csv.startswith(sink.data + sink.offered[-1])
    assert sink.other_calls == []


def test_failing_final_flush_of_small_output():
    error = ValueError("closed file")
    sink = FailingSink(1, error)
    with pytest.raises(ValueError) as excinfo:
        cubeflat.convert(Reader(SMALL_PX), sink)
    assert excinfo.value is error
    assert sink.offered == [small_csv()]
    assert sink.blocks == []


def test_failing_final_flush_after_threshold_flushes(big_csv):
    n_blocks = len(_block_sizes(BIG_PX))
    error = BrokenPipeError(32, "Broken pipe")
    sink = FailingSink(n_blocks, error)
    with pytest.raises(BrokenPipeError) as excinfo:
        cubeflat.convert(Reader(BIG_PX), sink)
    assert excinfo.value is error
    assert len(sink.offered) == n_blocks
    assert sink.data + sink.offered[-1] == big_csv
    assert len(sink.offered[-1]) < FLUSH_THRESHOLD


def _block_sizes(px):
    sink = Sink()
    cubeflat.convert(Reader(px), sink)
    return [len(b) for b in sink.blocks]


def test_exception_traceback_and_cause_survive():
    def inner():
        raise KeyError("inner")

    class Chained(Sink):
        def write(self, data):
            try:
                inner()
            except KeyError as exc:
                raise RuntimeError("write failed") from exc

    with pytest.raises(RuntimeError, match="^write failed$") as excinfo:
        cubeflat.convert(Reader(SMALL_PX), Chained())
    assert isinstance(excinfo.value.__cause__, KeyError)
    # The traceback still leads into write().
    names = [entry.name for entry in excinfo.traceback]
    assert "write" in names


@pytest.mark.parametrize("error", [KeyboardInterrupt(), SystemExit(3)], ids=["interrupt", "exit"])
def test_base_exceptions_from_write_pass_through(error):
    sink = FailingSink(1, error)
    with pytest.raises(type(error)) as excinfo:
        cubeflat.convert(Reader(SMALL_PX), sink)
    assert excinfo.value is error


def test_engine_error_takes_precedence_over_failing_write():
    # The select error unwinds through the adapter, whose final flush offers
    # the header row to a write() that raises; the engine's error wins.
    sink = FailingSink(1, DiskFull(28, "No space left on device"))
    with pytest.raises(RuntimeError, match=r"^select filter references unknown dimension\(s\): nope$"):
        cubeflat.convert(Reader(SMALL_PX), sink, select={"nope": ["x"]})
    assert sink.offered == [b"region,sex,year,value\n"]


def test_write_without_arguments_signature_fails_cleanly():
    class WrongArity:
        def write(self):
            pass

    with pytest.raises(TypeError, match="argument"):
        cubeflat.convert(Reader(SMALL_PX), WrongArity())


def test_module_works_after_failures(big_csv):
    for fail_at in (1, 2):
        with pytest.raises(DiskFull):
            cubeflat.convert(Reader(BIG_PX), FailingSink(fail_at, DiskFull("x")))
    assert convert_stream(BIG_PX) == big_csv
