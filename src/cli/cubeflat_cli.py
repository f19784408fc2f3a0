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

# A single input at least this big gets a progress line.
LARGE_INPUT = 32_000_000
PROGRESS_INTERVAL = 0.2
# The main thread wakes this often, so signals are seen while workers convert.
POLL_INTERVAL = 0.1
# After a signal, workers stop at their converter's next block; one blocked
# elsewhere (opening a FIFO nobody writes to) is waited for this long.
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
    # empty file.
    try:
        cubeflat.info(io.BytesIO(b"DATA=\n"), encoding=name)
    except RuntimeError:
        raise argparse.ArgumentTypeError(f"unknown encoding: {name}") from None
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
        raise ConversionError(f"{ERROR_OPEN_INPUT}: {_reason(e)}") from e
    if stat.S_ISDIR(st.st_mode):
        raise ConversionError(
            f"{ERROR_OPEN_INPUT}: {os.strerror(errno.EISDIR)}")
    return st


def _stat_output(target, fd, in_st):
    """The output's status (None for a file yet to be made), after refusing
    what the shell's `>` would refuse and an output that is the input."""
    if fd is not None:
        try:
            out_st = os.fstat(fd)
        except OSError as e:
            raise ConversionError(f"{ERROR_OPEN_OUTPUT}: {_reason(e)}") from e
        if (stat.S_ISREG(out_st.st_mode) and
                _file_id(out_st) == _file_id(in_st)):
            raise ConversionError(ERROR_SAME_FILE)
        return out_st
    try:
        out_st = os.stat(target)
    except FileNotFoundError:
        return None
    except OSError as e:
        raise ConversionError(f"{ERROR_OPEN_OUTPUT}: {_reason(e)}") from e
    if _file_id(out_st) == _file_id(in_st):
        raise ConversionError(ERROR_SAME_FILE)
    if stat.S_ISDIR(out_st.st_mode):
        raise ConversionError(
            f"{ERROR_OPEN_OUTPUT}: {os.strerror(errno.EISDIR)}")
    if stat.S_ISREG(out_st.st_mode):
        # Replacing goes by the folder's permissions; `>` goes by the file's
        # (a mode of 0444 refuses), and so does this command. Opening without
        # O_TRUNC changes nothing.
        try:
            os.close(os.open(target, os.O_WRONLY | os.O_CLOEXEC))
        except OSError as e:
            raise ConversionError(
                f"{ERROR_OPEN_OUTPUT}: {_reason(e)}") from e
    return out_st


def _as_source(raw):
    """An open input for the converter: its descriptor's path, read in
    blocks, or for a socket (which cannot be opened again) the object
    itself, read whole."""
    fd = raw.fileno()
    if os.path.isdir(FD_DIR) and not stat.S_ISSOCK(os.fstat(fd).st_mode):
        return f"{FD_DIR}/{fd}"
    return _Reader(raw)


class _Reader:
    """Input for the stream entry: one read() of everything, errors named."""

    def __init__(self, raw):
        self.raw = raw

    def read(self):
        try:
            return self.raw.read()
        except OSError as e:
            raise ConversionError(f"{ERROR_READ_INPUT}: {_reason(e)}") from e


