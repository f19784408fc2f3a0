// Compressed input; see decompress.h.
#include "cubeflat/input/decompress.h"

#include <sys/stat.h>

#include <algorithm>
#include <cerrno>
#include <climits>
#include <condition_variable>
#include <cstring>
#include <deque>
#include <exception>
#include <mutex>
#include <new>
#include <thread>

#include "cubeflat/errors.h"
#include "cubeflat/input/input_file.h"
#include "cubeflat/input/zip_archive.h"
#include "cubeflat/metadata/charset.h"

#if CUBEFLAT_HAVE_ZLIB
#include <zlib.h>
#endif
#if CUBEFLAT_HAVE_ZSTD
#include <zstd.h>
#include <zstd_errors.h>
#endif
#if CUBEFLAT_HAVE_LZMA
#include <lzma.h>
#endif
#if CUBEFLAT_HAVE_BZIP2
#include <bzlib.h>
#endif

namespace cubeflat_detail {
namespace {

// Compressed bytes read at a time, and decompressed bytes a refill of the
// get area makes: two blocks are all the memory a stream of any ratio takes
// beside the decoder's own window.
constexpr std::size_t RAW_BLOCK = 128 * 1024;
// What the thread of run_ahead() hands over at a time, and how many such
// blocks it may hold ready.
constexpr std::size_t AHEAD_BLOCK = 256 * 1024;
// At most four filled blocks wait in `full`: the worker fills another only while fewer than four
// wait, so about 1 MiB of decompressed text is held ahead of the reader, plus the block the reader
// is in.
constexpr std::size_t AHEAD_BLOCKS = 4;
// Enough for every magic: bzip2's "BZh9" and its block magic.
constexpr std::size_t HEAD_SIZE = 10;
// Layers of compression read one inside the other; keep in step with
// ERROR_TOO_MANY_LAYERS.
constexpr std::size_t MAX_LAYERS = 4;

// A `s` shorter than `magic` gives a shorter substring, so it never matches: a one-byte input is
// never taken for gzip.
bool starts_with(std::string_view s, std::string_view magic) {
  return s.substr(0, magic.size()) == magic;
}

// Whether `c`, an input's first byte, can begin a magic at all: a plain
// file is then told at once, without reading ahead.
bool may_begin_magic(std::istream::int_type c) {
  // Each value is a first byte that sniff_compression() can accept. 0x50..0x5F covers both 'P' of
  // a zip header and the first byte of a zstd skippable frame. EOF (-1) is none of these, so an
  // empty input counts as plain.
  return c == 0x1F || c == 0x28 || c == 0xFD || c == 'B' ||
         (c >= 0x50 && c <= 0x5F);
}

#if CUBEFLAT_HAVE_ZLIB
// A zlib inflater. run() decodes as much as the given input and room allow. Only run() can report
// the end of a member; finish() adds nothing.
class GzipCodec final : public Codec {
 public:
  // 16 + the largest window: gzip framing only, concatenated members
  // restarted by the caller; a negative window: raw deflate (zip).
  explicit GzipCodec(int window_bits = 16 + MAX_WBITS) {
    // Any failure to set up the inflater is reported as a failed allocation.
    if (inflateInit2(&z_, window_bits) != Z_OK) throw std::bad_alloc();
  }
  ~GzipCodec() override { inflateEnd(&z_); }

