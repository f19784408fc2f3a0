// The engine's entries: they run the stages in order (metadata, layout and
// filter, data scanning, plain or KEYS, CSV or Arrow writing) and own the
// files they open.
#include "cubeflat/cubeflat.h"

#include <sys/stat.h>

#include <algorithm>
#include <cerrno>
#include <cstdint>
#include <exception>
#include <fstream>
#include <functional>
#include <memory>
#include <optional>
#include <stdexcept>
#include <string>
#include <string_view>
#include <type_traits>
#include <vector>

#include "cubeflat/arrow_writer.h"
#include "cubeflat/csv_writer.h"
#include "cubeflat/encoding.h"
#include "cubeflat/errors.h"
#include "cubeflat/keys_scanner.h"
#include "cubeflat/layout.h"
#include "cubeflat/metadata.h"
#include "cubeflat/progress.h"
#include "cubeflat/scanner.h"

namespace cubeflat_detail {
namespace {

// The metadata, decoded into the chosen character set and resolved into
// the chosen language.
Metadata prepare_metadata(InputText& input, BlockHook& hook,
                          const cubeflat::Options& options,
                          TokenDecoder& decoder) {
  hook.add_read(input.skipped());
  Metadata meta = read_metadata(input.stream(), hook, input.decodes(),
                                input.utf16());
  decoder = decode_metadata(input, meta);
  resolve_language(meta, options.language);
  return meta;
}

// Everything a conversion knows before its first output byte. The layout
// refers to the lists in `meta`, so the object stays where it was built.
// `metadata_only`: no table is written, so no code is needed.
class PreparedCube {
 public:
  PreparedCube(InputText& input, const cubeflat::Options& options,
               bool metadata_only = false)
      : options_(options),
        hook_(options.on_block),
        meta_(prepare_metadata(input, hook_, options, decoder_)),
        layout_(build_layout(meta_, options.include_codes && !metadata_only,
                             options.on_warning)) {}
  PreparedCube(const PreparedCube&) = delete;
  PreparedCube& operator=(const PreparedCube&) = delete;

  const cubeflat::Options& options() const { return options_; }
  BlockHook& hook() { return hook_; }
  const ColumnLayout& layout() const { return layout_; }
  const Metadata& meta() const { return meta_; }
  // For a reader done with the cube, which may move its lists out.
  Metadata& meta() { return meta_; }
  TokenDecoder& decoder() { return decoder_; }

