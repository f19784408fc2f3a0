// cubeflat: converts a PC-Axis (PX) data cube into a flat CSV table, one row
// per cell.
//
// By default the engine treats all text as bytes: it never checks or
// converts a character encoding unless `Options::encoding` asks it to. It
// keeps no global or static mutable state, so conversions on different
// streams or files may run at the same time.
#pragma once

#include <cstddef>
#include <cstdint>
#include <exception>
#include <functional>
#include <istream>
#include <memory>
#include <optional>
#include <ostream>
#include <stdexcept>
#include <string>
#include <unordered_map>
#include <utility>
#include <vector>

// The Arrow C data and stream interfaces (cubeflat/arrow_abi.h).
struct ArrowSchema;
struct ArrowArray;
struct ArrowArrayStream;

#if defined(_WIN32)
#define CUBEFLAT_API __declspec(dllexport)
#else
#define CUBEFLAT_API __attribute__((visibility("default")))
#endif

class CUBEFLAT_API cubeflat {
 public:
  struct Info;

  // What kind of failure an Error is, so that a front end never compares
  // message texts.
  enum class ErrorKind {
    input,      // the input could not be opened or read
    output,     // the output could not be opened or written
    format,     // the input is not a PX file this engine can convert
    select,     // the select filter names what the file lacks
    encoding,   // an unknown encoding or language, or invalid bytes
    cancelled,  // a stop the engine itself reports
  };

  // Every failure the engine reports. what() is the message; the kind, the
  // system's error number and the place in the input travel beside it.
  // Messages of faults the engine finds at a place of its own choosing (a
  // data value, a KEYS row, a runaway line, an invalid byte, the data
  // count) end with that place: " (line 12, column 7)". An exception that a
  // caller's hook (Options::on_block, Options::on_warning) throws is not
  // an Error: it passes through every entry unchanged.
  class CUBEFLAT_API Error : public std::runtime_error {
   public:
    Error(ErrorKind kind, const std::string& message, int error_number = 0,
          std::uint64_t line = 0, std::uint64_t column = 0)
        : std::runtime_error(message),
          kind_(kind),
          error_number_(error_number),
          line_(line),
          column_(column) {}
    ErrorKind kind() const noexcept { return kind_; }
    // errno of the failed call; 0 when there is none.
    int error_number() const noexcept { return error_number_; }
    // Where in the input the fault is, counted from 1 from the start of the
    // input (the column in bytes); 0 when the place is unknown. A line ends
    // with LF, CR LF or a CR alone, in the metadata as in the data section.
    // In UTF-16 input a column of the metadata counts the input's bytes
    // (two per UTF-16 unit), one of the data section the bytes of the UTF-8
    // that the data are transcoded to and scanned as (one per ASCII
    // character, half the input's).
    std::uint64_t line() const noexcept { return line_; }
    std::uint64_t column() const noexcept { return column_; }

   private:
    ErrorKind kind_;
    int error_number_;
    std::uint64_t line_;
    std::uint64_t column_;
  };

  // A file that could not be opened, or written to: what() is the fixed
  // text alone; the system's reason and the path travel beside it, for a
  // front end to show.
  class CUBEFLAT_API FileError : public Error {
   public:
    FileError(const char* message, int error_number, std::string path,
              ErrorKind kind = ErrorKind::input)
        : Error(kind, message, error_number), path_(std::move(path)) {}
    // The path as the caller gave it.
    const std::string& path() const noexcept { return path_; }

   private:
    std::string path_;
  };

  // Dimension name, as the caller wrote it, to the value codes or labels to
  // keep. An empty map means no filter.
  using SelectMap = std::unordered_map<std::string, std::vector<std::string>>;

  // How PX special values (dots, the dash) reach the value column.
  enum class Markers {
    keep,   // only "." and "\".\"" are missing; everything else as written
    empty,  // every special value is an empty field, counted as missing
    flag,   // as `empty`, plus a last column `flag` holding the symbol
  };