  Step run(const char* in, std::size_t in_n, char* out,
           std::size_t out_n) override {
    // zlib's input pointer is not const, but inflate only reads through it.
    z_.next_in = reinterpret_cast<Bytef*>(const_cast<char*>(in));
    z_.avail_in = static_cast<uInt>(in_n);
    z_.next_out = reinterpret_cast<Bytef*>(out);
    z_.avail_out = static_cast<uInt>(out_n);
    const int r = inflate(&z_, Z_NO_FLUSH);
    // The counts are what zlib did not leave: with in_n 100 and 40 bytes still in avail_in, `used`
    // is 60.
    const Step step{in_n - z_.avail_in, out_n - z_.avail_out,
                    r == Z_STREAM_END};
    // Z_BUF_ERROR only means no progress with these buffers. produce() then refills, or fails if
    // input and room were both there and nothing happened.
    if (r == Z_OK || r == Z_STREAM_END || r == Z_BUF_ERROR) return step;
    if (r == Z_MEM_ERROR) throw std::bad_alloc();
    // The bytes used before the error go with it, so the reported offset points where decoding
    // stopped.
    throw Fault{z_.msg != nullptr ? z_.msg : "invalid compressed data",
                step.used};
  }
  // Returns no bytes and no end. When the raw input runs out inside a member, produce() therefore
  // reports it truncated.
  Step finish(char*, std::size_t) override { return {}; }
  // Clears the state for the next concatenated member, keeping the allocated window.
  void restart() override { inflateReset(&z_); }

 private:
  // Zero-initialised, so zlib uses its default allocator.
  z_stream z_{};
};
#endif

// A stored zip member: its bytes as they are, ended by its size.
class StoredCodec final : public Codec {
 public:
  // Copies what fits. It never reports an end: the member ends when the RangeBuf limited to its
  // compressed size runs dry.
  Step run(const char* in, std::size_t in_n, char* out,
           std::size_t out_n) override {
    const std::size_t n = std::min(in_n, out_n);
    std::memcpy(out, in, n);
    return {n, n, false};
  }
  // Reports an end with nothing made, so running out of input is the normal end of a stored member
  // and never a truncation.
  Step finish(char*, std::size_t) override { return {0, 0, true}; }
  void restart() override {}
};

#if CUBEFLAT_HAVE_ZSTD
// r == 0 means a frame is complete and fully flushed. produce() then treats following zero bytes
// as padding, and any other bytes as the next frame.
class ZstdCodec final : public Codec {
 public:
  ZstdCodec() : d_(ZSTD_createDStream()) {
    if (d_ == nullptr) throw std::bad_alloc();
  }
  ~ZstdCodec() override { ZSTD_freeDStream(d_); }

  // The next frame, skippable ones included, follows on by itself.
  Step run(const char* in, std::size_t in_n, char* out,
           std::size_t out_n) override {
    ZSTD_inBuffer from{in, in_n, 0};
    ZSTD_outBuffer to{out, out_n, 0};
    const std::size_t r = ZSTD_decompressStream(d_, &to, &from);
    if (ZSTD_isError(r) != 0) {
      if (ZSTD_getErrorCode(r) == ZSTD_error_memory_allocation) {
        throw std::bad_alloc();
      }
      throw Fault{ZSTD_getErrorName(r), from.pos};
    }
    return {from.pos, to.pos, r == 0};
  }
  // Like gzip: input ending before a frame completes is reported as truncated.
  Step finish(char*, std::size_t) override { return {}; }
  void restart() override {}

 private:
  ZSTD_DStream* d_;
};
#endif

#if CUBEFLAT_HAVE_LZMA
// With LZMA_CONCATENATED the decoder handles stream boundaries itself, so run() never reports an
// end. produce() sees the end through finish(), called once the raw input is gone.
class XzCodec final : public Codec {
 public:
  XzCodec() {
    // Concatenated streams and stream padding, as xz itself reads them;
    // the end comes with LZMA_FINISH only.
    if (lzma_stream_decoder(&s_, UINT64_MAX, LZMA_CONCATENATED) != LZMA_OK) {
      throw std::bad_alloc();
    }
  }
  ~XzCodec() override { lzma_end(&s_); }

  Step run(const char* in, std::size_t in_n, char* out,
           std::size_t out_n) override {
    return code(in, in_n, out, out_n, LZMA_RUN);
  }
  Step finish(char* out, std::size_t out_n) override {
    return code(nullptr, 0, out, out_n, LZMA_FINISH);
  }
  void restart() override {}

