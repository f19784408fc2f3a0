"""PX files at URLs: read(), info(), convert() of an opened URL and the
command against an HTTP server of the test's own on 127.0.0.1, which serves
ranges, breaks connections, answers errors, stalls and redirects."""

import base64
import bz2
import gzip
import http.server
import io
import lzma
import os
import re
import shutil
import signal
import socket
import subprocess
import sys
import sysconfig
import threading
import time
from urllib.parse import parse_qs, urlsplit

import pyarrow as pa
import pytest

import cubeflat
import cubeflat.remote
from conftest import SMALL_PX, big_px, small_csv

USER, PASSWORD = "alice", "pa55-w0rd-secret"
SIGNATURE = "f00dfeedcafe1234deadbeef"
# A table big enough that its data section takes many blocks of the network.
BIG_PX = big_px(n_a=60, n_b=50, years=20)


class Handler(http.server.BaseHTTPRequestHandler):
    """Routes, each taking the name of a file in `server.files`:
    /files/NAME           the file; ranges served (206)
    /cut/N/NAME           Content-Length of the whole, N bytes, then closed
    /cut-once/N/NAME      as /cut for the first request; ranges served
    /cut-weak/N/NAME      as /cut-once, with only a weak ETag
    /plain/NAME           no Content-Length: the body ends with the
                          connection
    /encoded/NAME         the file gzipped again, sent with
                          Content-Encoding: gzip (as servers send a .gz)
    /stall/N/NAME         N bytes, then nothing until the test ends
    /auth/NAME            the file for Basic USER:PASSWORD only, else 401
    /status/CODE          that status
    /redirect?to=URL      302 to URL
    /loop                 302 to itself
    /hops/K/N/NAME        302 to /hops/K+1/N/NAME while K < N, then the
                          file
    /chunked/N/NAME       chunked: N bytes in one chunk, then closed"""

    protocol_version = "HTTP/1.0"

    def log_message(self, *args):
        pass

    def do_GET(self):
        server = self.server
        server.requests.append((self.path, dict(self.headers)))
        parts = urlsplit(self.path)
        route = parts.path.strip("/").split("/")
        try:
            if route[0] == "files":
                self._serve(server.files[route[1]], ranges=True)
            elif route[0] in ("cut", "cut-once", "cut-weak"):
                data = server.files[route[2]]
                once = route[0] != "cut"
                etag = 'W/"v1"' if route[0] == "cut-weak" else '"v1"'
                if once and "Range" in self.headers:
                    self._serve(data, ranges=True)
                else:
                    self._head(200, len(data), ranges=once, etag=etag)
                    self.wfile.write(data[:int(route[1])])
            elif route[0] == "encoded":
                body = gzip.compress(server.files[route[1]])
                self.send_response(200)
                self.send_header("Content-Encoding", "gzip")
                self.send_header("Content-Length", str(len(body)))
                self.end_headers()
                self.wfile.write(body)
            elif route[0] == "plain":
                self.send_response(200)
                self.end_headers()
                self.wfile.write(server.files[route[1]])
            elif route[0] == "stall":
                data = server.files[route[2]]
                self._head(200, len(data))
                self.wfile.write(data[:int(route[1])])
                self.wfile.flush()
                server.stalled.set()
                server.release.wait(60)
            elif route[0] == "auth":
                expected = "Basic " + base64.b64encode(
                    f"{USER}:{PASSWORD}".encode()).decode()
                if self.headers.get("Authorization") != expected:
                    self._head(401, 0)
                else:
                    self._serve(server.files[route[1]], ranges=False)
            elif route[0] == "status":
                self._head(int(route[1]), 0)
            elif route[0] == "redirect":
                self._redirect(parse_qs(parts.query)["to"][0])
            elif route[0] == "loop":
                self._redirect(self.path)
            elif route[0] == "hops" and int(route[1]) < int(route[2]):
                route[1] = str(int(route[1]) + 1)
                self._redirect("/" + "/".join(route) + "?" + parts.query)
            elif route[0] == "hops":
                self._serve(server.files[route[3]], ranges=False)
            elif route[0] == "chunked":
                part = server.files[route[2]][:int(route[1])]
                self.wfile.write(b"HTTP/1.1 200 OK\r\nTransfer-Encoding: chunked\r\n\r\n"
                                 + b"%x\r\n" % len(part) + part + b"\r\n")
            else:
                self._head(404, 0)
        except (BrokenPipeError, ConnectionResetError):
            pass

    def _redirect(self, location):
        self.send_response(302)
        self.send_header("Location", location)
        self.send_header("Content-Length", "0")
        self.end_headers()

    def _head(self, status, length, ranges=False, etag='"v1"'):
        self.send_response(status)
        self.send_header("Content-Length", str(length))
        if ranges:
            self.send_header("Accept-Ranges", "bytes")
            self.send_header("ETag", etag)
        self.end_headers()

    def _serve(self, data, ranges):
        wanted = re.fullmatch(r"bytes=(\d+)-", self.headers.get("Range", ""))
        if ranges and wanted:
            start = int(wanted.group(1))
            self.send_response(206)
            self.send_header("Content-Range",
                             f"bytes {start}-{len(data) - 1}/{len(data)}")
            self.send_header("Content-Length", str(len(data) - start))
            self.end_headers()
            self.wfile.write(data[start:])
            return
        self._head(200, len(data), ranges=ranges)
        self.wfile.write(data)