  // Everything a conversion can be told. The defaults give exactly the
  // output of the six-argument entries.
  struct Options {
    bool include_codes = false;
    bool include_labels = true;
    bool skip_empty = false;
    SelectMap select;
    // Empty passes bytes through; "auto" decides per file (byte-order mark,
    // then UTF-8 when the whole metadata section is valid UTF-8, then the
    // code page CODEPAGE names, then Windows-1252 for CHARSET="ANSI", else
    // DOS code page 850); otherwise the name of the input's character set
    // ("cp1252", "iso-8859-15", "utf-16", ...). With any encoding set, every
    // output byte is UTF-8, and `select` matches the decoded text.
    std::string encoding;
    // Empty reads the default-language statements; otherwise a language
    // code of the file: STUB[en], HEADING[en], VALUES[en], CODES[en] and
    // KEYS[en] then give names, labels and codes, and a dimension without a
    // statement in that language takes the default one of the dimension at
    // the same position.
    std::string language;
    Markers markers = Markers::keep;
    // Called between blocks of input and of output, never per row, with the
    // input bytes consumed so far. It may throw to stop the conversion; the
    // exception passes through unchanged, after the rows written so far.
    std::function<void(std::uint64_t bytes_read)> on_block;
    // Empty: every fault of the file is an error. Set: a fault that leaves
    // the table readable is a warning instead, each handed to this hook once
    // per conversion while the metadata is read. That is a dimension whose
    // CODES list differs in length from its VALUES, when no code is needed
    // (include_codes off, KEYS rows not named by codes): its labels then
    // serve as its codes; and for Format::jsonstat, a code that two kept
    // values share. The hook may throw to stop the conversion; the
    // exception passes through unchanged.
    std::function<void(const std::string& message)> on_warning;
    // For the entries that write a file by path: write a temporary file
    // beside it and rename it over the path only once the table is whole
    // (see AtomicFile), so that a failure or a cancellation leaves no
    // temporary file and an existing file as it was. A path that names a
    // FIFO or a device is written in place, as without it.
    bool atomic = false;
    // With `atomic`: handed to AtomicFile (see TempFileHook), so that a
    // front end can remove a temporary file whose writer never ends.
    std::function<void(const std::string& temp_path, bool exists)> on_temp_file;
    // For a zip archive read by path: the member to read. Empty reads the
    // archive's only .px member (an error when it holds several); set for
    // any other input, an error.
    std::string member;
    // How tables give the time dimension (the one TIMEVAL names, else
    // the first whose VARIABLE-TYPE is time): `text` as its labels only;
    // `date` adds a column `<dim>_date` (date32) after its columns, the first
    // day of each period (its code read for TIMEVAL's unit: "2024",
    // "2024Q1", "20241", "2024M01", "2024W05", "20240131", ...). With
    // `date`, the entries throw Error (kind format) when the
    // file has no time dimension, or a code that is no period of its unit,
    // naming the code and the dimension. The CSV entries write the dates as
    // "YYYY-MM-DD" in the same place; the JSON-stat writer ignores it.
    enum class Time { text, date };
    Time time = Time::text;
    // What the convert entries write. `csv`: the CSV table. `jsonstat`: one
    // JSON-stat 2.0 dataset (UTF-8): `id`, `size` and each dimension's
    // categories (codes as `index`, labels, value notes, the contents
    // dimension's units and decimals) of the selection, `label`, `source`,
    // `updated`, `note` and `role` from the table's facts, the rest of the
    // facts under `extension.px`, then `value` in data order, written
    // while the data section is read, each number as the file writes it
    // (as JSON: "+.5" is 0.5) and null for a special value, and `status`
    // (cell index to the special value's symbol) after it. With `jsonstat`
    // an empty `encoding` means "auto"; skip_empty, include_codes and
    // include_labels are ignored; Markers::keep reads special values as
    // Markers::flag does, and Markers::empty writes no `status`; a value
    // that is neither a number nor a special value is an error, as with
    // Markers::empty. Two dimensions of one name are an error (kind
    // format: JSON-stat keys objects by them), found before the output is
    // touched; so are two kept values of a dimension with one code (one
    // label, without CODES) when on_warning is empty; with it, a warning,
    // and the later ones get ids of their own: the code with "~2", "~3"...
    // appended, the first that no code of the dimension has. `updated` is
    // the latest LAST-UPDATED (of the table or a content) as ISO 8601, else
    // CREATION-DATE; none when that date is not in PX's form (extension.px
    // keeps it as written). A unit's decimals: PRECISION, else DECIMALS,
    // else SHOWDECIMALS, else 0. The status entries beyond 1 MiB wait in a
    // temporary file made in $TMPDIR (else /tmp) and unlinked at once;
    // failing to make or write it throws FileError (kind output) with its
    // path (its folder's when it could not be made). BatchReader and
    // info() ignore it.
    enum class Format { csv, jsonstat };
    Format format = Format::csv;
    // Where the values of a table with a CONTVARIABLE go. `rows`: one row
    // per cell, the contents dimension a column like the others. `columns`:
    // the contents dimension leaves the row, which holds the other
    // dimensions' columns as `rows` gives them, then one value column per
    // kept content value (after `select`), named by its label, or by its
    // code with include_codes; with Markers::flag each followed by a flag
    // column `<name>_flag`. Arrow gives each value column its content's
    // unit and decimals as field metadata; no name is changed to avoid a
    // clash (Info::columns lists them). skip_empty drops a row only when
    // all its values would be dropped. Throws Error (kind format) before
    // any output when the file has no CONTVARIABLE, when two columns would
    // have one name (naming it), and with Format::jsonstat. The cells of
    // a row's earlier contents are held until its last content's cell
    // comes: up to 1 MiB each in memory (less with more than 16 contents),
    // the rest in one temporary file shared by all contents (made as the
    // status file of `jsonstat` is) and read back in order; failing to
    // make or write it throws FileError (kind output) with its path.
    // info() lists these columns in Info::columns.
    enum class Contents { rows, columns };
    Contents contents = Contents::rows;
  };

