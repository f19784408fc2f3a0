"""The `cubeflat` shell command, run as a subprocess the way a user runs it:
options, pipes, batches, character sets, --info, atomic outputs, exit
statuses."""

import contextlib
import io
import json
import os
import pty
import re
import shlex
import shutil
import signal
import socket
import stat
import subprocess
import sys
import sysconfig
import tempfile
import textwrap
import threading
import time
from importlib import metadata

import pytest

from cubeflat import cli as cubeflat_cli
from conftest import command_place, forked_as_nobody


def _command():
    # The script pip installed for this interpreter, so the test does not
    # pick up another environment's `cubeflat` from PATH.
    script = os.path.join(sysconfig.get_path("scripts"), "cubeflat")
    if os.path.exists(script):
        return script
    found = shutil.which("cubeflat")
    if found is None:
        pytest.fail("the cubeflat command is not installed (pip install .)")
    return found


CUBEFLAT = _command()

# Every cell has its own value; a label needs CSV quoting; one value is
# missing.
PX = (
    b'STUB="region";\n'
    b'HEADING="year";\n'
    b'VALUES("region")="North","South, coast";\n'
    b'CODES("region")="N","S";\n'
    b'VALUES("year")="2020","2021";\n'
    b"DATA=\n"
    b"1 2\n"
    b". 4;\n"
)
CSV = (
    b"region,year,value\n"
    b"North,2020,1\n"
    b"North,2021,2\n"
    b'"South, coast",2020,\n'
    b'"South, coast",2021,4\n'
)
BROKEN_PX = b'STUB="region";\nno data section here\n'

# "Caf\xe9" is Windows-1252 for Café; 0x81 is a byte that Windows-1252 lacks.
CP1252_PX = (
    b'STUB="place";\n'
    b'VALUES("place")="Caf\xe9","Bar";\n'
    b"DATA=\n"
    b"5 6;\n"
)


def run(*args, stdin=b"", cwd=None, **kwargs):
    return subprocess.run([CUBEFLAT, *args], input=stdin, capture_output=True,
                          cwd=cwd, timeout=60, **kwargs)


def leftovers(directory):
    """Names of temporary files left in `directory`."""
    return sorted(n for n in os.listdir(directory) if n.endswith(".tmp"))


@pytest.fixture
def work(tmp_path):
    (tmp_path / "in.px").write_bytes(PX)
    (tmp_path / "broken.px").write_bytes(BROKEN_PX)
    return tmp_path


@pytest.mark.parametrize(
    ("options", "expected"),
    [
        ([], CSV),
        (["--codes"],
         b"region_code,region_label,year_code,year_label,value\n"
         b"N,North,2020,2020,1\n"
         b"N,North,2021,2021,2\n"
         b'S,"South, coast",2020,2020,\n'
         b'S,"South, coast",2021,2021,4\n'),
        (["--codes", "--no-labels"],
         b"region,year,value\nN,2020,1\nN,2021,2\nS,2020,\nS,2021,4\n"),
        (["--skip-empty"],
         b'region,year,value\nNorth,2020,1\nNorth,2021,2\n"South, coast",2021,4\n'),
        # A quoted value keeps its comma instead of becoming two values.
        (["--select", 'region="South, coast"'],
         b'region,year,value\n"South, coast",2020,\n"South, coast",2021,4\n'),
        # Two dimensions in two options both apply.
        (["--select", "region=N", "--select", "year=2021"],
         b"region,year,value\nNorth,2021,2\n"),
        # The same dimension twice adds up rather than one option winning.
        (["--select", "year=2020", "--select", " year=2021", "--skip-empty"],
         b'region,year,value\nNorth,2020,1\nNorth,2021,2\n"South, coast",2021,4\n'),
        # A code and a label in one list, with a space after the comma.
        (["--select", "region=S, North", "--select", "year=2021"],
         b'region,year,value\nNorth,2021,2\n"South, coast",2021,4\n'),
    ],
    ids=["default", "codes", "codes-no-labels", "skip-empty",
         "quoted-comma", "two-dims", "same-dim-twice", "code-and-label"],
)
def test_options(work, options, expected):
    result = run(*options, "in.px", cwd=work)
    assert (result.returncode, result.stderr) == (0, b"")
    assert result.stdout == expected


@pytest.mark.parametrize("route", ["file-stdout", "file-dash", "stdin-stdout",
                                   "stdin-file", "file-file"])
def test_inputs_and_outputs(work, route):
    source, target = route.split("-")
    args = ["in.px" if source == "file" else "-"]
    if target in ("file", "dash"):
        args.append("out.csv" if target == "file" else "-")
    result = run(*args, stdin=PX if source == "stdin" else b"", cwd=work)
    assert (result.returncode, result.stderr) == (0, b"")
    if target == "file":
        assert result.stdout == b""
        assert (work / "out.csv").read_bytes() == CSV
    else:
        assert result.stdout == CSV
    assert leftovers(work) == []


@pytest.mark.parametrize(
    ("args", "stdin", "message"),
    [
        (["missing.px"], b"",
         "cubeflat: missing.px: Failed to open input file: missing.px: No such file or directory"),
        (["."], b"", "cubeflat: .: Failed to open input file: .: Is a directory"),
        (["broken.px"], b"", "cubeflat: broken.px: DATA= section not found in PX file"),
        (["-"], BROKEN_PX, "cubeflat: <stdin>: DATA= section not found in PX file"),
        # The converter's own message, every unknown name and value in it.
        (["--select", "regoin=N", "in.px"], b"",
         "cubeflat: in.px: select filter references unknown dimension(s): regoin"),
        (["--select", "region=X", "in.px"], b"",
         "cubeflat: in.px: select filter references unknown value(s): region=X"),
        (["in.px", "nodir/out.csv"], b"",
         "cubeflat: in.px: Failed to open output file: nodir/out.csv: No such file or directory"),
        (["in.px", "."], b"", "cubeflat: in.px: Failed to open output file: .: Is a directory"),
    ],
    ids=["missing", "directory-input", "broken", "broken-stdin", "unknown-dim",
         "unknown-value", "no-output-dir", "directory-output"],
)
def test_errors(work, args, stdin, message):
    result = run(*args, stdin=stdin, cwd=work)
    assert result.returncode == 1
    assert result.stderr.decode().splitlines()[-1] == message
    assert len(result.stderr.decode().splitlines()) == 1
    assert leftovers(work) == []


@pytest.mark.parametrize("markers", ["flag", "empty"])
def test_markers_refuse_a_value_that_is_no_number(work, markers):
    """The value column is numeric then: `n/a` used to be written as it was,
    with exit status 0."""
    (work / "bad.px").write_bytes(PX.replace(b". 4;", b". n/a;"))
    result = run("--markers", markers, "bad.px", "out.csv", cwd=work)
    assert result.returncode == 1
    assert result.stderr.decode() == (
        "cubeflat: bad.px:8:3: Value is neither a number nor a missing-value marker: "
        "'n/a' in cell region=South, coast, year=2021\n")
    assert not (work / "out.csv").exists()
    assert leftovers(work) == []
    # `keep` writes it as it is.
    kept = run("bad.px", cwd=work)
    assert (kept.returncode, kept.stderr) == (0, b"")
    assert kept.stdout.endswith(b'"South, coast",2021,n/a\n')


def test_error_in_the_input_is_reported_at_its_place(work):
    # FILE:LINE:COLUMN: as compilers write it, where the module knows the
    # place of the fault (here `n/a`, line 8, column 3); the plain form
    # where it does not.
    import cubeflat

    (work / "bad.px").write_bytes(PX.replace(b". 4;", b". n/a;"))
    with pytest.raises(RuntimeError) as probe:
        cubeflat.convert(str(work / "bad.px"), io.BytesIO(), markers="flag")
    place = ""
    message = str(probe.value)
    if getattr(probe.value, "line", None) is not None:
        assert (probe.value.line, probe.value.column) == (8, 3)
        place = "8:3:"
        # The place once: the Python error's own text ends in it too.
        assert message.endswith(" (line 8, column 3)")
        message = message[: -len(" (line 8, column 3)")]
    result = run("--markers", "flag", "bad.px", cwd=work)
    assert (result.returncode, result.stderr.decode()) == (
        1, f"cubeflat: bad.px:{place} {message}\n")


