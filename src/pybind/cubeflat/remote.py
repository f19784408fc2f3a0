"""PX files at URLs: http(s) through the standard library, any other scheme
that fsspec knows (s3://, gs://, az://, memory://, ...) through fsspec.

`open()` gives a raw file object whose readinto() the converter calls block
by block, so a download is never held whole. The network is read on a
thread of its own, a few blocks ahead; readinto() waits for it at most
WAIT_SLICE at a time and then returns None, as a non-blocking raw file
does, so that the caller can look for Ctrl-C or a stop between waits: a
stalled server never holds a conversion past that.

Failures are cubeflat.Error, as every failure of the converter, with `kind`
"input", `line` and `column` None, `errno` (the system's reason, when there
is one), `status` (the HTTP status, when there is one) and `url`: the URL
without credentials (user info and signature parameters), which is also the
only form of it any message holds.
"""

import base64
import contextvars
import io
import queue
import re
import socket
import threading
from urllib.parse import unquote, urljoin, urlsplit, urlunsplit

# Seconds without a byte from the server before a read fails.
TIMEOUT = 30.0
# How long readinto() waits for data before it returns None.
WAIT_SLICE = 0.05
# The network is read in blocks of this size, at most QUEUE_BLOCKS ahead of
# the converter.
BLOCK = 256 * 1024
QUEUE_BLOCKS = 4
# A connection that ends early is taken up again from where it broke, with a
# range request, this many times, when the server serves ranges.
RESUMES = 3

HTTP_SCHEMES = ("http", "https")
# Schemes that are URLs only with fsspec installed; without it, naming one
# is an error that says so rather than a missing file.
FSSPEC_SCHEMES = ("s3", "s3a", "gs", "gcs", "az", "abfs", "abfss", "adl",
                  "memory", "ftp", "sftp", "hf", "github", "webhdfs", "hdfs")
# Query parameters that carry credentials (signed URLs of S3, Azure, GCS
# and the like), left out of every message.
SECRET_PARAMETERS = frozenset((
    "x-amz-signature", "x-amz-credential", "x-amz-security-token",
    "x-goog-signature", "x-goog-credential", "sig", "signature", "token",
    "access_token", "api_key", "apikey", "key", "password", "secret"))

ERROR_OPEN = "Failed to open input URL"
ERROR_READ = "Failed to read input URL"
REASON_TIMEOUT = "timed out: no data for {} s"
REASON_REDIRECT = "redirect to {} refused: a URL may only lead to http or https"
REASON_REDIRECT_LOOP = "redirect loop"
REASON_REDIRECTS = "too many redirects (more than {})"
REASON_TRUNCATED = "the connection ended after {} of {} bytes"
REASON_BROKEN = "the connection broke after {} bytes"
REASON_RANGE = "the server did not resume at byte {}"
REASON_STOPPED = "stopped"
REASON_NO_FSSPEC = ("{}:// URLs need fsspec (and its package for the scheme): "
                    "pip install 'cubeflat[remote]'")

# The `stop` of run(), for the URLs that read() opens inside it.
_STOP = contextvars.ContextVar("cubeflat_remote_stop", default=None)

_SCHEME = re.compile(r"([A-Za-z][A-Za-z0-9+.-]+)://")


def _scheme(text):
    match = _SCHEME.match(text) if isinstance(text, str) else None
    return match.group(1).lower() if match else None


def _fsspec():
    try:
        import fsspec
    except ImportError:
        return None
    return fsspec


def is_url(text):
    """Whether `text` is a URL for the converter rather than a path: http(s),
    a scheme fsspec knows, or one it would know once installed."""
    scheme = _scheme(text)
    if scheme is None:
        return False
    if scheme in HTTP_SCHEMES or scheme in FSSPEC_SCHEMES:
        return True
    fsspec = _fsspec()
    return fsspec is not None and scheme in fsspec.available_protocols()


def redact(url):
    """`url` without credentials: no user info, no signature parameters, no
    fragment. For messages, progress lines and names; never for requests."""
    parts = urlsplit(url)
    netloc = parts.netloc.rpartition("@")[2]
    query = "&".join(
        item for item in parts.query.split("&")
        if item and unquote(item.partition("=")[0]).lower()
        not in SECRET_PARAMETERS)
    return urlunsplit((parts.scheme, netloc, parts.path, query, ""))