  // The canonical name of the character set `name` gives (as
  // Options::encoding takes it: "auto", "cp1252", "ISO-8859-15", ...), or
  // nullopt for a name the engine does not know. Reads nothing.
  static std::optional<std::string> encoding_name(const std::string& name);

  // The compressed formats this build reads ("gzip", "zstd", "xz",
  // "bzip2"), each when its library was found at build time. Every entry
  // tells compressed input by its first bytes and reads it decompressed;
  // `on_block` then counts compressed bytes, while offsets and places in
  // messages stay those of the decompressed text. A compressed stream that
  // holds a fault or breaks off throws ErrorKind::format ("Input is not
  // valid gzip: unexpected end of stream at offset N", N in compressed
  // bytes); a format this build lacks throws ErrorKind::format too.
  static std::vector<std::string> compressions();

  // The .px members of the zip archive at `zip_path` (names ending in
  // ".px" in any case), as its central directory lists them. Reads the
  // directory only. Throws FileError when the file cannot be opened and
  // ErrorKind::format when it is no zip archive; a folder is FileError
  // EISDIR. Names that are neither flagged nor valid UTF-8 are code page
  // 437, as zip tools read them. An open that waits (a FIFO) calls
  // `on_block`, which may throw to stop, as Options::on_block.
  static std::vector<std::string> members(
      const std::string& zip_path,
      const std::function<void(std::uint64_t)>& on_block = {});