# CODES one short of VALUES, as in a real file from Sweden.
SHORT_CODES_PX = PX.replace(b'CODES("region")="N","S";', b'CODES("region")="N";')
SHORT_CODES_ERROR = "VALUES and CODES count mismatch for dimension 'region': 2 values vs 1 codes"


@pytest.mark.parametrize(
    ("args", "status", "stderr"),
    [
        (["short.px", "out.csv"], 0, "warning: " + SHORT_CODES_ERROR + "; its labels serve as its codes"),
        (["--info", "short.px"], 0, "warning: " + SHORT_CODES_ERROR + "; its labels serve as its codes"),
        (["-o", "outdir", "short.px"], 0, "warning: " + SHORT_CODES_ERROR + "; its labels serve as its codes"),
        (["--format", "parquet", "short.px", "out.parquet"], 0,
         "warning: " + SHORT_CODES_ERROR + "; its labels serve as its codes"),
        # An error: the place of the CODES statement.
        (["--codes", "short.px", "out.csv"], 1, SHORT_CODES_ERROR),
    ],
    ids=["csv", "info", "outdir", "parquet", "codes"],
)
def test_codes_of_the_wrong_length(work, args, status, stderr):
    if "parquet" in args:
        pytest.importorskip("pyarrow")
    (work / "short.px").write_bytes(SHORT_CODES_PX)
    result = run(*args, cwd=work)
    assert result.returncode == status
    place = (command_place(SHORT_CODES_PX, SHORT_CODES_PX.index(b'CODES("region")'))
             if status else "")
    assert result.stderr.decode() == f"cubeflat: short.px{place}: {stderr}\n"
    if args[0] == "short.px":
        assert (work / "out.csv").read_bytes() == CSV
    assert leftovers(work) == []


@pytest.mark.parametrize(
    ("args", "complaint"),
    [
        ([], "required"),
        (["a.px", "b.csv", "c.csv"], "several inputs need -o OUTDIR"),
        # Without -o the second PX file would be overwritten with CSV.
        (["a.px", "b.px"], "looks like a PX file"),
        (["-o", "out", "-"], "standard input"),
        (["-o", "out", "x/a.px", "y/a.px"], "would both write"),
        (["-j", "0", "-o", "out", "a.px"], "--jobs"),
        # Without -o there is one file: -j would be ignored.
        (["-j", "2", "a.px"], "-j/--jobs needs -o OUTDIR"),
        # Neither labels nor codes: a table without dimension columns.
        (["--no-labels", "a.px"], "--no-labels needs --codes"),
        (["--select", "region", "a.px"], "DIM=VALUE"),
        (["--select", "=N", "a.px"], "DIM=VALUE"),
        (["--select", "region=", "a.px"], "no value"),
        (["--select", 'region="N', "a.px"], "bad value list"),
        (["--encoding", "no-such-codec", "a.px"], "unknown encoding"),
        # A Python codec, but not a character set of PX files.
        (["--encoding", "base64", "a.px"], "unknown encoding"),
        (["--markers", "drop", "a.px"], "invalid choice"),
        (["--info", "-o", "out", "a.px"], "--info writes no files"),
        (["--no-such-option", "a.px"], "unrecognized"),
    ],
)
def test_usage_errors(tmp_path, args, complaint):
    result = run(*args, cwd=tmp_path)
    assert result.returncode == 2
    assert complaint in result.stderr.decode()
    assert result.stderr.decode().startswith("usage: cubeflat")
    # Refused before anything was created.
    assert os.listdir(tmp_path) == []


def test_version():
    result = run("--version")
    assert result.returncode == 0
    assert result.stdout.decode() == f"cubeflat {metadata.version('cubeflat')}\n"


def test_help_examples_run(tmp_path):
    """The examples in --help are real: each one works as printed."""
    help_text = run("--help").stdout.decode()
    examples = re.findall(r"^  (cubeflat .*)$", help_text, re.MULTILINE)
    assert len(examples) >= 2
    shutil.copy(os.path.join(os.path.dirname(__file__), "..", "..", "examples",
                             "population.px"), tmp_path)
    (tmp_path / "data").mkdir()
    cp1252 = (tmp_path / "population.px").read_text("utf-8").encode("cp1252")
    (tmp_path / "data" / "a.px").write_bytes(cp1252)
    (tmp_path / "data" / "b.px").write_bytes(cp1252)
    for example in examples:
        command = example.replace("cubeflat ", shlex.quote(CUBEFLAT) + " ", 1)
        result = subprocess.run(["bash", "-o", "pipefail", "-c", command],
                                cwd=tmp_path, capture_output=True, timeout=60)
        assert (result.returncode, result.stderr) == (0, b""), example
    assert (tmp_path / "population.csv").read_bytes().startswith(
        b"region,sex,year,value\nNorth,Men,2022,512.4\n")
    assert "Île-de-Ville" in (tmp_path / "csv" / "a.csv").read_text("utf-8")


class TestAtomicOutput:
    def test_failure_keeps_existing_file(self, work):
        (work / "out.csv").write_bytes(b"keep me\n")
        result = run("broken.px", "out.csv", cwd=work)
        assert result.returncode == 1
        assert (work / "out.csv").read_bytes() == b"keep me\n"
        assert leftovers(work) == []

    def test_failure_after_header_leaves_no_file(self, work):
        # The converter writes the header row before it rejects the filter.
        result = run("--select", "region=X", "in.px", "out.csv", cwd=work)
        assert result.returncode == 1
        assert not (work / "out.csv").exists()
        assert leftovers(work) == []

    def test_success_replaces_file_and_keeps_its_mode(self, work):
        (work / "out.csv").write_bytes(b"old\n")
        os.chmod(work / "out.csv", 0o640)
        assert run("in.px", "out.csv", cwd=work).returncode == 0
        assert (work / "out.csv").read_bytes() == CSV
        assert stat.S_IMODE(os.stat(work / "out.csv").st_mode) == 0o640

    def test_new_file_gets_usual_mode(self, work):
        # Temporary files are created private; the result must not stay so.
        old = os.umask(0o022)
        try:
            assert run("in.px", "out.csv", cwd=work).returncode == 0
        finally:
            os.umask(old)
        assert stat.S_IMODE(os.stat(work / "out.csv").st_mode) == 0o644

    def test_output_through_symlink_updates_the_target(self, work):
        (work / "real").mkdir()
        (work / "real" / "data.csv").write_bytes(b"old\n")
        os.symlink("real/data.csv", work / "link.csv")
        assert run("in.px", "link.csv", cwd=work).returncode == 0
        assert os.path.islink(work / "link.csv")
        assert (work / "real" / "data.csv").read_bytes() == CSV

    @pytest.mark.parametrize("how", ["symlink", "hardlink", "stdout"])
    def test_same_file_refused(self, work, how):
        victim = work / "in.px"
        if how == "symlink":
            os.symlink("in.px", work / "out.csv")
        elif how == "hardlink":
            os.link(victim, work / "out.csv")
        if how == "stdout":
            with open(victim, "ab") as appended:
                result = subprocess.run([CUBEFLAT, "in.px"], cwd=work,
                                        stdout=appended, stderr=subprocess.PIPE,
                                        timeout=60)
        else:
            result = run("in.px", "out.csv", cwd=work)
        assert result.returncode == 1
        assert result.stderr.decode() == (
            "cubeflat: in.px: Input and output are the same file\n")
        assert victim.read_bytes() == PX
        assert leftovers(work) == []

    def test_same_file_through_stdin_refused(self, work):
        os.link(work / "in.px", work / "out.csv")
        with open(work / "in.px", "rb") as same:
            result = subprocess.run([CUBEFLAT, "-", "out.csv"], cwd=work,
                                    stdin=same, stderr=subprocess.PIPE,
                                    timeout=60)
        assert result.returncode == 1
        assert result.stderr.decode() == (
            "cubeflat: <stdin>: Input and output are the same file\n")
        assert (work / "in.px").read_bytes() == PX

    def test_fifo_output_is_written_in_place(self, work):
        # A pipe (or a device) can't be replaced by renaming, and must not be.
        fifo = work / "out.csv"
        os.mkfifo(fifo)
        received = []
        # A daemon: if the command never opens the pipe, the test still ends.
        reader = threading.Thread(
            target=lambda: received.append(fifo.read_bytes()), daemon=True)
        reader.start()
        result = run("in.px", "out.csv", cwd=work)
        reader.join(60)
        assert result.returncode == 0
        assert received == [CSV]
        assert stat.S_ISFIFO(os.stat(fifo).st_mode)
        assert leftovers(work) == []

    def test_full_stdout(self, work):
        with open("/dev/full", "wb") as full:
            result = subprocess.run([CUBEFLAT, "in.px"], cwd=work, stdout=full,
                                    stderr=subprocess.PIPE, timeout=60)
        assert result.returncode == 1
        # One line, and no second complaint from the interpreter at exit.
        assert result.stderr.decode() == (
            "cubeflat: in.px: Failed to write output file: <stdout>: "
            "No space left on device\n")