@pytest.fixture
def server():
    httpd = http.server.ThreadingHTTPServer(("127.0.0.1", 0), Handler)
    httpd.daemon_threads = True
    httpd.files = {"small.px": SMALL_PX, "big.px": BIG_PX}
    httpd.requests = []
    httpd.stalled, httpd.release = threading.Event(), threading.Event()
    httpd.url = f"http://127.0.0.1:{httpd.server_address[1]}"
    thread = threading.Thread(target=httpd.serve_forever, daemon=True)
    thread.start()
    yield httpd
    httpd.release.set()
    httpd.shutdown()
    httpd.server_close()
    thread.join()


def _command():
    script = os.path.join(sysconfig.get_path("scripts"), "cubeflat")
    return script if os.path.exists(script) else shutil.which("cubeflat")


CUBEFLAT = _command()


def run(*args, **kwargs):
    return subprocess.run([CUBEFLAT, *args], capture_output=True, timeout=60,
                          **kwargs)


def csv_of(source):
    out = io.BytesIO()
    cubeflat.convert(source, out)
    return out.getvalue()


def secret_url(server, path):
    """`path` of the server with credentials in the user info and the
    query, which no message may show."""
    host = server.url.removeprefix("http://")
    return (f"http://{USER}:{PASSWORD}@{host}{path}"
            f"?X-Amz-Signature={SIGNATURE}&sig={SIGNATURE}&v=1")


def assert_no_secrets(text):
    assert PASSWORD not in text and SIGNATURE not in text
    assert USER + ":" not in text


# ---- the same table as the file ----

SAMPLE_NAMES = ["fi-traficom_010_kats_tau_101_2017-2020.px",
                "se-scb_BE101ACEkeys_keys.px", "ua-ukrstat_020101_cp1251.px",
                "ie-cso_MIM04_utf8-bom.px"]


@pytest.mark.parametrize("name", SAMPLE_NAMES)
def test_samples_read_and_command_same_as_file(samples, server, tmp_path,
                                               name):
    path = samples / name
    server.files[name] = path.read_bytes()
    url = f"{server.url}/files/{name}"
    assert cubeflat.info(url) == cubeflat.info(str(path))
    assert pa.table(cubeflat.read(url)).equals(pa.table(cubeflat.read(str(path))))
    from_url = run(url, str(tmp_path / "url.csv"))
    from_file = run(str(path), str(tmp_path / "file.csv"))
    assert from_url.returncode == 0, from_url.stderr
    assert from_file.returncode == 0, from_file.stderr
    assert ((tmp_path / "url.csv").read_bytes()
            == (tmp_path / "file.csv").read_bytes())
    assert run("--info", url).stdout == run("--info", str(path)).stdout


