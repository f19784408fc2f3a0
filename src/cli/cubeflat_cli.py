"""The `cubeflat` shell command: PX files to CSV or Parquet, from files, pipes
or batches.

A front end over the `cubeflat` package: it parses the arguments, runs one
job per input on worker threads and reports errors, warnings and progress.
Conversion, atomic output files, character sets and Parquet are the
package's.
"""

import argparse
import contextlib
import csv
import errno
import os
import queue
import signal
import stat
import sys
import threading
import time

import cubeflat
from cubeflat.describe import format_info, info_json

PROG, STDIO, CSV, PARQUET = "cubeflat", "-", "csv", "parquet"
EXTENSIONS = {CSV: ".csv", PARQUET: ".parquet"}
STDIN_NAME, STDOUT_NAME = "<stdin>", "<stdout>"
# Standard input by name, so that the converter reads it in blocks.
STDIN_PATH = "/dev/stdin"
# OUTPUTs naming a descriptor the command has: written through it as the
# shell set it up (`>>` appends).
STD_DESCRIPTORS = {STDIO: 1, "/dev/stdout": 1, "/dev/stderr": 2}
FD_PREFIX = "/dev/fd/"
ENCODING_NONE = "none"  # bytes pass through
MARKERS = ("keep", "empty", "flag")
LARGE_INPUT = 32_000_000  # a single input this big gets a progress bar
PROGRESS_INTERVAL = 0.2
# How often the main thread looks for a signal, and a stopping one wakes a
# worker blocked in a system call (opening a FIFO) with a signal. A worker
# still running after STOP_GRACE (in a read from a pipe nobody writes to,
# which the C++ library resumes) is left behind by exiting at once.
WAKE_INTERVAL = 0.05
STOP_GRACE = 1.0
EXIT_OK, EXIT_FAILED = 0, 1
EXIT_SIGNAL_BASE = 128  # + the signal's number, as the shell reports it
# Signals whose default action ends the process; each gets the clean-up that
# Ctrl-C gets. SIGPIPE keeps its default so that `| head` ends the output
# quietly, and faults (SIGSEGV, ...) are no time for clean-up.
TERMINATING_SIGNALS = ("SIGHUP", "SIGINT", "SIGQUIT", "SIGTERM", "SIGUSR1",
                       "SIGUSR2", "SIGALRM", "SIGVTALRM", "SIGPROF", "SIGXCPU",
                       "SIGXFSZ", "SIGIO", "SIGPWR", "SIGSTKFLT")

ERROR_NO_PYARROW = ("--format parquet needs pyarrow; install it with "
                    "pip install 'cubeflat[parquet]'")
# The converter's words for what the command opens and checks itself:
# standard output, which the converter gets as a stream, and a folder given
# as input.
ERROR_SAME_FILE = "Input and output are the same file"
ERROR_OPEN_INPUT = "Failed to open input file"
ERROR_WRITE_OUTPUT = "Failed to write output file"
HINT_NO_TEMPORARY_FILE = (" (its folder takes no temporary file; redirect "
                          "standard output to write it in place)")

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


class ConversionError(Exception):
    """A failure of one input, reported as "cubeflat: <input>: <message>"."""


class Cancelled(Exception):
    """Raised by a worker's progress callback once the command stops."""


class Stopped(BaseException):
    """A terminating signal (args[0]), raised in the main thread."""


class _VersionAction(argparse.Action):
    """--version, looking the version up only when asked: importlib.metadata
    costs more start-up time than the rest of the command together."""

    def __init__(self, option_strings, dest=argparse.SUPPRESS, help=None):
        super().__init__(option_strings, dest, nargs=0,
                         default=argparse.SUPPRESS, help=help)

    def __call__(self, parser, namespace, values, option_string=None):
        from importlib import metadata
        try:
            version = metadata.version("cubeflat")
        except metadata.PackageNotFoundError:
            version = "unknown"
        sys.stdout.write(f"{PROG} {version}\n")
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
    if cubeflat._encoding_name(name) is None:
        raise argparse.ArgumentTypeError(f"unknown encoding: {name}")
    return name