  // A file that replaces `target_path` in one step: a new file is made
  // beside it (same folder, a unique name, never an existing file), written
  // through descriptor(), and renamed over the path by commit(). The path
  // of a link is replaced where the link points, so the link stays.
  //
  // commit() gives the new file the mode and, as far as this process may,
  // the owner and group of the file it replaces, or the mode a plain
  // create would give under the umask. Unless committed, the new file is
  // removed: by discard() or by the destructor, also while an exception
  // unwinds. Neither throws.
  class CUBEFLAT_API AtomicFile {
   public:
    // Throws FileError ("Failed to open output file", ErrorKind::output)
    // when the path is a folder, an existing file this process may not
    // write (as opening it to write would refuse), or when its folder
    // takes no new file; nothing is made then.
    //
    // `on_temp` (TempFileHook) is told of the new file's name: with true
    // once it exists, before anything is written; it may throw to refuse
    // it, and the file is removed then. With false once that name is gone
    // (renamed over the target or removed); it must not throw then.
    using TempFileHook =
        std::function<void(const std::string& temp_path, bool exists)>;
    explicit AtomicFile(const std::string& target_path,
                        TempFileHook on_temp = {});
    ~AtomicFile();
    AtomicFile(const AtomicFile&) = delete;
    AtomicFile& operator=(const AtomicFile&) = delete;

    // Open for writing until commit() or discard(); owned by this object.
    int descriptor() const noexcept { return fd_; }
    const std::string& temp_path() const noexcept { return temp_; }

    // Closes the new file and renames it over the target. Throws FileError
    // ("Failed to write output file", ErrorKind::output) when closing or
    // renaming fails; the new file is removed then.
    void commit();
    void discard() noexcept;

    // Whether a file at `path` is replaced this way: a path that names
    // nothing yet or a regular file (also through a link). A FIFO or a
    // device is written in place instead.
    static bool replaces(const std::string& path);

   private:
    // Tells on_temp_ that the temporary name is gone, and drops it.
    void forget_temp() noexcept;

    std::string target_;  // as given, for errors
    std::string final_;   // where the rename goes (a link's target)
    std::string temp_;
    TempFileHook on_temp_;
    int fd_ = -1;
    bool replaces_ = false;  // an existing file: its mode and owner stay
    std::uint32_t mode_ = 0;
    std::int64_t uid_ = -1;
    std::int64_t gid_ = -1;
  };

  // A descriptor the caller holds open (standard output, a pipe, a file
  // opened for appending), for a front end that writes to it itself as well
  // as through the descriptor entries of convert(): written at its own
  // offset (`>>` appends), never closed, synced or made non-blocking.
  class CUBEFLAT_API OutputDescriptor {
   public:
    explicit OutputDescriptor(int fd) noexcept : fd_(fd) {}
    int descriptor() const noexcept { return fd_; }

    // Throws Error (kind output, "Input and output are the same file") when
    // the descriptor writes to the regular file `input_path` names: the
    // table would overwrite the input while it is read.
    void refuse_input(const std::string& input_path) const;

    // Writes all of `data`, taking short writes and EINTR in its stride.
    // Throws FileError ("Failed to write output file", kind output, with
    // errno and an empty path) when a write fails.
    void write(const char* data, std::size_t size) const;

   private:
    int fd_;
  };

  // What an entry reads: a file by path, which the entry opens and closes
  // (a zip archive with the member to read; empty: its only .px member, or
  // Options::member), or the caller's stream, read from its current
  // position and never closed. A stream must outlive the entry's work (a
  // BatchReader's too).
  class CUBEFLAT_API Input {
   public:
    static Input file(std::string path, std::string member = {}) {
      return Input(std::move(path), nullptr, std::move(member));
    }
    static Input stream(std::istream& in) { return Input({}, &in, {}); }

    // The path of a file input; null for a stream.
    const std::string* path() const { return stream_ ? nullptr : &path_; }
    std::istream* stream() const { return stream_; }
    const std::string& member() const { return member_; }

   private:
    Input(std::string path, std::istream* in, std::string member)
        : path_(std::move(path)), stream_(in), member_(std::move(member)) {}
    std::string path_;
    std::istream* stream_;
    std::string member_;
  };