 private:
  const cubeflat::Options& options_;
  BlockHook hook_;
  TokenDecoder decoder_;
  Metadata meta_;
  const ColumnLayout layout_;
};

// Runs `body`; a read error that a UTF-16 decoding failure caused comes out
// as that failure.
template <typename Body>
auto with_input_errors(InputText& input, const Body& body) {
  try {
    return body();
  } catch (const std::runtime_error&) {
    input.rethrow_decoding_error();
    throw;
  }
}

template <typename Values>
Values make_scanner(std::istream& in, PreparedCube& cube) {
  if constexpr (std::is_same_v<Values, KeysScanner>) {
    KeysScanner keys(in, cube.hook(), cube.meta().data_line, cube.layout());
    if (cube.decoder().active()) keys.decode_keys_with(cube.decoder());
    return keys;
  } else {
    return TokenScanner(in, cube.hook(), cube.meta().data_line);
  }
}

// After the values, counted to the end of the input as `count`: the table
// is whole only when the data section held exactly one value per cell.
//
// The error names where the count went wrong: the row of a KEYS fault, the
// first value past the last cell, or the end of the input when values
// are missing.
template <typename Values>
void check_data_end(std::istream& in, const Values& values,
                    const ColumnLayout& layout, std::uint64_t count) {
  if (in.bad()) throw error_read_input();
  std::string fault;
  Place place;
  if constexpr (std::is_same_v<Values, KeysScanner>) {
    fault = values.fault();
    place = fault.empty() ? values.here() : values.fault_place();
  } else {
    place = count > layout.cells ? values.rest_place() : values.end_place();
  }
  // `cells` is exact when it fits; otherwise no count can reach it.
  if (count != layout.cells || !layout.cells_fit || !fault.empty()) {
    throw error_data_count(count, layout.cell_count, fault, place);
  }
}

// The error for byte `bad` of the data value `token` that `values` handed
// out last.
template <typename Values>
[[noreturn, gnu::cold]] void throw_invalid_byte(const Values& values,
                                                const TokenDecoder& decoder,
                                                std::string_view token,
                                                std::size_t bad) {
  const std::string_view from = token.substr(bad);
  throw decoder.invalid_byte(token, bad, values.offset_of(from),
                             values.place_of(from));
}

// Brings a data value into the form both writers take: UTF-8 when the
// input is decoded, without enclosing quotes when special values are
// recognised. Returns whether the value counts as missing.
template <typename Values>
inline bool prepare_value(const Values& values, TokenDecoder& decoder,
                          bool decoding, bool symbols,
                          std::string_view& value) {
  if (decoding && values.may_hold_high_byte() && has_high_byte(value)) {
    std::string_view decoded;
    const std::size_t bad = decoder.decode(value, decoded);
    if (bad != charset::NPOS) [[unlikely]] {
      throw_invalid_byte(values, decoder, value, bad);
    }
    value = decoded;
  }
  if (!symbols) return is_empty_data_value(value);
  value = unquoted(value);
  return is_px_symbol(value);
}

// Writes one row per cell from the values a scanner of type `Values` hands
// out. The rows written before a failure reach the stream before the error
// goes on. The table is whole only when the data section holds exactly one
// value per cell: after the last cell the rest of the input is still
// counted.
//
// Flattened, since with a copy per scanner the compiler would otherwise
// stop inlining the row writer into this loop; and the scanner lives in
// this frame, so that its position can stay in registers.
template <typename Values>
[[gnu::flatten]] void write_cells(std::istream& in, PreparedCube& cube,
                                  const RowFilter& filter, CsvWriter& writer) {
  Values values = make_scanner<Values>(in, cube);
  const cubeflat::Options& options = cube.options();
  const ColumnLayout& layout = cube.layout();
  const std::size_t n_dims = layout.names.size();
  const bool has_filter = filter.has_filter;
  const bool skip_empty = options.skip_empty;
  const bool symbols = options.markers != cubeflat::Markers::keep;
  const bool flag_column = options.markers == cubeflat::Markers::flag;
  TokenDecoder& decoder = cube.decoder();
  const bool decoding = decoder.active();
  std::size_t unkept_dims = filter.unkept_dims;
  std::vector<std::uint64_t> indices(n_dims, 0);
  std::uint64_t count = 0;
  if (decoding) values.watch_high_bytes();
  try {
    std::string_view value;
    bool complete = false;
    while (values.next(value)) {
      const std::string_view token = value;  // as the input holds it
      const bool empty_value =
          prepare_value(values, decoder, decoding, symbols, value);
      const bool row_filtered_out = has_filter && unkept_dims != 0;
      if (!row_filtered_out && !(skip_empty && empty_value)) {
        // With special values recognised the value column is numeric, as
        // in the Arrow table: anything else stops the conversion there too.
        if (symbols && !empty_value && !is_number(value)) [[unlikely]] {
          throw_not_a_number(layout, indices, value, values.place_of(token));
        }
        if (flag_column) {
          writer.write_row(indices, value, empty_value,
                           empty_value ? value : std::string_view());
        } else {
          writer.write_row(indices, value, empty_value);
        }
      }
      complete = has_filter
                     ? advance_indices_filtered(indices, layout.extents,
                                                filter.keep_masks, unkept_dims)
                     : advance_indices(indices, layout.extents);
      // The last position wrapped to 0: an earlier dimension moved on.
      if (n_dims == 0 || indices.back() == 0) writer.carried();
      if (complete) break;
    }
    // One value per cell so far: the odometer tells how many, without a
    // count in the loop.
    count = complete ? layout.cells : cell_position(indices, layout.extents);
    count += values.count_rest();
  } catch (...) {
    writer.flush();
    throw;
  }
  writer.flush();
  check_data_end(in, values, layout, count);
}

// The data section of `in`, dense or in KEYS form, as rows.
void write_data(std::istream& in, PreparedCube& cube, const RowFilter& filter,
                CsvWriter& writer) {
  if (cube.layout().key_refs.empty()) {
    write_cells<TokenScanner>(in, cube, filter, writer);
  } else {
    write_cells<KeysScanner>(in, cube, filter, writer);
  }
}

void convert_to_stream(InputText& input, std::ostream& out,
                       const cubeflat::Options& options) {
  PreparedCube cube(input, options);
  CsvWriter writer(out, cube.layout(), options.include_codes,
                   options.include_labels, cube.hook());
  if (options.markers == cubeflat::Markers::flag) writer.add_flag_column();
  // Here the header comes before the filter is resolved, so a rejected
  // filter still leaves the header row in the stream.
  writer.write_header();
  RowFilter filter;
  try {
    filter = resolve_select(options.select, cube.layout());
  } catch (...) {
    writer.flush();
    throw;
  }
  write_data(input.stream(), cube, filter, writer);
}

void convert_to_stream(std::istream& in, std::ostream& out,
                       const cubeflat::Options& options) {
  InputText input(in, options.encoding);
  with_input_errors(input, [&] { convert_to_stream(input, out, options); });
}

bool is_same_file(const std::string& a, const std::string& b) {
  struct stat sa {};
  struct stat sb {};
  if (::stat(a.c_str(), &sa) != 0 || ::stat(b.c_str(), &sb) != 0) return false;
  return sa.st_dev == sb.st_dev && sa.st_ino == sb.st_ino;
}

// Opens `file` at `path`. An open that blocks (a FIFO waiting for its other
// end) and that a signal interrupts asks `hook`, which may throw to stop
// (Ctrl-C), and is tried again.
// `error` makes the error of a failed open from its errno and the path.
template <typename File>
void open_file(File& file, const std::string& path, std::ios::openmode mode,
               const std::function<void(std::uint64_t)>& hook,
               cubeflat::FileError (*error)(int, const std::string&)) {
  // A path with an embedded NUL would silently name a shorter path.
  if (path.find('\0') != std::string::npos) throw error(0, path);
  for (;;) {
    errno = 0;
    file.open(path, mode);
    if (file.is_open()) return;
    const int reason = errno;
    if (reason != EINTR) throw error(reason, path);
    if (hook) hook(0);
  }
}

void open_input(std::ifstream& in, const std::string& input_path,
                const cubeflat::Options& options) {
  open_file(in, input_path, std::ios::in | std::ios::binary, options.on_block,
            error_open_input);
}

// An output file that keeps the errno of its first failed write: the
// stream's state alone tells only that one failed, and errno is long
// overwritten by the time the file is closed.
class OutputFile : public std::filebuf {
 public:
  int first_error() const { return first_error_; }

