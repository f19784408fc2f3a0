"""The process around the `cubeflat` command's conversions: standard input
and output as the shell set them up, terminating signals, worker threads
that a signal stops, and info() as text. The command itself parses, runs
jobs and reports.
"""

import contextlib
import fcntl
import os
import queue
import signal
import stat
import sys
import threading
import time

STDIO = "-"
# Standard input by name, so that the converter reads it in blocks.
STDIN_PATH = "/dev/stdin"
# OUTPUTs naming a descriptor the process has: the converter writes through
# it as the shell set it up (`>>` appends).
STD_DESCRIPTORS = {STDIO: 1, "/dev/stdout": 1, "/dev/stderr": 2}
ERROR_STDIN_CLOSED = "Failed to read input file: standard input is closed"
FD_PREFIX = "/dev/fd/"
# How often the main thread looks for a signal, and a stopping one wakes a
# worker blocked in a system call (opening a FIFO) with a signal. A worker
# still running after STOP_GRACE (in a read from a pipe nobody writes to,
# which the C++ library resumes) is left behind by exiting at once.
WAKE_INTERVAL = 0.05
STOP_GRACE = 1.0
# Signals whose default action ends the process; each gets the clean-up that
# Ctrl-C gets. SIGPIPE keeps its default so that `| head` ends the output
# quietly, and faults (SIGSEGV, ...) are no time for clean-up.
TERMINATING_SIGNALS = ("SIGHUP", "SIGINT", "SIGQUIT", "SIGTERM", "SIGUSR1",
                       "SIGUSR2", "SIGALRM", "SIGVTALRM", "SIGPROF", "SIGXCPU",
                       "SIGXFSZ", "SIGIO", "SIGPWR", "SIGSTKFLT")


class Stopped(BaseException):
    """A terminating signal (args[0]), raised in the main thread."""


def input_source(source):
    """What the converter reads for INPUT `source`: a path; for standard
    input its path, read in blocks, or a socket, which cannot be opened
    again, as the file object itself."""
    if source != STDIO:
        return source
    with contextlib.suppress(OSError):
        if stat.S_ISSOCK(os.fstat(0).st_mode):
            return sys.stdin.buffer
    return STDIN_PATH


def check_standard_input(source):
    """Raises for INPUT `source` '-' when the shell left standard input
    closed (`<&-`): descriptor 0 is then the placeholder put there, open
    for writing only, which /dev/stdin would read as an empty file."""
    if source != STDIO:
        return
    try:
        readable = fcntl.fcntl(0, fcntl.F_GETFL) & os.O_ACCMODE != os.O_WRONLY
    except OSError:
        readable = False
    if not readable:
        from cubeflat import _core

        raise _core._error(ERROR_STDIN_CLOSED, kind="input")


def output_descriptor(target):
    """The descriptor OUTPUT `target` names (`-`, /dev/stdout, /dev/fd/N),
    or None for a path the converter opens."""
    number = target[len(FD_PREFIX):]
    if target.startswith(FD_PREFIX) and number.isascii() and number.isdigit():
        return int(number)
    return STD_DESCRIPTORS.get(target)


def input_size(source):
    """The size of INPUT `source`, or None for one without (a pipe)."""
    with contextlib.suppress(OSError, ValueError):
        st = os.fstat(0) if source == STDIO else os.stat(source)
        return st.st_size if stat.S_ISREG(st.st_mode) else None
    return None


def terminal_size(stream):
    """The columns and lines of the terminal `stream` writes to; 80 x 24
    for one that tells no size (0 x 0) or is none."""
    try:
        columns, lines = os.get_terminal_size(stream.fileno())
    except (OSError, ValueError, AttributeError):
        columns = lines = 0
    return columns or 80, lines or 24


def isatty(stream):
    with contextlib.suppress(OSError, ValueError, AttributeError):
        return stream.isatty()
    return False