@pytest.mark.parametrize("suffix, compress", [
    (".gz", gzip.compress), (".bz2", bz2.compress), (".xz", lzma.compress)])
def test_compressed_file_at_a_url_reads_as_the_plain_one(server, tmp_path,
                                                         suffix, compress):
    # Told by its first bytes, as a local file is: the name plays no part.
    server.files["big.px" + suffix] = compress(BIG_PX)
    url = f"{server.url}/files/big.px{suffix}"
    plain = f"{server.url}/files/big.px"
    assert csv_of(cubeflat.remote.open(url)) == csv_of(io.BytesIO(BIG_PX))
    assert pa.table(cubeflat.read(url)).equals(pa.table(cubeflat.read(plain)))
    result = run(url, str(tmp_path / "out.csv"))
    assert result.returncode == 0, result.stderr
    assert (tmp_path / "out.csv").read_bytes() == csv_of(io.BytesIO(BIG_PX))


@pytest.mark.parametrize("name", ["big.px.gz", "big.px"])
def test_a_file_sent_gzip_encoded_reads_as_the_plain_one(server, tmp_path,
                                                         name):
    # urllib leaves the encoding on: a .gz arrives compressed twice.
    server.files["big.px.gz"] = gzip.compress(BIG_PX)
    url = f"{server.url}/encoded/{name}"
    expected = csv_of(io.BytesIO(BIG_PX))
    assert csv_of(cubeflat.remote.open(url)) == expected
    assert pa.table(cubeflat.read(url)).equals(
        pa.table(cubeflat.read(io.BytesIO(BIG_PX))))
    assert cubeflat.info(url)["cells"] == cubeflat.info(io.BytesIO(BIG_PX))["cells"]
    result = run(url, str(tmp_path / "out.csv"))
    assert result.returncode == 0, result.stderr
    assert (tmp_path / "out.csv").read_bytes() == expected


def test_command_writes_parquet_from_a_url(server, tmp_path):
    pq = pytest.importorskip("pyarrow.parquet")
    (tmp_path / "big.px").write_bytes(BIG_PX)
    for source, target in ((server.url + "/files/big.px", "url.parquet"),
                           (str(tmp_path / "big.px"), "file.parquet")):
        result = run("--format", "parquet", source, str(tmp_path / target))
        assert result.returncode == 0, result.stderr
    assert pq.read_table(tmp_path / "url.parquet").equals(
        pq.read_table(tmp_path / "file.parquet"))


def test_jsonstat_from_a_url_by_function_and_command(server, tmp_path):
    (tmp_path / "big.px").write_bytes(BIG_PX)
    url = server.url + "/files/big.px"
    expected = io.BytesIO()
    cubeflat.to_jsonstat(str(tmp_path / "big.px"), expected)
    got = io.BytesIO()
    cubeflat.to_jsonstat(url, got)
    assert got.getvalue() == expected.getvalue()
    result = run("--format", "jsonstat", url, str(tmp_path / "url.json"))
    assert result.returncode == 0, result.stderr
    assert (tmp_path / "url.json").read_bytes() == expected.getvalue()


@pytest.mark.parametrize("route", [
    "/files/big.px",       # served whole
    "/plain/big.px",       # no Content-Length: ends with the connection
    "/cut-once/70000/big.px",  # broken once, taken up again with a range
    "/redirect?to=/files/big.px",  # http to another path of http
    "/hops/0/5/big.px",  # a chain within urllib's limit
])
def test_url_read_block_by_block_gives_the_table(server, route):
    url = server.url + route
    expected = csv_of(io.BytesIO(BIG_PX))
    with cubeflat.remote.open(url) as source:
        assert csv_of(source) == expected
    assert pa.table(cubeflat.read(url)).equals(
        pa.table(cubeflat.read(io.BytesIO(BIG_PX))))