 private:
  Step code(const char* in, std::size_t in_n, char* out, std::size_t out_n,
            lzma_action action) {
    s_.next_in = reinterpret_cast<const std::uint8_t*>(in);
    s_.avail_in = in_n;
    s_.next_out = reinterpret_cast<std::uint8_t*>(out);
    s_.avail_out = out_n;
    const lzma_ret r = lzma_code(&s_, action);
    const Step step{in_n - s_.avail_in, out_n - s_.avail_out,
                    r == LZMA_STREAM_END};
    switch (r) {
      case LZMA_OK:
      case LZMA_STREAM_END:
        return step;
      case LZMA_BUF_ERROR:
        // No progress while finishing means the input stopped inside a stream.
        if (action == LZMA_FINISH) throw Fault{REASON_TRUNCATED, step.used};
        return step;
      case LZMA_MEM_ERROR:
        throw std::bad_alloc();
      case LZMA_FORMAT_ERROR:
        throw Fault{"file format not recognized", step.used};
      case LZMA_OPTIONS_ERROR:
        throw Fault{"unsupported options", step.used};
      default:
        throw Fault{"compressed data is corrupt", step.used};
    }
  }

  // The standard liblzma initialiser, needed before lzma_stream_decoder().
  lzma_stream s_ = LZMA_STREAM_INIT;
};
#endif

#if CUBEFLAT_HAVE_BZIP2
// A bzip2 decoder, set up with verbosity 0 and without the small-memory mode. Each concatenated
// stream gets a fresh decoder through restart().
class Bzip2Codec final : public Codec {
 public:
  Bzip2Codec() { init(); }
  ~Bzip2Codec() override { BZ2_bzDecompressEnd(&b_); }

  Step run(const char* in, std::size_t in_n, char* out,
           std::size_t out_n) override {
    b_.next_in = const_cast<char*>(in);
    b_.avail_in = static_cast<unsigned>(in_n);
    b_.next_out = out;
    b_.avail_out = static_cast<unsigned>(out_n);
    const int r = BZ2_bzDecompress(&b_);
    const Step step{in_n - b_.avail_in, out_n - b_.avail_out,
                    r == BZ_STREAM_END};
    if (r == BZ_OK || r == BZ_STREAM_END) return step;
    if (r == BZ_MEM_ERROR) throw std::bad_alloc();
    // BZ_DATA_ERROR_MAGIC means the bytes do not begin a bzip2 stream, which is usually the case
    // for a next stream that is not bzip2.
    throw Fault{r == BZ_DATA_ERROR_MAGIC ? "bad magic" : "data is corrupt",
                step.used};
  }
  Step finish(char*, std::size_t) override { return {}; }
  // bzip2 has no reset: a new stream needs a new decoder.
  void restart() override {
    // Ends the old decoder before setting up a new one, so its memory is released.
    BZ2_bzDecompressEnd(&b_);
    init();
  }

 private:
  void init() {
    // Clears leftover pointers and sets the allocator fields to null, so the library uses its
    // defaults.
    b_ = bz_stream{};
    if (BZ2_bzDecompressInit(&b_, 0, 0) != BZ_OK) throw std::bad_alloc();
  }