class TestReplacedFiles:
    def test_long_name_still_gets_a_temporary_file(self, work):
        # ".<name>.<random>.tmp" would pass the 255-byte limit of a name.
        name = "a" * 240 + ".csv"
        result = run("in.px", name, cwd=work)
        assert (result.returncode, result.stderr) == (0, b"")
        assert (work / name).read_bytes() == CSV
        assert leftovers(work) == []

    @pytest.mark.skipif(os.geteuid() != 0, reason="only root may give a file away")
    def test_replaced_file_keeps_owner_and_group(self, work):
        (work / "out.csv").write_bytes(b"old\n")
        os.chown(work / "out.csv", 65534, 65534)
        assert run("in.px", "out.csv", cwd=work).returncode == 0
        st = os.stat(work / "out.csv")
        assert (st.st_uid, st.st_gid) == (65534, 65534)
        assert (work / "out.csv").read_bytes() == CSV

    @pytest.mark.parametrize(
        ("folder_mode", "existing_mode", "source", "status", "message"),
        [
            # `>` refuses a file without write permission; so does the
            # command, instead of renaming another file over it.
            (0o777, 0o444, "in.px", 1,
             "cubeflat: in.px: Failed to open output file: out.csv: Permission denied\n"),
            # A writable file in a folder closed to new files: refused, as
            # writing it in place would leave it cut short by a failure,
            # such as a data error after the first rows (it once did).
            (0o555, 0o666, "in.px", 1,
             "cubeflat: in.px: Failed to open output file: out.csv: Permission denied (its folder "
             "takes no temporary file; redirect standard output to write it in place)\n"),
            (0o555, 0o666, "extra.px", 1,
             "cubeflat: extra.px: Failed to open output file: out.csv: Permission denied (its folder "
             "takes no temporary file; redirect standard output to write it in place)\n"),
            (0o555, None, "in.px", 1,
             "cubeflat: in.px: Failed to open output file: out.csv: Permission denied\n"),
        ],
        ids=["read-only-file", "writable-file-in-read-only-folder",
             "data-error-into-writable-file-in-read-only-folder", "new-file-in-read-only-folder"],
    )
    def test_permissions_as_the_shell_sees_them(self, folder_mode, existing_mode, source, status,
                                                message):
        folder = tempfile.mkdtemp(prefix="cubeflat-perm-")
        try:
            os.chmod(folder, 0o777)
            with open(os.path.join(folder, "in.px"), "wb") as f:
                f.write(PX)
            # One value too many: found after every row has been written.
            with open(os.path.join(folder, "extra.px"), "wb") as f:
                f.write(PX.replace(b". 4;", b". 4 5;"))
            out = os.path.join(folder, "out.csv")
            if existing_mode is not None:
                with open(out, "wb") as f:
                    f.write(b"old\n")
                os.chmod(out, existing_mode)
                inode = os.stat(out).st_ino
            os.chmod(folder, folder_mode)
            assert main_unprivileged(folder, source, "out.csv") == (status, message)
            if existing_mode is None:
                assert not os.path.exists(out)
            else:
                with open(out, "rb") as f:
                    assert f.read() == (CSV if status == 0 else b"old\n")
                assert os.stat(out).st_ino == inode
            assert leftovers(folder) == []
        finally:
            os.chmod(folder, 0o777)
            shutil.rmtree(folder)


def main_unprivileged(folder, *args):
    """Runs the command's main() from `folder` as user nobody (see
    forked_as_nobody); returns the exit status and standard error."""
    def child(err):
        os.dup2(err, 2)
        sys.stderr = open(2, "w", closefd=False)
        os.chdir(folder)
        return cubeflat_cli.main(list(args))

    return forked_as_nobody(child)


class TestStandardStreams:
    @pytest.mark.parametrize("output", [[], ["-"], ["/dev/stdout"], ["/dev/fd/1"]],
                             ids=["none", "dash", "dev-stdout", "dev-fd-1"])
    def test_appending_redirection_appends(self, work, output):
        # `cubeflat in.px /dev/stdout >> log.csv` used to replace log.csv.
        log = work / "log.csv"
        log.write_bytes(b"existing\n")
        with open(log, "ab") as appended:
            result = subprocess.run([CUBEFLAT, "in.px", *output], cwd=work, stdout=appended,
                                    stderr=subprocess.PIPE, timeout=60)
        assert (result.returncode, result.stderr) == (0, b"")
        assert log.read_bytes() == b"existing\n" + CSV
        assert leftovers(work) == []

    def test_output_continues_where_the_shell_left_it(self, work):
        # `{ echo first; cubeflat in.px /dev/stdout; } > out.csv`
        with open(work / "out.csv", "wb") as shared:
            shared.write(b"first\n")
            shared.flush()
            result = subprocess.run([CUBEFLAT, "in.px", "/dev/stdout"], cwd=work, stdout=shared,
                                    stderr=subprocess.PIPE, timeout=60)
        assert (result.returncode, result.stderr) == (0, b"")
        assert (work / "out.csv").read_bytes() == b"first\n" + CSV

    @pytest.mark.parametrize("route", ["stdin-pipe", "stdin-file", "stdout", "stdin-stdout"])
    def test_memory_stays_flat(self, tmp_path, route):
        # A 40 MB input must not be held whole: the peak memory of the
        # command may grow by a fraction of it over a tiny conversion.
        (tmp_path / "small.px").write_bytes(PX)
        big = tmp_path / "big.px"
        big.write_bytes(wide_px(1000, 1000, b"9" * 40))
        size = big.stat().st_size
        assert size > 40_000_000
        small_rss = peak_rss(route, tmp_path / "small.px", tmp_path)
        big_rss = peak_rss(route, big, tmp_path)
        assert big_rss - small_rss < size / 4, (small_rss, big_rss)


def wide_px(n_a, n_b, value):
    """n_a x n_b cells, every value `value`."""
    labels = [b",".join(b'"%s%d"' % (name, i) for i in range(n)) for name, n in ((b"a", n_a), (b"b", n_b))]
    return (b'STUB="a";\nHEADING="b";\nVALUES("a")=' + labels[0] + b';\nVALUES("b")=' + labels[1] +
            b";\nDATA=\n" + (value + b" ") * (n_a * n_b) + b";\n")


# Runs the command's main() and reports its peak memory. VmHWM of the new
# process: the rusage of a child also counts what its parent held when it
# forked.
PEAK_RSS_RUNNER = """
import sys\nfrom cubeflat import cli as cubeflat_cli
status = cubeflat_cli.main(sys.argv[1:])
with open("/proc/self/status") as f:
    peak = [line.split()[1] for line in f if line.startswith("VmHWM:")][0]
sys.stderr.write(f"peak {peak}\\n")
sys.exit(status)
"""