def hold_closed_standard_descriptors():
    """Puts a placeholder on a standard descriptor the shell left closed
    (`>&-`), so that no file or pipe of the process takes its number and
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


class Signals:
    """Routes every terminating signal to the process. The first one raises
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

    @contextlib.contextmanager
    def held(self):
        """Signals wait while the body runs, then raise Stopped: for an
        import, which an exception raised inside it can leave half made
        (pyarrow's takes long enough for a Ctrl-C to land in it)."""
        self.deferred = True
        try:
            yield
        finally:
            self.deferred = self.received is not None
        if self.received is not None:
            raise Stopped(self.received)

    def _handle(self, signum, frame):
        if self.received is None:
            self.received = signum
        if not self.deferred:
            self.deferred = True
            raise Stopped(signum)


class WorkerPool:
    """Runs jobs on worker threads: a subclass gives convert(job), and
    failed(job, error) and ended(job) to hear of each. Daemons: one left
    blocked outside the converter must not keep the process alive. They are
    counted rather than joined: on Python 3.9-3.12 a signal that comes while
    join() waits marks the thread as stopped although it still runs."""

    def __init__(self, workers):
        self.workers = workers
        self.threads, self.running, self.active = [], 0, set()
        self.changed = threading.Condition()
        self.cancelled = threading.Event()

    def convert(self, job):
        raise NotImplementedError

    def failed(self, job, error):
        pass

    def ended(self, job):
        pass

    def run_all(self, jobs, signals=None):
        """Runs every job. With `signals`, raises Stopped once one has come,
        leaving the workers to stop()."""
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

    def stop(self, wake_signal=None):
        """Stops every worker at its converter's next block (convert() sees
        `cancelled`), waking one blocked in a system call with
        `wake_signal`. False when one is still running after STOP_GRACE: the
        process must then leave without finalizing the interpreter under
        it."""
        self.cancelled.set()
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
        # A signal that came as the last worker ended still stops the run.
        if signals is not None and signals.received is not None:
            raise Stopped(signals.received)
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
                    self.convert(job)
                # One job's failure must not stop others. Once stopping,
                # however a conversion was cut short (a woken open() fails,
                # or raises KeyboardInterrupt) is no failure. Nor is a
                # KeyboardInterrupt that a read stream saw on this thread:
                # the main thread handles that Ctrl-C as well.
                except BaseException as e:
                    if not (self.cancelled.is_set()
                            or isinstance(e, KeyboardInterrupt)):
                        self.failed(job, e)
                finally:
                    self.ended(job)
        finally:
            with self.changed:
                self.active.discard(threading.get_ident())
                self.running -= 1
                self.changed.notify_all()


def px_members(source):
    """The .px members of a zip archive, each a job of its own; [None] for
    any other input (whose errors come with its conversion)."""
    import cubeflat
    with contextlib.suppress(RuntimeError):
        if os.path.isfile(source):
            return cubeflat.members(source) or [None]
    return [None]


# /proc/self/stat: the fields after the command's name, from the state (the
# third field) on; arg_start and arg_end are the 48th and 49th.
STAT_ARG_START = 48 - 3


def hide_url_passwords(arguments):
    """Overwrites with '*' the password of each URL among `arguments` in
    the process's own argument area, as curl does, so that ps and
    /proc/PID/cmdline no longer show it for the rest of the run. Python
    keeps its own copies (sys.argv). Linux only; elsewhere nothing."""
    from urllib.parse import urlsplit

    hidden = {}
    for argument in arguments:
        try:
            raw = os.fsencode(argument)
            netloc = urlsplit(raw).netloc if b"://" in raw else b""
        except ValueError:
            continue
        userinfo = netloc.rpartition(b"@")[0]
        colon = userinfo.find(b":")
        if colon < 0 or colon == len(userinfo) - 1:
            continue
        at = raw.index(netloc) + colon + 1
        size = len(userinfo) - colon - 1
        hidden[raw] = raw[:at] + b"*" * size + raw[at + size:]
    if not hidden:
        return
    try:
        import ctypes

        with open("/proc/self/stat", "rb") as f:
            fields = f.read().rpartition(b")")[2].split()
        start = int(fields[STAT_ARG_START])
        end = int(fields[STAT_ARG_START + 1])
        area = ctypes.string_at(start, end - start)
    except (OSError, ValueError, IndexError, ImportError):
        return
    offset = 0
    for entry in area.split(b"\0"):
        blank = hidden.get(entry)
        if blank is not None:
            ctypes.memmove(start + offset, blank, len(blank))
        offset += len(entry) + 1