  bz_stream b_{};
};
#endif

// Only the four stream formats get here. A zip's codec is chosen by open_member() from the
// member's method, and any kind whose library is not built throws.
std::unique_ptr<Codec> make_codec(Compression c) {
  switch (c) {
#if CUBEFLAT_HAVE_ZLIB
    case Compression::gzip:
      return std::make_unique<GzipCodec>();
#endif
#if CUBEFLAT_HAVE_ZSTD
    case Compression::zstd:
      return std::make_unique<ZstdCodec>();
#endif
#if CUBEFLAT_HAVE_LZMA
    case Compression::xz:
      return std::make_unique<XzCodec>();
#endif
#if CUBEFLAT_HAVE_BZIP2
    case Compression::bzip2:
      return std::make_unique<Bzip2Codec>();
#endif
    default:
      throw error_compression_not_built(compression_name(c));
  }
}

}  // namespace

// Names for messages and for compressions(); none has the empty name.
std::string_view compression_name(Compression c) {
  switch (c) {
    case Compression::gzip:
      return "gzip";
    case Compression::zstd:
      return "zstd";
    case Compression::xz:
      return "xz";
    case Compression::bzip2:
      return "bzip2";
    case Compression::zip:
      return "zip";
    case Compression::none:
      break;
  }
  return "";
}

// Each test needs only its own magic's length. Bzip2 needs all HEAD_SIZE bytes, so a 3-byte input
// "BZh" is plain text.
Compression sniff_compression(std::string_view head) {
  using namespace std::string_view_literals;
  if (starts_with(head, "\x1F\x8B"sv)) return Compression::gzip;
  if (starts_with(head, "\x28\xB5\x2F\xFD"sv)) return Compression::zstd;
  // A skippable frame, 0x184D2A50..5F little-endian, may come first.
  if (head.size() >= 4 &&
      (static_cast<unsigned char>(head[0]) & 0xF0) == 0x50 &&
      head.substr(1, 3) == "\x2A\x4D\x18"sv) {
    return Compression::zstd;
  }
  if (starts_with(head,
                  "\xFD"
                  "7zXZ\x00"sv))
    return Compression::xz;
  // A local header, or the end record of an empty archive.
  if (starts_with(head, "PK\x03\x04"sv) || starts_with(head, "PK\x05\x06"sv)) {
    return Compression::zip;
  }
  // "BZh" and the block size, then the magic of a block (or of the end of
  // an empty stream): text that happens to begin "BZh" is no bzip2.
  if (head.size() >= 10 && starts_with(head, "BZh"sv) && head[3] >= '1' &&
      head[3] <= '9' &&
      (head.substr(4, 6) == "\x31\x41\x59\x26\x53\x59"sv ||
       head.substr(4, 6) == "\x17\x72\x45\x38\x50\x90"sv)) {
    return Compression::bzip2;
  }
  return Compression::none;
}

// Zip counts as built only with zlib, even when its members are stored. None is always available.
bool compression_built(Compression c) {
  switch (c) {
    case Compression::gzip:
      return CUBEFLAT_HAVE_ZLIB != 0;
    case Compression::zstd:
      return CUBEFLAT_HAVE_ZSTD != 0;
    case Compression::xz:
      return CUBEFLAT_HAVE_LZMA != 0;
    case Compression::bzip2:
      return CUBEFLAT_HAVE_BZIP2 != 0;
    case Compression::zip:
      return CUBEFLAT_HAVE_ZLIB != 0;
    case Compression::none:
      break;
  }
  return true;
}

// `head` holds the bytes already taken from `raw` while sniffing. refill() serves them before
// reading `raw` again.
DecompressBuf::DecompressBuf(Compression c, std::string head,
                             std::streambuf& raw, std::unique_ptr<Codec> codec)
    : kind_(c),
      codec_(std::move(codec)),
      raw_(raw),
      head_(std::move(head)),
      in_(RAW_BLOCK) {}

DecompressBuf::DecompressBuf(Compression c, std::string head,
                             std::streambuf& raw)
    : DecompressBuf(c, std::move(head), raw, make_codec(c)) {}

// State shared by the worker thread and the reader, always accessed under `mutex`. `full` keeps
// blocks in the order they were decoded. `spare` returns used blocks to the worker, so their
// memory is reused.
struct DecompressBuf::Ahead {
  std::mutex mutex;
  std::condition_variable changed;
  std::deque<std::vector<char>> full;
  std::vector<std::vector<char>> spare;
  std::vector<char> current;  // the block the get area is in
  bool ended = false;         // the thread is done: at the end, or a fault
  bool stop = false;
  std::exception_ptr fault;
  std::thread worker;
};

// The worker looks at `stop` only while waiting for room, so a produce() call in progress finishes
// first. It must be joined before `this` goes away, because it calls produce().
DecompressBuf::~DecompressBuf() {
  if (!ahead_) return;
  {
    const std::lock_guard<std::mutex> lock(ahead_->mutex);
    ahead_->stop = true;
  }
  ahead_->changed.notify_all();
  ahead_->worker.join();
}

// ahead_ is set before the thread starts because work() reads it. When no thread can be created,
// ahead_ is null again, and underflow() and read_some() decode on the caller's thread.
void DecompressBuf::run_ahead() {
  auto ahead = std::make_unique<Ahead>();
  Ahead& a = *ahead;
  ahead_ = std::move(ahead);
  try {
    a.worker = std::thread([this] { work(); });
  } catch (const std::system_error&) {
    ahead_.reset();  // no thread to be had: decompress in the reader's
  }
}

// Fills each block until it is full, so a short block marks the end. With 512 KiB of output,
// blocks of 256 and 256 KiB are handed over, then an empty pass sets `ended` and hands nothing.
void DecompressBuf::work() {
  Ahead& a = *ahead_;
  for (;;) {
    std::vector<char> block;
    {
      std::unique_lock<std::mutex> lock(a.mutex);
      a.changed.wait(lock,
                     [&] { return a.stop || a.full.size() < AHEAD_BLOCKS; });
      if (a.stop) return;
      if (!a.spare.empty()) {
        block = std::move(a.spare.back());
        a.spare.pop_back();
      }
    }
    std::size_t n = 0;
    std::exception_ptr fault;
    try {
      // A recycled block was shrunk to its length when handed over, so it is grown back. Its
      // capacity is kept.
      block.resize(AHEAD_BLOCK);
      while (n < block.size()) {
        const std::size_t got = produce(block.data() + n, block.size() - n);
        if (got == 0) break;
        n += got;
      }
    } catch (...) {
      fault = std::current_exception();
    }
    // A fault or a short block ends the thread's work. After that, only take_block() sees `ended`.
    const bool last = fault != nullptr || n < block.size();
    {
      // The text before a fault is handed over first, as without a thread.
      const std::lock_guard<std::mutex> lock(a.mutex);
      // A block is pushed even with a fault, so the reader gets every byte decoded before it. The
      // fault is rethrown only once `full` is empty.
      if (n > 0) {
        block.resize(n);
        a.full.push_back(std::move(block));
      }
      a.fault = fault;
      a.ended = last;
    }
    a.changed.notify_all();
    if (last) return;
  }
}

// The get area is cleared before waiting, so no pointer is left into a block handed back to the
// worker. The notify after taking a block wakes a worker that was waiting for room.
bool DecompressBuf::take_block() {
  Ahead& a = *ahead_;
  std::unique_lock<std::mutex> lock(a.mutex);
  // A moved-from vector is only valid, not surely empty. clear() gives `current.empty()` the
  // meaning of "no block held".
  if (!a.current.empty()) a.spare.push_back(std::move(a.current));
  a.current.clear();
  setg(nullptr, nullptr, nullptr);
  a.changed.wait(lock, [&] { return !a.full.empty() || a.ended; });
  if (a.full.empty()) {
    if (a.fault) std::rethrow_exception(a.fault);
    return false;
  }
  a.current = std::move(a.full.front());
  a.full.pop_front();
  char* const data = a.current.data();
  setg(data, data, data + a.current.size());
  lock.unlock();
  a.changed.notify_all();
  return true;
}

// The error carries consumed(), the compressed bytes taken so far, as its position.
void DecompressBuf::fail(const std::string& reason) const {
  throw error_compressed_input(compression_name(kind_), reason, consumed());
}

// head_ has at most HEAD_SIZE bytes, well within RAW_BLOCK. A read error and the end of input look
// the same here: both set raw_done_.
bool DecompressBuf::refill() {
  in_pos_ = 0;
  in_end_ = 0;
  if (!head_.empty()) {
    std::memcpy(in_.data(), head_.data(), head_.size());
    in_end_ = head_.size();
    head_.clear();
    return true;
  }
  const std::streamsize got =
      raw_.sgetn(in_.data(), static_cast<std::streamsize>(in_.size()));
  if (got <= 0) {
    raw_done_ = true;
    return false;
  }
  in_end_ = static_cast<std::size_t>(got);
  return true;
}

// Loops until it makes some output, so 0 is returned only once done_ is set. The state is kept in
// `in_stream_` (inside a member or frame) and `padded_`.
std::size_t DecompressBuf::produce(char* out, std::size_t n) {
  std::size_t made = 0;
  while (made == 0 && !done_) {
    // Refills only once every buffered byte is used, so in_pos_ == in_end_ afterwards means the
    // raw input is over.
    if (in_pos_ == in_end_ && !raw_done_) refill();
    if (in_pos_ == in_end_) {
      // The raw input has ended: only what the decoder holds is left.
      Codec::Step step;
      try {
        step = codec_->finish(out, n);
      } catch (const Codec::Fault& fault) {
        fail(fault.reason);
      }
      made = step.made;
      if (step.ended) in_stream_ = false;
      // Nothing more from the decoder. Inside a stream this is a truncation; otherwise the input
      // is complete and the zip checks run.
      if (step.made == 0) {
        if (in_stream_) fail(REASON_TRUNCATED);
        done_ = true;
        check_end();
      }
      continue;
    }
    // Example: a gzip member, then three zeros, then 'x'. The zeros are skipped and counted in
    // consumed_, then 'x' fails with its own offset.
    if (!in_stream_ && (padded_ || in_[in_pos_] == '\0')) {
      // Zeros after a complete stream pad it to a tape block, as gzip -d
      // reads them; once padding began, anything else is garbage.
      padded_ = true;
      const char* const from = in_.data() + in_pos_;
      const char* const end = in_.data() + in_end_;
      const char* const other =
          std::find_if(from, end, [](char c) { return c != '\0'; });
      in_pos_ += static_cast<std::size_t>(other - from);
      consumed_ += static_cast<std::uint64_t>(other - from);
      if (other != end) fail(REASON_AFTER_PADDING);
      continue;
    }
    // For gzip this resets the inflater and for bzip2 it builds a new decoder. zstd and xz
    // continue on their own.
    if (!in_stream_) {
      // More bytes after a stream's end: the next member or frame.
      codec_->restart();
      in_stream_ = true;
    }
    Codec::Step step;
    try {
      step = codec_->run(in_.data() + in_pos_, in_end_ - in_pos_, out, n);
    } catch (const Codec::Fault& fault) {
      // The bytes the decoder used before the error are counted, so the error's offset is where it
      // stopped.
      consumed_ += fault.used;
      fail(fault.reason);
    }
    in_pos_ += step.used;
    consumed_ += step.used;
    made = step.made;
    if (step.ended) {
      in_stream_ = false;
    } else if (step.used == 0 && step.made == 0 && in_pos_ < in_end_) {
      // A decoder with input and room that does nothing would loop here.
      fail("invalid compressed data");
    }
  }
  // Only zip members, through check_crc(), turn checks on. The CRC-32 and size cover the
  // decompressed output as it is produced.
  if (checks_ && made > 0) {
#if CUBEFLAT_HAVE_ZLIB
    crc_ = static_cast<std::uint32_t>(crc32(
        crc_, reinterpret_cast<const Bytef*>(out), static_cast<uInt>(made)));
#endif
    made_ += made;
  }
  return made;
}

// Runs once, when the decoder is done, comparing the totals with the values from the zip
// directory.
void DecompressBuf::check_end() const {
  if (!checks_) return;
  if (made_ != want_size_) fail("size differs from the directory's");
  if (crc_ != want_crc_) fail("CRC-32 mismatch");
}

// With the thread, the get area is the worker's block itself, with no copy. Without it, the base
// class serves reads through its own buffer, using read_some().
DecompressBuf::int_type DecompressBuf::underflow() {
  if (!ahead_) return BlockReadBuf::underflow();
  if (gptr() < egptr()) return traits_type::to_int_type(*gptr());
  return take_block() ? traits_type::to_int_type(*gptr()) : traits_type::eof();
}

// BlockReadBuf::xsgetn() empties the get area before calling this, so with the thread each call
// usually begins by taking the next block. A short result is returned only at the end.
std::size_t DecompressBuf::read_some(char* s, std::size_t n) {
  if (!ahead_) return produce(s, n);
  if (gptr() == egptr() && !take_block()) return 0;
  const std::size_t more =
      std::min(n, static_cast<std::size_t>(egptr() - gptr()));
  std::memcpy(s, gptr(), more);
  gbump(static_cast<int>(more));
  return more;
}

// Checks the encoding name first, so a bad name fails before any input is read.
Unpacked::Unpacked(std::istream& in, const cubeflat::Options& options,
                   const InputFileBuf* file)
    : in_(in), file_(file), options_(&options) {
  if (!options.encoding.empty() && !cubeflat::encoding_name(options.encoding)) {
    throw error_unknown_encoding(options.encoding);
  }
  std::streambuf* const raw = in.rdbuf();
  // peek() gives EOF for an empty input, which counts as plain. A plain input is then read from
  // `in` itself, and wrapped_ stays null.
  if (raw == nullptr || !may_begin_magic(in.peek())) {
    if (!options.member.empty()) throw Error(ErrorKind::format, ERROR_NOT_ZIP);
    return;
  }
  std::string head;
  // Reads through `in`, which may hit the end of a short input and leave `in` no longer good.
  while (head.size() < HEAD_SIZE) {
    const auto c = in.get();
    if (c == std::istream::traits_type::eof()) break;
    head.push_back(static_cast<char>(c));
  }
  kind_ = sniff_compression(head);
  if (kind_ == Compression::none) {
    // Plain text after all: its first bytes go back into the buffer they
    // came from, or else are served again in front of the rest.
    std::size_t kept = head.size();
    // Bytes are put back from the last one. If `raw` can back up only 4 of 10, the first 6 are
    // served in front of the rest. When `in` is not good, none are put back, and all are served
    // through a fresh stream.
    if (in.good()) {
      while (kept > 0 && raw->sungetc() != std::streambuf::traits_type::eof()) {
        --kept;
      }
    }
    if (!options.member.empty()) throw Error(ErrorKind::format, ERROR_NOT_ZIP);
    if (kept == 0) return;
    buf_ =
        std::make_unique<charset::PrefixedReader>(head.substr(0, kept), *raw);
    wrapped_ = std::make_unique<std::istream>(buf_.get());
    wrapped_->exceptions(in.exceptions());
    return;
  }
  if (kind_ != Compression::zip && !options.member.empty()) {
    throw Error(ErrorKind::format, ERROR_NOT_ZIP);
  }
  if (!compression_built(kind_)) {
    throw error_compression_not_built(compression_name(kind_));
  }
  std::unique_ptr<DecompressBuf> buf;
  // A zip member always gets a thread. Other kinds get one only when file_ reports a regular file.
  if (kind_ == Compression::zip) {
    buf = open_member(options.member);
    buf->run_ahead();
  } else {
    buf = std::make_unique<DecompressBuf>(kind_, std::move(head), *raw);
    if (file_ != nullptr && file_->regular()) buf->run_ahead();
  }
  // The hook's argument is replaced by the compressed bytes consumed, so progress is measured on
  // the file and not on the decompressed text.
  if (options.on_block) {
    const DecompressBuf* const counted = buf.get();
    adjusted_ = options;
    adjusted_.on_block = [hook = options.on_block, counted](std::uint64_t) {
      hook(counted->consumed());
    };
    options_ = &adjusted_;
  }
  buf_ = std::move(buf);
  // The decompressed text may itself be compressed. Readers see only the innermost layer.
  wrapped_ = std::make_unique<std::istream>(&unwrap_layers(*buf_));
  // A fault of the compressed stream comes out as itself, not as a bad
  // state the stages would take for a read error.
  wrapped_->exceptions(std::ios::badbit);
}

Unpacked::~Unpacked() = default;

// The outer stream counts as layer 1. Gzip in gzip in text gives two layers. A fifth nested
// compressed layer throws.
std::streambuf& Unpacked::unwrap_layers(std::streambuf& outer) {
  constexpr auto END = std::streambuf::traits_type::eof();
  std::streambuf* top = &outer;
  for (std::size_t layers = 1;; ++layers) {
    std::string head;
    while (head.size() < HEAD_SIZE) {
      const auto c = top->sbumpc();
      if (c == END) break;
      head.push_back(static_cast<char>(c));
    }
    const Compression inner = sniff_compression(head);
    if (inner == Compression::none) {
      // The text: its first bytes go back as for a plain input.
      std::size_t kept = head.size();
      while (kept > 0 && top->sungetc() != END) --kept;
      if (kept > 0) {
        layers_.push_back(std::make_unique<charset::PrefixedReader>(
            head.substr(0, kept), *top));
        top = layers_.back().get();
      }
      return *top;
    }
    // A zip is read from a file descriptor by its directory, so it cannot be read out of a
    // decompressed stream.
    if (inner == Compression::zip) {
      throw Error(ErrorKind::format, ERROR_ZIP_STREAM);
    }
    if (layers == MAX_LAYERS) {
      throw Error(ErrorKind::format, ERROR_TOO_MANY_LAYERS);
    }
    if (!compression_built(inner)) {
      throw error_compression_not_built(compression_name(inner));
    }
    layers_.push_back(
        std::make_unique<DecompressBuf>(inner, std::move(head), *top));
    top = layers_.back().get();
  }
}

// Reads the zip's central directory through the descriptor and reads only the chosen member's
// compressed bytes through a RangeBuf. That RangeBuf is owned here, in range_. A member not stored
// is inflated as raw deflate, with no gzip framing. The size and CRC from the directory are
// checked when the member ends.
std::unique_ptr<DecompressBuf> Unpacked::open_member(const std::string& name) {
  if (file_ == nullptr) throw Error(ErrorKind::format, ERROR_ZIP_STREAM);
  const int fd = file_->descriptor();
  const std::vector<ZipMember> members = read_zip_directory(fd);
  const ZipMember& member = choose_member(members, name);
  const std::uint64_t at = member_data_offset(fd, member);
  range_ = std::make_unique<RangeBuf>(fd, at, member.compressed_size);
  std::unique_ptr<Codec> codec;
  if (member.method == ZIP_STORED) {
    codec = std::make_unique<StoredCodec>();
  } else {
#if CUBEFLAT_HAVE_ZLIB
    codec = std::make_unique<GzipCodec>(-MAX_WBITS);
#else
    throw error_compression_not_built("zip");
#endif
  }
  auto buf = std::make_unique<DecompressBuf>(Compression::zip, std::string(),
                                             *range_, std::move(codec));
  buf->check_crc(member.crc, member.size);
  return buf;
}

}  // namespace cubeflat_detail