def display_name(source):
    """How a command names an input: a URL redacted, anything else as it is."""
    return redact(source) if is_url(source) else source


def _secrets(url):
    """The pieces of `url` that must not appear in a message: its user info
    as URLs hold it, and the signature parameters (their values too, when
    long enough not to be some other word)."""
    parts = urlsplit(url)
    found = []
    if "@" in parts.netloc:
        userinfo = parts.netloc.rpartition("@")[0]
        found += [userinfo + "@", unquote(userinfo) + "@"]
    for item in parts.query.split("&"):
        name, _, value = item.partition("=")
        if unquote(name).lower() in SECRET_PARAMETERS:
            found.append(item)
            if len(value) >= 8:
                found += [value, unquote(value)]
    return sorted(set(found), key=len, reverse=True)


def _error(text, url, reason, cause=None, status=None):
    """The cubeflat.Error of a failed URL; `reason` is cleaned of the URL's
    credentials, as libraries put the whole URL in their messages."""
    reason = str(reason).replace(url, redact(url))
    for secret in _secrets(url):
        reason = reason.replace(secret, "...")
    from cubeflat import _core

    error = _core._error(f"{text}: {redact(url)}: {reason}", kind="input",
                         errno=getattr(cause, "errno", None), status=status,
                         url=redact(url))
    return error


def _reason(e):
    """A network failure in a few words."""
    import urllib.error
    if isinstance(e, urllib.error.HTTPError):
        return f"HTTP {e.code} {e.reason}".rstrip()
    if isinstance(e, urllib.error.URLError):
        e = e.reason if isinstance(e.reason, BaseException) else e
    if isinstance(e, (TimeoutError, socket.timeout)):
        return REASON_TIMEOUT.format(f"{TIMEOUT:g}")
    if isinstance(e, OSError) and e.strerror:
        return e.strerror
    return str(e) or type(e).__name__


class _Refused(Exception):
    """A redirect that leaves http(s); carries the target."""


class _Redirects(Exception):
    """A redirect not followed: one URL again and again, or a chain too long
    (urllib's own error calls both an infinite loop, on three lines);
    carries the reason and the status."""


def _redirects():
    import urllib.request

    class Redirects(urllib.request.HTTPRedirectHandler):
        """Follows redirects within http and https only: a server must not
        send the converter to a local file (file://) or elsewhere (ftp://)."""

        def http_error_302(self, req, fp, code, msg, headers):
            location = headers.get("location") or headers.get("uri")
            if location is not None:
                target = urljoin(req.full_url, location)
                if urlsplit(target).scheme.lower() not in HTTP_SCHEMES:
                    fp.close()
                    raise _Refused(target)
                # The limits urllib checks next, each with its own reason.
                visited = getattr(req, "redirect_dict", {})
                reason = None
                if visited.get(target, 0) >= self.max_repeats:
                    reason = REASON_REDIRECT_LOOP
                elif len(visited) >= self.max_redirections:
                    reason = REASON_REDIRECTS.format(self.max_redirections)
                if reason is not None:
                    fp.close()
                    raise _Redirects(reason, code)
            return super().http_error_302(req, fp, code, msg, headers)

        http_error_301 = http_error_303 = http_error_307 = http_error_302
        http_error_308 = http_error_302

    return urllib.request.build_opener(Redirects)


