"""The `cubeflat` shell command: PX files to CSV or Parquet, from files, pipes
or batches.

A thin front end over `cubeflat.convert` and `cubeflat.info`. It adds what a
command needs and the functions leave to their caller: argument parsing,
atomic output files, parallel batches, a progress line, a readable form of a
file's metadata, signals and exit statuses. Character sets are decoded by the
converter itself.
"""

import argparse
import contextlib
import csv
import errno
import io
import os
import queue
import select
import signal
import stat
import sys
import tempfile
import threading
import time

import cubeflat

PROG = "cubeflat"
STDIO = "-"
CSV = "csv"
PARQUET = "parquet"
EXTENSIONS = {CSV: ".csv", PARQUET: ".parquet"}
ERROR_NO_PYARROW = ("--format parquet needs pyarrow; install it with "
                    "pip install 'cubeflat[parquet]'")
STDIN_NAME = "<stdin>"
STDOUT_NAME = "<stdout>"

# A single input at least this big gets a progress line.
LARGE_INPUT = 32_000_000
PROGRESS_INTERVAL = 0.2
# After a signal, workers stop at their converter's next block or write.
# One blocked in a system call (opening a FIFO nobody writes to) is sent a
# signal this often, which interrupts the call; one that still has not ended
# after STOP_GRACE (a read from a pipe nobody writes to, which the C++
# library resumes) is left behind by exiting at once.
WAKE_INTERVAL = 0.05
STOP_GRACE = 1.0
MB = 1e6

EXIT_OK = 0
EXIT_FAILED = 1
# A signal ends the command with 128 + its number, as the shell reports it.
EXIT_SIGNAL_BASE = 128

# The converter opens "<FD_DIR>/<n>" like any file, so an open descriptor
# (standard input, an unnamed temporary file, a file whose name is not UTF-8)
# is converted in blocks by the path entry instead of read whole.
FD_DIR = "/proc/self/fd"
# Paths that name a descriptor the command already has, such as /dev/stdout:
# written through that descriptor, as the shell set it up (`>>` appends).
STD_DESCRIPTORS = {"/dev/stdin": 0, "/dev/stdout": 1, "/dev/stderr": 2}
FD_PREFIXES = ("/dev/fd/", FD_DIR + "/")
TEMP_SUFFIX = ".tmp"
# Signals whose default action ends the process; each gets the clean-up that
# Ctrl-C gets. SIGPIPE keeps its default so that `| head` ends the output
# quietly, and faults (SIGSEGV, ...) are no time for clean-up.
TERMINATING_SIGNALS = ("SIGHUP", "SIGINT", "SIGQUIT", "SIGTERM", "SIGUSR1",
                       "SIGUSR2", "SIGALRM", "SIGVTALRM", "SIGPROF", "SIGXCPU",
                       "SIGXFSZ", "SIGIO", "SIGPWR", "SIGSTKFLT")

# The converter's own texts, here completed with the system's reason.
ERROR_SAME_FILE = "Input and output are the same file"
ERROR_OPEN_INPUT = "Failed to open input file"
ERROR_READ_INPUT = "Failed to read input file"
ERROR_OPEN_OUTPUT = "Failed to open output file"
ERROR_WRITE_OUTPUT = "Failed to write output file"
ERROR_UNKNOWN_ENCODING = "Unknown encoding: "
# The converter's I/O failures, completed with the file's name and the
# system's reason: whether the name is the input's or the output's.
IO_ERRORS = {ERROR_OPEN_INPUT: "input", ERROR_READ_INPUT: "input",
             ERROR_OPEN_OUTPUT: "output", ERROR_WRITE_OUTPUT: "output"}

ERASE_LINE = "\r\x1b[K"

EPILOG = """\
examples:
  cubeflat population.px population.csv
      one file to another; the CSV appears only once it is complete
  cubeflat --codes --select 'region=N,"South, coast"' population.px | head
      code and label columns, only two regions, to standard output
  cubeflat -o csv/ -j 2 data/*.px
      a batch into csv/, two files at a time, each file's character set
      detected (the CSV is UTF-8)
  cubeflat --markers flag --language en --codes population.px | head -3
      English names and labels, special values (.. and -) in a column
      of their own so the value column is numeric
  cubeflat --info population.px
      dimensions with their codes and labels, languages, character set
  cubeflat --format parquet population.px population.parquet
      a Parquet file: dimension columns dictionary-encoded, values as
      numbers, special values in a column 'flag', zstd (needs pyarrow)
"""

# What --encoding none means: bytes pass through.
ENCODING_NONE = "none"
ENCODING_AUTO = "auto"
MARKERS = ("keep", "empty", "flag")


class ConversionError(Exception):
    """A failure of one input, reported as "cubeflat: <input>: <message>"."""


class Stopped(BaseException):
    """A terminating signal, raised in the main thread so that workers stop
    and temporary files get removed."""

    def __init__(self, signum):
        super().__init__(signum)
        self.signum = signum


class Cancelled(Exception):
    """Raised inside a worker's conversion, from its progress callback, once
    the command is stopping."""


def _version():
    # Imported here: importlib.metadata costs more start-up time than the
    # rest of the command together.
    from importlib import metadata
    try:
        return metadata.version("cubeflat")
    except metadata.PackageNotFoundError:
        return "unknown"