def test_no_resume_without_a_strong_validator(server):
    # The file may have changed since: its rest could belong to another.
    with pytest.raises(RuntimeError, match="the connection ended after 70000"):
        csv_of(cubeflat.remote.open(server.url + "/cut-weak/70000/big.px"))
    assert len(server.requests) == 1


def test_command_outdir_names_files_after_the_url_path(server, tmp_path):
    secret = secret_url(server, "/files/small.px")
    result = run("-o", str(tmp_path / "out"), secret,
                 server.url + "/files/big.px?v=1.2")
    assert result.returncode == 0, result.stderr
    assert sorted(os.listdir(tmp_path / "out")) == ["big.csv", "small.csv"]
    assert (tmp_path / "out" / "small.csv").read_bytes() == small_csv()
    # Two URLs of one name would write one file: refused, without secrets.
    result = run("-o", str(tmp_path / "out"), secret,
                 server.url + "/other/small.px")
    assert result.returncode == 2
    assert_no_secrets(result.stderr.decode())


def test_resume_asks_for_the_rest_of_the_same_version(server):
    with cubeflat.remote.open(server.url + "/cut-once/70000/big.px") as source:
        csv_of(source)
    (_, first), (_, again) = server.requests
    assert "Range" not in first
    assert again["Range"] == "bytes=70000-" and again["If-Range"] == '"v1"'


def test_credentials_in_the_url_are_sent_and_never_shown(server, tmp_path):
    url = secret_url(server, "/auth/small.px")
    assert csv_of(cubeflat.remote.open(url)) == small_csv()
    assert cubeflat.info(url)["cells"] == 8
    # The header does not follow a redirect to elsewhere.
    redirected = secret_url(server, "/redirect").replace(
        "v=1", "to=/files/small.px")
    assert csv_of(cubeflat.remote.open(redirected)) == small_csv()
    assert "Authorization" not in server.requests[-1][1]


def test_progress_counts_toward_the_length_the_server_gave(server):
    seen = []
    pa.table(cubeflat.read(server.url + "/files/big.px",
                           progress=lambda n, total: seen.append((n, total))))
    assert seen[-1] == (len(BIG_PX), len(BIG_PX))


def test_a_second_consumer_downloads_again(server):
    reader = cubeflat.read(server.url + "/files/small.px")
    first, second = pa.table(reader), pa.table(reader)
    assert first.equals(second) and first.num_rows == 8


# ---- failures ----

@pytest.mark.parametrize("path, extra, text", [
    ("/status/404", "", "Failed to open input URL: {url}: HTTP 404 Not Found"),
    ("/status/500", "",
     "Failed to open input URL: {url}: HTTP 500 Internal Server Error"),
    ("/cut/100/big.px", "",
     "Failed to read input URL: {url}: the connection ended after 100 of "
     f"{len(BIG_PX)} bytes"),
    # A redirect may only lead to http(s).
    ("/redirect", "to=file:///etc/passwd",
     "Failed to open input URL: {url}: redirect to file:///etc/passwd "
     "refused: a URL may only lead to http or https"),
    ("/redirect", "to=ftp://127.0.0.1/x.px",
     "Failed to open input URL: {url}: redirect to ftp://127.0.0.1/x.px "
     "refused: a URL may only lead to http or https"),
    # urllib's own text said "infinite loop" on three lines for both.
    ("/loop", "", "Failed to open input URL: {url}: redirect loop"),
    ("/hops/0/50/big.px", "",
     "Failed to open input URL: {url}: too many redirects (more than 10)"),
    # A chunked body cut after its first chunk: those bytes arrived.
    ("/chunked/644/big.px", "",
     "Failed to read input URL: {url}: the connection broke after 644 bytes"),
], ids=["404", "500", "cut", "to-file", "to-ftp", "loop", "long-chain", "chunked-cut"])
def test_errors_name_the_url_without_credentials(server, tmp_path, path,
                                                 extra, text):
    url = secret_url(server, path) + ("&" + extra if extra else "")
    shown = f"{server.url}{path}?v=1" + ("&" + extra if extra else "")
    expected = text.format(url=shown)
    for entry in (cubeflat.read, cubeflat.info,
                  lambda u: csv_of(cubeflat.remote.open(u))):
        with pytest.raises(RuntimeError) as caught:
            entry(url)
        assert str(caught.value) == expected
        assert caught.value.kind == "input" and caught.value.url == shown
        assert caught.value.line is None
    out = tmp_path / "out.csv"
    result = run(url, str(out))
    stderr = result.stderr.decode()
    assert result.returncode == 1
    assert stderr == f"cubeflat: {shown}: {expected}\n"
    assert_no_secrets(stderr)
    assert not out.exists()