class _Writer:
    """Output for the converter's write() side, with write errors named."""

    def __init__(self, raw):
        self.raw = raw

    def write(self, data):
        try:
            taken = self.raw.write(data)
        except OSError as e:
            raise ConversionError(f"{ERROR_WRITE_OUTPUT}: {_reason(e)}") from e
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

    def write(self, data):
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
    for n, source in enumerate(args.paths):
        job = Job(source, STDIO)

        def warn(message, job=job):
            sys.stderr.write(f"{PROG}: {job.name}: warning: {message}\n")

        try:
            if source == STDIO:
                info = cubeflat.info(_Reader(sys.stdin.buffer), args.encoding,
                                     args.language, on_warning=warn)
            elif _is_utf8(source):
                _stat_input(job)
                info = cubeflat.info(source, args.encoding, args.language,
                                     on_warning=warn)
            else:
                with _open_input(source) as raw:
                    info = cubeflat.info(_Reader(raw), args.encoding,
                                         args.language, on_warning=warn)
        except Exception as e:  # one file's failure must not stop others
            sys.stderr.write(f"{PROG}: {job.name}: {_message(e)}\n")
            status = EXIT_FAILED
            continue
        if len(args.paths) > 1:
            sys.stdout.write(("\n" if n else "") + f"== {job.name}\n")
        sys.stdout.write("".join(line + "\n" for line in format_info(info)))
    sys.stdout.flush()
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
        self.cancelled = threading.Event()
        self.failed = False
        umask = os.umask(0)
        os.umask(umask)
        self.new_file_mode = 0o666 & ~umask

    @staticmethod
    def _select_map(items):
        if not items:
            return None
        merged = {}
        for name, values in items:
            merged.setdefault(name, []).extend(values)
        return merged

    def run(self, jobs):
        pending = queue.SimpleQueue()
        for job in jobs:
            pending.put(job)
        count = min(self.workers, len(jobs))
        # Daemons: one blocked outside the converter past STOP_GRACE must not
        # keep the process alive.
        self.threads = [threading.Thread(target=self._work, args=(pending,),
                                         daemon=True) for _ in range(count)]
        self.reporter.start()
        for thread in self.threads:
            thread.start()
        for thread in self.threads:
            while thread.is_alive():
                thread.join(POLL_INTERVAL)
        self.reporter.finish()
        return EXIT_FAILED if self.failed else EXIT_OK

    def stop(self):
        """Stops every worker at its converter's next block, waits for them,
        and removes every temporary file left."""
        self.cancelled.set()
        self.reporter.silence()
        deadline = time.monotonic() + STOP_GRACE
        for thread in self.threads:
            thread.join(max(0.0, deadline - time.monotonic()))
        with self.lock:
            for path in self.temps:
                _remove(path)
            self.temps.clear()

    def _check(self):
        if self.cancelled.is_set():
            raise Cancelled()

    def _work(self, pending):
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
            except Exception as e:  # one file's failure must not stop others
                self.failed = True
                self.reporter.error(job, _message(e))
            finally:
                self.reporter.end(job)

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
        """Writes the table of `source` to `target` (a path or a writer) as
        Parquet, one row group per batch, so memory holds one batch."""
        import pyarrow as pa
        import pyarrow.parquet as pq

        reader = cubeflat.read(source, **self.options, progress=progress,
                               on_warning=warn)
        batches = pa.RecordBatchReader.from_stream(reader)
        sink = target if isinstance(target, str) else _WholeWriter(target)
        with pq.ParquetWriter(sink, batches.schema,
                              compression="zstd") as writer:
            try:
                for batch in batches:
                    writer.write_batch(batch)
            except pa.ArrowInvalid as e:
                # The stream stopped: on cancellation through `progress`, or
                # with the converter's message.
                self._check()
                raise ConversionError(str(e)) from e

    def _temp(self, directory, base):
        with self.lock:
            self._check()
            fd, path = tempfile.mkstemp(dir=directory,
                                        prefix=_temp_prefix(directory, base),
                                        suffix=TEMP_SUFFIX)
            os.close(fd)
            self.temps.add(path)
        return path

    def _discard(self, path):
        with self.lock:
            self.temps.discard(path)
            _remove(path)

    def _convert(self, job):
        in_st = _stat_input(job)
        fd = _descriptor_named(job.target)
        out_st = _stat_output(job.target, fd, in_st)
        with contextlib.ExitStack() as stack:
            source = self._source(job, stack)
            if fd is not None:
                self._to_descriptor(job, source, fd)
            elif out_st is not None and not stat.S_ISREG(out_st.st_mode):
                # A device or a pipe can't be replaced by renaming; it gets
                # written in place (and /dev/null stays a device).
                self._to_path(job, source, job.target)
            else:
                self._to_file_atomically(job, source, job.target, out_st)

    def _source(self, job, stack):
        """The input as the converter gets it: a path wherever possible, so
        that it is read in blocks."""
        if job.source == STDIO:
            raw = stack.enter_context(_duplicate(sys.stdin.fileno(), "rb"))
        elif not _is_utf8(job.source):
            raw = stack.enter_context(_open_input(job.source))
        else:
            return job.source
        return _as_source(raw)

    def _to_descriptor(self, job, source, fd):
        try:
            raw = _duplicate(fd, "wb")
        except OSError as e:
            raise ConversionError(f"{ERROR_OPEN_OUTPUT}: {_reason(e)}") from e
        with raw:
            self._run(job, source, _Writer(raw))

    def _to_path(self, job, source, target):
        if _is_utf8(target):
            self._run(job, source, target)
            return
        try:
            raw = open(target, "wb", buffering=0)
        except OSError as e:
            raise ConversionError(f"{ERROR_OPEN_OUTPUT}: {_reason(e)}") from e
        with raw:
            self._run(job, source, _Writer(raw))

    def _to_file_atomically(self, job, source, target, out_st):
        # Write beside the file a link points to, so the link stays a link.
        final = os.path.realpath(target)
        directory, base = os.path.split(final)
        try:
            temp = self._temp(directory, base)
        except PermissionError as e:
            if out_st is None:
                raise ConversionError(
                    f"{ERROR_OPEN_OUTPUT}: {_reason(e)}") from e
            # A folder closed to new files, holding a file open to writing:
            # written in place, as `>` would.
            self._to_path(job, source, target)
            return
        except OSError as e:
            raise ConversionError(f"{ERROR_OPEN_OUTPUT}: {_reason(e)}") from e
        try:
            self._to_path(job, source, temp)
            mode = self.new_file_mode
            if out_st is not None:
                _copy_owner(temp, out_st)
                mode = stat.S_IMODE(out_st.st_mode)
            # Only now: a read-only mode would have kept the converter out.
            os.chmod(temp, mode)
            with self.lock:
                self._check()
                try:
                    os.replace(temp, final)
                except OSError as e:
                    raise ConversionError(
                        f"{ERROR_WRITE_OUTPUT}: {_reason(e)}") from e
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
    """Gives `path` the owner and group of `st` as far as this process may:
    root may set both, an owner only a group it belongs to."""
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
        raise ConversionError(f"{ERROR_OPEN_INPUT}: {_reason(e)}") from e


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