  // Closes the file; false when a write or the close failed.
  bool finish() {
    errno = 0;
    if (close() == nullptr) note_error();
    return first_error_ == 0 && !failed_;
  }

 protected:
  int_type overflow(int_type c) override {
    errno = 0;
    const int_type result = std::filebuf::overflow(c);
    if (traits_type::eq_int_type(result, traits_type::eof())) note_error();
    return result;
  }

  std::streamsize xsputn(const char* s, std::streamsize n) override {
    errno = 0;
    const std::streamsize written = std::filebuf::xsputn(s, n);
    if (written < n) note_error();
    return written;
  }

  int sync() override {
    errno = 0;
    const int result = std::filebuf::sync();
    if (result != 0) note_error();
    return result;
  }

 private:
  void note_error() {
    failed_ = true;
    if (first_error_ == 0) first_error_ = errno;
  }

  int first_error_ = 0;
  bool failed_ = false;
};

// The output file is created or truncated only here, once the metadata has
// been read and the filter resolved: a failure before that point leaves an
// existing file as it was.
void convert_to_file(InputText& input, const std::string& output_path,
                     const cubeflat::Options& options) {
  PreparedCube cube(input, options);
  const RowFilter filter = resolve_select(options.select, cube.layout());
  OutputFile file;
  open_file(file, output_path, std::ios::out | std::ios::trunc,
            options.on_block, error_open_output);
  std::ostream out(&file);
  {
    CsvWriter writer(out, cube.layout(), options.include_codes,
                     options.include_labels, cube.hook());
    if (options.markers == cubeflat::Markers::flag) writer.add_flag_column();
    writer.write_header();
    write_data(input.stream(), cube, filter, writer);
  }
  // The engine never checks its output while writing: a full disk shows up
  // here.
  if (!file.finish() || !out) {
    throw error_write_output(file.first_error(), output_path);
  }
}

void convert_to_file(std::istream& in, const std::string& output_path,
                     const cubeflat::Options& options) {
  InputText input(in, options.encoding);
  with_input_errors(input,
                    [&] { convert_to_file(input, output_path, options); });
}

// Product of the extents, held at the largest value instead of wrapping.
std::uint64_t cell_count(const std::vector<std::uint64_t>& extents) {
  std::uint64_t cells = 1;
  for (const std::uint64_t n : extents) {
    if (n != 0 && cells > UINT64_MAX / n) return UINT64_MAX;
    cells *= n;
  }
  return cells;
}

// The list `list` of `meta` moved out, or copied when `shared`: another
// position of the layout refers to it too (codes that are the labels, a
// dimension named twice).
StringList take_list(Metadata& meta, const StringList* list, bool shared) {
  if (!shared) {
    for (ListMap* map : {&meta.dimension_values, &meta.dimension_codes}) {
      for (auto& [name, entries] : *map) {
        if (&entries == list) return std::move(entries);
      }
    }
  }
  return *list;
}

cubeflat::Info read_info(std::istream& in, const cubeflat::Options& options) {
  InputText input(in, options.encoding);
  return with_input_errors(input, [&] {
    PreparedCube cube(input, options, true);
    const ColumnLayout& layout = cube.layout();
    Metadata& meta = cube.meta();
    cubeflat::Info info;
    // The lists move into the result, a list of millions of labels is not
    // held twice; each is moved at its last use.
    std::vector<const StringList*> uses;
    for (std::size_t d = 0; d < layout.names.size(); ++d) {
      uses.push_back(layout.code_refs[d]);
      uses.push_back(layout.value_refs[d]);
    }
    const auto take = [&](std::size_t use) {
      const auto later = uses.begin() + static_cast<std::ptrdiff_t>(use) + 1;
      const bool shared = std::find(later, uses.end(), uses[use]) != uses.end();
      return take_list(meta, uses[use], shared);
    };
    for (std::size_t d = 0; d < layout.names.size(); ++d) {
      StringList codes = take(2 * d);
      info.dimensions.push_back(
          {layout.names[d], std::move(codes), take(2 * d + 1)});
      if (meta.dimension_keys.count(layout.names[d]) != 0) info.keys = true;
    }
    info.cells = cell_count(layout.extents);
    info.cell_count = layout.cell_count;
    info.languages = file_languages(meta);
    info.language = meta.language;
    if (input.decodes()) info.encoding = cube.decoder().name();
    info.title = meta.texts.title;
    info.contents = meta.texts.contents;
    info.units = meta.texts.units;
    info.source = meta.texts.source;
    return info;
  });
}

// The data section of a batch reader, a batch at a time.
class BatchCells {
 public:
  virtual ~BatchCells() = default;
  // Fills `writer` up; false once the data section is done.
  virtual bool fill(ArrowWriter& writer) = 0;
  // Counts the rest of the input and throws unless the data section held
  // exactly one value per cell.
  virtual void finish() = 0;
};

// The steps per value are those of write_cells, which keeps its scanner and
// odometer in its own frame for the CSV path's speed; here they live in the
// object, so that the next batch goes on where this one stopped.
template <typename Values>
class ScannedCells final : public BatchCells {
 public:
  ScannedCells(std::istream& in, PreparedCube& cube, const RowFilter& filter)
      : in_(in),
        cube_(cube),
        filter_(filter),
        values_(make_scanner<Values>(in, cube)),
        indices_(cube.layout().names.size(), 0),
        unkept_dims_(filter.unkept_dims) {
    if (cube.decoder().active()) values_.watch_high_bytes();
  }