def _select_item(text):
    """Parses DIM=VALUE[,VALUE...]; values are split like a CSV record."""
    name, sep, rest = text.partition("=")
    # The converter compares names trimmed of these: two spellings of one
    # name must merge into one entry, or one of them would be dropped.
    name = name.strip(' ";')
    if not sep or not name:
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
    return name, values


def build_parser():
    parser = argparse.ArgumentParser(
        prog=PROG,
        usage=("%(prog)s [options] INPUT [OUTPUT]\n"
               "       %(prog)s [options] -o OUTDIR INPUT..."),
        description=(
            "Convert PC-Axis (PX) statistical cube files to CSV or Parquet,\n"
            "one row per cell. INPUT '-' reads standard input; without OUTPUT,\n"
            "or with OUTPUT '-', the table goes to standard output."),
        epilog=EPILOG, formatter_class=argparse.RawDescriptionHelpFormatter)
    add = parser.add_argument
    add("paths", nargs="+", metavar="INPUT", help=argparse.SUPPRESS)
    add("-o", "--outdir", metavar="OUTDIR",
        help="convert every INPUT to OUTDIR/<name>.csv (or .parquet)")
    add("-j", "--jobs", type=_positive_int, metavar="N",
        help="with -o, convert N files at a time (default 1)")
    add("--format", choices=(CSV, PARQUET), default=CSV,
        help=("csv (default), or parquet: dimension columns "
              "dictionary-encoded, the value as a number (null for missing "
              "values and markers, whose symbol goes to a column `flag`), "
              "zstd; needs pyarrow"))
    add("--codes", action="store_true",
        help="add a code column for every dimension")
    add("--no-labels", action="store_true",
        help="with --codes, leave out the label columns")
    add("--skip-empty", action="store_true",
        help="leave out cells whose value is missing")
    add("--select", type=_select_item, action="append", default=[],
        metavar="DIM=VALUE[,VALUE...]",
        help=("keep only these codes or labels of DIM; repeatable; quote a "
              "value holding a comma"))
    add("--encoding", type=_encoding, default="auto", metavar="NAME",
        help=("character set of the input: 'auto' (the default) detects it "
              "per file from a byte-order mark, UTF-8 validity, CODEPAGE and "
              "CHARSET; a name such as cp1252, iso-8859-15, windows-1251, "
              "cp850 or utf-16 decodes from it; either way the CSV is UTF-8. "
              "'none' passes bytes through unchanged"))
    add("--language", metavar="CODE",
        help=("names, labels and codes in this language of the file (such as "
              "en); default: the file's own"))
    add("--markers", choices=MARKERS,
        help=("PX special values (. .. ... - and the like): 'keep' writes "
              "them as they are and only . is missing (default for CSV); "
              "'empty' writes them as empty, missing fields; 'flag' also adds "
              "a last column 'flag' holding the symbol (default for Parquet)"))
    add("--info", action="store_true",
        help=("print each INPUT's dimensions, codes, labels, languages and "
              "character set instead of converting"))
    add("--time", choices=("text", "date"),
        help=("'date' adds a column <dim>_date, the first day of each period "
              "of the time dimension (Parquet only); default 'text'"))
    add("--json", action="store_true",
        help="with --info: each INPUT's metadata as one line of JSON")
    add("-q", "--quiet", action="store_true", help="no progress bar")
    add("--version", action=_VersionAction, help="show the version and exit")
    return parser


def _stdin_source():
    """Standard input for the converter: its path, read in blocks; a socket,
    which cannot be opened again, as the file object itself."""
    with contextlib.suppress(OSError):
        if stat.S_ISSOCK(os.fstat(0).st_mode):
            return sys.stdin.buffer
    return STDIN_PATH


