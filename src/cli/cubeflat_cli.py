"""The `cubeflat` shell command: PX files to CSV, from files, pipes or batches.

A thin front end over `cubeflat.convert` and `cubeflat.info`. It adds what a
command needs and the functions leave to their caller: argument parsing,
atomic output files, parallel batches, a progress line, a readable form of a
file's metadata and exit statuses. Character sets are decoded by the
converter itself.
"""

import argparse
import csv
import io
import errno
import os
import queue
import signal
import stat
import sys
import tempfile
import threading
import time

import cubeflat

PROG = "cubeflat"
STDIO = "-"
STDIN_NAME = "<stdin>"

# A single input at least this big gets a progress line.
LARGE_INPUT = 32_000_000
PROGRESS_INTERVAL = 0.2
# The main thread wakes this often, so Ctrl-C is seen while workers convert.
POLL_INTERVAL = 0.1
MB = 1e6

EXIT_OK = 0
EXIT_FAILED = 1
EXIT_INTERRUPTED = 128 + signal.SIGINT
EXIT_TERMINATED = 128 + signal.SIGTERM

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
"""

# What --encoding none means: bytes pass through.
ENCODING_NONE = "none"
ENCODING_AUTO = "auto"
MARKERS = ("keep", "empty", "flag")


class ConversionError(Exception):
    """A failure of one input, reported as "cubeflat: <input>: <message>"."""


class Terminated(BaseException):
    """SIGTERM, raised in the main thread so temporary files get removed."""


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
            "Convert PC-Axis (PX) statistical cube files to CSV, one row per\n"
            "cell. INPUT '-' reads standard input; without OUTPUT, or with\n"
            "OUTPUT '-', the CSV goes to standard output."),
        epilog=EPILOG,
        formatter_class=argparse.RawDescriptionHelpFormatter,
    )
    parser.add_argument("paths", nargs="+", metavar="INPUT",
                        help=argparse.SUPPRESS)
    parser.add_argument("-o", "--outdir", metavar="OUTDIR",
                        help="convert every INPUT to OUTDIR/<name>.csv")
    parser.add_argument("-j", "--jobs", type=_positive_int, default=1,
                        metavar="N",
                        help="with -o, convert N files at a time (default 1)")
    parser.add_argument("--codes", action="store_true",
                        help="add a code column for every dimension")
    parser.add_argument("--no-labels", action="store_true",
                        help="leave out the label columns")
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
    parser.add_argument("--markers", choices=MARKERS, default="keep",
                        help=("PX special values (. .. ... - and the like): "
                              "'keep' writes them as they are and only . is "
                              "missing (default); 'empty' writes them as "
                              "empty, missing fields; 'flag' also adds a "
                              "last column 'flag' holding the symbol"))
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
    if args.outdir is None:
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
        target = os.path.join(args.outdir, stem + ".csv")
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
    # reaches Python with surrogate escapes and has to go through a file object.
    try:
        path.encode("utf-8")
    except UnicodeEncodeError:
        return False
    return True


def _file_id(st):
    return (st.st_dev, st.st_ino)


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


class _Reader:
    """Input for the stream branch: one read() of everything, errors named."""

    def __init__(self, raw):
        self.raw = raw

    def read(self):
        try:
            return self.raw.read()
        except OSError as e:
            raise ConversionError(f"{ERROR_READ_INPUT}: {_reason(e)}") from e


class _Writer:
    """Output for the stream branch, with write errors named."""

    def __init__(self, raw):
        self.raw = raw

    def write(self, data):
        try:
            return self.raw.write(data)
        except OSError as e:
            raise ConversionError(f"{ERROR_WRITE_OUTPUT}: {_reason(e)}") from e

    def flush(self):
        try:
            self.raw.flush()
        except OSError as e:
            raise ConversionError(f"{ERROR_WRITE_OUTPUT}: {_reason(e)}") from e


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
        try:
            if source == STDIO:
                info = cubeflat.info(_Reader(sys.stdin.buffer), args.encoding,
                                     args.language)
            elif _is_utf8(source):
                _stat_input(job)
                info = cubeflat.info(source, args.encoding, args.language)
            else:
                with _open_input(source) as raw:
                    info = cubeflat.info(_Reader(raw), args.encoding,
                                         args.language)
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
    """Owns standard error: error lines and the progress line never mix."""

    def __init__(self, jobs, show_progress):
        self.lock = threading.Lock()
        self.total = len(jobs)
        self.done = 0
        self.done_bytes = 0
        # job -> [file id, size, bytes read so far] of inputs being converted
        self.running = {}
        self.show = show_progress
        self.silenced = False
        self.drawn = False
        self.last_draw = 0.0
        self.started = time.monotonic()
        self.stop = threading.Event()
        self.thread = None

    def start(self):
        if not self.show:
            return
        with self.lock:
            self._draw()
        self.thread = threading.Thread(target=self._tick, daemon=True)
        self.thread.start()

    def finish(self):
        self.stop.set()
        if self.thread is not None:
            self.thread.join()
        with self.lock:
            self.erase()

    def error(self, job, message):
        with self.lock:
            # After Ctrl-C, conversions cut short are not failures to report.
            if self.silenced:
                return
            self.erase()
            sys.stderr.write(f"{PROG}: {job.name}: {message}\n")
            sys.stderr.flush()

    def begin(self, job, st):
        with self.lock:
            if st is not None and stat.S_ISREG(st.st_mode):
                self.running[job] = [_file_id(st), st.st_size, 0]

    def end(self, job, st):
        with self.lock:
            self.running.pop(job, None)
            self.done += 1
            if st is not None and stat.S_ISREG(st.st_mode):
                self.done_bytes += st.st_size
            # Many small files would otherwise flood the terminal.
            if (self.show and not self.stop.is_set() and
                    time.monotonic() - self.last_draw >= PROGRESS_INTERVAL / 4):
                self._draw()

    def erase(self):
        if self.drawn:
            sys.stderr.write(ERASE_LINE)
            sys.stderr.flush()
            self.drawn = False

    def _draw(self):
        converted = self.done_bytes + sum(r[2] for r in self.running.values())
        now = time.monotonic()
        elapsed = max(now - self.started, 1e-9)
        sys.stderr.write(
            f"{ERASE_LINE}{PROG}: {self.done}/{self.total} files, "
            f"{converted / MB:.1f} MB, {converted / MB / elapsed:.1f} MB/s")
        sys.stderr.flush()
        self.drawn = True
        self.last_draw = now

    def _tick(self):
        while not self.stop.wait(PROGRESS_INTERVAL):
            with self.lock:
                wanted = {r[0] for r in self.running.values()}
            positions = _read_positions(wanted)
            with self.lock:
                if self.stop.is_set():
                    return
                sharing = {}
                for r in self.running.values():
                    sharing[r[0]] = sharing.get(r[0], 0) + 1
                for r in self.running.values():
                    pos = positions.get(r[0], 0) // sharing[r[0]]
                    r[2] = max(r[2], min(pos, r[1]))
                self._draw()


def _read_positions(file_ids):
    """File id -> summed position of this process's descriptors on it.

    The converter reads from its own descriptor without reporting progress,
    so its file position (Linux /proc) is the only sign of how far it got.
    """
    positions = {}
    if not file_ids:
        return positions
    try:
        fds = os.listdir("/proc/self/fd")
    except OSError:
        return positions
    for fd in fds:
        try:
            file_id = _file_id(os.stat(f"/proc/self/fd/{fd}"))
            if file_id not in file_ids:
                continue
            with open(f"/proc/self/fdinfo/{fd}", encoding="ascii") as info:
                for line in info:
                    if line.startswith("pos:"):
                        positions[file_id] = (positions.get(file_id, 0) +
                                              int(line.split()[1]))
                        break
        except (OSError, ValueError):
            continue
    return positions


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
            markers=args.markers,
        )
        self.workers = args.jobs
        self.reporter = reporter
        self.lock = threading.Lock()
        self.temps = set()
        self.cancelled = False
        self.failed = False
        # The stream branch swaps the process-wide C++ standard output for the
        # length of a call; two such calls overlapping on threads could leave
        # it pointing at a finished call's buffer.
        self.stream_lock = threading.Lock()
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
        threads = [threading.Thread(target=self._work, args=(pending,),
                                    daemon=True) for _ in range(count)]
        self.reporter.start()
        for thread in threads:
            thread.start()
        for thread in threads:
            while thread.is_alive():
                thread.join(POLL_INTERVAL)
        self.reporter.finish()
        return EXIT_FAILED if self.failed else EXIT_OK

    def abort(self):
        """Removes every temporary file; workers then rename nothing."""
        with self.lock:
            self.cancelled = True
            for path in self.temps:
                _remove(path)
            self.temps.clear()
        self.reporter.stop.set()
        with self.reporter.lock:
            self.reporter.silenced = True
            self.reporter.erase()

    def _work(self, pending):
        while True:
            try:
                job = pending.get_nowait()
            except queue.Empty:
                return
            st = None
            try:
                st = _stat_input(job)
                self.reporter.begin(job, st)
                self._convert(job, st)
            except Exception as e:  # one file's failure must not stop others
                self.failed = True
                self.reporter.error(job, _message(e))
            finally:
                self.reporter.end(job, st)

    def _temp(self, directory, base):
        with self.lock:
            if self.cancelled:
                raise ConversionError("interrupted")
            fd, path = tempfile.mkstemp(dir=directory, prefix=f".{base}.",
                                        suffix=".tmp")
            os.close(fd)
            self.temps.add(path)
        return path

    def _discard(self, path):
        with self.lock:
            self.temps.discard(path)
            _remove(path)

    def _convert(self, job, in_st):
        out_st = None
        if job.target == STDIO:
            try:
                out_st = os.fstat(sys.stdout.fileno())
            except (OSError, ValueError, AttributeError):
                raise ConversionError(f"{ERROR_OPEN_OUTPUT}: standard output "
                                      "is closed") from None
            if stat.S_ISREG(out_st.st_mode) and _file_id(out_st) == _file_id(
                    in_st):
                raise ConversionError(ERROR_SAME_FILE)
        else:
            try:
                out_st = os.stat(job.target)
            except FileNotFoundError:
                out_st = None
            except OSError as e:
                raise ConversionError(
                    f"{ERROR_OPEN_OUTPUT}: {_reason(e)}") from e
            if out_st is not None:
                if _file_id(out_st) == _file_id(in_st):
                    raise ConversionError(ERROR_SAME_FILE)
                if stat.S_ISDIR(out_st.st_mode):
                    raise ConversionError(
                        f"{ERROR_OPEN_OUTPUT}: {os.strerror(errno.EISDIR)}")

        source = job.source
        if job.target == STDIO:
            self._to_stdout(source)
        elif out_st is not None and not stat.S_ISREG(out_st.st_mode):
            # A device or a pipe can't be replaced by renaming; it gets
            # written in place (and /dev/null stays a device).
            self._to_path(source, job.target)
        else:
            self._to_file_atomically(source, job.target, out_st)

    def _to_stdout(self, source):
        out = _Writer(sys.stdout.buffer)
        self._stream(source, out)
        out.flush()

    def _to_path(self, source, target):
        if source != STDIO and _is_utf8(source) and _is_utf8(target):
            cubeflat.convert(source, target, **self.options)
            return
        try:
            raw = open(target, "wb")
        except OSError as e:
            raise ConversionError(f"{ERROR_OPEN_OUTPUT}: {_reason(e)}") from e
        with raw:
            out = _Writer(raw)
            self._stream(source, out)
            out.flush()

    def _stream(self, source, out):
        with self.stream_lock:
            if source == STDIO:
                cubeflat.convert(_Reader(sys.stdin.buffer), out,
                                 **self.options)
            else:
                with _open_input(source) as raw:
                    cubeflat.convert(_Reader(raw), out, **self.options)

    def _to_file_atomically(self, source, target, out_st):
        # Write beside the file a link points to, so the link stays a link.
        final = os.path.realpath(target)
        mode = (stat.S_IMODE(out_st.st_mode)
                if out_st is not None else self.new_file_mode)
        try:
            temp = self._temp(os.path.dirname(final), os.path.basename(final))
        except OSError as e:
            raise ConversionError(f"{ERROR_OPEN_OUTPUT}: {_reason(e)}") from e
        try:
            self._to_path(source, temp)
            # Only now: a read-only mode would have kept the converter out.
            os.chmod(temp, mode)
            with self.lock:
                if self.cancelled:
                    raise ConversionError("interrupted")
                try:
                    os.replace(temp, final)
                except OSError as e:
                    raise ConversionError(
                        f"{ERROR_WRITE_OUTPUT}: {_reason(e)}") from e
                self.temps.discard(temp)
        except BaseException:
            self._discard(temp)
            raise


def _open_input(path):
    try:
        return open(path, "rb")
    except OSError as e:
        raise ConversionError(f"{ERROR_OPEN_INPUT}: {_reason(e)}") from e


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
    if jobs[0].target == STDIO and _isatty(sys.stdout):
        return False
    return len(jobs) > 1 or _large(jobs[0])


def _prepare_outdir(outdir):
    try:
        os.makedirs(outdir, exist_ok=True)
    except FileExistsError:
        raise ConversionError(os.strerror(errno.ENOTDIR)) from None
    except OSError as e:
        raise ConversionError(_reason(e)) from e


def _on_sigterm(signum, frame):
    raise Terminated()


def main(argv=None):
    # Like cat, stop quietly when the reader of a pipe goes away (`| head`),
    # instead of converting the rest of a big file into a broken pipe.
    signal.signal(signal.SIGPIPE, signal.SIG_DFL)
    runner = None
    try:
        signal.signal(signal.SIGTERM, _on_sigterm)
        parser = build_parser()
        args = parser.parse_args(argv)
        if args.info:
            if args.outdir is not None:
                parser.error("--info writes no files; leave out -o")
            return show_info(args)
        jobs = plan_jobs(args, parser)
        if args.outdir is not None:
            try:
                _prepare_outdir(args.outdir)
            except ConversionError as e:
                sys.stderr.write(f"{PROG}: {args.outdir}: {e}\n")
                return EXIT_FAILED
        reporter = Reporter(jobs, _wants_progress(args, jobs))
        runner = Runner(args, reporter)
        return runner.run(jobs)
    except (KeyboardInterrupt, Terminated) as e:
        # A second Ctrl-C must not cut the clean-up short.
        signal.signal(signal.SIGINT, signal.SIG_IGN)
        signal.signal(signal.SIGTERM, signal.SIG_IGN)
        if runner is not None:
            runner.abort()
        sys.stderr.flush()
        # Workers may be inside the converter and cannot be stopped; leave
        # without waiting for them (the temporary files are already gone).
        os._exit(EXIT_TERMINATED if isinstance(e, Terminated) else
                 EXIT_INTERRUPTED)


if __name__ == "__main__":
    sys.exit(main())