def peak_rss(route, px, cwd):
    """Peak resident memory in bytes of one run of the command on `px`:
    `stdin-*` gives it through standard input (a pipe or the file itself),
    `*stdout` takes the CSV from standard output, otherwise files."""
    args = ["-" if route.startswith("stdin") else str(px)]
    if not route.endswith("stdout"):
        args.append(str(cwd / "out.csv"))
    # Under AddressSanitizer freed blocks wait in a quarantine, which would
    # count as memory held; elsewhere the option means nothing.
    asan = os.environ.get("ASAN_OPTIONS", "")
    env = dict(os.environ, ASAN_OPTIONS=f"{asan}:quarantine_size_mb=0:thread_local_quarantine_size_kb=0")
    with contextlib.ExitStack() as stack:
        stdin = subprocess.PIPE if route == "stdin-pipe" else (
            stack.enter_context(open(px, "rb")) if route.startswith("stdin") else subprocess.DEVNULL)
        proc = stack.enter_context(subprocess.Popen(
            [sys.executable, "-c", PEAK_RSS_RUNNER, *args], cwd=cwd, env=env, stdin=stdin,
            stdout=subprocess.DEVNULL, stderr=subprocess.PIPE))
        if route == "stdin-pipe":
            with open(px, "rb") as source, proc.stdin:
                shutil.copyfileobj(source, proc.stdin, 1 << 20)
        err = proc.stderr.read().decode()
        proc.wait(60)
    assert proc.returncode == 0, err
    match = re.fullmatch(r"peak (\d+)\n", err)
    assert match, err
    return int(match.group(1)) * 1024


class TestBatch:
    def test_one_failing_file_does_not_stop_the_others(self, work):
        (work / "other.px").write_bytes(PX.replace(b". 4", b"3 4"))
        result = run("-o", "out", "-j", "2", "in.px", "broken.px", "other.px",
                     cwd=work)
        assert result.returncode == 1
        assert result.stderr.decode() == (
            "cubeflat: broken.px: DATA= section not found in PX file\n")
        assert sorted(os.listdir(work / "out")) == ["in.csv", "other.csv"]
        assert (work / "out" / "in.csv").read_bytes() == CSV
        assert (work / "out" / "other.csv").read_bytes() == CSV.replace(
            b"2020,\n", b"2020,3\n")

    def test_many_files_on_threads(self, work):
        names = []
        for i in range(12):
            px = PX.replace(b"1 2", f"{i} {i + 100}".encode())
            (work / f"f{i}.px").write_bytes(px)
            names.append(f"f{i}.px")
        result = run("-o", "out", "-j", "2", "--codes", *names, cwd=work)
        assert (result.returncode, result.stderr) == (0, b"")
        for i in range(12):
            csv = (work / "out" / f"f{i}.csv").read_bytes()
            assert csv.splitlines()[1:3] == [f"N,North,2020,2020,{i}".encode(),
                                             f"N,North,2021,2021,{i + 100}".encode()]
        assert leftovers(work / "out") == []

    def test_outdir_that_is_a_file(self, work):
        result = run("-o", "in.px", "broken.px", cwd=work)
        assert result.returncode == 1
        assert result.stderr.decode() == "cubeflat: in.px: Not a directory\n"


class TestEncoding:
    @pytest.mark.parametrize("via_stdin", [False, True])
    def test_cp1252_becomes_utf8(self, tmp_path, via_stdin):
        (tmp_path / "cp.px").write_bytes(CP1252_PX)
        args = ["--encoding", "cp1252", "-" if via_stdin else "cp.px"]
        result = run(*args, stdin=CP1252_PX if via_stdin else b"",
                     cwd=tmp_path)
        assert (result.returncode, result.stderr) == (0, b"")
        assert result.stdout == "place,value\nCafé,5\nBar,6\n".encode("utf-8")

    def test_cp1252_to_file(self, tmp_path):
        (tmp_path / "cp.px").write_bytes(CP1252_PX)
        result = run("--encoding", "windows-1252", "cp.px", "out.csv",
                     cwd=tmp_path, env=dict(os.environ, TMPDIR=str(tmp_path)))
        assert (result.returncode, result.stderr) == (0, b"")
        assert (tmp_path / "out.csv").read_text("utf-8") == "place,value\nCafé,5\nBar,6\n"
        assert leftovers(tmp_path) == []

    # The command once asked the converter about a name with an ASCII file,
    # which means nothing in UTF-16, and refused these names.
    @pytest.mark.parametrize(("name", "codec"), [("utf-16", "utf-16"), ("UTF-16LE", "utf-16-le"),
                                                 ("utf-16-be", "utf-16-be")])
    def test_utf16_is_a_known_encoding(self, tmp_path, name, codec):
        (tmp_path / "u16.px").write_bytes(CP1252_PX.decode("cp1252").encode(codec))
        result = run("--encoding", name, "u16.px", cwd=tmp_path)
        assert (result.returncode, result.stderr) == (0, b"")
        assert result.stdout == "place,value\nCafé,5\nBar,6\n".encode("utf-8")

    def test_bytes_pass_through_with_encoding_none(self, tmp_path):
        (tmp_path / "cp.px").write_bytes(CP1252_PX)
        result = run("--encoding", "none", "cp.px", cwd=tmp_path)
        assert result.stdout == b"place,value\nCaf\xe9,5\nBar,6\n"

    @pytest.mark.parametrize(
        ("head", "label"),
        [
            (b'CHARSET="ANSI";\n', "Café"),  # Windows-1252
            (b"", "CafÚ"),  # no CHARSET: DOS code page 850
            (b'CODEPAGE="iso-8859-15";\n', "Café"),
        ],
        ids=["ansi", "dos", "codepage"],
    )
    def test_detected_by_default(self, tmp_path, head, label):
        (tmp_path / "cp.px").write_bytes(head + CP1252_PX)
        result = run("cp.px", cwd=tmp_path)
        assert (result.returncode, result.stderr) == (0, b"")
        assert result.stdout.decode("utf-8") == f"place,value\n{label},5\nBar,6\n"

    def test_undecodable_byte_is_named_with_its_offset(self, tmp_path):
        px = CP1252_PX.replace(b"Bar", b"B\x81r")
        (tmp_path / "cp.px").write_bytes(px)
        result = run("--encoding", "cp1252", "cp.px", "out.csv", cwd=tmp_path,
                     env=dict(os.environ, TMPDIR=str(tmp_path)))
        assert result.returncode == 1
        offset = px.index(b"\x81")
        assert result.stderr.decode() == (
            f"cubeflat: cp.px{command_place(px, offset)}: Input is not valid cp1252: "
            f"byte 0x81 at offset "
            f"{offset}\n")
        assert os.listdir(tmp_path) == ["cp.px"]

    # Offsets count the whole input, also past the first MiB, and a
    # sequence broken by an ASCII byte is named by its first byte.
    @pytest.mark.parametrize(
        ("at_edge", "bad"),
        [
            ("é".encode(), b"\xff"),  # fine across the edge, bad byte later
            (b"\xc3", b""),  # lead byte ends the block, its follower is bad
        ],
        ids=["split-character", "split-sequence-broken"],
    )
    def test_offset_counts_across_read_blocks(self, tmp_path, at_edge, bad):
        block = 1 << 20
        head = b'STUB="place";\nNOTE="'
        pad = b"x" * (block - len(head) - 1)
        px = head + pad + at_edge + b'";\nVALUES("place")="A' + bad + b'B";\nDATA=\n1;\n'
        assert px[block - 1:block] == at_edge[:1]
        (tmp_path / "big.px").write_bytes(px)
        result = run("--encoding", "utf-8", "big.px", cwd=tmp_path)
        assert result.returncode == 1
        offset = px.index(b"\xff") if bad else block - 1
        byte = px[offset]
        assert result.stderr.decode() == (
            f"cubeflat: big.px{command_place(px, offset)}: Input is not valid utf-8: "
            f"byte 0x{byte:02X} "
            f"at offset {offset}\n")

    def test_character_across_read_blocks_decodes(self, tmp_path):
        block = 1 << 20
        head = b'STUB="place";\nVALUES("place")="'
        pad = b"x" * (block - len(head) - 1)
        px = head + pad + "é".encode() + b'";\nDATA=\n1;\n'
        (tmp_path / "big.px").write_bytes(px)
        result = run("--encoding", "utf-8", "big.px", cwd=tmp_path)
        assert (result.returncode, result.stderr) == (0, b"")
        assert result.stdout == b"place,value\n" + pad + "é".encode() + b",1\n"