  [[gnu::flatten]] bool fill(ArrowWriter& writer) override {
    if (ended_) return false;
    const cubeflat::Options& options = cube_.options();
    const ColumnLayout& layout = cube_.layout();
    const std::size_t n_dims = layout.names.size();
    const bool has_filter = filter_.has_filter;
    const bool skip_empty = options.skip_empty;
    const bool symbols = options.markers != cubeflat::Markers::keep;
    TokenDecoder& decoder = cube_.decoder();
    const bool decoding = decoder.active();
    std::vector<std::uint64_t>& indices = indices_;
    std::size_t unkept_dims = unkept_dims_;
    std::string_view value;
    while (values_.next(value)) {
      const std::string_view token = value;  // as the input holds it
      const bool empty_value =
          prepare_value(values_, decoder, decoding, symbols, value);
      const bool row_filtered_out = has_filter && unkept_dims != 0;
      if (!row_filtered_out && !(skip_empty && empty_value) &&
          !writer.write_row(indices, value, empty_value)) [[unlikely]] {
        throw_not_a_number(layout, indices, value, values_.place_of(token));
      }
      const bool complete =
          has_filter ? advance_indices_filtered(indices, layout.extents,
                                                filter_.keep_masks, unkept_dims)
                     : advance_indices(indices, layout.extents);
      if (n_dims == 0 || indices.back() == 0) writer.carried();
      if (complete) {
        complete_ = true;
        break;
      }
      if (writer.full()) {
        unkept_dims_ = unkept_dims;
        return true;
      }
    }
    unkept_dims_ = unkept_dims;
    ended_ = true;
    return false;
  }