class _VersionAction(argparse.Action):
    """--version, looking the version up only when asked."""

    def __init__(self, option_strings, dest=argparse.SUPPRESS, help=None):
        super().__init__(option_strings, dest, nargs=0,
                         default=argparse.SUPPRESS, help=help)

    def __call__(self, parser, namespace, values, option_string=None):
        sys.stdout.write(f"{PROG} {_version()}\n")
        parser.exit()


def _positive_int(text):
    try:
        value = int(text)
    except ValueError:
        raise argparse.ArgumentTypeError(f"not a number: {text!r}") from None
    if value < 1:
        raise argparse.ArgumentTypeError(f"must be at least 1: {text!r}")
    return value


def _encoding(name):
    """None for "none"; otherwise a name the converter knows."""
    if name.lower() == ENCODING_NONE:
        return None
    if name.lower() == ENCODING_AUTO:
        return ENCODING_AUTO
    # The converter is the one judge of the names it knows: ask it with an
    # empty file. Only its word on the name counts: the file itself may mean
    # nothing in that character set (UTF-16).
    try:
        cubeflat.info(io.BytesIO(b"DATA=\n"), encoding=name)
    except RuntimeError as e:
        if str(e).startswith(ERROR_UNKNOWN_ENCODING):
            raise argparse.ArgumentTypeError(
                f"unknown encoding: {name}") from None
    return name


def _normalize_name(name):
    # The converter compares dimension names after trimming these characters,
    # so two spellings of one name must merge here or one would be dropped.
    return name.strip(' ";')


def _select_item(text):
    """Parses DIM=VALUE[,VALUE...]; values are split like a CSV record."""
    name, sep, rest = text.partition("=")
    if not sep or not _normalize_name(name):
        raise argparse.ArgumentTypeError(
            f"expected DIM=VALUE[,VALUE...], got {text!r}")
    try:
        values = next(csv.reader([rest], skipinitialspace=True, strict=True),
                      [])
    except csv.Error as e:
        raise argparse.ArgumentTypeError(
            f"bad value list in {text!r}: {e}") from None
    if not values:
        raise argparse.ArgumentTypeError(f"no value given in {text!r}")
    return _normalize_name(name), values


def build_parser():
    parser = argparse.ArgumentParser(
        prog=PROG,
        usage=("%(prog)s [options] INPUT [OUTPUT]\n"
               "       %(prog)s [options] -o OUTDIR INPUT..."),
        description=(
            "Convert PC-Axis (PX) statistical cube files to CSV or Parquet,\n"
            "one row per cell. INPUT '-' reads standard input; without OUTPUT,\n"
            "or with OUTPUT '-', the table goes to standard output."),
        epilog=EPILOG,
        formatter_class=argparse.RawDescriptionHelpFormatter,
    )
    parser.add_argument("paths", nargs="+", metavar="INPUT",
                        help=argparse.SUPPRESS)
    parser.add_argument("-o", "--outdir", metavar="OUTDIR",
                        help=("convert every INPUT to OUTDIR/<name>.csv "
                              "(or .parquet)"))
    parser.add_argument("-j", "--jobs", type=_positive_int, metavar="N",
                        help="with -o, convert N files at a time (default 1)")
    parser.add_argument("--format", choices=(CSV, PARQUET), default=CSV,
                        help=("csv (default), or parquet: dimension columns "
                              "dictionary-encoded, the value as a number "
                              "(null for missing values and markers, whose "
                              "symbol goes to a column `flag`), zstd; "
                              "needs pyarrow"))
    parser.add_argument("--codes", action="store_true",
                        help="add a code column for every dimension")
    parser.add_argument("--no-labels", action="store_true",
                        help="with --codes, leave out the label columns")
    parser.add_argument("--skip-empty", action="store_true",
                        help="leave out cells whose value is missing")
    parser.add_argument("--select", type=_select_item, action="append",
                        default=[], metavar="DIM=VALUE[,VALUE...]",
                        help=("keep only these codes or labels of DIM; "
                              "repeatable; quote a value holding a comma"))
    parser.add_argument("--encoding", type=_encoding, default=ENCODING_AUTO,
                        metavar="NAME",
                        help=("character set of the input: 'auto' (the "
                              "default) detects it per file from a "
                              "byte-order mark, UTF-8 validity, CODEPAGE and "
                              "CHARSET; a name such as cp1252, iso-8859-15, "
                              "windows-1251, cp850 or utf-16 decodes from "
                              "it; either way the CSV is UTF-8. 'none' "
                              "passes bytes through unchanged"))
    parser.add_argument("--language", metavar="CODE",
                        help=("names, labels and codes in this language of "
                              "the file (such as en); default: the file's "
                              "own"))
    parser.add_argument("--markers", choices=MARKERS,
                        help=("PX special values (. .. ... - and the like): "
                              "'keep' writes them as they are and only . is "
                              "missing (default for CSV); 'empty' writes them "
                              "as empty, missing fields; 'flag' also adds a "
                              "last column 'flag' holding the symbol "
                              "(default for Parquet)"))
    parser.add_argument("--info", action="store_true",
                        help=("print each INPUT's dimensions, codes, labels, "
                              "languages and character set instead of "
                              "converting"))
    parser.add_argument("-q", "--quiet", action="store_true",
                        help="no progress line")
    parser.add_argument("--version", action=_VersionAction,
                        help="show the version and exit")
    return parser