// Lists only the stream formats whose libraries are built; zip is not listed.
std::vector<std::string> cubeflat::compressions() {
  using cubeflat_detail::Compression;
  std::vector<std::string> names;
  for (const Compression c : {Compression::gzip, Compression::zstd,
                              Compression::xz, Compression::bzip2}) {
    if (cubeflat_detail::compression_built(c)) {
      names.emplace_back(cubeflat_detail::compression_name(c));
    }
  }
  return names;
}

// Opens the archive like any input, so on_block sees its read progress, and returns the member
// names that pass is_px_name().
std::vector<std::string> cubeflat::members(
    const std::string& zip_path,
    const std::function<void(std::uint64_t)>& on_block) {
  const cubeflat_detail::InputFileBuf file(zip_path, on_block);
  struct stat st {};
  // Only a successful fstat that shows a directory is refused here, with EISDIR.
  if (::fstat(file.descriptor(), &st) == 0 && S_ISDIR(st.st_mode)) {
    throw cubeflat_detail::error_open_input(EISDIR, zip_path);
  }
  std::vector<std::string> names;
  for (cubeflat_detail::ZipMember& m :
       cubeflat_detail::read_zip_directory(file.descriptor())) {
    if (cubeflat_detail::is_px_name(m.name)) names.push_back(std::move(m.name));
  }
  return names;
}