class Job:
    """One conversion: `source` and `target` are paths or STDIO; `path` the
    input's for the converter, `fd` the descriptor OUTPUT names or None."""

    def __init__(self, source, target):
        self.source, self.target = source, target
        self.name = STDIN_NAME if source == STDIO else source
        self.out_name = STDOUT_NAME if target == STDIO else target
        self.path = _stdin_source() if source == STDIO else source
        number = target[len(FD_PREFIX):]
        self.fd = (int(number) if target.startswith(FD_PREFIX)
                   and number.isascii() and number.isdigit()
                   else STD_DESCRIPTORS.get(target))

    def stat(self):
        with contextlib.suppress(OSError, ValueError):
            return os.fstat(0) if self.source == STDIO else os.stat(self.path)
        return None

    def size(self):
        """The input's size, or None for one without (a pipe)."""
        st = self.stat()
        return st.st_size if st and stat.S_ISREG(st.st_mode) else None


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
        target = args.paths[1] if len(args.paths) == 2 else STDIO
        # `cubeflat a.px b.px` is a batch without -o: refuse to overwrite b.px.
        if target != STDIO and target.lower().endswith(".px"):
            parser.error(f"OUTPUT {target} looks like a PX file; "
                         "use -o OUTDIR to convert several files")
        return [Job(args.paths[0], target)]
    if STDIO in args.paths:
        parser.error("standard input ('-') cannot be used with -o")
    jobs, taken = [], {}
    for source in args.paths:
        stem, _ = os.path.splitext(os.path.basename(source))
        target = os.path.join(args.outdir, stem + EXTENSIONS[args.format])
        key = os.path.normpath(target)
        if key in taken:
            parser.error(f"{taken[key]} and {source} would both write {target}")
        taken[key] = source
        jobs.append(Job(source, target))
    return jobs


def describe(e, job):
    """The line reporting a job's failure, after "cubeflat: "."""
    kind = getattr(e, "kind", None)
    if (isinstance(e, RuntimeError) and kind in ("input", "output")
            and hasattr(e, "filename")):
        # The converter's text, with the file's name as the user gave it
        # and the system's reason.
        code = getattr(e, "errno", None)
        name = job.name if kind == "input" else job.out_name
        text = f"{e}: {name}: {os.strerror(code)}" if code else f"{e}: {name}"
        if (kind == "output" and code in (errno.EACCES, errno.EROFS)
                and os.path.isfile(job.target)
                and os.access(job.target, os.W_OK)):
            text += HINT_NO_TEMPORARY_FILE
        return f"{job.name}: {text}"
    if isinstance(e, RuntimeError) and getattr(e, "line", None):
        column = f":{e.column}" if getattr(e, "column", None) else ""
        return f"{job.name}:{e.line}{column}: {e}"
    if isinstance(e, (ConversionError, RuntimeError)):
        return f"{job.name}: {e}"
    if isinstance(e, MemoryError):
        return f"{job.name}: Out of memory"
    if isinstance(e, OSError):
        return f"{job.name}: {e.strerror or e}"
    return f"{job.name}: {type(e).__name__}: {e}"


def _write_error(job, e):
    return ConversionError(f"{ERROR_WRITE_OUTPUT}: {job.out_name}: "
                           f"{e.strerror}")


def show_info(args):
    """--info: the metadata of every INPUT on standard output."""
    status = EXIT_OK
    for n, source in enumerate(args.paths):
        job = Job(source, STDIO)

        def warn(message, job=job):
            sys.stderr.write(f"{PROG}: {job.name}: warning: {message}\n")

        try:
            # The converter stops reading at DATA=, standard input too.
            info = cubeflat.info(job.path, args.encoding, args.language,
                                 on_warning=warn)
        except Exception as e:  # one file's failure must not stop others
            sys.stderr.write(f"{PROG}: {describe(e, job)}\n")
            status = EXIT_FAILED
            continue
        if args.json:
            text = info_json(info) + "\n"
        else:
            text = (("\n" if n else "") + f"== {job.name}\n"
                    if len(args.paths) > 1 else "")
            text += "".join(line + "\n" for line in format_info(info))
        # Straight to descriptor 1, as the CSV goes: a write error is
        # reported here once, not again as the interpreter flushes
        # sys.stdout on exit.
        view = memoryview(text.encode("utf-8", "surrogateescape"))
        try:
            while view:
                view = view[os.write(1, view):]
        except OSError as e:
            sys.stderr.write(f"{PROG}: {job.name}: {_write_error(job, e)}\n")
            return EXIT_FAILED
    return status