class _HTTPSource:
    """The body of an http(s) URL, read in blocks; a connection that breaks
    is taken up again with a range request when the server allows."""

    def __init__(self, url, closing):
        self.closing = closing
        parts = urlsplit(url)
        # urllib takes no credentials in the URL: they go in a header that
        # a redirect does not carry to another host.
        self.target = urlunsplit((parts.scheme, parts.netloc.rpartition("@")[2],
                                  parts.path, parts.query, ""))
        self.auth = None
        if parts.username is not None:
            pair = f"{unquote(parts.username)}:{unquote(parts.password or '')}"
            self.auth = "Basic " + base64.b64encode(pair.encode()).decode()
        self.opener = _redirects()
        self.offset, self.resumes, self.validator = 0, 0, None
        self.response = self._open()
        self.size = None
        if self.response.headers.get("Content-Encoding", "identity") == "identity":
            length = self.response.headers.get("Content-Length")
            self.size = int(length) if length and length.isdigit() else None
        # Resumed only from the same version of the file: If-Range takes a
        # strong ETag or a date.
        headers = self.response.headers
        etag = headers.get("ETag")
        self.validator = (etag if etag and not etag.startswith("W/")
                          else headers.get("Last-Modified"))
        self.ranges = (headers.get("Accept-Ranges", "").lower() == "bytes"
                       and self.validator is not None)

    def _open(self):
        import urllib.request
        request = urllib.request.Request(self.target, headers={
            "User-Agent": "cubeflat", "Accept-Encoding": "identity"})
        if self.auth:
            request.add_unredirected_header("Authorization", self.auth)
        if self.offset:
            request.add_header("Range", f"bytes={self.offset}-")
            if self.validator:
                request.add_header("If-Range", self.validator)
        response = self.opener.open(request, timeout=TIMEOUT)
        if self.offset:
            expected = f"bytes {self.offset}-"
            if (response.status != 206 or not response.headers.get(
                    "Content-Range", "").startswith(expected)):
                response.close()
                raise _Broken(REASON_RANGE.format(self.offset))
        return response

    def read(self):
        """The next block; b"" at the end of the body."""
        import http.client
        while True:
            try:
                data = self.response.read(BLOCK)
            except (http.client.IncompleteRead, ConnectionError) as e:
                # What this read took before the cut arrived all the same.
                received = self.offset + len(getattr(e, "partial", b"") or b"")
                self._resume(_Broken(REASON_BROKEN.format(received)), e)
                continue
            if data:
                self.offset += len(data)
                return data
            if self.size is None or self.offset >= self.size:
                return b""
            self._resume(_Broken(REASON_TRUNCATED.format(self.offset,
                                                         self.size)))

    def _resume(self, error, cause=None):
        self.response.close()
        if (not self.ranges or self.size is None or self.resumes >= RESUMES
                or self.closing.is_set()):
            raise error from cause
        self.resumes += 1
        self.response = self._open()

    def abort(self):
        """Wakes a read blocked on the socket, from another thread."""
        try:
            self.response.fp.raw._sock.shutdown(socket.SHUT_RDWR)
        except (AttributeError, OSError):
            pass

    def close(self):
        self.response.close()


class _Broken(Exception):
    """A body that could not be read to its end."""


class _FsspecSource:
    """A file of any scheme fsspec knows, read in blocks."""

    def __init__(self, url, closing):
        fsspec = _fsspec()
        if fsspec is None:
            raise _Missing(REASON_NO_FSSPEC.format(_scheme(url)))
        self.file = fsspec.open(url, "rb").open()
        size = getattr(self.file, "size", None)
        self.size = size if isinstance(size, int) else None

    def read(self):
        return self.file.read(BLOCK)

    def abort(self):
        pass

    def close(self):
        self.file.close()


class _Missing(Exception):
    """A scheme whose package is not installed."""