  // Where convert() writes. A file by path is created or truncated only
  // once the metadata has been read and the filter resolved, so that an
  // earlier failure leaves an existing file untouched; `atomic` (or
  // Options::atomic) writes it as AtomicFile does. A stream is the
  // caller's: written through its buffering, never flushed or inspected. A
  // descriptor is the caller's too: written at its own offset in blocks,
  // never closed (see OutputDescriptor).
  class CUBEFLAT_API Output {
   public:
    enum class Kind { file, stream, descriptor };
    static Output file(std::string path, bool atomic = false) {
      return Output(Kind::file, std::move(path), nullptr, -1, atomic);
    }
    static Output stream(std::ostream& out) {
      return Output(Kind::stream, {}, &out, -1, false);
    }
    static Output descriptor(int fd) {
      return Output(Kind::descriptor, {}, nullptr, fd, false);
    }

    Kind kind() const { return kind_; }
    const std::string& path() const { return path_; }
    std::ostream* stream() const { return stream_; }
    int descriptor() const { return fd_; }
    bool atomic() const { return atomic_; }

   private:
    Output(Kind kind, std::string path, std::ostream* out, int fd, bool atomic)
        : kind_(kind),
          path_(std::move(path)),
          stream_(out),
          fd_(fd),
          atomic_(atomic) {}
    Kind kind_;
    std::string path_;
    std::ostream* stream_;
    int fd_;
    bool atomic_;
  };

  // The one converting entry: reads `input`, writes the table that
  // `options.format` names to `output`. Every other convert entry is this
  // one with its input and output named differently.
  //
  // Throws what convert_stream_binary throws; for a file input, FileError
  // (kind input) when it cannot be opened; for a file output, FileError
  // (kind output) when it cannot be opened or a write to it fails, and
  // Error (kind output, "Input and output are the same file") when a file
  // input is the output file or the file behind the output descriptor,
  // checked before the output is touched. A write to a file or descriptor
  // that fails ends the conversion at the next block. Rows written before a
  // failure stay, except in a file written atomically.
  static void convert(const Input& input, const Output& output,
                      const Options& options);

  // Throws FileError ("Failed to open input file", kind input, EISDIR) when
  // `input_path` names a folder, which an open for reading does not refuse
  // (the first read does, as "Failed to read input file"): for a front end
  // that reports a folder as an input it cannot open, before it touches any
  // output. Only looks the path up: a FIFO is not opened; any other fault
  // is left to the conversion.
  static void check_input(const std::string& input_path);

  // Reads a PX file from `in` (from its current position) and writes the CSV
  // table to `out`: a header row, then one row per cell of the cube.
  //
  // Never opens, closes or flushes either stream, and never inspects the
  // state of `out`: rows stay in whatever buffering `out` has.
  //
  // Throws cubeflat::Error: kind format when the input has no "DATA=" line,
  // when a dimension's VALUES and CODES counts differ (unless
  // Options::on_warning takes it) or a list is empty, when KEYS statements
  // do not name exactly the STUB dimensions, when the data section does not
  // hold one value per cell (counted to the end of the input) or a KEYS row
  // names nothing or comes out of order, when Markers::empty or
  // Markers::flag meets a value that is neither a number nor a special value
  // (naming it and its cell, as BatchReader::next does), and when a metadata
  // line or statement passes 64 MiB, the metadata section 256 MiB (many
  // times the lists of real cubes; statements repeated without end stop
  // there) or a data value 1 MiB; kind select when
  // `select` names dimensions or values the file lacks (the header row has
  // been written by then); kind encoding for an unknown encoding or
  // language and for bytes the input's character set does not define; kind
  // input when `in` reports a read error. Rows written before an error
  // found in the data section stay.
  static void convert_stream_binary(std::istream& in, std::ostream& out,
                                    bool include_codes, bool include_labels,
                                    bool skip_empty, const SelectMap& select);
  static void convert_stream_binary(std::istream& in, std::ostream& out,
                                    const Options& options);