class Reporter:
    """Owns standard error: error lines and the progress bar never mix. The
    converter's progress callbacks say how far each running job has read."""

    def __init__(self, jobs, show_progress):
        self.lock = threading.Lock()
        self.total, self.done, self.silenced = len(jobs), 0, False
        self.read = {}  # job -> input bytes read so far
        self.bar = self._bar(jobs) if show_progress else None

    def _bar(self, jobs):
        import tqdm
        # No monitor thread, no multiprocessing lock: the threads and
        # signals of this process are the command's.
        tqdm.tqdm.monitor_interval = 0
        tqdm.tqdm.set_lock(threading.RLock())
        sizes = [job.size() for job in jobs]
        # A terminal that tells no size (0 x 0) gets the usual one.
        try:
            columns, lines = os.get_terminal_size(sys.stderr.fileno())
        except (OSError, ValueError, AttributeError):
            columns = lines = 0
        return tqdm.tqdm(
            total=None if None in sizes else sum(sizes), desc=PROG, unit="B",
            unit_scale=True, file=sys.stderr, leave=False,
            ncols=(columns or 80) - 1, nrows=lines or 24,
            mininterval=PROGRESS_INTERVAL, postfix=self._files())

    def _files(self):
        return f"{self.done}/{self.total} files" if self.total > 1 else None

    def close(self):
        """At the end, or on stopping: jobs cut short are no failures."""
        with self.lock:
            if self.bar is not None:
                self.bar.close()
            self.bar, self.silenced = None, True

    def error(self, text):
        with self.lock:
            if self.silenced:
                return
            if self.bar is not None:
                self.bar.clear()
            sys.stderr.write(f"{PROG}: {text}\n")
            sys.stderr.flush()
            if self.bar is not None:
                self.bar.refresh()

    def advance(self, job, bytes_read):
        with self.lock:
            if self.bar is not None:
                self.bar.update(bytes_read - self.read.get(job, 0))
            self.read[job] = bytes_read

    def end(self, job):
        with self.lock:
            seen = self.read.pop(job, 0)
            self.done += 1
            if self.bar is not None:
                # A file that failed early still counts as read.
                self.bar.set_postfix_str(self._files(), refresh=False)
                self.bar.update(max((job.size() or seen) - seen, 0))


