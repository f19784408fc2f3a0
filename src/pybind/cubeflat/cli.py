"""The `cubeflat` shell command: PX files to CSV or Parquet, from files, pipes
or batches.

A front end over the `cubeflat` package: it parses the arguments, runs one
job per input on worker threads and reports errors, warnings and progress.
Conversion, output files and their errors, character sets and Parquet are
the package's.
"""

import argparse
import csv
import errno
import os
import signal
import sys
import threading

import cubeflat
import cubeflat.remote
from cubeflat import cli_support
from cubeflat.cli_support import STDIO, Signals, Stopped
from cubeflat.describe import format_info, info_json

PROG, CSV, PARQUET, JSONSTAT = "cubeflat", "csv", "parquet", "jsonstat"
EXTENSIONS = {CSV: ".csv", PARQUET: ".parquet", JSONSTAT: ".json"}
STDIN_NAME, STDOUT_NAME = "<stdin>", "<stdout>"
ENCODING_NONE = "none"  # bytes pass through
MARKERS = ("keep", "empty", "flag")
LARGE_INPUT = 32_000_000  # a single input this big gets a progress bar
PROGRESS_INTERVAL = 0.2
EXIT_OK, EXIT_FAILED = 0, 1
EXIT_SIGNAL_BASE = 128  # + the signal's number, as the shell reports it

ERROR_NO_PYARROW = ("--format parquet needs pyarrow; install it with "
                    "pip install 'cubeflat[parquet]'")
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
  cubeflat --format jsonstat population.px population.json
      one JSON-stat 2.0 dataset: categories, units, notes, status
"""


class Cancelled(Exception):
    """Raised by a worker's progress callback once the command stops."""


class _VersionAction(argparse.Action):
    """--version, looking the version up only when asked: importlib.metadata
    costs more start-up time than the rest of the command together."""

    def __init__(self, option_strings, dest=argparse.SUPPRESS, help=None):
        super().__init__(option_strings, dest, nargs=0, help=help)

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
    if cubeflat._core._encoding_name(name) is None:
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
        help="convert every INPUT to OUTDIR/<name>.csv (.parquet, .json)")
    add("-j", "--jobs", type=_positive_int, metavar="N",
        help="with -o, convert N files at a time (default 1)")
    add("--format", choices=(CSV, PARQUET, JSONSTAT), default=CSV,
        help=("csv (default), or parquet (needs pyarrow): dimension columns "
              "dictionary-encoded, the value a number, markers in a column "
              "`flag`, zstd; or jsonstat: one JSON-stat 2.0 dataset"))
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
        help=("character set of the input: 'auto' (default) detects it per "
              "file; a name such as cp1252, iso-8859-15 or utf-16 decodes "
              "from it (the CSV is UTF-8); 'none' passes bytes through"))
    add("--language", metavar="CODE",
        help="names, labels and codes in this language of the file (en)")
    add("--markers", choices=MARKERS,
        help=("PX special values (. .. - ...): 'keep' as written, only . "
              "missing (CSV's default); 'empty' as missing fields; 'flag' "
              "also in a last column 'flag' (Parquet's default)"))
    add("--info", action="store_true",
        help=("print each INPUT's dimensions, codes, labels, languages and "
              "character set instead of converting"))
    add("--time", choices=("text", "date"),
        help=("'date' adds a column <dim>_date, the first day of each period "
              "of the time dimension (CSV and Parquet); default 'text'"))
    add("--contents", choices=("rows", "columns"),
        help="'columns': one value column per content (CONTVARIABLE)")
    add("--json", action="store_true",
        help="with --info: each INPUT's metadata as one line of JSON")
    add("-q", "--quiet", action="store_true", help="no progress bar")
    add("--version", action=_VersionAction, help="show the version and exit")
    return parser


class Job:
    """One conversion: `source` and `target` are paths or STDIO; `path` the
    input's for the converter, `fd` the descriptor OUTPUT names or None."""

    def __init__(self, source, target, member=None):
        self.source, self.target, self.member = source, target, member
        self.name = (STDIN_NAME if source == STDIO
                     else cubeflat.remote.display_name(source))
        if member is not None:
            self.name = f"{self.name}/{member}"
        self.out_name = STDOUT_NAME if target == STDIO else target
        self.path = cli_support.input_source(source)
        self.fd = cli_support.output_descriptor(target)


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
        for member in cli_support.px_members(source):
            # A member's folders (and any "..") are dropped: its output
            # stays inside OUTDIR.
            name = (member.replace("\\", "/") if member
                    else cubeflat.remote.file_path(source))
            stem, _ = os.path.splitext(os.path.basename(name))
            target = os.path.join(args.outdir, stem + EXTENSIONS[args.format])
            key = os.path.normpath(target)
            label = Job(source, STDIO, member).name
            if key in taken:
                parser.error(f"{taken[key]} and {label} would both write {target}")
            taken[key] = label
            jobs.append(Job(source, target, member))
    return jobs


