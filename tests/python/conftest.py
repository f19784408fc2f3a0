"""Shared fixtures: a small hand-written cube, a generator for big cubes,
helpers that run one conversion through either entry of cubeflat.convert,
and the folder of real PX samples."""

import io
import os
import re
import subprocess
import sys
import textwrap
import warnings
from pathlib import Path

import pytest

import cubeflat

# A small, realistic cube: two STUB dimensions and one HEADING dimension, CODES
# on two of them, a label that needs CSV quoting, a quoted value, and both
# spellings of the missing-value marker. Every cell holds a distinct value.
SMALL_PX = (
    'CHARSET="ANSI";\n'
    'MATRIX="demo01";\n'
    'TITLE="Population by region, sex and year";\n'
    'STUB="region","sex";\n'
    'HEADING="year";\n'
    'VALUES("region")="Uusimaa, Helsinki","Lappi";\n'
    'CODES("region")="01","19";\n'
    'VALUES("sex")="Men","Women";\n'
    'VALUES("year")="2020","2021";\n'
    'CODES("year")="y20","y21";\n'
    "DATA=\n"
    "10 11\n"
    '12 "."\n'
    "14 .\n"
    '1.7 "-";\n'
).encode()

SMALL_DIMS = ["region", "sex", "year"]

# The cells of SMALL_PX in data order: per dimension (escaped code, escaped
# label), then the escaped value field and whether it is a missing value.
SMALL_CELLS = [
    ((("01", '"Uusimaa, Helsinki"'), ("Men", "Men"), ("y20", "2020")), "10", False),
    ((("01", '"Uusimaa, Helsinki"'), ("Men", "Men"), ("y21", "2021")), "11", False),
    ((("01", '"Uusimaa, Helsinki"'), ("Women", "Women"), ("y20", "2020")), "12", False),
    ((("01", '"Uusimaa, Helsinki"'), ("Women", "Women"), ("y21", "2021")), "", True),
    ((("19", "Lappi"), ("Men", "Men"), ("y20", "2020")), "14", False),
    ((("19", "Lappi"), ("Men", "Men"), ("y21", "2021")), "", True),
    ((("19", "Lappi"), ("Women", "Women"), ("y20", "2020")), "1.7", False),
    ((("19", "Lappi"), ("Women", "Women"), ("y21", "2021")), '"""-"""', False),
]


# The facts info() gives of a dimension for which the file says nothing
# beyond its name, values and codes.
NO_DIMENSION_FACTS = {
    "code": None, "type": None, "role": None, "map": None, "domain": None,
    "elimination": None, "notes": [], "time_frequency": None,
    "time_values": [], "value_notes": [], "precision": {}, "parents": None,
    "hierarchy_names": [],
}

# A measure of info()'s "measures" with nothing known.
NO_MEASURE_FACTS = {
    "code": None, "label": None, "unit": None, "decimals": None,
    "reference_period": None, "base_period": None, "price_basis": None,
    "stock_flow": None, "day_adjusted": None, "seasonally_adjusted": None,
    "last_updated": None, "contact": None,
}


def place_in(data, offset):
    """How an error message names the place of byte `offset` of `data`:
    " (line 3, column 7)", lines ended by LF, CR LF or a CR alone, the
    column in bytes, both from 1."""
    return " (line {}, column {})".format(*line_and_column(data, offset))


def line_and_column(data, offset):
    """The line and column of byte `offset` of `data`, from 1: lines ended
    by LF, CR LF or a CR alone, the column in bytes."""
    ends = [m.end() for m in re.finditer(rb"\r\n|\r|\n", data[:offset])]
    return len(ends) + 1, offset - (ends[-1] if ends else 0) + 1


def command_place(data, offset):
    """How the command names that place after the file's name: ":3:7"."""
    return ":{}:{}".format(*line_and_column(data, offset))


def forked_as_nobody(body):
    """Runs body(fd) in a forked child, as user nobody when the tests run as
    root (who may write anywhere); returns the child's exit status, which
    body returns, and the text it wrote to `fd`. A fork rather than a new
    process: the interpreter lives where nobody may not read it."""
    read_end, write_end = os.pipe()
    with warnings.catch_warnings():
        # Python 3.12+ warns about fork() in a process with threads; the
        # child only runs `body` and leaves.
        warnings.simplefilter("ignore", DeprecationWarning)
        pid = os.fork()
    if pid == 0:
        status = 99
        try:
            os.close(read_end)
            if os.geteuid() == 0:
                os.setgroups([])
                os.setgid(65534)
                os.setuid(65534)
            status = body(write_end)
        finally:
            os._exit(status)
    os.close(write_end)
    with os.fdopen(read_end, "rb") as r:
        output = r.read().decode()
    _, wait_status = os.waitpid(pid, 0)
    return os.waitstatus_to_exitcode(wait_status), output


