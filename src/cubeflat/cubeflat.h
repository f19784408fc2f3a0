// cubeflat: converts a PC-Axis (PX) data cube into a flat CSV table, one row
// per cell.
//
// The engine treats all text as bytes: it never checks or converts a
// character encoding. It keeps no global or static mutable state, so
// conversions on different streams or files may run at the same time.
#pragma once

#include <istream>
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
  // Dimension name, as the caller wrote it, to the value codes or labels to
  // keep. An empty map means no filter.
  using SelectMap = std::unordered_map<std::string, std::vector<std::string>>;

  // Reads a PX file from `in` (from its current position) and writes the CSV
  // table to `out`: a header row, then one row per cell of the cube.
  //
  // Never opens, closes or flushes either stream, and never inspects the
  // state of `out`: rows stay in whatever buffering `out` has.
  //
  // Throws std::runtime_error when the input has no "DATA=" line, when a
  // dimension's VALUES and CODES counts differ or a list is empty, when
  // `select` names dimensions or values the file lacks (the header row has
  // been written by then), and when `in` reports a read error (the rows
  // written so far stay).
  static void convert_stream_binary(std::istream& in, std::ostream& out,
                                    bool include_codes, bool include_labels,
                                    bool skip_empty, const SelectMap& select);

  // Converts the PX file at `input_path` into a CSV file at `output_path`,
  // which is created or replaced. Paths are used as given.
  //
  // Throws std::runtime_error when the input cannot be opened, when both
  // paths name the same file (checked before the output is touched), when
  // the output cannot be opened or a write to it fails, and for every error
  // of convert_stream_binary. After a failure the output file keeps what was
  // written before it.
  static void convert(const std::string& input_path,
                      const std::string& output_path, bool include_codes,
                      bool include_labels, bool skip_empty,
                      const SelectMap& select);
};