def test_missing_credentials_are_an_http_error(server):
    with pytest.raises(RuntimeError, match=re.escape(
            f"Failed to open input URL: {server.url}/auth/small.px: "
            "HTTP 401 Unauthorized")):
        cubeflat.info(server.url + "/auth/small.px")


def test_http_status_and_errno_are_kept(server):
    with pytest.raises(RuntimeError) as caught:
        cubeflat.read(server.url + "/status/404")
    assert caught.value.status == 404 and caught.value.errno is None
    # A port nobody listens on.
    with pytest.raises(RuntimeError, match="Connection refused") as caught:
        cubeflat.read("http://127.0.0.1:1/x.px")
    assert caught.value.errno is not None and caught.value.status is None


def test_a_stalled_server_times_out(server, monkeypatch):
    monkeypatch.setattr(cubeflat.remote, "TIMEOUT", 0.5)
    url = secret_url(server, "/stall/200/big.px")
    with pytest.raises(RuntimeError) as caught:
        cubeflat.read(url)
    assert str(caught.value) == (
        f"Failed to read input URL: {server.url}/stall/200/big.px?v=1: "
        "timed out: no data for 0.5 s")
    assert_no_secrets(str(caught.value))


def test_a_cut_in_the_data_section_stops_the_stream(server):
    # The metadata arrive whole, the cut comes while batches are read.
    reader = cubeflat.read(server.url + f"/cut/{len(BIG_PX) - 5000}/big.px")
    with pytest.raises(RuntimeError, match="the connection ended after"):
        reader.to_pandas()


@pytest.mark.parametrize("text, expected", [
    ("https://user:pass@host/x.px", "https://host/x.px"),
    ("https://host:8443/db/x.px?sig=abc&X-Amz-Signature=d&lang=fi#frag",
     "https://host:8443/db/x.px?lang=fi"),
    ("s3://key:secret@bucket/x.px?token=t", "s3://bucket/x.px"),
    ("https://host/x.px?%73ig=escaped-name", "https://host/x.px"),
])
def test_redact(text, expected):
    assert cubeflat.remote.redact(text) == expected


@pytest.mark.parametrize("text, is_url", [
    ("https://host/x.px", True),
    ("HTTP://host/x.px", True),
    ("s3://bucket/x.px", True),
    ("memory://x.px", True),
    ("data/x.px", False),
    ("no-such-scheme-zz://x.px", False),  # a path, as open() takes it
    ("/tmp/a://b.px", False),
])
def test_what_is_a_url(text, is_url):
    assert cubeflat.remote.is_url(text) == is_url