class RemoteFile(io.RawIOBase):
    """A URL's bytes as a raw, read-only file object. readinto() returns
    None when no data came within WAIT_SLICE (as a non-blocking raw file
    does); read() and readall() wait. `size` is the length the server gave,
    or None; `url` the URL without credentials."""

    def __init__(self, url, stop=None):
        super().__init__()
        stop = stop if stop is not None else _STOP.get()
        self._full_url, self.url, self.size = url, redact(url), None
        self._blocks = queue.Queue(QUEUE_BLOCKS)
        self._opened = threading.Event()
        self._closing = threading.Event()
        self._pending, self._eof, self._failure = memoryview(b""), False, None
        self._source = None
        self._thread = threading.Thread(target=self._pump, daemon=True,
                                        name=f"cubeflat {self.url}")
        self._thread.start()
        # The server's answer, in short waits: Ctrl-C (in the main thread)
        # or `stop` ends a connection that does not come.
        while not self._opened.wait(WAIT_SLICE):
            if stop is not None and stop():
                self.close()
                raise _error(ERROR_OPEN, url, REASON_STOPPED)
        if self._failure is not None:
            self.close()
            raise self._failure

    def _pump(self):
        """The download: on its own thread, so that no wait of the
        converter's is longer than WAIT_SLICE."""
        url = self._full_url
        try:
            scheme = _scheme(url)
            source = (_HTTPSource if scheme in HTTP_SCHEMES
                      else _FsspecSource)(url, self._closing)
        except BaseException as e:  # noqa: BLE001 - reported to the reader
            self._failure = self._describe(ERROR_OPEN, e)
            self._opened.set()
            return
        self._source, self.size = source, source.size
        self._opened.set()
        try:
            while not self._closing.is_set():
                data = source.read()
                self._put(data)
                if not data:
                    return
        except BaseException as e:  # noqa: BLE001 - reported to the reader
            self._put(self._describe(ERROR_READ, e))
        finally:
            self._close_source()

    def _describe(self, text, e):
        import urllib.error
        if isinstance(e, _Refused):
            return _error(text, self._full_url, REASON_REDIRECT.format(
                redact(e.args[0])))
        if isinstance(e, _Redirects):
            return _error(text, self._full_url, e.args[0], status=e.args[1])
        status = e.code if isinstance(e, urllib.error.HTTPError) else None
        if isinstance(e, urllib.error.HTTPError):
            e.close()
        cause = e.reason if isinstance(e, urllib.error.URLError) else e
        return _error(text, self._full_url, _reason(e), cause, status)

    def _put(self, item):
        while not self._closing.is_set():
            try:
                self._blocks.put(item, timeout=WAIT_SLICE)
                return
            except queue.Full:
                continue

    def _close_source(self):
        source, self._source = self._source, None
        if source is not None:
            try:
                source.close()
            except Exception:  # noqa: BLE001 - closing is best effort
                pass

    def readable(self):
        return True

    def readinto(self, buffer):
        if self.closed:
            raise ValueError("I/O operation on closed file.")
        if not self._pending:
            if self._eof:
                return 0
            try:
                item = self._blocks.get(timeout=WAIT_SLICE)
            except queue.Empty:
                return None
            if isinstance(item, BaseException):
                self._eof = True
                raise item
            if not item:
                self._eof = True
                return 0
            self._pending = memoryview(item)
        view = memoryview(buffer).cast("B")
        n = min(len(view), len(self._pending))
        view[:n] = self._pending[:n]
        self._pending = self._pending[n:]
        return n

    def read(self, size=-1):
        if size is None or size < 0:
            return self.readall()
        buffer = bytearray(size)
        while True:
            n = self.readinto(buffer)
            if n is not None:
                return bytes(buffer[:n])

    def readall(self):
        chunks = []
        while True:
            chunk = self.read(BLOCK)
            if not chunk:
                return b"".join(chunks)
            chunks.append(chunk)

    def close(self):
        if not self.closed:
            self._closing.set()
            # A pump blocked on the socket ends with the socket; the thread
            # is a daemon, so one that stays blocked keeps nothing alive.
            source = self._source
            if source is not None:
                source.abort()
        super().close()


def open(url, stop=None):  # noqa: A001 - the module's verb, as io.open
    """The bytes at `url` as a RemoteFile (a raw file object), once the server
    has answered. `stop`, a callable, is asked between waits whether to give
    up. Raises cubeflat.Error (kind "input") naming the URL without its
    credentials."""
    return RemoteFile(url, stop)


def opener(text):
    """For the module's read() and info(): a callable that opens `text` anew
    each time, when it is a URL; None when it is a path."""
    if not is_url(text):
        return None
    return lambda: RemoteFile(text)


def file_path(source):
    """The path part of a URL (the name a command's OUTDIR/<name>.csv takes
    after), anything else as it is."""
    return urlsplit(source).path if is_url(source) else source


def run(write, source, target, stop=None, **options):
    """write(source, target, **options) for a command, with a URL `source`
    opened and closed: convert() reads the raw file it is given a block at a
    time; read() and its writers (to_parquet) open URLs themselves, each
    consumer anew. `stop` as for open()."""
    import cubeflat
    if not is_url(source):
        return write(source, target, **options)
    if write is cubeflat.convert:
        with RemoteFile(source, stop) as file:
            return write(file, target, **options)
    token = _STOP.set(stop)
    try:
        return write(source, target, **options)
    finally:
        _STOP.reset(token)