# Two languages; a special value in each spelling the flag column shows.
MULTILINGUAL_PX = (
    'CHARSET="ANSI";\n'
    'LANGUAGE="fi";\n'
    'LANGUAGES="fi","en";\n'
    'TITLE="Väestö";\n'
    'TITLE[en]="Population";\n'
    'STUB="alue";\n'
    'STUB[en]="area";\n'
    'VALUES("alue")="Koko maa","Pohjois-Savo","Åland";\n'
    'VALUES[en]("area")="Whole country","North Savo","Åland";\n'
    'CODES("alue")="SSS","MK11","MK21";\n'
    "DATA=\n"
    '12 ".." -;\n'
).encode("cp1252")


class TestTextOptions:
    @pytest.mark.parametrize(
        ("options", "expected"),
        [
            ([], "alue,value\nKoko maa,12\nPohjois-Savo,\"\"\"..\"\"\"\nÅland,-\n"),
            (["--language", "en", "--markers", "empty", "--skip-empty"],
             "area,value\nWhole country,12\n"),
            (["--markers", "flag", "--codes", "--no-labels"],
             "alue,value,flag\nSSS,12,\nMK11,,..\nMK21,,-\n"),
        ],
        ids=["default", "language-empty", "flag"],
    )
    def test_language_and_markers(self, tmp_path, options, expected):
        (tmp_path / "fi.px").write_bytes(MULTILINGUAL_PX)
        result = run(*options, "fi.px", cwd=tmp_path)
        assert (result.returncode, result.stderr) == (0, b"")
        assert result.stdout.decode("utf-8") == expected

    def test_unknown_language(self, tmp_path):
        (tmp_path / "fi.px").write_bytes(MULTILINGUAL_PX)
        result = run("--language", "sv", "fi.px", cwd=tmp_path)
        assert result.returncode == 1
        assert result.stderr.decode() == (
            "cubeflat: fi.px: Language not in PX file: sv (languages: fi, en)\n")

    def test_info_is_readable(self, tmp_path):
        (tmp_path / "fi.px").write_bytes(MULTILINGUAL_PX)
        result = run("--info", "--language", "en", "fi.px", cwd=tmp_path)
        assert (result.returncode, result.stderr) == (0, b"")
        assert result.stdout.decode("utf-8") == (
            "title: Population\n"
            "encoding: cp1252\n"
            "languages: fi, en (default fi)\n"
            "cells: 3\n"
            "dimension 1: area (3 values)\n"
            "  SSS   Whole country\n"
            "  MK11  North Savo\n"
            "  MK21  Åland\n")

    def test_info_of_several_inputs_goes_on_after_a_failure(self, work):
        result = run("--info", "in.px", "broken.px", "-", stdin=PX, cwd=work)
        assert result.returncode == 1
        assert result.stderr.decode() == (
            "cubeflat: broken.px: DATA= section not found in PX file\n")
        out = result.stdout.decode()
        assert out.startswith("== in.px\nencoding: utf-8\ncells: 4\n")
        assert "\n\n== <stdin>\n" in out
        assert "dimension 1: region (2 values)\n  N  North\n  S  South, coast\n" in out


class TestInfoOutput:
    def test_info_of_stdin_stops_at_the_data(self, work):
        # Standard input stays open after DATA=: the command must answer
        # from the metadata instead of reading on to an end that never
        # comes (`cat /dev/zero | cubeflat --info -` once ran out of memory).
        with spawn("--info", "-", cwd=work, stdin=subprocess.PIPE, stdout=subprocess.PIPE,
                   stderr=subprocess.PIPE) as proc:
            with contextlib.suppress(BrokenPipeError):
                proc.stdin.write(PX + b"5 " * 1_000_000)
                proc.stdin.flush()
            wait_for(lambda: proc.poll() is not None)
            out, err = proc.stdout.read(), proc.stderr.read()
        assert (proc.returncode, err) == (0, b"")
        assert out.startswith(b"encoding: utf-8\ncells: 4\n")

    @pytest.mark.parametrize("output", ["full", "closed"])
    @pytest.mark.parametrize("options", [["--info"], [], ["--format", "parquet"]],
                             ids=["info", "csv", "parquet"])
    def test_standard_output_that_takes_nothing(self, work, output, options):
        # One line naming the output and the reason, no traceback.
        if "parquet" in options:
            pytest.importorskip("pyarrow")
        with contextlib.ExitStack() as stack:
            if output == "full":
                stdout = stack.enter_context(open("/dev/full", "wb"))
                reason = "No space left on device"
            else:
                stdout, reason = None, "Bad file descriptor"
            result = subprocess.run(
                [sys.executable, "-c", "import os, sys\nfrom cubeflat import cli as cubeflat_cli\n"
                 "if sys.argv[1] == 'closed': os.close(1)\n"
                 "sys.exit(cubeflat_cli.main(sys.argv[2:]))", output, *options, "in.px"],
                cwd=work, stdout=stdout, stderr=subprocess.PIPE, timeout=60)
        assert (result.returncode, result.stderr.decode()) == (
            1, f"cubeflat: in.px: Failed to write output file: <stdout>: {reason}\n")

    def test_converter_io_errors_name_the_file(self, work):
        # The converter's own messages carry no name; the command adds it,
        # and the system's reason where the module gives its errno.
        probe = None
        try:
            cubeflat_cli.cubeflat.convert(str(work / "missing.px"), str(work / "out.csv"))
        except RuntimeError as e:
            probe = e
        reason = ": No space left on device" if getattr(probe, "errno", None) else ""
        result = run("in.px", "/dev/full", cwd=work)
        assert (result.returncode, result.stderr.decode()) == (
            1, f"cubeflat: in.px: Failed to write output file: /dev/full{reason}\n")


def read_pty(master):
    out = b""
    while True:
        try:
            data = os.read(master, 4096)
        except OSError:  # EIO once the other side is closed
            return out
        if not data:
            return out
        out += data


def on_terminal(args, cwd):
    """Runs the command with standard error on a terminal; returns the exit
    status and what the terminal received."""
    master, slave = pty.openpty()
    try:
        result = subprocess.run([CUBEFLAT, *args], cwd=cwd, stdout=subprocess.PIPE, stderr=slave,
                                timeout=60)
        os.close(slave)
        return result.returncode, read_pty(master).decode()
    finally:
        os.close(master)


def screen(received):
    """The lines a terminal shows after `received`: a carriage return goes
    back to the line's start, where later text overwrites earlier text."""
    lines, line, column = [], [], 0
    for part in re.split(r"(\r|\n)", received.replace("\r\n", "\n")):
        if part == "\r":
            column = 0
        elif part == "\n":
            lines.append("".join(line).rstrip())
            line, column = [], 0
        else:
            line[column:column + len(part)] = part
            column += len(part)
    return lines + ["".join(line).rstrip()]


# The bar: percent, bytes of bytes, time, rate and left, files done of files.
BAR = r"cubeflat: +\d+%\|[^|]*\| [\d.]+[kMG]?/[\d.]+[kMG]? \[[\d:]+<[\d:?]+, [\d.?]+[kMG]?B/s, \d/{files} files\]"


@pytest.mark.parametrize("quiet", [False, True])
def test_progress_bar_on_a_terminal(work, quiet):
    (work / "other.px").write_bytes(PX)
    status, seen = on_terminal([*(["--quiet"] if quiet else []), "-o", "out", "in.px", "other.px"],
                               work)
    assert status == 0
    if quiet:
        assert seen == ""
        return
    assert re.search(BAR.format(files=2), seen), seen
    # Erased at the end: the terminal is left with an empty line.
    assert screen(seen) == [""]


def test_progress_bar_gives_way_to_error_lines(work):
    # Each error and warning line stands whole on a line of its own, the bar
    # drawn again below it and gone at the end.
    (work / "short.px").write_bytes(SHORT_CODES_PX)
    status, seen = on_terminal(["-o", "out", "in.px", "broken.px", "short.px"], work)
    assert status == 1
    assert re.search(BAR.format(files=3), seen), seen
    assert sorted(screen(seen)) == [
        "",
        "cubeflat: broken.px: DATA= section not found in PX file",
        f"cubeflat: short.px: warning: {SHORT_CODES_ERROR}; its labels serve as its codes",
    ]
    assert (work / "out" / "short.csv").read_bytes() == CSV