class Job:
    """One conversion: `source` and `target` are paths or STDIO."""

    def __init__(self, source, target):
        self.source = source
        self.target = target
        self.name = STDIN_NAME if source == STDIO else source
        self.out_name = STDOUT_NAME if target == STDIO else target


def plan_jobs(args, parser):
    """Turns the positional arguments into jobs; usage errors exit with 2."""
    if args.no_labels and not args.codes:
        parser.error("--no-labels needs --codes: without labels or codes the "
                     "table has no dimension columns")
    if args.outdir is None:
        if args.jobs is not None:
            parser.error("-j/--jobs needs -o OUTDIR")
        if len(args.paths) > 2:
            parser.error("several inputs need -o OUTDIR")
        source = args.paths[0]
        target = args.paths[1] if len(args.paths) == 2 else STDIO
        # `cubeflat a.px b.px` is a batch without -o: refuse to overwrite b.px.
        if target != STDIO and target.lower().endswith(".px"):
            parser.error(f"OUTPUT {target} looks like a PX file; "
                         "use -o OUTDIR to convert several files")
        return [Job(source, target)]
    if STDIO in args.paths:
        parser.error("standard input ('-') cannot be used with -o")
    jobs = []
    taken = {}
    for source in args.paths:
        stem, _ = os.path.splitext(os.path.basename(source))
        target = os.path.join(args.outdir, stem + EXTENSIONS[args.format])
        key = os.path.normpath(target)
        if key in taken:
            parser.error(f"{taken[key]} and {source} would both write {target}")
        taken[key] = source
        jobs.append(Job(source, target))
    return jobs


def _reason(e):
    return e.strerror or str(e)


def _failure(text, name, reason=None):
    """One of the I/O messages, with the file's name and the system's reason
    when known: "Failed to open input file: in.px: No such file or
    directory"."""
    return f"{text}: {name}: {reason}" if reason else f"{text}: {name}"


def _is_utf8(path):
    # The converter takes paths as UTF-8; a file name in another encoding
    # reaches Python with surrogate escapes and is opened here instead.
    try:
        path.encode("utf-8")
    except UnicodeEncodeError:
        return False
    return True


def _file_id(st):
    return (st.st_dev, st.st_ino)


def _descriptor_named(path):
    """The descriptor that OUTPUT names ('-', /dev/stdout, /dev/fd/3, ...),
    or None for an ordinary path."""
    if path == STDIO:
        return 1
    if path in STD_DESCRIPTORS:
        return STD_DESCRIPTORS[path]
    for prefix in FD_PREFIXES:
        number = path[len(prefix):]
        if path.startswith(prefix) and number.isascii() and number.isdigit():
            return int(number)
    return None


def _stat_input(job):
    if job.source == STDIO:
        try:
            return os.fstat(sys.stdin.fileno())
        except (OSError, ValueError, AttributeError) as e:
            raise ConversionError(f"{ERROR_READ_INPUT}: standard input is "
                                  "closed") from e
    try:
        st = os.stat(job.source)
    except OSError as e:
        raise ConversionError(
            _failure(ERROR_OPEN_INPUT, job.name, _reason(e))) from e
    if stat.S_ISDIR(st.st_mode):
        raise ConversionError(
            _failure(ERROR_OPEN_INPUT, job.name, os.strerror(errno.EISDIR)))
    return st


def _stat_output(job, fd, in_st):
    """The output's status (None for a file yet to be made), after refusing
    what the shell's `>` would refuse and an output that is the input."""
    target = job.target
    if fd is not None:
        try:
            out_st = os.fstat(fd)
        except OSError as e:
            raise ConversionError(
                _failure(ERROR_OPEN_OUTPUT, job.out_name, _reason(e))) from e
        if (stat.S_ISREG(out_st.st_mode) and
                _file_id(out_st) == _file_id(in_st)):
            raise ConversionError(ERROR_SAME_FILE)
        return out_st
    try:
        out_st = os.stat(target)
    except FileNotFoundError:
        return None
    except OSError as e:
        raise ConversionError(
            _failure(ERROR_OPEN_OUTPUT, target, _reason(e))) from e
    if _file_id(out_st) == _file_id(in_st):
        raise ConversionError(ERROR_SAME_FILE)
    if stat.S_ISDIR(out_st.st_mode):
        raise ConversionError(
            _failure(ERROR_OPEN_OUTPUT, target, os.strerror(errno.EISDIR)))
    if stat.S_ISREG(out_st.st_mode):
        # Replacing goes by the folder's permissions; `>` goes by the file's
        # (a mode of 0444 refuses), and so does this command. Opening without
        # O_TRUNC changes nothing.
        try:
            os.close(os.open(target, os.O_WRONLY | os.O_CLOEXEC))
        except OSError as e:
            raise ConversionError(
                _failure(ERROR_OPEN_OUTPUT, target, _reason(e))) from e
    return out_st


def _as_source(raw, name):
    """An open input for the converter: its descriptor's path, read in
    blocks, or for a socket (which cannot be opened again) the object
    itself, read whole."""
    fd = raw.fileno()
    if os.path.isdir(FD_DIR) and not stat.S_ISSOCK(os.fstat(fd).st_mode):
        return f"{FD_DIR}/{fd}"
    return _Reader(raw, name)