def small_csv(include_codes=False, include_labels=True, skip_empty=False, keep=None):
    """The expected CSV of SMALL_PX. `keep(fields)` picks the cells that a
    select filter lets through; fields are the cell's (code, label) pairs."""
    header = []
    for name in SMALL_DIMS:
        if include_codes and include_labels:
            header += [f"{name}_code", f"{name}_label"]
        elif include_codes or include_labels:
            header.append(name)
    lines = [",".join(header) + ",value"]
    for fields, value, missing in SMALL_CELLS:
        if (skip_empty and missing) or (keep is not None and not keep(fields)):
            continue
        cols = []
        for code, label in fields:
            if include_codes:
                cols.append(code)
            if include_labels:
                cols.append(label)
        lines.append(",".join(cols) + "," + value)
    return ("\n".join(lines) + "\n").encode()


def big_px(n_a=40, n_b=50, years=10, seed=0):
    """A generated cube of n_a * n_b * years cells with distinct values; about
    25 bytes of CSV per cell with the default options."""
    a_codes = ",".join(f'"A{seed}-{i:03d}"' for i in range(n_a))
    a_labels = ",".join(f'"Area {seed}/{i}"' for i in range(n_a))
    b_labels = ",".join(f'"item{i}"' for i in range(n_b))
    y_labels = ",".join(f'"{1990 + i}"' for i in range(years))
    head = (
        f'STUB="area","item";\nHEADING="year";\n'
        f'VALUES("area")={a_labels};\nCODES("area")={a_codes};\n'
        f'VALUES("item")={b_labels};\nVALUES("year")={y_labels};\nDATA=\n'
    )
    n = n_a * n_b * years
    values = [str(seed * 10_000_000 + i) if i % 97 else "." for i in range(n)]
    lines = (" ".join(values[i : i + years]) for i in range(0, n, years))
    return (head + "\n".join(lines) + ";\n").encode()


class Reader:
    """An input object whose read() returns a fixed result; counts calls."""

    def __init__(self, result):
        self.result = result
        self.calls = 0

    def read(self, *args):
        assert args == (), "read() must be called without arguments"
        self.calls += 1
        return self.result


class Sink:
    """An output object that records every write() block and any flush() or
    close() call (neither may happen)."""

    def __init__(self):
        self.blocks = []
        self.other_calls = []

    def write(self, data):
        assert type(data) is bytes
        self.blocks.append(data)
        return len(data)

    def flush(self):
        self.other_calls.append("flush")

    def close(self):
        self.other_calls.append("close")

    @property
    def data(self):
        return b"".join(self.blocks)


def convert_stream(px, *args, **options):
    sink = Sink()
    cubeflat.convert(io.BytesIO(px), sink, *args, **options)
    assert sink.other_calls == []
    return sink.data


@pytest.fixture
def convert_path(tmp_path):
    counter = iter(range(1_000_000))

    def run(px, *args, **options):
        n = next(counter)
        src = tmp_path / f"in{n}.px"
        dst = tmp_path / f"out{n}.csv"
        src.write_bytes(px)
        cubeflat.convert(str(src), str(dst), *args, **options)
        return dst.read_bytes()

    return run


@pytest.fixture(params=["path", "stream"])
def convert_any(request, convert_path):
    """One conversion through the path entry or the stream entry; returns
    the CSV bytes."""
    return convert_path if request.param == "path" else convert_stream


# A cube of a billion cells whose data never end in practice: the head of a
# PX file, then values fed into a child's standard input until it closes.
ENDLESS_HEAD = b'STUB="a","b";\nHEADING="c";\n' + b"".join(
    b'VALUES("%s")=%s;\n' % (name, b",".join(b'"%d"' % i for i in range(1000)))
    for name in (b"a", b"b", b"c")
) + b"DATA=\n"


def feed_endless_cube(stdin):
    try:
        stdin.write(ENDLESS_HEAD)
        chunk = b"12345 " * 20000
        while True:
            stdin.write(chunk)
    except (BrokenPipeError, OSError, ValueError):
        pass
    try:
        stdin.close()
    except OSError:
        pass


# The module under test was built with AddressSanitizer (tools/asan_python.sh
# preloads its runtime): bounds on memory say nothing there, as its shadow
# memory, red zones and quarantine multiply every allocation.
UNDER_ASAN = "libasan" in os.environ.get("LD_PRELOAD", "")


