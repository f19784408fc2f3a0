// Zip archives; see zip_archive.h.
#include "cubeflat/input/zip_archive.h"

#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <cerrno>
#include <cstring>

#include "cubeflat/errors.h"
#include "cubeflat/metadata/charset.h"

#if CUBEFLAT_HAVE_ZLIB
#include <zlib.h>
#endif

namespace cubeflat_detail {
namespace {

// The signatures are compared with u32, which reads little-endian, so each constant is the
// record's first four bytes taken as one little-endian number.
constexpr std::uint32_t EOCD_SIGNATURE = 0x06054b50;
constexpr std::uint32_t ZIP64_LOCATOR_SIGNATURE = 0x07064b50;
constexpr std::uint32_t ZIP64_EOCD_SIGNATURE = 0x06064b50;
constexpr std::uint32_t CENTRAL_SIGNATURE = 0x02014b50;
constexpr std::uint32_t LOCAL_SIGNATURE = 0x04034b50;
// The fixed part of the end record is 22 bytes, and its comment length is a 16-bit field, so the
// record starts at most EOCD_SIZE + MAX_COMMENT bytes before the end of the file.
constexpr std::size_t EOCD_SIZE = 22;
constexpr std::size_t MAX_COMMENT = 0xFFFF;
// Bit 0 of the general-purpose flags marks an encrypted member.
constexpr std::uint16_t ENCRYPTED = 1;
// The directory is read whole; an archive claiming more is no archive.
constexpr std::uint64_t MAX_DIRECTORY = std::uint64_t{1} << 30;

// Bit 11 of the flags: the name is UTF-8.
constexpr std::uint16_t UTF8_NAME = 0x0800;
// The Info-ZIP Unicode Path extra field: version 1, the CRC-32 of the name
// it stands for, then that name in UTF-8.
constexpr std::uint16_t UNICODE_PATH_FIELD = 0x7075;

// Code page 437, the zip format's names without bit 11: bytes 0x80-0xFF.
constexpr std::array<char16_t, 128> CP437_HIGH = {
    0x00C7, 0x00FC, 0x00E9, 0x00E2, 0x00E4, 0x00E0, 0x00E5, 0x00E7, 0x00EA,
    0x00EB, 0x00E8, 0x00EF, 0x00EE, 0x00EC, 0x00C4, 0x00C5, 0x00C9, 0x00E6,
    0x00C6, 0x00F4, 0x00F6, 0x00F2, 0x00FB, 0x00F9, 0x00FF, 0x00D6, 0x00DC,
    0x00A2, 0x00A3, 0x00A5, 0x20A7, 0x0192, 0x00E1, 0x00ED, 0x00F3, 0x00FA,
    0x00F1, 0x00D1, 0x00AA, 0x00BA, 0x00BF, 0x2310, 0x00AC, 0x00BD, 0x00BC,
    0x00A1, 0x00AB, 0x00BB, 0x2591, 0x2592, 0x2593, 0x2502, 0x2524, 0x2561,
    0x2562, 0x2556, 0x2555, 0x2563, 0x2551, 0x2557, 0x255D, 0x255C, 0x255B,
    0x2510, 0x2514, 0x2534, 0x252C, 0x251C, 0x2500, 0x253C, 0x255E, 0x255F,
    0x255A, 0x2554, 0x2569, 0x2566, 0x2560, 0x2550, 0x256C, 0x2567, 0x2568,
    0x2564, 0x2565, 0x2559, 0x2558, 0x2552, 0x2553, 0x256B, 0x256A, 0x2518,
    0x250C, 0x2588, 0x2584, 0x258C, 0x2590, 0x2580, 0x03B1, 0x00DF, 0x0393,
    0x03C0, 0x03A3, 0x03C3, 0x00B5, 0x03C4, 0x03A6, 0x0398, 0x03A9, 0x03B4,
    0x221E, 0x03C6, 0x03B5, 0x2229, 0x2261, 0x00B1, 0x2265, 0x2264, 0x2320,
    0x2321, 0x00F7, 0x2248, 0x00B0, 0x2219, 0x00B7, 0x221A, 0x207F, 0x00B2,
    0x25A0, 0x00A0,
};

// Every structural fault in the archive goes through here, so callers see one error type carrying
// the byte offset where reading went wrong.
[[noreturn]] void fail(const std::string& reason, std::uint64_t offset) {
  throw error_compressed_input("zip", reason, offset);
}

// Zip fields are little-endian and may sit at any alignment, so they are assembled byte by byte;
// for example, bytes 0x50 0x4B give 0x4B50.
std::uint16_t u16(const char* p) {
  const auto* b = reinterpret_cast<const unsigned char*>(p);
  return static_cast<std::uint16_t>(b[0] | (b[1] << 8));
}
std::uint32_t u32(const char* p) {
  return static_cast<std::uint32_t>(u16(p)) |
         (static_cast<std::uint32_t>(u16(p + 2)) << 16);
}
// Built from two u32 reads, low word first, the same way u32 is built from two u16 reads.
std::uint64_t u64(const char* p) {
  return static_cast<std::uint64_t>(u32(p)) |
         (static_cast<std::uint64_t>(u32(p + 4)) << 32);
}

// Reads exactly `n` bytes at `offset`, or fails with the archive error.
void read_exactly(int fd, char* s, std::size_t n, std::uint64_t offset) {
  // pread may return fewer bytes than asked, so the loop retries from where it stopped until all
  // `n` bytes are in.
  std::size_t done = 0;
  while (done < n) {
    const ssize_t got =
        ::pread(fd, s + done, n - done, static_cast<off_t>(offset + done));
    // A signal interrupting pread is not an error; the same read is tried again.
    if (got < 0 && errno == EINTR) continue;
    if (got < 0) throw error_read_input();
    // A zero return means the file ends inside the requested range, and that is reported as
    // truncation at the first missing byte.
    if (got == 0) fail(REASON_TRUNCATED, offset + done);
    done += static_cast<std::size_t>(got);
  }
}

// The Zip64 extra field of a central directory entry fills in the fields
// that hold 0xFFFFFFFF, in this order.
void apply_zip64(ZipMember& m, const char* extra, std::size_t n) {
  // Extra data is a chain of fields, each a 2-byte id, a 2-byte length and that many bytes; a
  // field that would run past `n` ends the scan.
  for (std::size_t at = 0; at + 4 <= n;) {
    const std::uint16_t id = u16(extra + at);
    const std::size_t len = u16(extra + at + 2);
    if (at + 4 + len > n) break;
    if (id == 0x0001) {
      const char* p = extra + at + 4;
      const char* const end = p + len;
      // Only the fields that held the 0xFFFFFFFF sentinel appear, in this fixed order, so each one
      // takes the next 8 bytes only when it was saturated.
      if (m.size == 0xFFFFFFFF && p + 8 <= end) m.size = u64(p), p += 8;
      if (m.compressed_size == 0xFFFFFFFF && p + 8 <= end) {
        m.compressed_size = u64(p), p += 8;
      }
      if (m.header_offset == 0xFFFFFFFF && p + 8 <= end)
        m.header_offset = u64(p);
    }
    at += 4 + len;
  }
}

// Inputs are ASCII bytes or char16_t table entries, so at most three bytes are needed; for
// example, 0x2500 becomes E2 94 80.
void append_utf8(std::string& out, char32_t c) {
  if (c < 0x80) {
    out.push_back(static_cast<char>(c));
  } else if (c < 0x800) {
    out.push_back(static_cast<char>(0xC0 | (c >> 6)));
    out.push_back(static_cast<char>(0x80 | (c & 0x3F)));
  } else {
    out.push_back(static_cast<char>(0xE0 | (c >> 12)));
    out.push_back(static_cast<char>(0x80 | ((c >> 6) & 0x3F)));
    out.push_back(static_cast<char>(0x80 | (c & 0x3F)));
  }
}

// The name as zip tools show it: UTF-8 when bit 11 says so or when the
// bytes are valid UTF-8 (many tools write it without the flag), else code
// page 437; a Unicode Path field for these very bytes comes first.
std::string decode_name(std::string_view raw, std::uint16_t flags,
                        const char* extra, std::size_t n) {
#if CUBEFLAT_HAVE_ZLIB
  // This block needs zlib because the name's CRC-32 comes from zlib's crc32; without zlib the
  // extra field is ignored.
  for (std::size_t at = 0; at + 4 <= n;) {
    const std::uint16_t id = u16(extra + at);
    const std::size_t len = u16(extra + at + 2);
    if (at + 4 + len > n) break;
    const char* const field = extra + at + 4;
    // A length above 5 ensures there is a version byte, a 4-byte CRC and at least one byte of
    // name.
    if (id == UNICODE_PATH_FIELD && len > 5 && field[0] == 1) {
      const auto crc = static_cast<std::uint32_t>(
          crc32(0, reinterpret_cast<const Bytef*>(raw.data()),
                static_cast<uInt>(raw.size())));
      const std::string_view name(field + 5, len - 5);
      // The field is used only if its CRC matches the raw name bytes, so a field left stale after
      // a rename is ignored, and only if its name is valid UTF-8.
      if (crc == u32(field + 1) &&
          charset::find_invalid_utf8(name) == charset::NPOS) {
        return std::string(name);
      }
    }
    at += 4 + len;
  }
#else
  (void)extra;
  (void)n;
#endif
  // Bytes that already decode as UTF-8 are kept unchanged even without the flag; pure ASCII always
  // takes this path.
  if ((flags & UTF8_NAME) != 0 ||
      charset::find_invalid_utf8(raw) == charset::NPOS) {
    return std::string(raw);
  }
  std::string name;
  for (const char c : raw) {
    const auto byte = static_cast<unsigned char>(c);
    // ASCII bytes map to themselves; each byte from 0x80 upward indexes the table at byte - 0x80.
    append_utf8(name, byte < 0x80 ? byte : CP437_HIGH[byte - 0x80]);
  }
  return name;
}

}  // namespace

// Works only through `fd` with pread, so the descriptor's file position is never moved.
std::vector<ZipMember> read_zip_directory(int fd) {
  struct stat st {};
  // Offsets are read at random positions and measured against st_size, so only a regular file
  // qualifies.
  if (::fstat(fd, &st) != 0 || !S_ISREG(st.st_mode)) {
    throw Error(ErrorKind::format, ERROR_ZIP_STREAM);
  }
  const auto file_size = static_cast<std::uint64_t>(st.st_size);
  // Without its end record, a file that does not begin as an archive does
  // (a local header, or an empty archive's end record) is no archive at
  // all rather than a broken one.
  char first[4] = {};
  // A file shorter than 4 bytes leaves the rest of `first` zeroed, which matches neither
  // signature.
  read_exactly(fd, first, std::min<std::uint64_t>(file_size, sizeof first), 0);
  const bool begins_as_zip =
      u32(first) == LOCAL_SIGNATURE || u32(first) == EOCD_SIGNATURE;
  // Too short to hold an end record: the result is "not a zip" unless the start looked like one,
  // in which case it is truncation.
  if (file_size < EOCD_SIZE) {
    if (!begins_as_zip) throw Error(ErrorKind::format, ERROR_NOT_A_ZIP);
    fail(REASON_TRUNCATED, file_size);
  }
  // The end record lies in the last 22 bytes plus a comment of up to 64 KiB.
  const std::uint64_t tail_size =
      std::min<std::uint64_t>(file_size, EOCD_SIZE + MAX_COMMENT);
  // The tail read is at most 22 + 65535 bytes, even for a very large archive.
  std::string tail(static_cast<std::size_t>(tail_size), '\0');
  const std::uint64_t tail_start = file_size - tail_size;
  read_exactly(fd, tail.data(), tail.size(), tail_start);
  // Starts one past the last possible record start so that the first decrement tests it; with no
  // archive comment, the record is found at tail.size() - 22.
  std::size_t eocd = tail.size() - EOCD_SIZE + 1;
  do {
    --eocd;
    // Scanning backward means the record nearest the end wins when the comment happens to contain
    // the signature too.
    if (u32(tail.data() + eocd) == EOCD_SIGNATURE) break;
  } while (eocd > 0);
  // The loop also stops at index 0 with no match, so the signature is checked again here.
  if (u32(tail.data() + eocd) != EOCD_SIGNATURE) {
    if (!begins_as_zip) throw Error(ErrorKind::format, ERROR_NOT_A_ZIP);
    fail("no end of central directory", file_size);
  }
  const char* e = tail.data() + eocd;
  // These are the 16-bit total entry count, the directory size and the directory offset from the
  // fixed end record.
  std::uint64_t entries = u16(e + 10);
  std::uint64_t dir_size = u32(e + 12);
  std::uint64_t dir_offset = u32(e + 16);
  const std::uint64_t eocd_offset = tail_start + eocd;
  // A saturated field means the real value lives in the Zip64 record; its 20-byte locator sits
  // directly before the end record, hence the >= 20 guard.
  if (eocd_offset >= 20 && (entries == 0xFFFF || dir_size == 0xFFFFFFFF ||
                            dir_offset == 0xFFFFFFFF)) {
    char locator[20];
    read_exactly(fd, locator, sizeof locator, eocd_offset - 20);
    if (u32(locator) == ZIP64_LOCATOR_SIGNATURE) {
      // Bytes 8-15 of the locator give the absolute offset of the Zip64 end record.
      const std::uint64_t at = u64(locator + 8);
      char record[56];
      read_exactly(fd, record, sizeof record, at);
      if (u32(record) != ZIP64_EOCD_SIGNATURE) {
        fail("bad Zip64 end of central directory", at);
      }
      // These 64-bit fields replace all three values together, not only the saturated ones.
      entries = u64(record + 32);
      dir_size = u64(record + 40);
      dir_offset = u64(record + 48);
    }
  }
  // The size is compared against file_size - dir_offset rather than summed with the offset, so a
  // huge offset cannot wrap around.
  if (dir_size > MAX_DIRECTORY || dir_offset > file_size ||
      dir_size > file_size - dir_offset) {
    fail("bad central directory", eocd_offset);
  }
  std::string dir(static_cast<std::size_t>(dir_size), '\0');
  read_exactly(fd, dir.data(), dir.size(), dir_offset);
  std::vector<ZipMember> members;
  std::size_t at = 0;
  // The entry count drives the loop; bytes in the directory after the last counted entry are
  // ignored.
  for (std::uint64_t i = 0; i < entries; ++i) {
    // Each central entry has a 46-byte fixed part, checked before any of its fields is read.
    if (at + 46 > dir.size() || u32(dir.data() + at) != CENTRAL_SIGNATURE) {
      fail("bad central directory", dir_offset + at);
    }
    const char* c = dir.data() + at;
    const std::size_t name_len = u16(c + 28);
    const std::size_t extra_len = u16(c + 30);
    const std::size_t comment_len = u16(c + 32);
    // The name, extra field and comment must all fit inside the directory that was read.
    if (at + 46 + name_len + extra_len + comment_len > dir.size()) {
      fail("bad central directory", dir_offset + at);
    }
    ZipMember m;
    m.flags = u16(c + 8);
    m.method = u16(c + 10);
    m.crc = u32(c + 16);
    m.compressed_size = u32(c + 20);
    m.size = u32(c + 24);
    m.header_offset = u32(c + 42);
    // The name is decoded from the raw bytes and flags together with the extra field, which may
    // supply a UTF-8 name.
    m.name = decode_name(std::string_view(c + 46, name_len), m.flags,
                         c + 46 + name_len, extra_len);
    // Runs after the 32-bit fields are set, because it replaces only those that hold the sentinel.
    apply_zip64(m, c + 46 + name_len, extra_len);
    // Names ending in '/' are folders, and empty names are dropped as well; both are still skipped
    // over below.
    if (!m.name.empty() && m.name.back() != '/')
      members.push_back(std::move(m));
    at += 46 + name_len + extra_len + comment_len;
  }
  return members;
}

// The match is case-insensitive: "A.Px" and ".px" both qualify, while "px" is too short.
bool is_px_name(const std::string& name) {
  if (name.size() < 3) return false;
  const std::string_view end = std::string_view(name).substr(name.size() - 3);
  return end[0] == '.' && (end[1] == 'p' || end[1] == 'P') &&
         (end[2] == 'x' || end[2] == 'X');
}

// The returned reference points into `members`, so the vector must outlive it.
const ZipMember& choose_member(const std::vector<ZipMember>& members,
                               const std::string& wanted) {
  // Tools disagree on which of two same-named members counts (the last,
  // for zipfile and unzip): naming either would be a guess.
  const auto only_one = [&](const ZipMember& m) -> const ZipMember& {
    // The duplicate check counts the whole list, so one duplicate name fails even when the first
    // match was found early.
    if (std::count_if(members.begin(), members.end(), [&](const ZipMember& o) {
          return o.name == m.name;
        }) > 1) {
      throw error_zip_duplicate(m.name);
    }
    return m;
  };
  // A name given explicitly must match a decoded member name exactly, with case counted.
  if (!wanted.empty()) {
    for (const ZipMember& m : members) {
      if (m.name == wanted) return only_one(m);
    }
    throw error_zip_no_member(wanted);
  }
  // Without a name, every .px member is collected; `found` keeps the first one and `names` feeds
  // the error message.
  const ZipMember* found = nullptr;
  std::vector<std::string> names;
  for (const ZipMember& m : members) {
    if (!is_px_name(m.name)) continue;
    if (found == nullptr) found = &m;
    names.push_back(m.name);
  }
  if (found == nullptr) throw Error(ErrorKind::format, ERROR_ZIP_NO_PX);
  // If every .px entry shares one name, there is a single candidate; only_one then rejects it if
  // that name appears more than once.
  if (std::all_of(names.begin(), names.end(),
                  [&](const std::string& n) { return n == found->name; })) {
    return only_one(*found);
  }
  throw error_zip_several(names);
}

// Checks only the flags and method recorded in the central directory, plus the local signature;
// the CRC is not checked here.
std::uint64_t member_data_offset(int fd, const ZipMember& member) {
  if ((member.flags & ENCRYPTED) != 0) {
    fail("member " + member.name + " is encrypted", member.header_offset);
  }
  if (member.method != ZIP_STORED && member.method != ZIP_DEFLATED) {
    fail("member " + member.name + " uses compression method " +
             std::to_string(member.method),
         member.header_offset);
  }
  // The local header is 30 fixed bytes, followed by name and extra fields whose lengths (at
  // offsets 26 and 28) may differ from the central copy, so the local lengths set the data offset.
  char local[30];
  read_exactly(fd, local, sizeof local, member.header_offset);
  if (u32(local) != LOCAL_SIGNATURE) {
    fail("bad local header", member.header_offset);
  }
  return member.header_offset + sizeof local + u16(local + 26) +
         u16(local + 28);
}

// Reads are clamped to the bytes left in the range, so the stream never reads past the member's
// compressed size; once the range is used up, 0 signals its end.
std::size_t RangeBuf::read_some(char* s, std::size_t n) {
  n = static_cast<std::size_t>(std::min<std::uint64_t>(n, left_));
  if (n == 0) return 0;
  for (;;) {
    const ssize_t got = ::pread(fd_, s, n, static_cast<off_t>(next_));
    if (got < 0 && errno == EINTR) continue;
    if (got < 0) throw error_read_input();
    // The archive ends before the member does: the decoder reports the cut.
    if (got == 0) left_ = 0;
    next_ += static_cast<std::uint64_t>(got);
    left_ -= static_cast<std::uint64_t>(got);
    return static_cast<std::size_t>(got);
  }
}

}  // namespace cubeflat_detail
