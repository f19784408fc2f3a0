"""Zip archives read in place: one .px member converts as the plain file,
a named member through member=, several members with the command's -o, and
member names that never lead outside OUTDIR."""

import errno
import io
import os
import struct
import subprocess
import warnings
import zipfile
import zlib

import pyarrow as pa
import pytest

import cubeflat
from conftest import SMALL_PX, UNDER_ASAN, convert_measured
from test_cli import CUBEFLAT, CSV, PX, BROKEN_PX

pytestmark = pytest.mark.skipif("gzip" not in cubeflat._core._compressions(),
                                reason="this build has no zlib")


def make_zip(path, members, method=zipfile.ZIP_DEFLATED):
    with zipfile.ZipFile(path, "w", method) as z:
        for name, data in members.items():
            z.writestr(zipfile.ZipInfo(name), data, compress_type=method)
    return path


def csv_of(source, **options):
    out = io.BytesIO()
    cubeflat.convert(source, out, **options)
    return out.getvalue()


@pytest.mark.parametrize("method", [zipfile.ZIP_DEFLATED, zipfile.ZIP_STORED],
                         ids=["deflated", "stored"])
def test_the_only_px_member_converts_as_the_plain_file(tmp_path, method):
    archive = make_zip(tmp_path / "db.zip", {"tables/small.px": SMALL_PX,
                                              "notes.txt": b"sidecar"}, method)
    expected = csv_of(io.BytesIO(SMALL_PX))
    assert cubeflat.members(archive) == ["tables/small.px"]
    assert csv_of(str(archive)) == expected
    assert csv_of(archive, member="tables/small.px") == expected
    assert cubeflat.info(str(archive))["cells"] == 8
    assert pa.table(cubeflat.read(archive)).equals(
        pa.table(cubeflat.read(io.BytesIO(SMALL_PX))))


def test_a_named_member_of_several(tmp_path):
    other = SMALL_PX.replace(b"10 11", b"90 91")
    archive = make_zip(tmp_path / "db.zip", {"a.px": SMALL_PX, "b/B.PX": other})
    assert cubeflat.members(str(archive)) == ["a.px", "b/B.PX"]
    assert csv_of(str(archive), member="b/B.PX") == csv_of(io.BytesIO(other))
    assert pa.table(cubeflat.read(str(archive), member="a.px")).equals(
        pa.table(cubeflat.read(io.BytesIO(SMALL_PX))))
    assert cubeflat.info(str(archive), member="a.px")["cells"] == 8


@pytest.mark.parametrize("members, options, message", [
    ({"a.px": PX, "b.px": PX}, {},
     "Zip archive holds several .px members; name one: 'a.px', 'b.px'"),
    ({"a.px": PX}, {"member": "c.px"}, "Zip archive has no member 'c.px'"),
    ({"a.txt": b"text"}, {}, "Zip archive holds no .px member"),
])
def test_member_errors(tmp_path, members, options, message):
    archive = make_zip(tmp_path / "db.zip", members)
    with pytest.raises(RuntimeError) as e:
        csv_of(str(archive), **options)
    assert str(e.value) == message
    assert e.value.kind == "format"


def test_a_member_of_no_archive_and_an_archive_from_a_stream_are_errors(tmp_path):
    plain = tmp_path / "plain.px"
    plain.write_bytes(PX)
    with pytest.raises(RuntimeError, match="^A member is named, but the input "
                                           "is not a zip archive$"):
        csv_of(str(plain), member="x.px")
    archive = make_zip(tmp_path / "db.zip", {"a.px": PX})
    with pytest.raises(RuntimeError, match="^Input is a zip archive, which is "
                                           "read from a file, not from a stream$"):
        csv_of(io.BytesIO(archive.read_bytes()))