def test_no_progress_bar_when_stderr_is_not_a_terminal(work):
    (work / "other.px").write_bytes(PX)
    result = run("-o", "out", "in.px", "other.px", cwd=work)
    assert (result.returncode, result.stderr) == (0, b"")


def big_px(rows):
    return (b'STUB="r";\nHEADING="c";\n'
            b'VALUES("r")=' + b",".join(b'"r%d"' % i for i in range(rows)) +
            b';\nVALUES("c")="a","b","c","d";\nDATA=\n' +
            b"1 2 3 4\n" * rows + b";\n")


@contextlib.contextmanager
def spawn(*args, **kwargs):
    """Popen that kills the command if the test fails while it runs, so a
    hung command fails the test instead of hanging the run."""
    with subprocess.Popen([CUBEFLAT, *args], **kwargs) as proc:
        try:
            yield proc
        finally:
            if proc.poll() is None:
                proc.kill()


def test_closed_pipe_stops_quietly(tmp_path):
    """`cubeflat big.px | head -1` ends at once, without a traceback."""
    (tmp_path / "big.px").write_bytes(big_px(200_000))
    with spawn("big.px", cwd=tmp_path, stdout=subprocess.PIPE,
               stderr=subprocess.PIPE) as proc:
        assert proc.stdout.readline() == b"r,c,value\n"
        proc.stdout.close()
        _, err = proc.communicate(timeout=60)
    assert proc.returncode == -signal.SIGPIPE
    assert err == b""


def wait_for(predicate, timeout=30):
    deadline = time.monotonic() + timeout
    while not predicate():
        if time.monotonic() > deadline:
            raise AssertionError("timed out")
        time.sleep(0.02)


def files_open_in(pid, directory):
    """The files below `directory` that process `pid` has open."""
    found = []
    for fd in os.listdir(f"/proc/{pid}/fd"):
        with contextlib.suppress(OSError):
            target = os.readlink(f"/proc/{pid}/fd/{fd}")
            if target.startswith(f"{directory}/"):
                found.append(target)
    return found


def default_sigint():
    # A background job inherits SIGINT ignored, and Python then keeps
    # ignoring it; a user's Ctrl-C reaches a foreground process with the
    # default action.
    signal.signal(signal.SIGINT, signal.SIG_DFL)


def test_interrupt_while_pyarrow_is_imported(work):
    """Ctrl-C during the import of pyarrow waits for the import to end and
    then stops as any Ctrl-C does: raised inside a module's start-up (the
    ssl module under pyarrow's), it came out as a traceback of an unrelated
    TypeError. This pyarrow stands for one: it turns whatever interrupts it
    into such an error, as that module init does."""
    pytest.importorskip("pyarrow")
    fake = work / "fake"
    (fake / "pyarrow").mkdir(parents=True)
    (fake / "pyarrow" / "__init__.py").write_text("")
    (fake / "pyarrow" / "parquet.py").write_text(textwrap.dedent("""\
        import os, time
        open(os.environ["IMPORTING"], "w").close()
        try:
            time.sleep(1)
        except BaseException:
            raise TypeError("expected a message argument")
        """))
    flag = work / "importing"
    env = {**os.environ, "PYTHONPATH": str(fake), "IMPORTING": str(flag)}
    with spawn("--format", "parquet", "in.px", "-o", "out", cwd=work, env=env,
               stdout=subprocess.DEVNULL, stderr=subprocess.PIPE,
               preexec_fn=default_sigint) as proc:
        wait_for(flag.exists)
        proc.send_signal(signal.SIGINT)
        _, err = proc.communicate(timeout=60)
    assert (proc.returncode, err) == (130, b"")
    assert not (work / "out" / "in.parquet").exists()


def default_action(sig):
    """A preexec_fn giving `sig` its default action, whatever the test run
    inherited (nohup, a background job)."""
    return lambda: signal.signal(sig, signal.SIG_DFL)


@pytest.mark.parametrize(("sig", "status"), [(signal.SIGINT, 130),
                                             (signal.SIGTERM, 143),
                                             (signal.SIGHUP, 129)])
def test_interrupt_leaves_no_partial_file(tmp_path, sig, status):
    # The input is a pipe nobody writes to, so the converter sits inside
    # its open() when the signal comes, where it cannot be stopped.
    os.mkfifo(tmp_path / "in.px")
    (tmp_path / "out.csv").write_bytes(b"keep me\n")
    with spawn("in.px", "out.csv", cwd=tmp_path, stderr=subprocess.PIPE,
               preexec_fn=default_action(sig)) as proc:
        wait_for(lambda: blocked_opening_fifo(proc.pid))
        proc.send_signal(sig)
        _, err = proc.communicate(timeout=60)
    assert (proc.returncode, err) == (status, b"")
    assert (tmp_path / "out.csv").read_bytes() == b"keep me\n"
    assert leftovers(tmp_path) == []


def test_socket_as_standard_input(tmp_path):
    # A socket cannot be opened again through /dev/stdin: it is read as it is.
    ours, theirs = socket.socketpair()
    with ours, theirs:
        proc = subprocess.Popen([CUBEFLAT, "--encoding", "cp1252", "-"], stdin=theirs,
                                stdout=subprocess.PIPE, stderr=subprocess.PIPE)
        ours.sendall(CP1252_PX)
        ours.shutdown(socket.SHUT_WR)
        out, err = proc.communicate(timeout=60)
    assert (proc.returncode, err) == (0, b"")
    assert out == "place,value\nCafé,5\nBar,6\n".encode()


@pytest.mark.parametrize("args", [["-", "out.csv"], ["-"], ["--info", "-"],
                                  ["--format", "parquet", "-", "out.parquet"]])
def test_closed_standard_input_says_so(tmp_path, args):
    # `<&-` in a shell: descriptor 0 is not open at all (DEVNULL would be).
    result = subprocess.run(["sh", "-c", 'exec "$0" "$@" <&-', CUBEFLAT, *args],
                            capture_output=True, cwd=tmp_path, timeout=60)
    assert (result.returncode, result.stderr) == (
        1, b"cubeflat: <stdin>: Failed to read input file: standard input is "
           b"closed\n")
    assert result.stdout == b""
    assert os.listdir(tmp_path) == []


# Standard input falls silent in the metadata, or past it, once the
# temporary output file exists: either way Ctrl-C ends the wait at once.
@pytest.mark.parametrize("sent", [10, CP1252_PX.index(b"5 6")], ids=["metadata", "data"])
def test_interrupt_while_reading_stdin(tmp_path, sent):
    env = dict(os.environ, TMPDIR=str(tmp_path))
    with spawn("--encoding", "cp1252", "-", "out.csv", cwd=tmp_path, env=env,
               stdin=subprocess.PIPE, stderr=subprocess.PIPE,
               preexec_fn=default_sigint) as proc:
        proc.stdin.write(CP1252_PX[:sent])
        proc.stdin.flush()
        # A worker waits for the rest of standard input.
        if sent > 10:
            wait_for(lambda: leftovers(tmp_path))
        else:
            wait_for(lambda: waiting_in(proc.pid, "poll_schedule_timeout"))
        proc.send_signal(signal.SIGINT)
        proc.wait(60)
        _, err = proc.communicate(timeout=60)
    assert (proc.returncode, err) == (130, b"")
    assert os.listdir(tmp_path) == []


# 10^9 cells: an input that ends only when its feeder stops.
ENDLESS_HEAD = (
    b'STUB="a","b";\nHEADING="c";\n'
    + b"".join(b'VALUES("%s")=%s;\n' % (name, b",".join(b'"%d"' % i for i in range(1000)))
               for name in (b"a", b"b", b"c"))
    + b"DATA=\n"
)