class _Reader:
    """Input for the stream entry: one read() of everything, errors named."""

    def __init__(self, raw, name):
        self.raw = raw
        self.name = name

    def read(self):
        try:
            return self.raw.read()
        except OSError as e:
            raise ConversionError(
                _failure(ERROR_READ_INPUT, self.name, _reason(e))) from e


class _Writer:
    """Output for the converter's write() side, with write errors named.
    `check`, when given, is called before every block: a stop raises there,
    and the converter ends at its next block instead of its next look at
    the progress callback."""

    def __init__(self, raw, name, check=None):
        self.raw = raw
        self.name = name
        self.check = check

    def write(self, data):
        if self.check is not None:
            self.check()
        try:
            taken = self.raw.write(data)
        except OSError as e:
            raise ConversionError(
                _failure(ERROR_WRITE_OUTPUT, self.name, _reason(e))) from e
        # None from a raw file that would block: nothing was taken (the
        # converter waits for room and offers the block again).
        return 0 if taken is None else taken

    def fileno(self):
        return self.raw.fileno()


class _WholeWriter:
    """A _Writer for pyarrow, which expects every write() to take all of
    its bytes: offers the rest again until it has, waiting for room."""

    def __init__(self, out):
        self.out = out
        self.abandoned = False

    def abandon(self):
        """Drops every later write. After a failure pyarrow still writes
        the rest of a row group and a footer on closing; without the footer,
        no reader takes the bytes written for a whole (shorter) table."""
        self.abandoned = True

    def write(self, data):
        if self.abandoned:
            return len(data)
        view = memoryview(data).cast("B")
        while view:
            taken = self.out.write(view)
            if taken == 0:
                select.select([], [self.out.fileno()], [])
            view = view[taken:]
        return len(data)

    def flush(self):
        pass

    @property
    def closed(self):
        # Asked by the Parquet writer before it writes.
        return self.out.raw.closed


def format_info(info):
    """The metadata of one file as lines of text."""
    out = []
    for key in ("title", "contents", "units", "source"):
        if info[key] is not None:
            out.append(f"{key}: {info[key]}")
    out.append(f"encoding: {info['encoding'] or 'none (bytes as they are)'}")
    if info["languages"]:
        out.append(f"languages: {', '.join(info['languages'])}"
                   + (f" (default {info['language']})" if info["language"]
                      else ""))
    out.append(f"cells: {info['cells']}"
               + (" (data in KEYS form)" if info["keys"] else ""))
    for n, dim in enumerate(info["dimensions"], 1):
        codes, labels = dim["codes"], dim["labels"]
        out.append(f"dimension {n}: {dim['name']} ({len(labels)} values)")
        width = max(map(len, codes), default=0)
        for code, label in zip(codes, labels):
            out.append(f"  {code:<{width}}  {label}" if code != label
                       else f"  {label}")
    return out


def show_info(args):
    """--info: the metadata of every INPUT on standard output."""
    status = EXIT_OK
    with contextlib.ExitStack() as stack:
        out = None
        for n, source in enumerate(args.paths):
            job = Job(source, STDIO)

            def warn(message, job=job):
                sys.stderr.write(f"{PROG}: {job.name}: warning: {message}\n")

            try:
                _stat_input(job)
                # Standard input as a path too: the converter stops reading
                # at DATA=, where reading it whole would never end on an
                # endless pipe.
                with contextlib.ExitStack() as inputs:
                    info = cubeflat.info(Runner._source(job, inputs),
                                         args.encoding, args.language,
                                         on_warning=warn)
            except Exception as e:  # one file's failure must not stop others
                sys.stderr.write(f"{PROG}: {job.name}: {_message(e, job)}\n")
                status = EXIT_FAILED
                continue
            text = ""
            if len(args.paths) > 1:
                text = ("\n" if n else "") + f"== {job.name}\n"
            text += "".join(line + "\n" for line in format_info(info))
            # Written as the CSV is, through a duplicate of descriptor 1: a
            # write error is reported here once, not again by the interpreter
            # as it flushes sys.stdout on exit.
            try:
                if out is None:
                    out = _WholeWriter(_Writer(
                        stack.enter_context(_duplicate(1, "wb")), STDOUT_NAME))
                out.write(text.encode("utf-8", "surrogateescape"))
            except OSError as e:
                sys.stderr.write(f"{PROG}: {job.name}: " + _failure(
                    ERROR_WRITE_OUTPUT, STDOUT_NAME, _reason(e)) + "\n")
                return EXIT_FAILED
            except ConversionError as e:
                sys.stderr.write(f"{PROG}: {job.name}: {e}\n")
                return EXIT_FAILED
    return status


