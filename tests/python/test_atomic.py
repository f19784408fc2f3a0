"""convert(..., atomic=True) and to_parquet() to a path: the output is
replaced only by a whole table; a failure (an error in the data, a full
disk, Ctrl-C) leaves no temporary file and an existing file as it was."""

import gc
import io
import os
import stat
import subprocess
import sys
import textwrap
import threading

import pytest

import cubeflat
from conftest import SMALL_PX, big_px, feed_endless_cube, small_csv

# One value too many: found only after every row has been written.
EXTRA_VALUE_PX = SMALL_PX.replace(b'1.7 "-";', b'1.7 "-" 99;')
# A big cube that fails at its very end, after many blocks.
BIG_BROKEN_PX = big_px(n_a=200)[:-2] + b" 99;\n"
# A cube whose data never end, fed through a FIFO: the conversion is still
# running whenever the progress callback looks, however fast the machine.
ENDLESS = "endless"


def leftovers(folder):
    return sorted(n for n in os.listdir(folder) if n.endswith(".tmp"))


def to_csv(src, dst, **options):
    cubeflat.convert(str(src), str(dst), atomic=True, **options)


def to_parquet(src, dst, **options):
    pytest.importorskip("pyarrow")
    cubeflat.to_parquet(str(src), str(dst), **options)


WRITERS = pytest.mark.parametrize("write", [to_csv, to_parquet], ids=["csv", "parquet"])


def stop_when_temp_exists(folder):
    """A progress callback that raises KeyboardInterrupt (as Ctrl-C does)
    once the temporary output file exists."""
    def progress(done, total):
        if leftovers(folder):
            raise KeyboardInterrupt
    return progress


@WRITERS
@pytest.mark.parametrize(
    ("px", "options", "raises"),
    [
        (EXTRA_VALUE_PX, {}, RuntimeError),
        (BIG_BROKEN_PX, {}, RuntimeError),
        (ENDLESS, "ctrl-c", KeyboardInterrupt),
    ],
    ids=["error-in-last-block", "error-after-many-blocks", "ctrl-c"],
)
@pytest.mark.parametrize("existing", [True, False], ids=["existing", "new"])
def test_failure_leaves_no_temporary_file_and_the_old_file(tmp_path, write, px, options,
                                                           raises, existing):
    src = tmp_path / "in.px"
    feeder = None
    if px is ENDLESS:
        os.mkfifo(src)
        feeder = threading.Thread(target=lambda: feed_endless_cube(open(src, "wb")),
                                  daemon=True)
        feeder.start()
    else:
        src.write_bytes(px)
    dst = tmp_path / "out"
    if existing:
        dst.write_bytes(b"old\n")
        os.chmod(dst, 0o640)
    if options == "ctrl-c":
        options = {"progress": stop_when_temp_exists(tmp_path)}
    # Not pytest.raises: its traceback would keep the conversion's frames,
    # and with them the open FIFO, alive.
    try:
        write(src, dst, **options)
    except raises:
        pass
    else:
        pytest.fail(f"no {raises.__name__}")
    if feeder is not None:
        gc.collect()
        feeder.join(timeout=30)
        assert not feeder.is_alive()
    assert leftovers(tmp_path) == []
    if existing:
        assert dst.read_bytes() == b"old\n"
        assert stat.S_IMODE(dst.stat().st_mode) == 0o640
    else:
        assert not dst.exists()


def test_engine_error_keeps_its_kind_and_place(tmp_path):
    src = tmp_path / "in.px"
    src.write_bytes(EXTRA_VALUE_PX)
    with pytest.raises(RuntimeError, match="^Data section holds 9 values") as e:
        to_csv(src, tmp_path / "out.csv")
    assert e.value.kind in ("format", None)
    assert hasattr(e.value, "line") and hasattr(e.value, "column")


@WRITERS
def test_success_replaces_the_file_keeping_its_mode(tmp_path, write):
    src = tmp_path / "in.px"
    src.write_bytes(SMALL_PX)
    dst = tmp_path / "out"
    dst.write_bytes(b"old\n")
    os.chmod(dst, 0o604)
    inode = dst.stat().st_ino
    write(src, dst)
    assert stat.S_IMODE(dst.stat().st_mode) == 0o604
    assert dst.stat().st_ino != inode
    assert dst.read_bytes() != b"old\n"
    assert leftovers(tmp_path) == []


@pytest.mark.skipif(os.geteuid() != 0, reason="only root may give a file away")
@WRITERS
def test_replaced_file_keeps_owner_and_group(tmp_path, write):
    src = tmp_path / "in.px"
    src.write_bytes(SMALL_PX)
    dst = tmp_path / "out"
    dst.write_bytes(b"old\n")
    os.chown(dst, 65534, 65534)
    write(src, dst)
    st = dst.stat()
    assert (st.st_uid, st.st_gid) == (65534, 65534)


def test_new_file_gets_the_mode_of_a_plain_create(tmp_path):
    src = tmp_path / "in.px"
    src.write_bytes(SMALL_PX)
    old = os.umask(0o027)
    try:
        to_csv(src, tmp_path / "out.csv")
    finally:
        os.umask(old)
    assert stat.S_IMODE((tmp_path / "out.csv").stat().st_mode) == 0o640
    assert (tmp_path / "out.csv").read_bytes() == small_csv()