def describe(e, job):
    """The line reporting a job's failure, after "cubeflat: "."""
    kind = getattr(e, "kind", None)
    if (isinstance(e, RuntimeError) and kind in ("input", "output")
            and getattr(e, "filename", None) is not None):
        # The converter's text, the file's name as given, the reason.
        code = getattr(e, "errno", None)
        # An output error names the file it failed at: the target, or a
        # temporary file of the engine's (the spill of content columns).
        name = job.name if kind == "input" else (e.filename or job.out_name)
        text = f"{e}: {name}: {os.strerror(code)}" if code else f"{e}: {name}"
        if (kind == "output" and code in (errno.EACCES, errno.EROFS)
                and os.path.isfile(job.target)
                and os.access(job.target, os.W_OK)):
            text += HINT_NO_TEMPORARY_FILE
        return f"{job.name}: {text}"
    if isinstance(e, RuntimeError) and getattr(e, "line", None):
        column = getattr(e, "column", None)
        # The place leads the line; the message's own " (line L, column C)"
        # would say it twice.
        text = str(e).replace(f" (line {e.line}, column {column})", "", 1)
        return f"{job.name}:{e.line}{f':{column}' if column else ''}: {text}"
    if isinstance(e, RuntimeError):
        return f"{job.name}: {e}"
    if isinstance(e, MemoryError):
        return f"{job.name}: Out of memory"
    if isinstance(e, OSError):
        return f"{job.name}: {e.strerror or e}"
    return f"{job.name}: {type(e).__name__}: {e}"


def show_info(args):
    """--info: the metadata of every INPUT on standard output."""
    # Straight to descriptor 1, as the CSV goes: a write error is reported
    # once, not again as the interpreter flushes sys.stdout on exit.
    status, stdout = EXIT_OK, cubeflat._core._OutputDescriptor(1)
    for n, source in enumerate(args.paths):
        job = Job(source, STDIO)

        def warn(message, job=job):
            sys.stderr.write(f"{PROG}: {job.name}: warning: {message}\n")

        try:
            cli_support.check_standard_input(job.source)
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
        try:
            stdout.write(text.encode("utf-8", "surrogateescape"))
        except RuntimeError as e:
            sys.stderr.write(f"{PROG}: {describe(e, job)}\n")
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
        sizes = [cli_support.input_size(job.source) for job in jobs]
        columns, lines = cli_support.terminal_size(sys.stderr)
        return tqdm.tqdm(
            total=None if None in sizes else sum(sizes), desc=PROG, unit="B",
            unit_scale=True, file=sys.stderr, leave=False,
            ncols=columns - 1, nrows=lines,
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
                size = cli_support.input_size(job.source) or seen
                self.bar.update(max(size - seen, 0))


class Runner(cli_support.WorkerPool):
    """Converts jobs on worker threads, reporting each."""

    def __init__(self, args, reporter):
        super().__init__(args.jobs or 1)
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
            **({"contents": args.contents} if args.contents else {}),
            **({} if args.format == PARQUET else {"atomic": True}))
        self.write = {PARQUET: cubeflat.to_parquet, JSONSTAT:
                      cubeflat.to_jsonstat}.get(args.format, cubeflat.convert)
        self.reporter, self.any_failed = reporter, False

    def run(self, jobs, signals=None):
        """Converts every job; returns the exit status. With `signals`,
        raises Stopped once one has come, leaving the workers to stop()."""
        self.run_all(jobs, signals)
        self.reporter.close()
        return EXIT_FAILED if self.any_failed else EXIT_OK

    def stop(self, wake_signal=None):
        self.cancelled.set()
        self.reporter.close()  # jobs cut short are no failures
        return super().stop(wake_signal)

    def failed(self, job, error):
        self.any_failed = True
        self.reporter.error(describe(error, job))

    def ended(self, job):
        self.reporter.end(job)

    def convert(self, job):
        def progress(bytes_read, total):
            # Called by the converter a few times a second: the way to stop
            # it, too.
            if self.cancelled.is_set():
                raise Cancelled()
            self.reporter.advance(job, bytes_read)

        def warn(message):
            self.reporter.error(f"{job.name}: warning: {message}")

        cli_support.check_standard_input(job.source)
        if not cubeflat.remote.is_url(job.path):
            cubeflat._core._check_input(job.path)  # a folder, before any output
        options = dict(self.options, progress=progress, on_warning=warn)
        if job.member is not None:
            options["member"] = job.member
        # A descriptor is written at its offset, as the shell set it up.
        out = (job.target if job.fd is None
               else cubeflat._core._OutputDescriptor(job.fd))
        cubeflat.remote.run(self.write, job.path, out,
                            stop=self.cancelled.is_set, **options)


def _wants_progress(args, jobs):
    # CSV on the same terminal would be torn up by the progress bar.
    if (args.quiet or not cli_support.isatty(sys.stderr)
            or jobs[0].fd == 1 and cli_support.isatty(sys.stdout)):
        return False
    size = cli_support.input_size(jobs[0].source) or 0
    return len(jobs) > 1 or size >= LARGE_INPUT


def _prepare(args, parser, signals):
    """The jobs, once pyarrow and OUTDIR are there; None after saying why."""
    jobs = plan_jobs(args, parser)
    if args.format == PARQUET:
        try:
            with signals.held():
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
    cli_support.hold_closed_standard_descriptors()
    signals = Signals()
    runner = None
    finished = False
    try:
        parser = build_parser()
        args = parser.parse_args(argv)
        if argv is None:
            # The URLs are parsed: no other process needs their passwords.
            cli_support.hide_url_passwords(sys.argv[1:])
        if args.json and not args.info:
            parser.error("--json goes with --info")
        if args.time == "date" and args.format == JSONSTAT:
            parser.error("--time date needs --format csv or parquet")
        if args.info:
            if args.outdir is not None:
                parser.error("--info writes no files; leave out -o")
            return show_info(args)
        jobs = _prepare(args, parser, signals)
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