  void finish() override {
    // One value per cell so far: the odometer tells how many.
    const ColumnLayout& layout = cube_.layout();
    std::uint64_t count =
        complete_ ? layout.cells : cell_position(indices_, layout.extents);
    count += values_.count_rest();
    check_data_end(in_, values_, layout, count);
  }

 private:
  std::istream& in_;
  PreparedCube& cube_;
  const RowFilter& filter_;
  Values values_;
  std::vector<std::uint64_t> indices_;
  std::size_t unkept_dims_;
  bool complete_ = false;
  bool ended_ = false;
};

std::unique_ptr<BatchCells> batch_cells(std::istream& in, PreparedCube& cube,
                                        const RowFilter& filter) {
  if (cube.layout().key_refs.empty()) {
    return std::make_unique<ScannedCells<TokenScanner>>(in, cube, filter);
  }
  return std::make_unique<ScannedCells<KeysScanner>>(in, cube, filter);
}

std::unique_ptr<std::ifstream> open_input_file(
    const std::string& input_path, const cubeflat::Options& options) {
  auto file = std::make_unique<std::ifstream>();
  open_input(*file, input_path, options);
  return file;
}

cubeflat::Options make_options(bool include_codes, bool include_labels,
                               bool skip_empty,
                               const cubeflat::SelectMap& select) {
  cubeflat::Options options;
  options.include_codes = include_codes;
  options.include_labels = include_labels;
  options.skip_empty = skip_empty;
  options.select = select;
  return options;
}

}  // namespace
}  // namespace cubeflat_detail

using namespace cubeflat_detail;

void cubeflat::convert_stream_binary(std::istream& in, std::ostream& out,
                                     bool include_codes, bool include_labels,
                                     bool skip_empty, const SelectMap& select) {
  convert_to_stream(
      in, out, make_options(include_codes, include_labels, skip_empty, select));
}