  // Converts the PX file at `input_path` into a CSV file at `output_path`,
  // which is created or replaced only once the metadata has been read and
  // the select filter resolved: an earlier failure leaves an existing
  // output untouched. Paths are used as given.
  //
  // Throws cubeflat::FileError when the input cannot be opened (kind
  // input), when the output cannot be opened or a write to it fails (kind
  // output); cubeflat::Error (kind output) when both paths name the same
  // file (checked before the output is touched); and every error of
  // convert_stream_binary. After a
  // failure past the header row the output file keeps what was written
  // before it, unless Options::atomic is set: then any failure, also one
  // thrown by on_block, leaves no new file and an existing output as it
  // was, and the output's refusals are AtomicFile's. An open that a signal
  // interrupts (a FIFO waiting for its other end) calls Options::on_block,
  // which may throw to stop, and is tried again.
  static void convert(const std::string& input_path,
                      const std::string& output_path, bool include_codes,
                      bool include_labels, bool skip_empty,
                      const SelectMap& select);
  static void convert(const std::string& input_path,
                      const std::string& output_path, const Options& options);

  // A file on one side and a stream on the other: the file is opened as in
  // the two-path entry, the stream is used as in convert_stream_binary.
  static void convert(const std::string& input_path, std::ostream& out,
                      const Options& options);
  static void convert(std::istream& in, const std::string& output_path,
                      const Options& options);

  // To a descriptor the caller holds open, as OutputDescriptor writes it:
  // the table goes out in blocks at the descriptor's offset, and the
  // descriptor is never closed. The path entry refuses an output that is
  // the input file itself (OutputDescriptor::refuse_input) before writing
  // anything. A failed write ends the conversion at the next block with
  // FileError ("Failed to write output file", kind output, errno, an empty
  // path); the rows before it are written. Otherwise throws what the
  // stream entries throw.
  static void convert(const std::string& input_path, int output_fd,
                      const Options& options);
  static void convert(std::istream& in, int output_fd, const Options& options);

  // The metadata of a PX file without its data: reads `in` (from its current
  // position) or the file up to the data keyword and no further. Uses
  // `options.encoding`, `options.language`, `options.on_block` and
  // `options.on_warning` (no code is needed here), and include_codes,
  // include_labels and markers for Info::columns only; the rest is ignored.
  //
  // Throws cubeflat::Error as convert_stream_binary does for everything
  // before the data section (no "DATA=" line, a count mismatch, invalid
  // bytes, an unknown encoding or language, a read error), and FileError
  // (kind input) when the input file cannot be opened.
  static Info info(const Input& input, const Options& options);
  static Info info(std::istream& in, const Options& options);
  static Info info(const std::string& input_path, const Options& options);

  // Reads a PX file as Arrow record batches, through the Arrow C data
  // interface: the columns of the CSV header (dimension columns
  // dictionary-encoded, int32 positions into the dimension's labels or
  // codes; `value` as float64, null for a missing or special value; with
  // Markers::flag a last column `flag` holding the special value's symbol)
  // and the rows of the CSV, in the same order. Pull-based: each call of
  // next() reads as much of the input as one batch needs, so memory holds
  // one batch and the dimensions' dictionaries whatever the file size.
  //
  // The constructors read the metadata and resolve the select filter; they
  // throw what convert throws up to that point. The stream constructor
  // reads `in` from its current position; `in` must outlive the reader and
  // is never closed. Options::on_block is called between blocks of input.
  class CUBEFLAT_API BatchReader {
   public:
    static constexpr std::size_t DEFAULT_BATCH_ROWS = 65536;

    BatchReader(const Input& input, const Options& options,
                std::size_t batch_rows = DEFAULT_BATCH_ROWS);
    BatchReader(const std::string& input_path, const Options& options,
                std::size_t batch_rows = DEFAULT_BATCH_ROWS);
    BatchReader(std::istream& in, const Options& options,
                std::size_t batch_rows = DEFAULT_BATCH_ROWS);
    ~BatchReader();
    BatchReader(const BatchReader&) = delete;
    BatchReader& operator=(const BatchReader&) = delete;

    // The schema of every batch: a struct array's, one child per column.
    // The caller releases it.
    void schema(ArrowSchema* out) const;