class Runner:
    """Converts jobs on worker threads. Daemons: one left blocked outside
    the converter must not keep the process alive. They are counted rather
    than joined: on Python 3.9-3.12 a signal that comes while join() waits
    marks the thread as stopped although it still runs."""

    def __init__(self, args, reporter):
        select = {}
        for name, values in args.select:
            select.setdefault(name, []).extend(values)
        # markers left out: each output format has its own default;
        # to_parquet writes a path atomically by itself.
        self.options = dict(
            include_codes=args.codes, include_labels=not args.no_labels,
            skip_empty=args.skip_empty, select=select or None,
            encoding=args.encoding, language=args.language,
            **({"markers": args.markers} if args.markers else {}),
            **({"time": args.time} if args.time else {}),
            **({} if args.format == PARQUET else {"atomic": True}))
        self.write = (cubeflat.to_parquet if args.format == PARQUET
                      else cubeflat.convert)
        self.workers, self.reporter = args.jobs or 1, reporter
        self.threads, self.running, self.active = [], 0, set()
        self.changed = threading.Condition()
        self.cancelled = threading.Event()
        self.failed = False

    def run(self, jobs, signals=None):
        """Converts every job; returns the exit status. With `signals`,
        raises Stopped once one has come, leaving the workers to stop()."""
        if signals is not None:
            signals.deferred = True  # this thread raises where it waits
        pending = queue.SimpleQueue()
        for job in jobs:
            pending.put(job)
        self.threads = [threading.Thread(target=self._work, args=(pending,),
                                         daemon=True)
                        for _ in range(min(self.workers, len(jobs)))]
        for thread in self.threads:
            thread.start()
            with self.changed:
                self.running += 1
        self._wait(signals=signals)
        self.reporter.close()
        return EXIT_FAILED if self.failed else EXIT_OK

    def stop(self, wake_signal=None):
        """Stops every worker at its converter's next block, waking one
        blocked in a system call with `wake_signal`. False when one is still
        running after STOP_GRACE: the process must then leave without
        finalizing the interpreter under it."""
        self.cancelled.set()
        self.reporter.close()
        if not self._wait(time.monotonic() + STOP_GRACE, wake_signal):
            return False
        for thread in self.threads:
            if thread.ident is not None:  # started
                thread.join()
        return True

    def _wait(self, deadline=None, wake_signal=None, signals=None):
        with self.changed:
            while self.running > 0:
                if signals is not None and signals.received is not None:
                    raise Stopped(signals.received)
                if deadline is not None and time.monotonic() > deadline:
                    return False
                for ident in self.active if wake_signal else ():
                    # Interrupts an open() of a FIFO, say: the signal's
                    # handler does nothing else on a worker.
                    with contextlib.suppress(OSError, ValueError):
                        signal.pthread_kill(ident, wake_signal)
                self.changed.wait(WAKE_INTERVAL)
        return True

    def _work(self, pending):
        with self.changed:
            self.active.add(threading.get_ident())
        try:
            while not self.cancelled.is_set():
                try:
                    job = pending.get_nowait()
                except queue.Empty:
                    return
                try:
                    self._convert(job)
                # One file's failure must not stop others. Once stopping,
                # however a conversion was cut short (a woken open() fails,
                # or raises KeyboardInterrupt) is no failure.
                except BaseException as e:
                    if not self.cancelled.is_set():
                        self.failed = True
                        self.reporter.error(describe(e, job))
                finally:
                    self.reporter.end(job)
        finally:
            with self.changed:
                self.active.discard(threading.get_ident())
                self.running -= 1
                self.changed.notify_all()

    def _convert(self, job):
        def progress(bytes_read, total):
            # Called by the converter a few times a second: the way to stop
            # it, too.
            if self.cancelled.is_set():
                raise Cancelled()
            self.reporter.advance(job, bytes_read)

        def warn(message):
            self.reporter.error(f"{job.name}: warning: {message}")

        st = job.stat()
        if st is not None and stat.S_ISDIR(st.st_mode):
            raise ConversionError(f"{ERROR_OPEN_INPUT}: {job.name}: "
                                  f"{os.strerror(errno.EISDIR)}")
        options = dict(self.options, progress=progress, on_warning=warn)
        if job.fd is None:
            return self.write(job.path, job.target, **options)
        # A stream to the converter: the same-file check is the command's.
        with contextlib.suppress(OSError):
            out_st = os.fstat(job.fd)
            if st and stat.S_ISREG(out_st.st_mode) and os.path.samestat(
                    st, out_st):
                raise ConversionError(ERROR_SAME_FILE)
        # A duplicate shares the offset and flags (`>>` appends).
        try:
            with open(os.dup(job.fd), "wb", buffering=0) as out:
                self.write(job.path, out, **options)
        except OSError as e:
            raise _write_error(job, e) from e