void cubeflat::convert_stream_binary(std::istream& in, std::ostream& out,
                                     const Options& options) {
  convert_to_stream(in, out, options);
}

void cubeflat::convert(const std::string& input_path,
                       const std::string& output_path, bool include_codes,
                       bool include_labels, bool skip_empty,
                       const SelectMap& select) {
  convert(input_path, output_path,
          make_options(include_codes, include_labels, skip_empty, select));
}

void cubeflat::convert(const std::string& input_path,
                       const std::string& output_path, const Options& options) {
  std::ifstream in;
  open_input(in, input_path, options);
  // Writing the output truncates it: refuse before that can destroy the
  // input.
  if (is_same_file(input_path, output_path)) {
    throw error_same_file();
  }
  convert_to_file(in, output_path, options);
}

void cubeflat::convert(const std::string& input_path, std::ostream& out,
                       const Options& options) {
  std::ifstream in;
  open_input(in, input_path, options);
  convert_to_stream(in, out, options);
}

void cubeflat::convert(std::istream& in, const std::string& output_path,
                       const Options& options) {
  convert_to_file(in, output_path, options);
}

cubeflat::Info cubeflat::info(std::istream& in, const Options& options) {
  return read_info(in, options);
}

cubeflat::Info cubeflat::info(const std::string& input_path,
                              const Options& options) {
  std::ifstream in;
  open_input(in, input_path, options);
  return read_info(in, options);
}

// Members in the order they are built: the file (when the reader opened
// it), the options the stages refer to and the decoded input, then the
// stages, which are built in the body so that a decoding failure comes out
// as itself.
struct cubeflat::BatchReader::Impl {
  Impl(std::unique_ptr<std::ifstream> file_, std::istream& in,
       const Options& options_, std::size_t batch_rows)
      : file(std::move(file_)), options(options_), input(in, options.encoding) {
    with_input_errors(input, [&] {
      cube.emplace(input, options);
      filter = resolve_select(options.select, cube->layout());
      writer.emplace(cube->layout(), options.include_codes,
                     options.include_labels, options.markers == Markers::flag,
                     batch_rows, max_kept_rows(cube->layout(), filter));
      cells = batch_cells(input.stream(), *cube, filter);
    });
  }

  std::unique_ptr<std::ifstream> file;
  const Options options;
  InputText input;
  std::optional<PreparedCube> cube;
  RowFilter filter;
  std::optional<ArrowWriter> writer;
  std::unique_ptr<BatchCells> cells;
  bool ended = false;
  std::exception_ptr failure;
};

cubeflat::BatchReader::BatchReader(const std::string& input_path,
                                   const Options& options,
                                   std::size_t batch_rows) {
  std::unique_ptr<std::ifstream> file = open_input_file(input_path, options);
  std::istream& in = *file;
  impl_ = std::make_unique<Impl>(std::move(file), in, options, batch_rows);
}

cubeflat::BatchReader::BatchReader(std::istream& in, const Options& options,
                                   std::size_t batch_rows)
    : impl_(std::make_unique<Impl>(nullptr, in, options, batch_rows)) {}

cubeflat::BatchReader::~BatchReader() = default;

void cubeflat::BatchReader::schema(ArrowSchema* out) const {
  impl_->writer->export_schema(out);
}

bool cubeflat::BatchReader::next(ArrowArray* out) {
  Impl& impl = *impl_;
  if (impl.failure) std::rethrow_exception(impl.failure);
  if (impl.ended) return false;
  try {
    with_input_errors(impl.input, [&] {
      // The last rows are handed out only once the data section has ended
      // well: a consumer never gets a short table without an error.
      if (!impl.cells->fill(*impl.writer)) {
        impl.cells->finish();
        impl.ended = true;
      }
    });
  } catch (...) {
    impl.failure = std::current_exception();
    throw;
  }
  if (impl.writer->rows() == 0) return false;
  impl.writer->export_batch(out);
  return true;
}