@contextlib.contextmanager
def endless_input(fifo):
    """A FIFO that feeds an endless PX file to whoever opens it, until the
    block ends."""
    os.mkfifo(fifo)
    stop = threading.Event()

    def feed():
        with contextlib.suppress(OSError), open(fifo, "wb") as f:
            f.write(ENDLESS_HEAD)
            while not stop.is_set():
                f.write(b"12345 " * 20000)

    feeder = threading.Thread(target=feed, daemon=True)
    feeder.start()
    try:
        yield
    finally:
        stop.set()
        # A feeder still waiting for a reader is let go.
        with contextlib.suppress(OSError):
            os.close(os.open(fifo, os.O_RDONLY | os.O_NONBLOCK))
        feeder.join(30)


def growing_temp(directory):
    """True once a temporary file in `directory` holds CSV rows."""
    for name in leftovers(directory):
        with contextlib.suppress(OSError):
            if os.path.getsize(os.path.join(directory, name)) > 0:
                return True
    return False


# Every signal that ends a process by default gets the same clean-up: the
# workers stop at their converter's next block, temporary files go, and the
# exit status is 128 + the signal's number.
@pytest.mark.parametrize("sig", [signal.SIGINT, signal.SIGTERM, signal.SIGHUP, signal.SIGQUIT,
                                 signal.SIGUSR1, signal.SIGALRM],
                         ids=lambda sig: signal.Signals(sig).name)
@pytest.mark.parametrize("batch", [False, True], ids=["one-file", "batch"])
def test_signal_during_conversion_stops_cleanly(tmp_path, sig, batch):
    out_dir = tmp_path / "out"
    out_dir.mkdir()
    (out_dir / "a.csv").write_bytes(b"keep me\n")
    args = ["-o", "out", "-j", "2", "a.px", "b.px"] if batch else ["a.px", "out/a.csv"]
    with contextlib.ExitStack() as stack:
        for name in ("a.px", "b.px") if batch else ("a.px",):
            stack.enter_context(endless_input(tmp_path / name))
        with spawn(*args, cwd=tmp_path, stderr=subprocess.PIPE,
                   preexec_fn=default_action(sig)) as proc:
            # The converter is writing rows.
            wait_for(lambda: growing_temp(out_dir))
            proc.send_signal(sig)
            _, err = proc.communicate(timeout=60)
    assert (proc.returncode, err) == (128 + sig, b"")
    assert (out_dir / "a.csv").read_bytes() == b"keep me\n"
    assert os.listdir(out_dir) == ["a.csv"]


# The 3.9-3.12 interpreters marked a worker as stopped when a signal came
# while the main thread joined it; the command then finalized the
# interpreter under a worker writing standard output, which aborted
# ("FATAL: exception not rethrown", status 134) in most runs.
@pytest.mark.parametrize("sig", [signal.SIGINT, signal.SIGTERM, signal.SIGHUP, signal.SIGQUIT,
                                 signal.SIGUSR1],
                         ids=lambda sig: signal.Signals(sig).name)
def test_signal_while_writing_standard_output_exits_with_its_status(tmp_path, sig):
    out = tmp_path / "out.csv"
    for n in range(3):
        with endless_input(tmp_path / f"{n}.px"), open(out, "wb") as stdout, spawn(
                f"{n}.px", cwd=tmp_path, stdout=stdout, stderr=subprocess.PIPE,
                preexec_fn=default_action(sig)) as proc:
            wait_for(lambda: out.stat().st_size > 0)
            proc.send_signal(sig)
            _, err = proc.communicate(timeout=60)
        assert (proc.returncode, err) == (128 + sig, b"")


def waiting_in(pid, kernel_function):
    """True while a thread of process `pid` waits in this kernel function."""
    for task in os.listdir(f"/proc/{pid}/task"):
        with contextlib.suppress(OSError), open(f"/proc/{pid}/task/{task}/wchan") as f:
            if kernel_function in f.read():
                return True
    return False


def blocked_opening_fifo(pid):
    """True while a thread of process `pid` waits in open() for the other
    end of a FIFO."""
    return waiting_in(pid, "wait_for_partner")


# Ctrl-C while a FIFO is being opened, whoever opens it: the converter on a
# worker thread (which a stop wakes with a signal), the command itself, or
# the converter on the main thread (--info). It once said "Failed to open
# input file".
@pytest.mark.parametrize("args", [
    ["pipe.fifo"],
    ["-o", "out", "-j", "2", "pipe.fifo", "in.px"],
    ["in.px", "out.fifo"],
    ["--format", "parquet", "in.px", "out.fifo"],
    ["--format", "parquet", "pipe.fifo"],
    ["--info", "pipe.fifo"],
], ids=["input", "batch", "output", "parquet-output", "parquet-input", "info"])
def test_interrupt_while_opening_a_fifo(work, args):
    if "parquet" in args:
        pytest.importorskip("pyarrow")
    os.mkfifo(work / "pipe.fifo")
    os.mkfifo(work / "out.fifo")
    with spawn(*args, cwd=work, stdout=subprocess.DEVNULL, stderr=subprocess.PIPE,
               preexec_fn=default_sigint) as proc:
        if args[-1] == "out.fifo" and "parquet" in args:
            # Waited for without blocking, in a loop: a worker has started.
            wait_for(lambda: len(os.listdir(f"/proc/{proc.pid}/task")) > 1)
            time.sleep(0.2)
        else:
            wait_for(lambda: blocked_opening_fifo(proc.pid))
        proc.send_signal(signal.SIGINT)
        _, err = proc.communicate(timeout=60)
    assert (proc.returncode, err) == (130, b"")
    assert leftovers(work) == []


def test_signal_ignored_on_entry_stays_ignored(tmp_path):
    # As under nohup: SIGHUP does not end the conversion.
    os.mkfifo(tmp_path / "in.px")
    with spawn("in.px", "out.csv", cwd=tmp_path, stderr=subprocess.PIPE,
               preexec_fn=lambda: signal.signal(signal.SIGHUP, signal.SIG_IGN)) as proc:
        wait_for(lambda: blocked_opening_fifo(proc.pid))
        proc.send_signal(signal.SIGHUP)
        (tmp_path / "in.px").write_bytes(PX)
        _, err = proc.communicate(timeout=60)
    assert (proc.returncode, err) == (0, b"")
    assert (tmp_path / "out.csv").read_bytes() == CSV