    // The next batch, of 1 to batch_rows rows, into `out` (the caller
    // releases it); false at the end, with `out` left untouched. The last
    // batch comes only once the data section has ended well.
    //
    // Throws cubeflat::Error when a value is neither a number nor a special
    // value (kind format, naming it, its cell and its place), for every
    // fault of the data section that convert_stream_binary reports, when
    // `in` reports a read error (kind input), and whatever on_block throws;
    // the rows gathered for the batch are dropped, and every later call
    // throws the same error again.
    bool next(ArrowArray* out);

    // What a front end adds to an exported stream; any member may be empty.
    struct StreamHooks {
      // Runs each get_schema and get_next call whole, the stream's lock
      // included, and must run `call` once and throw nothing of its own
      // (a call it skips fails with EINVAL): a front end that holds a lock
      // of its own (an interpreter's) gives it up here, so that no thread
      // waits for the stream's lock while holding it.
      std::function<void(const std::function<void()>& call)> around_call;
      // Runs the release, which destroys the reader, then `keep`, then the
      // other hooks: a front end takes its lock here for what they hold, or
      // skips `release`, leaking them, where they cannot be freed now. It
      // is itself destroyed after it returns, so it must hold nothing.
      std::function<void(const std::function<void()>& release)> around_release;
      // Called once, with the stream's lock held, after the last batch. It
      // may throw to fail the stream, as on_block may.
      std::function<void()> on_end;
      // Called once, with the stream's lock held, with the exception that
      // failed the stream, as it was thrown (an Error, or whatever a hook
      // threw), so that a front end can raise the original. Must not throw.
      std::function<void(const std::exception_ptr& error)> on_error;
      // Kept until the release and destroyed after the reader: what the
      // reader reads from (the stream a stream reader was built on).
      std::shared_ptr<void> keep;
    };

    // Hands `reader` to `out` as an Arrow C stream (ArrowArrayStream),
    // which owns it until the stream is released; `out` is the caller's
    // (pyarrow, polars and DuckDB take it as it is). get_schema gives
    // schema(), get_next next()'s batches and then a released array at the
    // end. Its calls may come from any thread, one at a time: the stream
    // serialises them with a lock of its own.
    //
    // The first exception of a call (of next(), of a hook) fails the
    // stream: that call and every later one return the same code (ENOMEM
    // for std::bad_alloc, EINVAL otherwise), and get_last_error gives the
    // exception's what(), each byte that is not UTF-8 written as \xNN.
    // The calls throw nothing, but pass on the forced unwinding of a thread
    // that is being ended, which leaves the stream failed. export_stream
    // itself throws only std::bad_alloc (and `reader` is gone then).
    static void export_stream(std::unique_ptr<BatchReader> reader,
                              ArrowArrayStream* out, StreamHooks hooks = {});

   private:
    struct Impl;
    std::unique_ptr<Impl> impl_;
  };
};

