"""Between the engine's blocks: progress reports, Ctrl-C and an early stop
after write() failed, in every pairing of paths and file objects."""

import io
import os
import signal
import threading
import time

import pytest

import cubeflat
from conftest import SMALL_PX, Reader, Sink, big_px, small_csv

BIG_PX = big_px()  # 0.1 MB of PX, 0.5 MB of CSV: eight write() blocks
CHECK_INTERVAL = 0.1


class SlowSink(Sink):
    """Takes `delay` seconds per write(), so that a conversion of a few
    blocks lasts long enough for several progress reports."""

    def __init__(self, delay):
        super().__init__()
        self.delay = delay

    def write(self, data):
        time.sleep(self.delay)
        return super().write(data)


class Recorder:
    """A progress callback that records every call: time, thread, arguments."""

    def __init__(self):
        self.calls = []

    def __call__(self, bytes_read, total):
        self.calls.append((time.monotonic(), threading.get_ident(), bytes_read, total))

    @property
    def counts(self):
        return [(n, total) for _, _, n, total in self.calls]


def run(route, tmp_path, px, **options):
    """One conversion of `px` by `route` (input-output): a path or an object
    on each side, the output slowed down so that it takes a while. Returns the
    CSV."""
    source, target = route.split("-")
    src, dst = tmp_path / "in.px", tmp_path / "out.csv"
    src.write_bytes(px)
    sink = SlowSink(0.03)
    cubeflat.convert(
        src if source == "path" else Reader(px),
        dst if target == "path" else sink,
        **options,
    )
    return dst.read_bytes() if target == "path" else sink.data


ROUTES = ["path-path", "path-object", "object-path", "object-object"]


@pytest.mark.parametrize("route", ROUTES)
def test_progress_counts_up_to_the_input_size(tmp_path, route):
    # A slow output gives the stream routes several reports; the path routes
    # get at least the last one.
    progress = Recorder()
    out = run(route, tmp_path, BIG_PX, progress=progress)
    assert out == run(route, tmp_path, BIG_PX)
    counts = progress.counts
    assert counts, "never called"
    assert {total for _, total in counts} == {len(BIG_PX)}
    assert [n for n, _ in counts] == sorted(n for n, _ in counts)
    assert counts[-1][0] == len(BIG_PX)  # ends where the input does
    # From the calling thread.
    assert {thread for _, thread, _, _ in progress.calls} == {threading.get_ident()}
    if route.endswith("object"):
        assert len(counts) >= 2


def test_progress_at_most_ten_times_a_second(tmp_path):
    progress = Recorder()
    run("object-object", tmp_path, big_px(n_a=80), progress=progress)
    times = [t for t, _, _, _ in progress.calls]
    assert len(times) >= 3
    # The last report, at the end, may follow the one before it closely.
    gaps = [b - a for a, b in zip(times, times[1:-1])]
    assert min(gaps) >= CHECK_INTERVAL * 0.95, gaps


def feed_fifo(fifo, head, stop):
    """Writes `head`, then data values until `stop` is set or the reader has
    gone; returns a thread whose `.outcome` says which."""

    def feed():
        try:
            with open(fifo, "wb") as f:
                f.write(head)
                chunk = b"12345 " * 20000
                while not stop.is_set():
                    f.write(chunk)
                thread.outcome = "stopped"
        except BrokenPipeError:
            thread.outcome = "reader gone"

    thread = threading.Thread(target=feed, daemon=True)
    thread.outcome = None
    thread.start()
    return thread


def endless_px_head():
    # 10^9 cells: the conversion ends only when the feeder stops.
    labels = b",".join(b'"%d"' % i for i in range(1000))
    return b'STUB="a","b";\nHEADING="c";\n' + b"".join(
        b'VALUES("%s")=%s;\n' % (name, labels) for name in (b"a", b"b", b"c")
    ) + b"DATA=\n"


@pytest.fixture
def endless_fifo(tmp_path):
    """A FIFO that delivers an endless PX file while the test runs."""
    fifo = tmp_path / "endless.px"
    os.mkfifo(fifo)
    stop = threading.Event()
    feeder = feed_fifo(fifo, endless_px_head(), stop)
    # Without an early stop the conversion would end after this long.
    timer = threading.Timer(30, stop.set)
    timer.start()
    yield fifo, feeder
    stop.set()
    timer.cancel()
    feeder.join(30)