def _message(e):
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


def _on_signal(signum, frame):
    raise Stopped(signum)


def _catch_terminating_signals():
    """Routes every terminating signal to Stopped; returns those caught. One
    that is ignored on entry (nohup's SIGHUP, SIGINT of a background job)
    stays ignored."""
    numbers = {getattr(signal, name) for name in TERMINATING_SIGNALS
               if hasattr(signal, name)}
    if hasattr(signal, "SIGRTMIN"):
        numbers.update(range(signal.SIGRTMIN, signal.SIGRTMAX + 1))
    caught = []
    for signum in sorted(numbers):
        try:
            if signal.getsignal(signum) == signal.SIG_IGN:
                continue
            signal.signal(signum, _on_signal)
        except (OSError, ValueError):
            continue
        caught.append(signum)
    return caught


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
    caught = _catch_terminating_signals()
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
        status = runner.run(jobs)
        finished = True
        return status
    except Stopped as e:
        return EXIT_SIGNAL_BASE + e.signum
    finally:
        if runner is not None and not finished:
            # However the run ended early: a second signal must not cut the
            # clean-up short.
            for signum in caught:
                signal.signal(signum, signal.SIG_IGN)
            runner.stop()
            sys.stderr.flush()


if __name__ == "__main__":
    sys.exit(main())