def test_progress_bar_counts_what_the_converter_has_read(tmp_path):
    # A pipe has no size and no file position to look at; the converter's
    # own count still reaches the line while the input is being read.
    fifo = tmp_path / "slow.px"
    os.mkfifo(fifo)
    (tmp_path / "other.px").write_bytes(PX)
    cube = wide_px(1000, 1000, b"7")
    half = len(cube) // 2
    chunks = []
    master, slave = pty.openpty()

    def collect():
        with contextlib.suppress(OSError):  # EIO once the other side is closed
            while data := os.read(master, 4096):
                chunks.append(data)

    try:
        with spawn("-o", "out", "slow.px", "other.px", cwd=tmp_path, stdout=subprocess.PIPE,
                   stderr=slave) as proc:
            os.close(slave)
            reader = threading.Thread(target=collect, daemon=True)
            reader.start()
            with open(fifo, "wb") as feed:
                # Slowly, so that the converter reports while it reads.
                for start in range(0, half, half // 20):
                    feed.write(cube[start:min(start + half // 20, half)])
                    feed.flush()
                    time.sleep(0.03)
                # Some of it shows before the input is complete.
                wait_for(lambda: re.search(rb"cubeflat: (?!0\.00B)[\d.]+[kMG]?B \[[^]]*, 0/2 files\]",
                                           b"".join(chunks)))
                feed.write(cube[half:])
            proc.wait(60)
            reader.join(30)
    finally:
        os.close(master)
    assert proc.returncode == 0
    assert (tmp_path / "out" / "slow.csv").stat().st_size > len(cube)


def test_stop_ends_the_workers_inside_the_converter(tmp_path):
    # The workers are told through the converter's progress callback, so
    # none is left running (the command once left them behind with os._exit).
    out = tmp_path / "out"
    out.mkdir()
    parser = cubeflat_cli.build_parser()
    args = parser.parse_args(["-o", str(out), "-j", "2", str(tmp_path / "a.px"), str(tmp_path / "b.px")])
    jobs = cubeflat_cli.plan_jobs(args, parser)
    runner = cubeflat_cli.Runner(args, cubeflat_cli.Reporter(jobs, False))
    with endless_input(tmp_path / "a.px"), endless_input(tmp_path / "b.px"):
        run_thread = threading.Thread(target=runner.run, args=(jobs,))
        run_thread.start()
        wait_for(lambda: len([n for n in leftovers(out) if os.path.getsize(out / n)]) == 2)
        runner.stop()
        assert [w.is_alive() for w in runner.threads] == [False, False]
        run_thread.join(30)
    assert os.listdir(out) == []


@pytest.mark.parametrize("fmt,out", [("jsonstat", "out.json"), ("parquet", "out.parquet")])
def test_failure_mid_data_keeps_the_existing_file(work, fmt, out):
    if fmt == "parquet":
        pytest.importorskip("pyarrow")
    (work / "bad.px").write_bytes(PX.replace(b". 4;", b". x4;"))
    (work / out).write_bytes(b"keep me")
    result = run("--format", fmt, "bad.px", out, cwd=work)
    assert result.returncode == 1
    assert result.stderr.decode() == (
        "cubeflat: bad.px:8:3: Value is neither a number nor a missing-value marker: "
        "'x4' in cell region=South, coast, year=2021\n")
    assert (work / out).read_bytes() == b"keep me"
    assert leftovers(work) == []


class TestJsonStat:
    """--format jsonstat: the dataset of cubeflat.to_jsonstat on every
    route, under the CSV's file rules."""

    @pytest.mark.parametrize("route", ["file-file", "file-stdout", "stdin-stdout", "outdir"])
    def test_routes_give_the_dataset_of_to_jsonstat(self, work, route):
        import cubeflat

        args, stdin = ["--format", "jsonstat"], b""
        if route == "file-file":
            args += ["in.px", "out.json"]
        elif route == "file-stdout":
            args += ["in.px"]
        elif route == "stdin-stdout":
            args, stdin = args + ["-"], PX
        else:
            args += ["-o", "sets", "in.px"]
        result = run(*args, stdin=stdin, cwd=work)
        assert (result.returncode, result.stderr) == (0, b"")
        if route in ("file-stdout", "stdin-stdout"):
            got = result.stdout
        else:
            got = (work / ("sets/in.json" if route == "outdir" else "out.json")).read_bytes()
        expected = io.BytesIO()
        cubeflat.to_jsonstat(str(work / "in.px"), expected)
        assert got == expected.getvalue()
        assert json.loads(got)["value"] == [1, 2, None, 4]
        assert leftovers(work) == []


class TestParquet:
    """--format parquet: the table of cubeflat.read(), written through
    pyarrow with dictionary columns and zstd, under the CSV's file rules."""

    @staticmethod
    def table(path):
        pq = pytest.importorskip("pyarrow.parquet")
        return pq.read_table(path)

    @pytest.mark.parametrize("route", ["file-file", "file-stdout", "stdin-stdout", "outdir"])
    def test_routes_give_the_table_of_read(self, work, route):
        pa = pytest.importorskip("pyarrow")
        import cubeflat

        args = ["--format", "parquet", "--codes"]
        stdin = b""
        if route == "file-file":
            args += ["in.px", "out.parquet"]
        elif route == "file-stdout":
            args += ["in.px"]
        elif route == "stdin-stdout":
            args += ["-"]
            stdin = PX
        else:
            args += ["-o", "tables", "in.px"]
        result = run(*args, stdin=stdin, cwd=work)
        assert (result.returncode, result.stderr) == (0, b"")
        if route in ("file-stdout", "stdin-stdout"):
            (work / "out.parquet").write_bytes(result.stdout)
        path = work / ("tables/in.parquet" if route == "outdir" else "out.parquet")
        expected = pa.table(cubeflat.read(str(work / "in.px"), include_codes=True))
        got = self.table(path)
        assert got.schema == expected.schema
        assert got.to_pydict() == expected.to_pydict()
        assert got.to_pydict()["value"] == [1.0, 2.0, None, 4.0]
        assert leftovers(work) == []

    def test_zstd_and_dictionary_pages(self, work):
        pq = pytest.importorskip("pyarrow.parquet")
        assert run("--format", "parquet", "in.px", "out.parquet", cwd=work).returncode == 0
        meta = pq.ParquetFile(work / "out.parquet").metadata
        for c in range(meta.num_columns):
            column = meta.row_group(0).column(c)
            assert column.compression == "ZSTD"
            if column.path_in_schema != "value":
                assert column.has_dictionary_page, column.path_in_schema

    @pytest.mark.parametrize("route", ["stdout-file", "stdout-pipe", "fifo"])
    def test_failure_mid_data_leaves_no_footer(self, tmp_path, route):
        # The first batch of rows was written before the bad value; a footer
        # after it once made that a valid table of 65,536 of 100,000 rows.
        pa = pytest.importorskip("pyarrow")
        pq = pytest.importorskip("pyarrow.parquet")

        cells = [str(i) for i in range(99_999)] + ["n/a"]
        px = (
            b'STUB="a";\nHEADING="b";\nVALUES("a")=' +
            b",".join(b'"a%d"' % i for i in range(1000)) + b';\nVALUES("b")=' +
            b",".join(b'"b%d"' % i for i in range(100)) + b";\nDATA=\n" +
            " ".join(cells).encode() + b";\n")
        (tmp_path / "bad.px").write_bytes(px)
        args = ["--format", "parquet", "bad.px"]
        if route == "stdout-file":
            with open(tmp_path / "s.parquet", "wb") as stdout:
                result = subprocess.run([CUBEFLAT, *args], cwd=tmp_path, stdout=stdout,
                                        stderr=subprocess.PIPE, timeout=60)
            written = (tmp_path / "s.parquet").read_bytes()
        elif route == "stdout-pipe":
            result = run(*args, cwd=tmp_path)
            written = result.stdout
        else:
            os.mkfifo(tmp_path / "s.parquet")
            received = []
            reader = threading.Thread(
                target=lambda: received.append((tmp_path / "s.parquet").read_bytes()), daemon=True)
            reader.start()
            result = run(*args, "s.parquet", cwd=tmp_path)
            reader.join(60)
            written = received[0]
        assert result.returncode == 1
        assert result.stderr.decode() == (
            f"cubeflat: bad.px{command_place(px, px.rindex(b'n/a'))}: Value is neither a "
            "number nor a missing-value marker: "
            f"'n/a' in cell a=a999, b=b99\n")
        assert written.startswith(b"PAR1")
        with pytest.raises(pa.ArrowInvalid, match="magic bytes not found in footer"):
            pq.read_table(io.BytesIO(written))

    def test_fifo_gets_the_table_as_a_stream(self, work):
        # pyarrow's own file would seek (`lseek failed`).
        pytest.importorskip("pyarrow")

        os.mkfifo(work / "out.parquet")
        received = []
        reader = threading.Thread(
            target=lambda: received.append((work / "out.parquet").read_bytes()), daemon=True)
        reader.start()
        result = run("--format", "parquet", "in.px", "out.parquet", cwd=work)
        reader.join(60)
        assert (result.returncode, result.stderr) == (0, b"")
        assert self.table(io.BytesIO(received[0])).to_pydict()["value"] == [1.0, 2.0, None, 4.0]
        assert stat.S_ISFIFO(os.stat(work / "out.parquet").st_mode)

    def test_without_pyarrow_a_clear_message(self, work):
        # A pyarrow that cannot be imported, ahead of the real one.
        fake = work / "fake"
        (fake / "pyarrow").mkdir(parents=True)
        (fake / "pyarrow" / "__init__.py").write_text("raise ImportError('no pyarrow here')\n")
        env = dict(os.environ, PYTHONPATH=str(fake))
        result = run("--format", "parquet", "in.px", "out.parquet", cwd=work, env=env)
        assert result.returncode == 1
        assert result.stderr.decode() == (
            "cubeflat: --format parquet needs pyarrow; install it with "
            "pip install 'cubeflat[parquet]'\n")
        assert not (work / "out.parquet").exists()
        # CSV needs no pyarrow.
        assert run("in.px", cwd=work, env=env).stdout == CSV
