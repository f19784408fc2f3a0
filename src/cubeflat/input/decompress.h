// Compressed input: gzip, zstd, xz and bzip2, told by their first bytes and
// decompressed block by block between the raw input and the stages that
// read text. Plain input passes through untouched.
#pragma once

#include <atomic>
#include <cstdint>
#include <istream>
#include <memory>
#include <streambuf>
#include <string>
#include <string_view>
#include <vector>

#include "cubeflat/cubeflat.h"
#include "cubeflat/input/block_read_buf.h"

namespace cubeflat_detail {

class InputFileBuf;

// zip: one member of a zip archive file, stored or deflated.
enum class Compression { none, gzip, zstd, xz, bzip2, zip };

// "gzip", "zstd", "xz", "bzip2", "zip" ("" for none).
std::string_view compression_name(Compression c);

// The compression whose magic `head` (the input's first bytes, as many as
// there are up to 10) begins with; none for anything else.
Compression sniff_compression(std::string_view head);

// Whether this build can decompress `c` (its library was found).
bool compression_built(Compression c);

// One library's streaming decoder. run() consumes from `in` and fills
// `out`; it reports how much of each it used and whether a whole stream (a
// gzip member, a zstd frame, a bzip2 stream; for xz all of them) has ended.
// A fault throws Codec::Fault with the library's reason.
class Codec {
 public:
  struct Fault {
    std::string reason;
    std::size_t used = 0;  // input taken before the fault showed
  };
  struct Step {
    std::size_t used = 0;
    std::size_t made = 0;
    bool ended = false;
  };
  virtual ~Codec() = default;
  virtual Step run(const char* in, std::size_t in_n, char* out,
                   std::size_t out_n) = 0;
  // The raw input has ended: what is still held inside the decoder.
  virtual Step finish(char* out, std::size_t out_n) = 0;
  // Gets ready for another stream after one has ended.
  virtual void restart() = 0;
};

// The decompressed bytes of `raw`, whose first bytes `head` were already
// taken from it (they are read before the rest). Memory stays at two blocks
// whatever the ratio. A fault of the compressed stream, or its end before
// the stream's, throws the format error with the compressed offset.
class DecompressBuf : public BlockReadBuf {
 public:
  DecompressBuf(Compression c, std::string head, std::streambuf& raw,
                std::unique_ptr<Codec> codec);
  DecompressBuf(Compression c, std::string head, std::streambuf& raw);
  ~DecompressBuf() override;
  DecompressBuf(const DecompressBuf&) = delete;
  DecompressBuf& operator=(const DecompressBuf&) = delete;

  // Compressed bytes taken into the decoder so far.
  std::uint64_t consumed() const {
    return consumed_.load(std::memory_order_relaxed);
  }

  // From now on decompresses in a thread of its own, a few blocks ahead of
  // the reader, so that decompressing and converting share the two cores.
  // Only for a raw source whose reads never wait on a writer nor call the
  // caller's hook (a regular file): the thread touches nothing else. A
  // fault comes out where the reader reaches it.
  void run_ahead();

  // At the end, the text must have this CRC-32 and size (a zip member's).
  void check_crc(std::uint32_t crc, std::uint64_t size) {
    checks_ = true;
    want_crc_ = crc;
    want_size_ = size;
  }

 protected:
  // Run ahead, the thread's blocks are handed out as they are.
  int_type underflow() override;
  std::size_t read_some(char* s, std::size_t n) override;

 private:
  // Up to `n` decompressed bytes into `out`; 0 only at the end.
  std::size_t produce(char* out, std::size_t n);
  // run_ahead(): the thread's loop, and the reader's next block (false at
  // the end; rethrows the thread's fault).
  void work();
  bool take_block();
  // Refills the raw block; false at the end of the raw input.
  bool refill();
  [[noreturn]] void fail(const std::string& reason) const;
  // Throws when the text differs from check_crc()'s.
  void check_end() const;

  Compression kind_;
  std::unique_ptr<Codec> codec_;
  std::streambuf& raw_;
  std::string head_;
  std::vector<char> in_;
  std::size_t in_pos_ = 0;
  std::size_t in_end_ = 0;
  std::atomic<std::uint64_t> consumed_{0};  // raw offset of in_[in_pos_]
  bool raw_done_ = false;
  bool in_stream_ = true;  // inside a stream: its end is still to come
  bool padded_ = false;    // zeros came after a stream's end
  bool done_ = false;
  bool checks_ = false;
  std::uint32_t want_crc_ = 0;
  std::uint64_t want_size_ = 0;
  std::uint32_t crc_ = 0;
  std::uint64_t made_ = 0;
  struct Ahead;
  std::unique_ptr<Ahead> ahead_;
};

// The input as the stages read it: the caller's stream itself, unless its
// first bytes are those of a compressed format; then its bytes
// decompressed. Looks at the first bytes only when the first one could
// begin a magic, and gives them back to the stream where it can, so that
// plain input is read as before.
class Unpacked {
 public:
  // Throws for an encoding `options` names that the engine does not know,
  // before reading anything, and the format error for a format this build
  // cannot read. A zip archive is read from a file (InputFileBuf) only: its
  // member `options.member` names, or its only .px member.
  // `file`: the file `in` reads, when the entry opened one (null for a
  // caller's stream). A zip archive's members are read from it at their
  // offsets, and a regular file is decompressed ahead in a thread.
  Unpacked(std::istream& in, const cubeflat::Options& options,
           const InputFileBuf* file = nullptr);
  Unpacked(const Unpacked&) = delete;
  Unpacked& operator=(const Unpacked&) = delete;
  ~Unpacked();

  std::istream& stream() { return wrapped_ ? *wrapped_ : in_; }
  Compression compression() const { return kind_; }

  // The options as the stages of this input use them: for compressed
  // input, the hook is told the compressed bytes consumed, which is what a
  // progress bar measures against the size of the file; the offsets and
  // places in messages stay those of the text.
  const cubeflat::Options& options() const { return *options_; }

 private:
  std::unique_ptr<DecompressBuf> open_member(const std::string& name);
  // The text under `outer`'s decompressed bytes: those bytes themselves,
  // or, when they are compressed again (a .gz sent gzip-encoded), their
  // bytes decompressed in turn, a few layers deep at most.
  std::streambuf& unwrap_layers(std::streambuf& outer);

  std::istream& in_;
  const InputFileBuf* file_;
  Compression kind_ = Compression::none;
  std::unique_ptr<std::streambuf> range_;  // a zip member's bytes
  std::unique_ptr<std::streambuf> buf_;
  std::vector<std::unique_ptr<std::streambuf>> layers_;  // each reads the last
  std::unique_ptr<std::istream> wrapped_;
  const cubeflat::Options* options_;
  cubeflat::Options adjusted_;
};

}  // namespace cubeflat_detail