@pytest.mark.parametrize("target", ["path", "object"])
def test_ctrl_c_stops_a_path_conversion_that_would_not_end(tmp_path, endless_fifo, target):
    fifo, feeder = endless_fifo
    sink, dst = Sink(), tmp_path / "out.csv"
    timer = threading.Timer(0.3, os.kill, (os.getpid(), signal.SIGINT))
    timer.start()
    started = time.monotonic()
    try:
        with pytest.raises(KeyboardInterrupt):
            cubeflat.convert(str(fifo), str(dst) if target == "path" else sink)
    finally:
        timer.cancel()
    # Long before the input ended, and within a few checks of the signal
    # (the bound is loose: the machine may be busy).
    assert feeder.outcome != "stopped"  # the input had not ended
    assert time.monotonic() - started < 0.3 + 2.0
    out = dst.read_bytes() if target == "path" else sink.data
    assert out.startswith(b"a,b,c,value\n0,0,0,12345\n")
    if target == "path":
        # The engine's last rows reach a file whole. write() gets blocks cut
        # at 64 KiB, and the one it was given when the signal came is lost.
        assert out.endswith(b",12345\n")


def test_progress_exception_stops_the_conversion(tmp_path, endless_fifo):
    fifo, feeder = endless_fifo
    dst = tmp_path / "out.csv"

    class Enough(Exception):
        pass

    def progress(bytes_read, total):
        assert total is None  # a pipe has no size
        if bytes_read > 1_000_000:
            raise Enough(bytes_read)

    with pytest.raises(Enough):
        cubeflat.convert(fifo, dst, progress=progress)
    assert feeder.outcome != "stopped"  # the input had not ended
    assert dst.read_bytes().startswith(b"a,b,c,value\n")


def test_progress_exception_in_the_stream_branch_is_the_one_raised():
    problem = ValueError("stop here")

    def progress(bytes_read, total):
        raise problem

    sink = SlowSink(0.03)
    with pytest.raises(ValueError) as excinfo:
        cubeflat.convert(Reader(BIG_PX), sink, progress=progress)
    assert excinfo.value is problem
    # Stopped after a few blocks, keeping what was written before.
    full = run_plain(BIG_PX)
    assert 0 < len(sink.data) < len(full)
    assert full.startswith(sink.data)


def run_plain(px):
    sink = Sink()
    cubeflat.convert(Reader(px), sink)
    return sink.data


def test_failed_write_stops_the_engine_at_the_next_block():
    # The engine used to convert the rest of the input into a stream that
    # had gone bad; now it stops, so no report comes after the failure.
    progress = Recorder()
    events = []

    class FailsLate(Sink):
        def write(self, data):
            time.sleep(0.25)  # past the first report's time
            events.append("write")
            raise OSError(28, "No space left on device")

    with pytest.raises(OSError, match="No space left"):
        cubeflat.convert(Reader(BIG_PX), FailsLate(), progress=progress)
    assert events == ["write"]
    assert progress.calls == []


def test_failed_write_stops_reading_a_file(tmp_path, endless_fifo):
    fifo, feeder = endless_fifo

    class Broken(Sink):
        def write(self, data):
            raise BrokenPipeError(32, "Broken pipe")

    with pytest.raises(BrokenPipeError):
        cubeflat.convert(str(fifo), Broken())
    # The engine closed the input instead of reading it to its end.
    feeder.join(30)
    assert feeder.outcome == "reader gone"


@pytest.mark.parametrize("progress", [42, "tqdm"])
def test_progress_must_be_callable(progress):
    reader = Reader(SMALL_PX)
    with pytest.raises(TypeError, match=r"^progress must be None or a callable taking \(bytes_read, total_bytes\)$"):
        cubeflat.convert(reader, Sink(), progress=progress)
    assert reader.calls == 0


def test_progress_is_keyword_only():
    with pytest.raises(TypeError, match="incompatible function arguments"):
        cubeflat.convert(Reader(SMALL_PX), Sink(), False, True, False, None, print)


def test_small_conversion_reports_once_at_the_end():
    progress = Recorder()
    out = io.BytesIO()
    cubeflat.convert(io.BytesIO(SMALL_PX), out, progress=progress)
    assert out.getvalue() == small_csv()
    assert progress.counts == [(len(SMALL_PX), len(SMALL_PX))]