def convert_measured(source, target):
    """cubeflat.convert(source, target) in a fresh interpreter: the error's
    text (None on success) and its peak RSS in KiB. VmHWM belongs to the new
    address space; ru_maxrss would keep the test process's own peak across
    the exec."""
    script = textwrap.dedent(f"""
        import cubeflat
        try:
            cubeflat.convert({str(source)!r}, {str(target)!r})
            print("")
        except RuntimeError as e:
            print(e)
        with open("/proc/self/status") as f:
            print([l.split()[1] for l in f if l.startswith("VmHWM:")][0])
    """)
    result = subprocess.run([sys.executable, "-c", script], capture_output=True,
                            text=True, timeout=300, check=True)
    message, peak_kb = result.stdout.splitlines()
    return message or None, int(peak_kb)


# The start of a child script that bounds its own address space:
# limit_address_space(extra, needed) lets it map `extra` bytes beyond what it
# has mapped by then, or less where an inherited hard limit (an outer `ulimit
# -v`) says so, as raising that limit is refused. When that leaves less than
# `needed`, the bound would fail the work itself: the child says why and
# exits, and run_address_limited skips the test.
ADDRESS_LIMIT = textwrap.dedent("""
    import resource, sys
    def limit_address_space(extra, needed):
        with open("/proc/self/status") as status:
            mapped = next(int(line.split()[1]) for line in status if line.startswith("VmSize:")) * 1024
        hard = resource.getrlimit(resource.RLIMIT_AS)[1]
        room = extra if hard == resource.RLIM_INFINITY else min(extra, hard - mapped)
        if room < needed:
            print(f"SKIP: the inherited address space limit leaves {room >> 20} MiB of the {needed >> 20} MiB needed")
            sys.exit(0)
        resource.setrlimit(resource.RLIMIT_AS, (mapped + room, hard))
""")


def run_address_limited(script, *args, timeout):
    """Runs ADDRESS_LIMIT and then `script` (which calls limit_address_space)
    in a fresh interpreter with `args`; skips the test when the inherited
    limit leaves too little room."""
    env = dict(os.environ, MALLOC_ARENA_MAX="2")
    result = subprocess.run(
        [sys.executable, "-c", ADDRESS_LIMIT + textwrap.dedent(script), *map(str, args)],
        capture_output=True, text=True, timeout=timeout, env=env,
    )
    if result.stdout.startswith("SKIP: "):
        pytest.skip(result.stdout.strip().removeprefix("SKIP: "))
    return result


# The real PX samples sit beside the project (../shared/px-samples from its
# root), in a checkout and in CI's clone alike; CUBEFLAT_SAMPLES names another
# folder. The C++ sample tests and fuzz/run.sh find them the same way.
SAMPLES = (
    Path(os.environ["CUBEFLAT_SAMPLES"])
    if os.environ.get("CUBEFLAT_SAMPLES")
    else Path(__file__).resolve().parents[2].parent / "shared" / "px-samples"
)
SAMPLE_FILES = sorted(SAMPLES.glob("*.px")) if SAMPLES.is_dir() else []


def sample_params():
    """The sample files to parametrize a test with; without any, one
    placeholder (None), so that the test still runs and its `samples`
    fixture skips or, under CI, fails it."""
    if SAMPLE_FILES:
        return [pytest.param(p, id=p.name) for p in SAMPLE_FILES]
    return [pytest.param(None, id="no-samples")]


@pytest.fixture
def samples():
    """The sample folder. Without samples the test is skipped, except under
    CI, where a missing folder would otherwise let every sample test pass
    unseen: there it fails."""
    if not SAMPLE_FILES:
        if os.environ.get("CI"):
            pytest.fail(f"no PX samples in {SAMPLES}, and CI is set", pytrace=False)
        pytest.skip(f"no PX samples in {SAMPLES}")
    return SAMPLES


# Reading a whole large table back row by row in Python takes most of a
# minute: of a sample over this size (as in the C++ sample tests) the tests
# check the row count, and the fields of the rows that rows_to_check picks.
LARGE_SAMPLE_BYTES = 2_000_000


def rows_to_check(n, at_each_end=20_000, through_middle=1_000):
    """Indices of the rows of an n-row table checked field by field: those at
    both ends and a stride through the middle (all of a small table)."""
    if n <= 2 * at_each_end + through_middle:
        return list(range(n))
    step = (n - 2 * at_each_end) // through_middle
    return [
        *range(at_each_end),
        *range(at_each_end, n - at_each_end, step),
        *range(n - at_each_end, n),
    ]