class Reporter:
    """Owns standard error: error lines and the progress line never mix. The
    converter's progress callbacks say how far each running job has read."""

    def __init__(self, jobs, show_progress):
        self.lock = threading.Lock()
        self.total = len(jobs)
        self.done = 0
        self.done_bytes = 0
        # job -> input bytes read so far, for the jobs being converted
        self.running = {}
        self.show = show_progress
        self.silenced = False
        self.drawn = False
        self.last_draw = 0.0
        self.started = time.monotonic()

    def start(self):
        if self.show:
            with self.lock:
                self._draw()

    def finish(self):
        with self.lock:
            self.erase()

    def silence(self):
        """After a signal: conversions cut short are no failures to report."""
        with self.lock:
            self.silenced = True
            self.erase()

    def error(self, job, message):
        with self.lock:
            if self.silenced:
                return
            self.erase()
            sys.stderr.write(f"{PROG}: {job.name}: {message}\n")
            sys.stderr.flush()

    def warning(self, job, message):
        self.error(job, f"warning: {message}")

    def begin(self, job):
        with self.lock:
            self.running[job] = 0

    def advance(self, job, bytes_read):
        with self.lock:
            self.running[job] = bytes_read
            self._maybe_draw(PROGRESS_INTERVAL)

    def end(self, job):
        with self.lock:
            self.done_bytes += self.running.pop(job, 0)
            self.done += 1
            # Many small files would otherwise flood the terminal.
            self._maybe_draw(PROGRESS_INTERVAL / 4)

    def erase(self):
        if self.drawn:
            sys.stderr.write(ERASE_LINE)
            sys.stderr.flush()
            self.drawn = False

    def _maybe_draw(self, interval):
        if (self.show and not self.silenced and
                time.monotonic() - self.last_draw >= interval):
            self._draw()

    def _draw(self):
        converted = self.done_bytes + sum(self.running.values())
        now = time.monotonic()
        elapsed = max(now - self.started, 1e-9)
        sys.stderr.write(
            f"{ERASE_LINE}{PROG}: {self.done}/{self.total} files, "
            f"{converted / MB:.1f} MB, {converted / MB / elapsed:.1f} MB/s")
        sys.stderr.flush()
        self.drawn = True
        self.last_draw = now