def test_atomic_output_is_byte_for_byte_the_plain_one(tmp_path):
    src = tmp_path / "in.px"
    src.write_bytes(big_px())
    cubeflat.convert(str(src), str(tmp_path / "plain.csv"), True)
    cubeflat.convert(str(src), str(tmp_path / "atomic.csv"), True, atomic=True)
    assert (tmp_path / "plain.csv").read_bytes() == (tmp_path / "atomic.csv").read_bytes()


@pytest.mark.parametrize("atomic", [False, True])
def test_atomic_to_a_device_writes_in_place(tmp_path, atomic):
    src = tmp_path / "in.px"
    src.write_bytes(SMALL_PX)
    cubeflat.convert(str(src), "/dev/null", atomic=atomic)
    assert stat.S_ISCHR(os.stat("/dev/null").st_mode)


def test_symlink_stays_a_link(tmp_path):
    src = tmp_path / "in.px"
    src.write_bytes(SMALL_PX)
    (tmp_path / "real.csv").write_bytes(b"old\n")
    os.symlink("real.csv", tmp_path / "link.csv")
    to_csv(src, tmp_path / "link.csv")
    assert os.path.islink(tmp_path / "link.csv")
    assert (tmp_path / "real.csv").read_bytes() == small_csv()


def test_folder_as_target_is_an_open_error(tmp_path):
    src = tmp_path / "in.px"
    src.write_bytes(SMALL_PX)
    (tmp_path / "sub").mkdir()
    with pytest.raises(RuntimeError, match="^Failed to open output file$") as e:
        to_csv(src, tmp_path / "sub")
    assert (e.value.kind, e.value.filename) == ("output", str(tmp_path / "sub"))
    assert os.listdir(tmp_path / "sub") == []


# A full disk: a file size limit gives EFBIG on the write that passes it, in
# a child process (the limit is the process's).
FULL_DISK = textwrap.dedent("""
    import resource, signal, sys
    import cubeflat
    signal.signal(signal.SIGXFSZ, signal.SIG_IGN)
    resource.setrlimit(resource.RLIMIT_FSIZE, (100_000, 100_000))
    src, dst, kind = sys.argv[1:]
    try:
        if kind == "csv":
            cubeflat.convert(src, dst, atomic=True)
        else:
            cubeflat.to_parquet(src, dst, compression=None)
    except RuntimeError as e:
        print("RuntimeError", e, getattr(e, "errno", None))
    except OSError as e:
        print("OSError", e.errno)
    else:
        print("no error")
""")


@pytest.mark.parametrize("kind", ["csv", "parquet"])
def test_full_disk_leaves_no_temporary_file(tmp_path, kind):
    if kind == "parquet":
        pytest.importorskip("pyarrow")
    src = tmp_path / "in.px"
    src.write_bytes(big_px(n_a=200))
    dst = tmp_path / "out"
    dst.write_bytes(b"old\n")
    result = subprocess.run([sys.executable, "-c", FULL_DISK, str(src), str(dst), kind],
                            capture_output=True, text=True, timeout=120)
    assert result.returncode == 0, result.stderr
    assert result.stdout != "no error\n"
    if kind == "csv":
        assert result.stdout == f"RuntimeError Failed to write output file {27}\n"
    assert leftovers(tmp_path) == []
    assert dst.read_bytes() == b"old\n"


def test_atomic_with_a_stream_output_is_ignored():
    out = io.BytesIO()

    class Writer:
        def write(self, data):
            out.write(data)

    cubeflat.convert(io.BytesIO(SMALL_PX), Writer(), atomic=True)
    assert out.getvalue() == small_csv()


# A daemon thread writes OUT from an endless input when the program ends:
# the thread is frozen at exit, so only an exit handler can remove its file.
DAEMON_AT_EXIT = textwrap.dedent("""
    import os, sys, threading
    import cubeflat
    out, entry = sys.argv[1], sys.argv[2]
    folder = os.path.dirname(out)
    writing = threading.Event()
    def progress(done, total):
        if any(n.endswith(".tmp") for n in os.listdir(folder)):
            writing.set()
    def run():
        if entry == "convert":
            cubeflat.convert("/dev/stdin", out, atomic=True, progress=progress)
        elif entry == "jsonstat":
            cubeflat.to_jsonstat("/dev/stdin", out, progress=progress)
        else:
            cubeflat.to_parquet("/dev/stdin", out, progress=progress)
    threading.Thread(target=run, daemon=True).start()
    if not writing.wait(60):
        sys.exit(3)
""")


@pytest.mark.parametrize("entry", ["convert", "jsonstat", "parquet"])
def test_exit_during_a_daemon_thread_leaves_no_temporary_file(tmp_path, entry):
    if entry == "parquet":
        pytest.importorskip("pyarrow")
    dst = tmp_path / "out.csv"
    child = subprocess.Popen([sys.executable, "-c", DAEMON_AT_EXIT, str(dst), entry],
                             stdin=subprocess.PIPE, stderr=subprocess.PIPE)
    feeder = threading.Thread(target=feed_endless_cube, args=(child.stdin,), daemon=True)
    feeder.start()
    try:
        child.wait(timeout=120)
    finally:
        child.kill()
    feeder.join(30)
    err = child.stderr.read().decode(errors="replace")
    child.stderr.close()
    assert child.returncode == 0, err
    assert leftovers(tmp_path) == []
    assert not dst.exists()