// What cubeflat::info reads of a file. Texts are as the file writes them
// (quoted pieces joined; "#" in notes is the file's own line break), in the
// chosen language, decoded as the labels are. A statement in the chosen
// language wins over the default one for the same thing; a dimension or
// value that has none in that language takes the default language's.
struct cubeflat::Info {
  // NOTE, NOTEX and their value and cell forms: the X form is mandatory,
  // meant to be shown with the table.
  struct Note {
    std::string text;
    bool mandatory = false;
  };
  // A note on one value of a dimension (VALUENOTE, VALUENOTEX).
  struct ValueNote {
    std::size_t value = 0;  // position in the dimension's labels
    Note note;
  };
  // PRECISION("dim","value")=n: decimals of that value's cells.
  struct Precision {
    std::size_t value = 0;
    int decimals = 0;
  };
  struct Dimension {
    std::string name;  // as the header row writes it
    std::vector<std::string> codes;
    std::vector<std::string> labels;
    std::optional<std::string> code;  // VARIABLECODE
    std::optional<std::string> type;  // VARIABLE-TYPE, as written
    // "time" (named by TIMEVAL, or of type Time/T), "metric" (named by
    // CONTVARIABLE, or of type Content/C), "geo" (with a MAP, or of type
    // Geographical/G); none otherwise.
    std::optional<std::string> role;
    std::optional<std::string> map;     // MAP
    std::optional<std::string> domain;  // DOMAIN
    // ELIMINATION: "YES", "NO", or the label of the value that stands for
    // the whole dimension.
    std::optional<std::string> elimination;
    std::vector<Note> notes;  // NOTE("dim"), NOTEX("dim")
    // TIMEVAL's unit as written inside TLIST(...): "A1", "Q1", "M1", "K".
    std::optional<std::string> time_frequency;
    // TIMEVAL's periods, a range ("1994"-"1996") written out.
    std::vector<std::string> time_values;
    std::vector<ValueNote> value_notes;  // in file order
    std::vector<Precision> precisions;
    // HIERARCHIES: per value the position of its parent, none for a root
    // or a value the tree leaves out. Empty without HIERARCHIES.
    std::vector<std::optional<std::size_t>> parents;
    std::vector<std::string> hierarchy_names;  // HIERARCHYNAMES
  };
  // What one content (measure) of the table is: one per value of the
  // CONTVARIABLE dimension, keyed by its label (`UNITS("Births")=...`),
  // falling back to the table's own statements; a table without
  // CONTVARIABLE has one, from the table's statements.
  struct Measure {
    std::optional<std::size_t> value;  // position in the contents
                                       // dimension; none without one
    std::optional<std::string> label;  // the value's label, else CONTENTS
    std::optional<std::string> unit;   // UNITS
    std::optional<int> decimals;       // PRECISION, else DECIMALS
    std::optional<std::string> reference_period;     // REFPERIOD
    std::optional<std::string> base_period;          // BASEPERIOD
    std::optional<std::string> price_basis;          // CFPRICES: C or F
    std::optional<std::string> stock_flow;           // STOCKFA: S, F or A
    std::optional<std::string> day_adjusted;         // DAYADJ
    std::optional<std::string> seasonally_adjusted;  // SEASADJ
    std::optional<std::string> last_updated;         // LAST-UPDATED
    std::optional<std::string> contact;              // CONTACT
  };
  // CELLNOTE("v1",...,"vn"): one entry per dimension (STUB then HEADING),
  // the position of the value named, or none for "*" (every value).
  struct CellNote {
    std::vector<std::optional<std::size_t>> cell;
    Note note;
  };
  std::vector<Dimension> dimensions;  // in output order
  // The table's column names as read() and Parquet name them, for the
  // options given (include_codes, include_labels, markers, contents): a
  // dimension column named `value` or `flag` gets a `_dim` suffix, which
  // the CSV header does not add; with Contents::columns, the CSV header's
  // names.
  std::vector<std::string> columns;
  std::uint64_t cells = 1;       // product of the label counts, held at the
                                 // largest 64-bit value
  std::string cell_count = "1";  // the product exactly, in decimal
  std::vector<std::string> languages;
  std::optional<std::string> language;  // the file's LANGUAGE
  std::optional<std::string> encoding;  // used or detected; none: bytes
  bool keys = false;  // a KEYS statement names a dimension of the cube
  std::optional<std::string> title;
  std::optional<std::string> contents;
  std::optional<std::string> units;
  std::optional<std::string> source;
  // The table's facts that are present, under fixed snake_case keys in
  // this order: title, description, contents, units, source, database,
  // matrix, table_id, subject_code, subject_area, survey, creation_date,
  // last_updated, next_update, update_frequency, copyright, contact, link,
  // infofile, axis_version, decimals, show_decimals.
  std::vector<std::pair<std::string, std::string>> table;
  std::vector<Note> notes;  // NOTE, NOTEX of the table
  // Positions in `dimensions` of the CONTVARIABLE and time dimensions.
  std::optional<std::size_t> contents_dimension;
  std::optional<std::size_t> time_dimension;
  std::vector<Measure> measures;
  std::vector<CellNote> cell_notes;
  // DATASYMBOL1..6 and DATASYMBOLNIL, keyed by the special value the data
  // write ("." .. "......", "-"), and DATASYMBOLSUM under "sum".
  std::vector<std::pair<std::string, std::string>> symbols;
};