class Runner:
    """Converts jobs on worker threads; owns every temporary file."""

    def __init__(self, args, reporter):
        self.options = dict(
            include_codes=args.codes,
            include_labels=not args.no_labels,
            skip_empty=args.skip_empty,
            select=self._select_map(args.select),
            encoding=args.encoding,
            language=args.language,
            markers=args.markers or (
                "flag" if args.format == PARQUET else "keep"),
        )
        self.format = args.format
        self.workers = args.jobs or 1
        self.reporter = reporter
        self.lock = threading.Lock()
        self.temps = set()
        self.threads = []
        # Workers between their start and their end, by thread ident: the
        # ones a stop may have to wake from a blocking system call.
        self.active = set()
        # Every worker writes one byte here as the last thing it does, and
        # the main thread counts them. Thread.join can't be trusted for
        # that: on Python 3.9-3.12 a signal whose handler raises while it
        # waits marks the thread as stopped although it still runs.
        self.ended_r, self.ended_w = os.pipe()
        os.set_blocking(self.ended_r, False)
        self.started = 0
        self.ended = 0
        self.cancelled = threading.Event()
        self.failed = False
        umask = os.umask(0)
        os.umask(umask)
        self.new_file_mode = 0o666 & ~umask

    def __del__(self):
        # Only once no worker is left to write to it.
        os.close(self.ended_r)
        os.close(self.ended_w)

    @staticmethod
    def _select_map(items):
        if not items:
            return None
        merged = {}
        for name, values in items:
            merged.setdefault(name, []).extend(values)
        return merged

    def run(self, jobs, signals=None):
        """Converts every job; returns the exit status. With `signals`
        (Signals), raises Stopped once one has come, leaving the workers to
        stop()."""
        if signals is not None:
            # From here on a signal only wakes this thread, which raises
            # where nothing is half done.
            signals.defer()
        pending = queue.SimpleQueue()
        for job in jobs:
            pending.put(job)
        count = min(self.workers, len(jobs))
        # Daemons: one left blocked outside the converter must not keep the
        # process alive.
        self.threads = [threading.Thread(target=self._work, args=(pending,),
                                         daemon=True) for _ in range(count)]
        self.reporter.start()
        for thread in self.threads:
            thread.start()
            self.started += 1
        self._wait(None, signals)
        self.reporter.finish()
        return EXIT_FAILED if self.failed else EXIT_OK

    def stop(self, wake_signal=None):
        """Stops every worker at its converter's next block and waits for
        them, sending `wake_signal` to one blocked in a system call; removes
        every temporary file left. False when a worker has not ended within
        STOP_GRACE: the process must then leave without finalizing the
        interpreter under it."""
        self.cancelled.set()
        self.reporter.silence()
        ended = self._wait(time.monotonic() + STOP_GRACE, None, wake_signal)
        with self.lock:
            for path in self.temps:
                _remove(path)
            self.temps.clear()
        if ended:
            # Each has only its thread's own end left to run.
            for thread in self.threads[:self.started]:
                thread.join()
        return ended

    def _wait(self, deadline, signals=None, wake_signal=None):
        """Waits until every started worker has ended; False once
        `deadline` passes first. Raises Stopped when `signals` has one."""
        poll = select.poll()
        poll.register(self.ended_r, select.POLLIN)
        if signals is not None and signals.wakeup_r is not None:
            poll.register(signals.wakeup_r, select.POLLIN)
        while self.ended < self.started:
            if signals is not None and signals.received is not None:
                raise Stopped(signals.received)
            # Bounded: a stop() on another thread may read the last bytes.
            timeout = 0.5
            if deadline is not None:
                timeout = min(timeout, deadline - time.monotonic())
                if timeout <= 0:
                    return False
            if wake_signal is not None:
                self._wake(wake_signal)
                timeout = min(timeout, WAKE_INTERVAL)
            for fd, _ in poll.poll(timeout * 1000):
                with contextlib.suppress(BlockingIOError):
                    data = os.read(fd, 512)
                    if fd == self.ended_r:
                        with self.lock:
                            self.ended += len(data)
        return True

    def _wake(self, signum):
        """Interrupts the system call each running worker may be blocked
        in (an open() of a FIFO): the signal's handler does nothing else."""
        with self.lock:
            for ident in self.active:
                with contextlib.suppress(OSError, ValueError):
                    signal.pthread_kill(ident, signum)


    def _check(self):
        if self.cancelled.is_set():
            raise Cancelled()

    def _work(self, pending):
        ident = threading.get_ident()
        with self.lock:
            self.active.add(ident)
        try:
            while not self.cancelled.is_set():
                try:
                    job = pending.get_nowait()
                except queue.Empty:
                    return
                self.reporter.begin(job)
                try:
                    self._convert(job)
                except Cancelled:
                    pass
                # One file's failure must not stop others. Once stopping,
                # however a conversion was cut short (a woken open() fails,
                # or raises KeyboardInterrupt) is no failure.
                except BaseException as e:
                    if not self.cancelled.is_set():
                        self.failed = True
                        self.reporter.error(job, _message(e, job))
                finally:
                    self.reporter.end(job)
        finally:
            with self.lock:
                self.active.discard(ident)
            os.write(self.ended_w, b".")

    def _run(self, job, source, target):
        def progress(bytes_read, total):
            # Called by the converter a few times a second: the way to stop
            # it, too.
            self._check()
            self.reporter.advance(job, bytes_read)

        def warn(message):
            self.reporter.warning(job, message)

        if self.format == PARQUET:
            self._parquet(source, target, progress, warn)
        else:
            cubeflat.convert(source, target, **self.options,
                             progress=progress, on_warning=warn)

    def _parquet(self, source, target, progress, warn):
        """Writes the table of `source` to `target` (a _Writer) as Parquet,
        one row group per batch, so memory holds one batch. As a stream:
        pyarrow never seeks, so a pipe or a FIFO takes it too."""
        import pyarrow as pa
        import pyarrow.parquet as pq

        reader = cubeflat.read(source, **self.options, progress=progress,
                               on_warning=warn)
        batches = pa.RecordBatchReader.from_stream(reader)
        sink = _WholeWriter(target)
        writer = pq.ParquetWriter(sink, batches.schema, compression="zstd")
        try:
            for batch in batches:
                writer.write_batch(batch)
        except BaseException as e:
            # No footer after a failure, whatever the output: a file is
            # then removed, and a pipe gets no table that looks whole.
            sink.abandon()
            with contextlib.suppress(Exception):
                writer.close()
            if isinstance(e, pa.ArrowInvalid):
                # The stream stopped: on cancellation through `progress`,
                # or with the converter's message.
                self._check()
                raise ConversionError(str(e)) from e
            raise
        writer.close()

    def _temp(self, directory, base):
        """A new temporary file beside the output: its open descriptor and
        its path."""
        with self.lock:
            self._check()
            fd, path = tempfile.mkstemp(dir=directory,
                                        prefix=_temp_prefix(directory, base),
                                        suffix=TEMP_SUFFIX)
            self.temps.add(path)
        return fd, path

    def _discard(self, path):
        with self.lock:
            self.temps.discard(path)
        _remove(path)

    def _convert(self, job):
        in_st = _stat_input(job)
        fd = _descriptor_named(job.target)
        out_st = _stat_output(job, fd, in_st)
        with contextlib.ExitStack() as stack:
            source = self._source(job, stack)
            if fd is not None:
                self._to_descriptor(job, source, fd)
            elif out_st is not None and not stat.S_ISREG(out_st.st_mode):
                # A device or a pipe can't be replaced by renaming; it gets
                # written in place (and /dev/null stays a device).
                self._to_path(job, source, job.target,
                              stat.S_ISFIFO(out_st.st_mode))
            else:
                self._to_file_atomically(job, source, job.target, out_st)

    @staticmethod
    def _source(job, stack):
        """The input as the converter gets it: a path wherever possible, so
        that it is read in blocks."""
        if job.source == STDIO:
            raw = stack.enter_context(_duplicate(sys.stdin.fileno(), "rb"))
        elif not _is_utf8(job.source):
            raw = stack.enter_context(_open_input(job.source))
        else:
            return job.source
        return _as_source(raw, job.name)

    def _to_descriptor(self, job, source, fd):
        try:
            raw = _duplicate(fd, "wb")
        except OSError as e:
            raise ConversionError(
                _failure(ERROR_OPEN_OUTPUT, job.out_name, _reason(e))) from e
        with raw:
            self._run(job, source, _Writer(raw, job.out_name, self._check))

    def _to_path(self, job, source, target, fifo):
        """Writes a FIFO or a device in place."""
        if _is_utf8(target) and self.format == CSV:
            self._run(job, source, target)
            return
        try:
            raw = _open_in_place(target, fifo, self._check)
        except OSError as e:
            raise ConversionError(
                _failure(ERROR_OPEN_OUTPUT, target, _reason(e))) from e
        with raw:
            self._run(job, source, _Writer(raw, target, self._check))

    def _to_file_atomically(self, job, source, target, out_st):
        # Write beside the file a link points to, so the link stays a link.
        final = os.path.realpath(target)
        directory, base = os.path.split(final)
        try:
            fd, temp = self._temp(directory, base)
        except OSError as e:
            # A folder closed to new files: writing an existing file in
            # place instead would leave it cut short by any failure.
            hint = ("" if out_st is None else
                    " (its folder takes no temporary file; redirect standard "
                    "output to write it in place)")
            raise ConversionError(
                _failure(ERROR_OPEN_OUTPUT, target, _reason(e)) + hint) from e
        try:
            # Written through the descriptor that made the file: opening it
            # again with O_TRUNC would have ext4 flush it on closing, which
            # made an interrupted run wait seconds for a file it removes.
            with open(fd, "wb", buffering=0) as raw:
                self._run(job, source, _Writer(raw, target, self._check))
                mode = self.new_file_mode
                if out_st is not None:
                    _copy_owner(fd, out_st)
                    mode = stat.S_IMODE(out_st.st_mode)
                os.chmod(fd, mode)
            with self.lock:
                self._check()
                try:
                    os.replace(temp, final)
                except OSError as e:
                    raise ConversionError(_failure(
                        ERROR_WRITE_OUTPUT, target, _reason(e))) from e
                self.temps.discard(temp)
        except BaseException:
            self._discard(temp)
            raise