class Signals:
    """Routes every terminating signal to the command. The first one raises
    Stopped in the main thread, unless `deferred` is set: then a signal is
    only recorded in `received`, for the main thread to find where nothing
    is half done, and a second one can't cut the clean-up short. A signal
    sent to a worker interrupts the system call it is blocked in."""

    def __init__(self):
        self.received, self.deferred, self.previous = None, False, {}
        numbers = {getattr(signal, name) for name in TERMINATING_SIGNALS
                   if hasattr(signal, name)}
        if hasattr(signal, "SIGRTMIN"):
            numbers.update(range(signal.SIGRTMIN, signal.SIGRTMAX + 1))
        for signum in sorted(numbers):
            # One ignored on entry (nohup's SIGHUP, SIGINT of a background
            # job) stays ignored.
            with contextlib.suppress(OSError, ValueError):
                if signal.getsignal(signum) != signal.SIG_IGN:
                    self.previous[signum] = signal.signal(signum, self._handle)

    def wake_signal(self):
        """A signal whose handler is this one, to wake a worker with."""
        if self.received in self.previous:
            return self.received
        return next(iter(self.previous), None)

    def close(self):
        """After a signal, signals stay deferred until the process exits;
        otherwise the caller's handlers come back, for a main() called from
        Python (Ctrl-C would be lost there ever after)."""
        self.deferred = True
        if self.received is None:
            for signum, handler in self.previous.items():
                if handler is not None:
                    signal.signal(signum, handler)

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


def _isatty(stream):
    with contextlib.suppress(OSError, ValueError, AttributeError):
        return stream.isatty()
    return False


def _wants_progress(args, jobs):
    # CSV on the same terminal would be torn up by the progress bar.
    if (args.quiet or not _isatty(sys.stderr)
            or jobs[0].fd == 1 and _isatty(sys.stdout)):
        return False
    return len(jobs) > 1 or (jobs[0].size() or 0) >= LARGE_INPUT


def _prepare(args, parser):
    """The jobs, once pyarrow and the output folder are there; None after
    saying why not."""
    jobs = plan_jobs(args, parser)
    if args.format == PARQUET:
        try:
            import pyarrow.parquet  # noqa: F401
        except ImportError:
            sys.stderr.write(f"{PROG}: {ERROR_NO_PYARROW}\n")
            return None
    if args.outdir is not None:
        try:
            os.makedirs(args.outdir, exist_ok=True)
        except OSError as e:
            reason = (os.strerror(errno.ENOTDIR)
                      if isinstance(e, FileExistsError) else e.strerror)
            sys.stderr.write(f"{PROG}: {args.outdir}: {reason}\n")
            return None
    return jobs


def main(argv=None):
    # Like cat, stop quietly when the reader of a pipe goes away (`| head`),
    # instead of converting the rest of a big file into a broken pipe.
    signal.signal(signal.SIGPIPE, signal.SIG_DFL)
    _hold_closed_standard_descriptors()
    signals = Signals()
    runner = None
    finished = False
    try:
        parser = build_parser()
        args = parser.parse_args(argv)
        if args.json and not args.info:
            parser.error("--json goes with --info")
        if args.time == "date" and args.format != PARQUET:
            parser.error("--time date needs --format parquet")
        if args.info:
            if args.outdir is not None:
                parser.error("--info writes no files; leave out -o")
            return show_info(args)
        jobs = _prepare(args, parser)
        if jobs is None:
            return EXIT_FAILED
        runner = Runner(args, Reporter(jobs, _wants_progress(args, jobs)))
        status = runner.run(jobs, signals)
        finished = True
        return status
    except Stopped as e:
        return EXIT_SIGNAL_BASE + e.args[0]
    finally:
        signals.deferred = True
        if runner is not None and not finished:
            # However the run ended early: the interpreter must not finalize
            # while a worker is still inside the converter.
            ended = runner.stop(signals.wake_signal())
            sys.stderr.flush()
            if not ended:
                os._exit(EXIT_FAILED if signals.received is None
                         else EXIT_SIGNAL_BASE + signals.received)
        signals.close()


if __name__ == "__main__":
    sys.exit(main())
