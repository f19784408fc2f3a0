// cubeflat: converts a PC-Axis (PX) data cube into a flat CSV table, one row
// per cell.
//
// By default the engine treats all text as bytes: it never checks or
// converts a character encoding unless `Options::encoding` asks it to. It
// keeps no global or static mutable state, so conversions on different
// streams or files may run at the same time.
#pragma once

#include <cstdint>
#include <functional>
#include <istream>
#include <optional>
#include <ostream>
#include <string>
#include <unordered_map>
#include <vector>

#if defined(_WIN32)
#define CUBEFLAT_API __declspec(dllexport)
#else
#define CUBEFLAT_API __attribute__((visibility("default")))
#endif

class CUBEFLAT_API cubeflat {
 public:
  struct Info;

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
  };

  // Reads a PX file from `in` (from its current position) and writes the CSV
  // table to `out`: a header row, then one row per cell of the cube.
  //
  // Never opens, closes or flushes either stream, and never inspects the
  // state of `out`: rows stay in whatever buffering `out` has.
  //
  // Throws std::runtime_error when the input has no "DATA=" line, when a
  // dimension's VALUES and CODES counts differ or a list is empty, when KEYS
  // statements do not name exactly the STUB dimensions, when `select` names
  // dimensions or values the file lacks (the header row has been written by
  // then), when the data section does not hold one value per cell (counted
  // to the end of the input) or a KEYS row names nothing or comes out of
  // order, when a metadata line or statement passes 64 MiB or a data value
  // 1 MiB, and when `in` reports a read error. Rows written before an error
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
  // Throws std::runtime_error when the input cannot be opened, when both
  // paths name the same file (checked before the output is touched), when
  // the output cannot be opened or a write to it fails, and for every error
  // of convert_stream_binary. After a failure past the header row the
  // output file keeps what was written before it.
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

  // The metadata of a PX file without its data: reads `in` (from its current
  // position) or the file up to the data keyword and no further. Uses
  // `options.encoding` and `options.language`; the rest is ignored.
  //
  // Throws std::runtime_error as convert_stream_binary does for everything
  // before the data section (no "DATA=" line, a count mismatch, invalid
  // bytes, an unknown encoding or language, a read error), and when the
  // input file cannot be opened.
  static Info info(std::istream& in, const Options& options);
  static Info info(const std::string& input_path, const Options& options);
};

// What cubeflat::info reads of a file.
struct cubeflat::Info {
  struct Dimension {
    std::string name;  // as the header row writes it
    std::vector<std::string> codes;
    std::vector<std::string> labels;
  };
  std::vector<Dimension> dimensions;  // in output order
  std::uint64_t cells = 1;            // product of the label counts
  std::vector<std::string> languages;
  std::optional<std::string> language;  // the file's LANGUAGE
  std::optional<std::string> encoding;  // used or detected; none: bytes
  bool keys = false;  // a KEYS statement names a dimension of the cube
  std::optional<std::string> title;
  std::optional<std::string> contents;
  std::optional<std::string> units;
  std::optional<std::string> source;
};