def _temp_prefix(directory, base):
    """`.<name>.`, or a fixed prefix when that would make the temporary
    file's name too long for the folder or not UTF-8."""
    try:
        name_max = os.pathconf(directory, "PC_NAME_MAX")
    except (OSError, ValueError):
        name_max = 255
    prefix = f".{base}."
    # mkstemp adds 8 random characters before the suffix.
    if (not _is_utf8(prefix) or
            len(prefix.encode("utf-8")) + 8 + len(TEMP_SUFFIX) > name_max):
        return f".{PROG}."
    return prefix


def _copy_owner(path, st):
    """Gives `path` (a path or a descriptor) the owner and group of `st` as
    far as this process may: root may set both, an owner only a group it
    belongs to."""
    for uid in (st.st_uid, -1):
        try:
            os.chown(path, uid, st.st_gid)
            return
        except OSError:
            continue


def _open_input(path):
    try:
        return open(path, "rb", buffering=0)
    except OSError as e:
        raise ConversionError(
            _failure(ERROR_OPEN_INPUT, path, _reason(e))) from e


def _open_in_place(path, fifo, check):
    """Opens a FIFO or a device for writing. A FIFO is waited for without
    blocking: Python would resume an open() that a stop's signal interrupts,
    and wait for a reader that may never come."""
    while True:
        try:
            fd = os.open(path, os.O_WRONLY | os.O_CLOEXEC |
                         (os.O_NONBLOCK if fifo else 0))
            break
        except OSError as e:
            if not fifo or e.errno != errno.ENXIO:  # ENXIO: no reader yet
                raise
        check()
        time.sleep(WAKE_INTERVAL)
    os.set_blocking(fd, True)
    return open(fd, "wb", buffering=0)


def _duplicate(fd, mode):
    """An unbuffered file on a duplicate of `fd`, sharing its offset and
    flags (O_APPEND: `>>` appends). Workers use these rather than
    sys.stdin.buffer and sys.stdout.buffer, whose locks a worker blocked in
    a read or write would hold while the interpreter shuts down."""
    return open(os.dup(fd), mode, buffering=0)


def _remove(path):
    try:
        os.unlink(path)
    except OSError:
        pass


def _message(e, job):
    if isinstance(e, RuntimeError) and str(e) in IO_ERRORS:
        # The converter's text alone; the binding may tell the system's
        # reason (`errno`), and the name is the one the user gave.
        code = getattr(e, "errno", None)
        return _failure(
            str(e), job.name if IO_ERRORS[str(e)] == "input" else job.out_name,
            os.strerror(code) if code else None)
    if isinstance(e, (ConversionError, RuntimeError)):
        return str(e)
    if isinstance(e, MemoryError):
        return "Out of memory"
    if isinstance(e, OSError):
        return _reason(e)
    return f"{type(e).__name__}: {e}"


def _large(job):
    try:
        if job.source == STDIO:
            st = os.fstat(sys.stdin.fileno())
        else:
            st = os.stat(job.source)
    except (OSError, ValueError, AttributeError):
        return False
    return stat.S_ISREG(st.st_mode) and st.st_size >= LARGE_INPUT


def _isatty(stream):
    try:
        return stream is not None and stream.isatty()
    except (OSError, ValueError):
        return False


def _wants_progress(args, jobs):
    if args.quiet or not _isatty(sys.stderr):
        return False
    # CSV on the same terminal would be torn up by the progress line.
    if _descriptor_named(jobs[0].target) == 1 and _isatty(sys.stdout):
        return False
    return len(jobs) > 1 or _large(jobs[0])


def _prepare_outdir(outdir):
    try:
        os.makedirs(outdir, exist_ok=True)
    except FileExistsError:
        raise ConversionError(os.strerror(errno.ENOTDIR)) from None
    except OSError as e:
        raise ConversionError(_reason(e)) from e


