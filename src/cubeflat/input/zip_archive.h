// Zip archives read in place: the central directory of an archive file,
// and the stored or deflated bytes of one member, read with pread() from
// the archive's descriptor. Nothing is extracted.
#pragma once

#include <cstdint>
#include <streambuf>
#include <string>
#include <vector>

#include "cubeflat/input/block_read_buf.h"

namespace cubeflat_detail {

struct ZipMember {
  std::string name;
  std::uint16_t flags = 0;
  std::uint16_t method = 0;  // 0 stored, 8 deflated
  std::uint32_t crc = 0;
  std::uint64_t compressed_size = 0;
  std::uint64_t size = 0;
  std::uint64_t header_offset = 0;  // of its local header
};

constexpr std::uint16_t ZIP_STORED = 0;
constexpr std::uint16_t ZIP_DEFLATED = 8;

// The members of the archive open at `fd` (folders left out), in the
// order of its central directory; Zip64 included. Throws the zip format
// error for an archive whose directory cannot be read.
std::vector<ZipMember> read_zip_directory(int fd);

// Whether `name` ends in ".px", in any case.
bool is_px_name(const std::string& name);

// The member `wanted` names; with `wanted` empty, the only .px member.
// Throws when there is none or, unnamed, several.
const ZipMember& choose_member(const std::vector<ZipMember>& members,
                               const std::string& wanted);

// Input offset of the member's data, after its local header; checks the
// header and that the member is one this reader can decode.
std::uint64_t member_data_offset(int fd, const ZipMember& member);

// The `size` bytes at `offset` of the file open at `fd`, read in blocks.
class RangeBuf : public BlockReadBuf {
 public:
  RangeBuf(int fd, std::uint64_t offset, std::uint64_t size)
      : fd_(fd), next_(offset), left_(size) {}

 protected:
  std::size_t read_some(char* s, std::size_t n) override;

 private:
  int fd_;
  std::uint64_t next_;
  std::uint64_t left_;
};

}  // namespace cubeflat_detail
