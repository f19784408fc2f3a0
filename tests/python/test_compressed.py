"""Compressed PX files (gzip, zstd, xz, bzip2), told by their first bytes:
the same table as the plain file through every entry, an error for every
cut or flipped stream, and a bomb that ends in flat memory."""

import bz2
import gzip
import io
import lzma
import os
import subprocess
import warnings

import pyarrow as pa
import pytest

import cubeflat
from conftest import SMALL_PX, UNDER_ASAN, convert_measured, sample_params
from test_cli import CUBEFLAT

zstandard = pytest.importorskip("zstandard")

COMPRESSORS = {
    "gzip": gzip.compress,
    # With the content checksum, as the zstd command writes it.
    "zstd": lambda data: zstandard.ZstdCompressor(write_checksum=True).compress(data),
    "xz": lambda data: lzma.compress(data, preset=1),
    "bzip2": bz2.compress,
}
FORMATS = list(COMPRESSORS)
SUFFIXES = {"gzip": ".gz", "zstd": ".zst", "xz": ".xz", "bzip2": ".bz2"}


def test_every_format_is_in_the_build_under_ci():
    # A build without a -dev package reads that format as an error; under CI
    # all four must be there, or their tests would pass unseen.
    if not os.environ.get("CI"):
        pytest.skip("not under CI")
    assert cubeflat._core._compressions() == FORMATS


@pytest.fixture(params=FORMATS)
def fmt(request):
    if request.param not in cubeflat._core._compressions():
        pytest.skip(f"this build cannot read {request.param}")
    return request.param


def convert_file(path, tmp_path):
    out = tmp_path / "out.csv"
    cubeflat.convert(str(path), str(out))
    return out.read_bytes()


def table(source):
    """The table read() gives, and its warnings."""
    with warnings.catch_warnings(record=True) as caught:
        warnings.simplefilter("always")
        result = pa.table(cubeflat.read(source))
    return result, [str(w.message) for w in caught]


@pytest.mark.parametrize("sample", sample_params())
def test_samples_give_the_plain_bytes(samples, sample, tmp_path, fmt):
    """Path, standard input of the command and read() give what the plain
    file gives (the one sample that fails, its error)."""
    plain = sample.read_bytes()
    packed = tmp_path / (sample.name + SUFFIXES[fmt])
    packed.write_bytes(COMPRESSORS[fmt](plain))
    expected = subprocess.run([CUBEFLAT, str(sample)], capture_output=True,
                              timeout=120)
    via_stdin = subprocess.run([CUBEFLAT, "-"], input=packed.read_bytes(),
                               capture_output=True, timeout=120)
    assert via_stdin.returncode == expected.returncode
    assert via_stdin.stdout == expected.stdout
    assert via_stdin.stderr.replace(b"<stdin>", b"") == expected.stderr.replace(
        str(sample).encode(), b"")
    via_path = subprocess.run([CUBEFLAT, str(packed)], capture_output=True,
                              timeout=120)
    assert via_path.stdout == expected.stdout
    assert outcome(convert_file, packed, tmp_path) == outcome(
        convert_file, sample, tmp_path)
    expected_table = outcome(table, str(sample))
    assert outcome(table, str(packed)) == expected_table
    with open(packed, "rb") as f:
        assert outcome(table, f) == expected_table


def outcome(function, *args):
    try:
        result = function(*args)
    except RuntimeError as e:
        return "error", str(e)
    return "done", result


def test_entries_read_compressed_objects(tmp_path, fmt):
    packed = COMPRESSORS[fmt](SMALL_PX)
    expected = convert_file(_write(tmp_path / "plain.px", SMALL_PX), tmp_path)
    out = io.BytesIO()
    cubeflat.convert(io.BytesIO(packed), out)
    assert out.getvalue() == expected
    assert cubeflat.info(io.BytesIO(packed))["cells"] == 8
    assert table(io.BytesIO(packed)) == table(io.BytesIO(SMALL_PX))
    assert cubeflat.info(str(_write(tmp_path / "in", packed)))["cells"] == 8


def _write(path, data):
    path.write_bytes(data)
    return path


def _cut_offsets(size):
    return sorted(set(range(10, min(size, 80))) |
                  set(range(10, size, max(1, size // 60))))


def test_every_cut_is_the_truncation_error(tmp_path, fmt):
    packed = COMPRESSORS[fmt](SMALL_PX * 1)
    path = tmp_path / "cut"
    for cut in _cut_offsets(len(packed)):
        path.write_bytes(packed[:cut])
        with pytest.raises(RuntimeError) as e:
            convert_file(path, tmp_path)
        assert str(e.value) == (f"Input is not valid {fmt}: unexpected end "
                                f"of stream at offset {cut}"), cut
        assert e.value.kind == "format"


def test_every_flipped_byte_is_an_error(tmp_path, fmt):
    """Past the header (gzip's time stamp lies there, which nothing checks):
    an error, or the very table of the plain file (bzip2 leaves a few bits
    unchecked whose flip changes no byte), never another table."""
    expected = convert_file(_write(tmp_path / "plain.px", SMALL_PX), tmp_path)
    packed = COMPRESSORS[fmt](SMALL_PX)
    path = tmp_path / "flipped"
    errors = flips = 0
    for at in range(10, len(packed)):
        bad = bytearray(packed)
        bad[at] ^= 0x55
        path.write_bytes(bytes(bad))
        flips += 1
        try:
            csv = convert_file(path, tmp_path)
        except RuntimeError:
            errors += 1
        else:
            assert csv == expected, at
    assert errors == flips if fmt != "bzip2" else errors >= 0.9 * flips


def test_progress_counts_compressed_bytes(tmp_path, fmt):
    big = SMALL_PX.replace(b"DATA=", b"NOTE=\"" + b"x" * 300_000 + b"\";\nDATA=")
    path = _write(tmp_path / "in", COMPRESSORS[fmt](big))
    seen = []
    cubeflat.convert(str(path), str(tmp_path / "out.csv"),
                     progress=lambda done, total: seen.append((done, total)))
    size = path.stat().st_size
    assert seen and seen[-1][0] == size
    assert all(done <= size for done, _ in seen)


def test_the_command_converts_a_compressed_file(tmp_path, fmt):
    path = _write(tmp_path / ("in.px" + SUFFIXES[fmt]), COMPRESSORS[fmt](SMALL_PX))
    plain = _write(tmp_path / "in.px", SMALL_PX)
    out = subprocess.run([CUBEFLAT, str(path)], capture_output=True, timeout=60)
    assert out.returncode == 0, out.stderr
    assert out.stdout == subprocess.run([CUBEFLAT, str(plain)],
                                        capture_output=True).stdout


@pytest.mark.skipif(UNDER_ASAN, reason="memory bounds mean nothing under ASan")
@pytest.mark.skipif("gzip" not in cubeflat._core._compressions(), reason="no gzip")
def test_a_gzip_bomb_ends_with_the_limits_error_in_flat_memory(tmp_path):
    """A few MB of gzip of zeros expand to many GB; the conversion
    ends with the runaway-statement limit, under 200 MB peak."""
    # One member of 64 MiB of zeros, repeated: 16 GiB of text in 4 MB.
    member = gzip.compress(bytes(1 << 26), 9)
    bomb = _write(tmp_path / "bomb.px.gz", member * 256)
    message, peak_kb = convert_measured(bomb, tmp_path / "out.csv")
    assert message.startswith("Metadata line or statement longer than 64 MiB")
    assert peak_kb < 200 * 1024