class Signals:
    """Routes every terminating signal to the command. The first one raises
    Stopped in the main thread, unless defer() was called: from then on a
    signal is only recorded in `received` and written to `wakeup_r` (the
    interpreter's wakeup descriptor), so that a thread waiting for it is
    woken and raises where nothing is half done, and a second signal can't
    cut the clean-up short. The handler stays in place, so a signal sent to
    a worker thread interrupts the system call it is blocked in."""

    def __init__(self):
        self.received = None
        self.deferred = False
        self.caught = []
        self.wakeup_r = None
        self.wakeup_w = None
        self.old_wakeup = -1
        self.previous = {}

    def install(self):
        """Catches every terminating signal. One that is ignored on entry
        (nohup's SIGHUP, SIGINT of a background job) stays ignored."""
        numbers = {getattr(signal, name) for name in TERMINATING_SIGNALS
                   if hasattr(signal, name)}
        if hasattr(signal, "SIGRTMIN"):
            numbers.update(range(signal.SIGRTMIN, signal.SIGRTMAX + 1))
        for signum in sorted(numbers):
            try:
                if signal.getsignal(signum) == signal.SIG_IGN:
                    continue
                self.previous[signum] = signal.signal(signum, self._handle)
            except (OSError, ValueError):
                continue
            self.caught.append(signum)
        read_end, write_end = os.pipe()
        os.set_blocking(read_end, False)
        os.set_blocking(write_end, False)
        try:
            self.old_wakeup = signal.set_wakeup_fd(
                write_end, warn_on_full_buffer=False)
        except ValueError:  # not the main thread
            os.close(read_end)
            os.close(write_end)
            return
        self.wakeup_r, self.wakeup_w = read_end, write_end

    def defer(self):
        self.deferred = True

    def wake_signal(self):
        """A signal whose handler is this one, to interrupt a worker's
        system call with."""
        if self.received in self.caught:
            return self.received
        return self.caught[0] if self.caught else None

    def close(self):
        """Gives the wakeup descriptor back. After a signal, signals stay
        deferred until the process exits; otherwise the caller's handlers
        come back, for a main() called from Python (Ctrl-C would be lost
        there ever after)."""
        self.deferred = True
        if self.received is None:
            for signum, handler in self.previous.items():
                if handler is not None:
                    signal.signal(signum, handler)
        if self.wakeup_r is not None:
            signal.set_wakeup_fd(self.old_wakeup)
            os.close(self.wakeup_r)
            os.close(self.wakeup_w)
            self.wakeup_r = self.wakeup_w = None

    def _handle(self, signum, frame):
        if self.received is None:
            self.received = signum
        if not self.deferred:
            self.deferred = True
            raise Stopped(signum)


def _hold_closed_standard_descriptors():
    """Puts a placeholder on a standard descriptor the shell left closed
    (`>&-`), so that no file or pipe of the command takes its number and
    gets written as standard output. Using it fails as using the closed
    descriptor would (EBADF): it is open for the other direction only."""
    for fd, flags in ((0, os.O_WRONLY), (1, os.O_RDONLY), (2, os.O_RDONLY)):
        try:
            os.fstat(fd)
        except OSError:
            placeholder = os.open(os.devnull, flags | os.O_CLOEXEC)
            if placeholder != fd:
                os.dup2(placeholder, fd, inheritable=False)
                os.close(placeholder)


def _check_format(args):
    if args.format != PARQUET:
        return True
    try:
        import pyarrow.parquet  # noqa: F401
    except ImportError:
        sys.stderr.write(f"{PROG}: {ERROR_NO_PYARROW}\n")
        return False
    return True


def main(argv=None):
    # Like cat, stop quietly when the reader of a pipe goes away (`| head`),
    # instead of converting the rest of a big file into a broken pipe.
    signal.signal(signal.SIGPIPE, signal.SIG_DFL)
    _hold_closed_standard_descriptors()
    signals = Signals()
    signals.install()
    runner = None
    finished = False
    try:
        parser = build_parser()
        args = parser.parse_args(argv)
        if args.info:
            if args.outdir is not None:
                parser.error("--info writes no files; leave out -o")
            return show_info(args)
        jobs = plan_jobs(args, parser)
        if not _check_format(args):
            return EXIT_FAILED
        if args.outdir is not None:
            try:
                _prepare_outdir(args.outdir)
            except ConversionError as e:
                sys.stderr.write(f"{PROG}: {args.outdir}: {e}\n")
                return EXIT_FAILED
        reporter = Reporter(jobs, _wants_progress(args, jobs))
        runner = Runner(args, reporter)
        status = runner.run(jobs, signals)
        finished = True
        return status
    except Stopped as e:
        return EXIT_SIGNAL_BASE + e.signum
    finally:
        signals.defer()
        if runner is not None and not finished:
            # However the run ended early. The interpreter must not finalize
            # while a worker is still inside the converter.
            ended = runner.stop(signals.wake_signal())
            sys.stderr.flush()
            if not ended:
                os._exit(EXIT_FAILED if signals.received is None
                         else EXIT_SIGNAL_BASE + signals.received)
        signals.close()


if __name__ == "__main__":
    sys.exit(main())