def test_a_scheme_without_its_package_says_what_to_install(monkeypatch):
    monkeypatch.setattr(cubeflat.remote, "_fsspec", lambda: None)
    with pytest.raises(RuntimeError, match=re.escape(
            "s3:// URLs need fsspec (and its package for the scheme): "
            "pip install 'cubeflat[remote]'")):
        cubeflat.read("s3://bucket/x.px")


@pytest.mark.parametrize("output", ["stream", "path"])
def test_convert_reads_url_strings(server, tmp_path, output):
    # convert() took a URL for a path, as the only entry that did.
    url = server.url + "/files/small.px"
    if output == "stream":
        out = io.BytesIO()
        cubeflat.convert(url, out)
        assert out.getvalue() == small_csv()
    else:
        cubeflat.convert(url, str(tmp_path / "out.csv"))
        assert (tmp_path / "out.csv").read_bytes() == small_csv()
    # A str that is no URL of a known scheme stays a path.
    with pytest.raises(cubeflat.Error, match="^Failed to open input file$"):
        cubeflat.convert("nosuchscheme://host/x.px", io.BytesIO())


# ---- Ctrl-C ----

def _interrupt_after(server, delay):
    """Sends SIGINT to this process once the server stalls, plus `delay`;
    returns the time it was sent at (a list, filled in then)."""
    sent = []

    def send():
        if server.stalled.wait(30):
            time.sleep(delay)
            sent.append(time.monotonic())
            os.kill(os.getpid(), signal.SIGINT)

    threading.Thread(target=send, daemon=True).start()
    return sent


@pytest.mark.parametrize("stall_at, entry", [
    (200, lambda url: cubeflat.read(url)),       # in the metadata
    (200, lambda url: cubeflat.info(url)),
    (len(BIG_PX) - 5000, lambda url: cubeflat.read(url).to_pandas()),  # data
    (200, lambda url: csv_of(cubeflat.remote.open(url))),
], ids=["read", "info", "to_pandas", "convert"])
def test_ctrl_c_stops_a_stalled_download(server, stall_at, entry):
    sent = _interrupt_after(server, 0.2)
    with pytest.raises(KeyboardInterrupt):
        entry(f"{server.url}/stall/{stall_at}/big.px")
    took = time.monotonic() - sent[0]
    print(f"Ctrl-C to KeyboardInterrupt: {took:.3f} s")
    assert took < 5


@pytest.fixture
def silent_url():
    """A URL whose server takes the connection and never answers."""
    with socket.socket() as listener:
        listener.bind(("127.0.0.1", 0))
        listener.listen(8)
        yield f"http://127.0.0.1:{listener.getsockname()[1]}/x.px"


def test_command_hides_the_password_from_other_processes(tmp_path):
    # /proc/PID/cmdline showed it to every user for the whole download.
    with socket.create_server(("127.0.0.1", 0)) as listener:
        port = listener.getsockname()[1]
        url = f"http://{USER}:{PASSWORD}@127.0.0.1:{port}/x.px"
        with subprocess.Popen([CUBEFLAT, url, str(tmp_path / "out.csv")],
                              stdout=subprocess.DEVNULL,
                              stderr=subprocess.DEVNULL) as child:
            try:
                # Connected: the command has parsed its arguments; the
                # server never answers, so the command waits.
                listener.settimeout(30)
                connection, _ = listener.accept()
                with connection, open(f"/proc/{child.pid}/cmdline", "rb") as f:
                    cmdline = f.read().decode()
            finally:
                child.kill()
    assert f"http://{USER}:{'*' * len(PASSWORD)}@127.0.0.1:{port}/x.px" in cmdline
    assert PASSWORD not in cmdline


@pytest.mark.parametrize("phase", ["answer", "body"])
@pytest.mark.parametrize("options", [[], ["--format", "parquet"], ["--info"]],
                         ids=["csv", "parquet", "info"])