def test_damaged_members_are_errors(tmp_path):
    """A flipped byte of a stored member shows in its CRC-32; of a deflated
    one, in the inflate or the CRC-32; an archive cut short in its
    directory."""
    for method in (zipfile.ZIP_STORED, zipfile.ZIP_DEFLATED):
        data = make_zip(tmp_path / "db.zip", {"a.px": SMALL_PX}, method).read_bytes()
        start = data.index(b"a.px") + 4  # the member's data follows its name
        end = data.index(b"PK\x01\x02")
        for at in range(start, end, max(1, (end - start) // 40)):
            bad = bytearray(data)
            bad[at] ^= 0x55
            path = tmp_path / "bad.zip"
            path.write_bytes(bytes(bad))
            with pytest.raises(RuntimeError):
                csv_of(str(path))
    stored = make_zip(tmp_path / "db.zip", {"a.px": SMALL_PX},
                      zipfile.ZIP_STORED).read_bytes()
    bad = bytearray(stored)
    bad[stored.index(b"DATA=")] ^= 0x01
    (tmp_path / "bad.zip").write_bytes(bytes(bad))
    with pytest.raises(RuntimeError, match=r"^Input is not valid zip: CRC-32 "
                                           r"mismatch at offset \d+$"):
        csv_of(str(tmp_path / "bad.zip"))
    for cut in (len(stored) - 1, len(stored) - 30, 40):
        (tmp_path / "cut.zip").write_bytes(stored[:cut])
        with pytest.raises(RuntimeError, match="^Input is not valid zip: "):
            csv_of(str(tmp_path / "cut.zip"))


def zip_with_raw_name(path, raw_name, data, extra=b""):
    """An archive whose one member's name is the bytes `raw_name`, written
    without the UTF-8 flag, as Windows tools write code page 437 names
    (zipfile flags every name that is not ASCII, so a placeholder of the
    same length is written and swapped)."""
    placeholder = b"#" * len(raw_name)
    info = zipfile.ZipInfo(placeholder.decode("ascii"))
    info.extra = extra
    make = zipfile.ZipFile(path, "w", zipfile.ZIP_DEFLATED)
    with make as z:
        z.writestr(info, data, compress_type=zipfile.ZIP_DEFLATED)
    raw = path.read_bytes()
    assert raw.count(placeholder) == 2  # the local header and the directory
    path.write_bytes(raw.replace(placeholder, raw_name))
    return path


def unicode_path_field(raw_name, name):
    """Info-ZIP's Unicode Path extra field for a member named `raw_name`."""
    body = b"\x01" + struct.pack("<I", zlib.crc32(raw_name)) + name.encode()
    return struct.pack("<HH", 0x7075, len(body)) + body


@pytest.mark.parametrize("raw_name, extra, name", [
    # Code page 437, as Windows' own zip writes Finnish letters.
    ("väestö.px".encode("cp437"), b"", "väestö.px"),
    ("Ärsta/π.px".encode("cp437"), b"", "Ärsta/π.px"),
    # UTF-8 without the flag, as many tools write it.
    ("väestö.px".encode(), b"", "väestö.px"),
    # The Unicode Path field names the member, for the very bytes it covers.
    (b"_mega.px", unicode_path_field(b"_mega.px", "Ωmega.px"), "Ωmega.px"),
    # A field for other bytes (the name was changed since) is stale.
    (b"_mega.px", unicode_path_field(b"other.px", "Ωmega.px"), "_mega.px"),
], ids=["cp437", "cp437 folder", "utf-8 unflagged", "unicode path",
        "stale unicode path"])
def test_member_names_are_decoded_as_zip_tools_do(tmp_path, raw_name, extra,
                                                  name):
    archive = zip_with_raw_name(tmp_path / "win.zip", raw_name, SMALL_PX, extra)
    expected = csv_of(io.BytesIO(SMALL_PX))
    assert cubeflat.members(archive) == [name]
    assert csv_of(str(archive), member=name) == expected
    assert csv_of(str(archive)) == expected
    assert pa.table(cubeflat.read(archive, member=name)).equals(
        pa.table(cubeflat.read(io.BytesIO(SMALL_PX))))
    assert cubeflat.info(str(archive), member=name)["cells"] == 8
    result = run_command("-q", "-o", "out", "win.zip", cwd=tmp_path)
    assert result.returncode == 0, result.stderr
    stem = name.rsplit("/", 1)[-1][:-3]
    assert os.listdir(tmp_path / "out") == [stem + ".csv"]
    assert (tmp_path / "out" / (stem + ".csv")).read_bytes() == expected


def zip_with_duplicates(path, members):
    with warnings.catch_warnings():
        warnings.simplefilter("ignore", UserWarning)  # zipfile: "Duplicate name"
        with zipfile.ZipFile(path, "w") as z:
            for name, data in members:
                z.writestr(name, data)
    return path


@pytest.mark.parametrize("members, options", [
    ([("a.px", PX), ("a.px", BROKEN_PX), ("b.px", PX)], {"member": "a.px"}),
    # The only .px name, twice: no member to take without naming it.
    ([("a.px", BROKEN_PX), ("a.px", PX), ("n.txt", b"")], {}),
    ([("a.px", BROKEN_PX), ("a.px", PX)], {"member": "a.px"}),
], ids=["named", "implicit", "named only"])
def test_a_duplicate_member_name_is_ambiguous(tmp_path, members, options):
    archive = zip_with_duplicates(tmp_path / "dup.zip", members)
    for call in (lambda: csv_of(str(archive), **options),
                 lambda: cubeflat.info(str(archive), **options),
                 lambda: cubeflat.read(str(archive), **options)):
        with pytest.raises(RuntimeError) as e:
            call()
        assert str(e.value) == "Zip archive holds several members named 'a.px'"
        assert e.value.kind == "format"
    if len(members) == 3 and options:
        assert csv_of(str(archive), member="b.px") == CSV


def test_members_of_what_is_no_archive_says_so(tmp_path):
    plain = tmp_path / "pop.px"
    plain.write_bytes(PX)
    (tmp_path / "empty.zip").write_bytes(b"")
    for path in (plain, tmp_path / "empty.zip"):
        with pytest.raises(RuntimeError) as e:
            cubeflat.members(path)
        assert str(e.value) == "Input is not a zip archive"
        assert e.value.kind == "format"
    # A broken archive is still told from a file that is none.
    archive = make_zip(tmp_path / "db.zip", {"a.px": PX}).read_bytes()
    (tmp_path / "cut.zip").write_bytes(archive[:-30])
    with pytest.raises(RuntimeError, match="^Input is not valid zip: no end of "
                                           "central directory at offset"):
        cubeflat.members(tmp_path / "cut.zip")
    with pytest.raises(RuntimeError) as e:
        cubeflat.members(str(tmp_path))
    assert str(e.value) == "Failed to open input file"
    assert (e.value.kind, e.value.errno) == ("input", errno.EISDIR)


@pytest.mark.skipif(UNDER_ASAN, reason="memory bounds mean nothing under ASan")
def test_a_zip_bomb_ends_with_the_limits_error_in_flat_memory(tmp_path):
    archive = tmp_path / "bomb.zip"
    with zipfile.ZipFile(archive, "w", zipfile.ZIP_DEFLATED, compresslevel=9) as z:
        with z.open("bomb.px", "w", force_zip64=True) as member:
            block = bytes(1 << 24)
            for _ in range(32):  # 512 MiB of zeros
                member.write(block)
    message, peak_kb = convert_measured(archive, tmp_path / "out.csv")
    assert message.startswith("Metadata line or statement longer than 64 MiB")
    assert peak_kb < 200 * 1024


def run_command(*args, cwd):
    return subprocess.run([CUBEFLAT, *args], capture_output=True, cwd=cwd,
                          timeout=60)


def test_the_command_converts_every_member_into_outdir(tmp_path):
    """One bad member: the others convert, the status is 1 and the bad one
    is named. Folders and ".." of a name are dropped."""
    make_zip(tmp_path / "db.zip", {"../../up.px": PX, "/abs/root.px": PX,
                                   "a/b/deep.px": PX, "bad.px": BROKEN_PX,
                                   "readme.txt": b"not a table"})
    result = run_command("-q", "-o", "out", "db.zip", cwd=tmp_path)
    assert result.returncode == 1
    assert sorted(os.listdir(tmp_path / "out")) == ["deep.csv", "root.csv", "up.csv"]
    for name in ("deep.csv", "root.csv", "up.csv"):
        assert (tmp_path / "out" / name).read_bytes() == CSV
    assert b"db.zip/bad.px: DATA= section not found" in result.stderr
    assert not (tmp_path / "up.csv").exists()
    assert sorted(p.name for p in tmp_path.iterdir()) == ["db.zip", "out"]


def test_the_command_refuses_two_members_with_one_output_name(tmp_path):
    make_zip(tmp_path / "db.zip", {"x.px": PX, "a/b/x.px": PX})
    result = run_command("-o", "out", "db.zip", cwd=tmp_path)
    assert result.returncode == 2
    assert b"db.zip/x.px and db.zip/a/b/x.px would both write" in result.stderr


def test_the_command_reads_a_single_member_archive_without_outdir(tmp_path):
    make_zip(tmp_path / "db.zip", {"only.px": PX})
    result = run_command("db.zip", cwd=tmp_path)
    assert result.returncode == 0, result.stderr
    assert result.stdout == CSV