def test_ctrl_c_stops_the_command_on_a_stalled_download(server, silent_url,
                                                        tmp_path, phase,
                                                        options):
    if phase == "answer":
        url, waited = silent_url, lambda: time.sleep(1) or True
    else:
        url = f"{server.url}/stall/200/big.px"
        waited = lambda: server.stalled.wait(30)  # noqa: E731
    out = [] if "--info" in options else [str(tmp_path / "out")]
    with subprocess.Popen([CUBEFLAT, *options, url, *out],
                          stdout=subprocess.DEVNULL,
                          stderr=subprocess.PIPE) as child:
        try:
            assert waited()
            time.sleep(0.3)
            sent = time.monotonic()
            child.send_signal(signal.SIGINT)
            _, stderr = child.communicate(timeout=30)
            took = time.monotonic() - sent
        finally:
            child.kill()
    print(f"command: SIGINT to exit: {took:.3f} s")
    assert (child.returncode, stderr) == (128 + signal.SIGINT, b"")
    assert os.listdir(tmp_path) == []


# ---- fsspec ----

def test_fsspec_memory_url_reads_the_same_table():
    fsspec = pytest.importorskip("fsspec")
    with fsspec.open("memory://cubeflat-test/big.px", "wb") as f:
        f.write(BIG_PX)
    url = "memory://cubeflat-test/big.px"
    try:
        assert pa.table(cubeflat.read(url)).equals(
            pa.table(cubeflat.read(io.BytesIO(BIG_PX))))
        assert cubeflat.info(url) == cubeflat.info(io.BytesIO(BIG_PX))
        expected = csv_of(io.BytesIO(BIG_PX))
        with cubeflat.remote.open(url) as source:
            assert csv_of(source) == expected
        # An open fsspec file object goes to convert() as any file object.
        with fsspec.open(url, "rb") as f:
            assert csv_of(f) == expected
        with pytest.raises(RuntimeError, match="^Failed to open input URL: "
                           "memory://cubeflat-test/missing.px: "):
            cubeflat.read("memory://cubeflat-test/missing.px")
    finally:
        fsspec.filesystem("memory").rm("/cubeflat-test", recursive=True)


# ---- raw file objects, as convert() reads them ----

class Trickle(io.RawIOBase):
    """A raw file that has nothing to give every other call (None, as a
    non-blocking file), and then at most `step` bytes."""

    def __init__(self, data, step):
        super().__init__()
        self.data, self.step, self.calls = memoryview(data), step, 0

    def readable(self):
        return True

    def readinto(self, buffer):
        self.calls += 1
        if self.calls % 2:
            return None
        n = min(len(buffer), self.step, len(self.data))
        buffer[:n] = self.data[:n]
        self.data = self.data[n:]
        return n


@pytest.mark.parametrize("step", [1, 7, 65536, 1 << 20])
def test_convert_reads_a_raw_file_a_block_at_a_time(tmp_path, step):
    data = SMALL_PX if step < 100 else BIG_PX
    expected = csv_of(io.BytesIO(data))
    assert csv_of(Trickle(data, step)) == expected
    cubeflat.convert(Trickle(data, step), str(tmp_path / "out.csv"))
    assert (tmp_path / "out.csv").read_bytes() == expected
    assert cubeflat.info(Trickle(data, step)) == cubeflat.info(io.BytesIO(data))


def test_progress_of_an_unbuffered_file_counts_toward_its_size(tmp_path):
    (tmp_path / "big.px").write_bytes(BIG_PX)
    seen = []
    with open(tmp_path / "big.px", "rb", buffering=0) as f:
        cubeflat.convert(f, str(tmp_path / "out.csv"),
                         progress=lambda n, total: seen.append((n, total)))
    assert seen[-1] == (len(BIG_PX), len(BIG_PX))


class BadCount(io.RawIOBase):
    def readable(self):
        return True

    def readinto(self, buffer):
        return len(buffer) + 1


def test_a_readinto_claiming_more_than_it_was_given_is_refused():
    with pytest.raises(ValueError, match="readinto"):
        csv_of(BadCount())
