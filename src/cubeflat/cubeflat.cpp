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
#include "cubeflat/cell_cursor.h"
#include "cubeflat/content_columns.h"
#include "cubeflat/csv_writer.h"
#include "cubeflat/decompress.h"
#include "cubeflat/encoding.h"
#include "cubeflat/errors.h"
#include "cubeflat/input_file.h"
#include "cubeflat/jsonstat_writer.h"
#include "cubeflat/keys_scanner.h"
#include "cubeflat/layout.h"
#include "cubeflat/metadata.h"
#include "cubeflat/output_file.h"
#include "cubeflat/progress.h"
#include "cubeflat/scanner.h"
#include "cubeflat/table_facts.h"
#include "cubeflat/time_periods.h"

namespace cubeflat_detail {
namespace {

// The metadata, decoded into the chosen character set and resolved into
// the chosen language; with the statements of the facts stage when
// `keep_facts`.
Metadata prepare_metadata(InputText& input, BlockHook& hook,
                          const cubeflat::Options& options,
                          TokenDecoder& decoder, bool keep_facts) {
  hook.add_read(input.skipped());
  Metadata meta = read_metadata(input.stream(), hook, input.decodes(),
                                input.utf16(), keep_facts);
  decoder = decode_metadata(input, meta);
  resolve_language(meta, options.language);
  return meta;
}

// Per value of the time dimension, the first day of its period (days since
// 1970-01-01): its code read for TIMEVAL's unit, else its label. Without a
// unit, the first code's letter or length tells it ("2024Q1", "202401").
std::vector<std::int32_t> time_dates(const cubeflat::Info& facts,
                                     const ColumnLayout& layout) {
  if (!facts.time_dimension) throw error_no_time_dimension();
  const std::size_t d = *facts.time_dimension;
  const StringList& codes = *layout.code_refs[d];
  const StringList& labels = *layout.value_refs[d];
  std::string frequency = facts.dimensions[d].time_frequency.value_or("");
  if (frequency.empty() && !codes.empty()) {
    const std::string& first = codes.front();
    const auto letter = std::find_if(first.begin(), first.end(), [](char c) {
      return (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z');
    });
    frequency = letter != first.end() ? std::string(1, *letter)
                : first.size() == 6   ? "M"
                : first.size() == 8   ? "D"
                                      : "A";
  }
  std::vector<std::int32_t> dates;
  dates.reserve(codes.size());
  for (std::size_t v = 0; v < codes.size(); ++v) {
    std::optional<std::int32_t> day = period_start(codes[v], frequency);
    if (!day) day = period_start(labels[v], frequency);
    if (!day) throw error_time_code(frequency, codes[v], layout.names[d]);
    dates.push_back(*day);
  }
  return dates;
}

// Everything a conversion knows before its first output byte. The layout
// refers to the lists in `meta`, so the object stays where it was built.
// `metadata_only`: no table is written, so no code is needed.
class PreparedCube {
 public:
  // `with_facts`: the table's facts are read too (info(), the Arrow
  // schema), once; also whenever the time dimension is asked for as dates.
  PreparedCube(InputText& input, const cubeflat::Options& options,
               bool metadata_only = false, bool with_facts = false)
      : options_(options),
        hook_(options.on_block),
        meta_(prepare_metadata(
            input, hook_, options, decoder_,
            with_facts || options.time == cubeflat::Options::Time::date)),
        layout_(build_layout(meta_, options.include_codes && !metadata_only,
                             options.on_warning)) {
    const bool dates_wanted = options.time == cubeflat::Options::Time::date;
    if (with_facts || dates_wanted) {
      facts_ = read_facts(meta_, layout_, options.language);
    }
    if (dates_wanted) {
      std::vector<std::int32_t> days = time_dates(facts_, layout_);
      dates_ = TimeDates{*facts_.time_dimension, std::move(days)};
    }
    release_default_lists(meta_);
  }
  PreparedCube(const PreparedCube&) = delete;
  PreparedCube& operator=(const PreparedCube&) = delete;

  const cubeflat::Options& options() const { return options_; }
  BlockHook& hook() { return hook_; }
  const ColumnLayout& layout() const { return layout_; }
  const Metadata& meta() const { return meta_; }
  // For a reader done with the cube, which may move its lists out.
  Metadata& meta() { return meta_; }
  TokenDecoder& decoder() { return decoder_; }
  // Read when asked for at construction; empty otherwise.
  cubeflat::Info& facts() { return facts_; }
  // The time dimension's dates under Time::date; null otherwise.
  const TimeDates* dates() const { return dates_ ? &*dates_ : nullptr; }

 private:
  const cubeflat::Options& options_;
  BlockHook hook_;
  TokenDecoder decoder_;
  Metadata meta_;
  const ColumnLayout layout_;
  cubeflat::Info facts_;
  std::optional<TimeDates> dates_;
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

template <typename Values>
DataSection<Values> data_section(std::istream& in, PreparedCube& cube,
                                 const RowFilter& filter) {
  return DataSection<Values>(
      in, make_scanner<Values>(in, cube),
      CellCursor(cube.layout(), filter, cube.options(), cube.decoder()));
}

// Writes one row per cell, as the data section of `in` gives them. The rows
// written before a failure reach the stream before the error goes on.
//
// Flattened (as is ScannedCells::fill), since the loop of DataSection::fill
// is inlined here, where its own attribute no longer reaches; and the
// section lives in this frame.
template <typename Values, typename Writer>
[[gnu::flatten]] void write_cells(std::istream& in, PreparedCube& cube, const RowFilter& filter,
                 Writer& writer) {
  DataSection<Values> section = data_section<Values>(in, cube, filter);
  try {
    section.fill(writer);
    section.count_rest();
  } catch (...) {
    writer.flush();
    throw;
  }
  writer.flush();
  section.check_end();
}

// The data section of `in`, dense or in KEYS form, as rows.
template <typename Writer>
void write_data(std::istream& in, PreparedCube& cube, const RowFilter& filter,
                Writer& writer) {
  if (cube.layout().key_refs.empty()) {
    write_cells<TokenScanner>(in, cube, filter, writer);
  } else {
    write_cells<KeysScanner>(in, cube, filter, writer);
  }
}

bool writes_jsonstat(const cubeflat::Options& options) {
  return options.format == cubeflat::Options::Format::jsonstat;
}

bool writes_content_columns(const cubeflat::Options& options) {
  return options.contents == cubeflat::Options::Contents::columns;
}

// What the contents dimension makes of the table, for a cube prepared with
// its facts; none for one value column. Throws before any output.
std::optional<ContentPlan> content_plan(PreparedCube& cube,
                                        const RowFilter& filter) {
  const cubeflat::Options& options = cube.options();
  if (!writes_content_columns(options)) return std::nullopt;
  if (writes_jsonstat(options)) throw error_contents_jsonstat();
  return plan_content_columns(cube.layout(), filter,
                              cube.facts().contents_dimension,
                              options.include_codes, options.include_labels,
                              options.markers == cubeflat::Markers::flag,
                              cube.dates());
}

// The CSV table with a value column per content: the same data loop,
// through ContentRows.
void write_csv_contents(std::istream& in, PreparedCube& cube,
                        const RowFilter& filter, const ContentPlan& plan,
                        std::ostream& out) {
  const cubeflat::Options& options = cube.options();
  CsvWriter writer(out, plan.layout, options.include_codes,
                   options.include_labels, cube.hook(), plan.time_dates());
  if (plan.with_flag) writer.add_flag_column();
  writer.write_content_header(plan.header_row(), plan.kept.size());
  ContentRows<CsvWriter> rows(writer, plan, options.skip_empty);
  write_data(in, cube, filter, rows);
}

// The options as the JSON-stat writer reads them: JSON is UTF-8, its
// `value` array has a place for every cell, and its numbers need special
// values told apart.
cubeflat::Options format_options(const cubeflat::Options& given) {
  cubeflat::Options options = given;
  if (!writes_jsonstat(options)) return options;
  if (options.encoding.empty()) options.encoding = "auto";
  options.skip_empty = false;
  options.time = cubeflat::Options::Time::text;  // periods stay categories
  if (options.markers == cubeflat::Markers::keep) {
    options.markers = cubeflat::Markers::flag;
  }
  return options;
}

// The dataset of a cube prepared with its facts, the filter resolved.
void write_jsonstat(InputText& input, PreparedCube& cube,
                    const RowFilter& filter, std::ostream& out) {
  const cubeflat::Options& options = cube.options();
  JsonStatWriter writer(out, cube.layout(), filter, cube.facts(),
                        options.markers == cubeflat::Markers::flag,
                        cube.hook());
  writer.write_head();
  write_data(input.stream(), cube, filter, writer);
  writer.finish();
}

void convert_to_stream(InputText& input, std::ostream& out,
                       const cubeflat::Options& options) {
  if (writes_jsonstat(options)) {
    PreparedCube cube(input, options, false, true);
    const RowFilter filter = resolve_select(options.select, cube.layout());
    content_plan(cube, filter);  // refuses contents="columns"
    check_jsonstat_keys(cube.layout(), filter);
    write_jsonstat(input, cube, filter, out);
    return;
  }
  if (writes_content_columns(options)) {
    // The header names the kept contents: the filter comes first.
    PreparedCube cube(input, options, false, true);
    const RowFilter filter = resolve_select(options.select, cube.layout());
    const std::optional<ContentPlan> plan = content_plan(cube, filter);
    write_csv_contents(input.stream(), cube, filter, *plan, out);
    return;
  }
  PreparedCube cube(input, options);
  CsvWriter writer(out, cube.layout(), options.include_codes,
                   options.include_labels, cube.hook(), cube.dates());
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
                       const cubeflat::Options& given) {
  const cubeflat::Options formatted = format_options(given);
  Unpacked unpacked(in, formatted);
  const cubeflat::Options& options = unpacked.options();
  InputText input(unpacked.stream(), options.encoding);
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
void write_table(InputText& input, PreparedCube& cube, const RowFilter& filter,
                 const std::optional<ContentPlan>& plan, std::ostream& out) {
  const cubeflat::Options& options = cube.options();
  if (writes_jsonstat(options)) {
    write_jsonstat(input, cube, filter, out);
    return;
  }
  if (plan) {
    write_csv_contents(input.stream(), cube, filter, *plan, out);
    return;
  }
  CsvWriter writer(out, cube.layout(), options.include_codes,
                   options.include_labels, cube.hook(), cube.dates());
  if (options.markers == cubeflat::Markers::flag) writer.add_flag_column();
  writer.write_header();
  write_data(input.stream(), cube, filter, writer);
}

// The table into a new file beside `output_path`, renamed over it once
// whole; any failure removes the new file (AtomicFile's destructor).
void write_table_atomically(InputText& input, PreparedCube& cube,
                            const RowFilter& filter,
                            const std::optional<ContentPlan>& plan,
                            const std::string& output_path) {
  cubeflat::AtomicFile file(output_path);
  DescriptorBuf buf(file.descriptor());
  std::ostream out(&buf);
  write_table(input, cube, filter, plan, out);
  if (!buf.finish() || !out) {
    throw error_write_output(buf.first_error(), output_path);
  }
  file.commit();
}

void convert_to_file(InputText& input, const std::string& output_path,
                     const cubeflat::Options& options) {
  PreparedCube cube(
      input, options, false,
      writes_jsonstat(options) || writes_content_columns(options));
  const RowFilter filter = resolve_select(options.select, cube.layout());
  const std::optional<ContentPlan> plan = content_plan(cube, filter);
  if (writes_jsonstat(options)) check_jsonstat_keys(cube.layout(), filter);
  if (options.atomic && cubeflat::AtomicFile::replaces(output_path)) {
    write_table_atomically(input, cube, filter, plan, output_path);
    return;
  }
  OutputFile file;
  open_file(file, output_path, std::ios::out | std::ios::trunc,
            options.on_block, error_open_output);
  std::ostream out(&file);
  write_table(input, cube, filter, plan, out);
  // The engine never checks its output while writing: a full disk shows up
  // here.
  if (!file.finish() || !out) {
    throw error_write_output(file.first_error(), output_path);
  }
}

void convert_to_file(std::istream& in, const std::string& output_path,
                     const cubeflat::Options& given) {
  const cubeflat::Options formatted = format_options(given);
  Unpacked unpacked(in, formatted);
  const cubeflat::Options& options = unpacked.options();
  InputText input(unpacked.stream(), options.encoding);
  with_input_errors(input,
                    [&] { convert_to_file(input, output_path, options); });
}

// The table to a descriptor the caller holds. A failed write stops the
// conversion at the next block rather than converting the rest for
// nothing; the rows before it are written either way.
void convert_to_descriptor(std::istream& in, int output_fd,
                           const cubeflat::Options& options) {
  DescriptorBuf buf(output_fd);
  std::ostream out(&buf);
  const auto check = [&buf] {
    if (buf.failed()) throw error_write_output(buf.first_error(), {});
  };
  cubeflat::Options checked = options;
  checked.on_block = [&check, &hook = options.on_block](std::uint64_t read) {
    check();
    if (hook) hook(read);
  };
  try {
    convert_to_stream(in, out, checked);
  } catch (...) {
    buf.finish();  // the rows before the fault, as the stream entries keep
    throw;
  }
  buf.finish();
  check();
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

cubeflat::Info read_info(std::istream& in, const cubeflat::Options& given) {
  Unpacked unpacked(in, given);
  const cubeflat::Options& options = unpacked.options();
  InputText input(unpacked.stream(), options.encoding);
  return with_input_errors(input, [&] {
    PreparedCube cube(input, options, true, true);
    const ColumnLayout& layout = cube.layout();
    Metadata& meta = cube.meta();
    cubeflat::Info info = std::move(cube.facts());
    // Named before the lists move out: value columns take their names.
    const bool with_flag = options.markers == cubeflat::Markers::flag;
    const TimeDates* dates = cube.dates();
    StringList columns_of =
        writes_content_columns(options)
            ? plan_content_columns(layout, RowFilter(), info.contents_dimension,
                                   options.include_codes,
                                   options.include_labels, with_flag, dates)
                  .columns()
            : table_columns(layout.names, options.include_codes,
                            options.include_labels, with_flag,
                            dates != nullptr
                                ? std::optional<std::size_t>(dates->dim)
                                : std::nullopt);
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
      cubeflat::Info::Dimension& dim = info.dimensions[d];
      dim.codes = take(2 * d);
      dim.labels = take(2 * d + 1);
      if (meta.dimension_keys.count(layout.names[d]) != 0) info.keys = true;
    }
    info.columns = std::move(columns_of);
    info.cells = layout.cells;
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
  virtual bool fill(ContentRows<ArrowWriter>& rows) = 0;
  // Counts the rest of the input and throws unless the data section held
  // exactly one value per cell.
  virtual void finish() = 0;
};

template <typename Values>
class ScannedCells final : public BatchCells {
 public:
  ScannedCells(std::istream& in, PreparedCube& cube, const RowFilter& filter)
      : section_(data_section<Values>(in, cube, filter)) {}

  [[gnu::flatten]] bool fill(ArrowWriter& writer) override {
    return section_.fill(writer);
  }

  [[gnu::flatten]] bool fill(ContentRows<ArrowWriter>& rows) override {
    return section_.fill(rows);
  }

  void finish() override {
    section_.count_rest();
    section_.check_end();
  }

 private:
  DataSection<Values> section_;
};

std::unique_ptr<BatchCells> batch_cells(std::istream& in, PreparedCube& cube,
                                        const RowFilter& filter) {
  if (cube.layout().key_refs.empty()) {
    return std::make_unique<ScannedCells<TokenScanner>>(in, cube, filter);
  }
  return std::make_unique<ScannedCells<KeysScanner>>(in, cube, filter);
}

std::unique_ptr<InputFileStream> open_input_file(
    const std::string& input_path, const cubeflat::Options& options) {
  return std::make_unique<InputFileStream>(input_path, options.on_block);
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
  InputFileStream in(input_path, options.on_block);
  // Writing the output truncates it: refuse before that can destroy the
  // input.
  if (is_same_file(input_path, output_path)) {
    throw error_same_file();
  }
  convert_to_file(in, output_path, options);
}

void cubeflat::convert(const std::string& input_path, std::ostream& out,
                       const Options& options) {
  InputFileStream in(input_path, options.on_block);
  convert_to_stream(in, out, options);
}

void cubeflat::convert(std::istream& in, const std::string& output_path,
                       const Options& options) {
  convert_to_file(in, output_path, options);
}

void cubeflat::convert(const std::string& input_path, int output_fd,
                       const Options& options) {
  InputFileStream in(input_path, options.on_block);
  OutputDescriptor(output_fd).refuse_input(input_path);
  convert_to_descriptor(in, output_fd, options);
}

void cubeflat::convert(std::istream& in, int output_fd,
                       const Options& options) {
  convert_to_descriptor(in, output_fd, options);
}

cubeflat::Info cubeflat::info(std::istream& in, const Options& options) {
  return read_info(in, options);
}

cubeflat::Info cubeflat::info(const std::string& input_path,
                              const Options& options) {
  InputFileStream in(input_path, options.on_block);
  return read_info(in, options);
}

// Members in the order they are built: the file (when the reader opened
// it), the options the stages refer to and the decoded input, then the
// stages, which are built in the body so that a decoding failure comes out
// as itself.
struct cubeflat::BatchReader::Impl {
  Impl(std::unique_ptr<InputFileStream> file_, std::istream& in,
       const Options& options_, std::size_t batch_rows)
      : file(std::move(file_)),
        unpacked(in, options_),
        options(unpacked.options()),
        input(unpacked.stream(), options.encoding) {
    with_input_errors(input, [&] {
      cube.emplace(input, options, false, true);
      filter = resolve_select(options.select, cube->layout());
      plan = content_plan(*cube, filter);
      // Without the contents dimension the dates have a place of their own.
      const TimeDates* dates = plan ? plan->time_dates() : cube->dates();
      writer.emplace(plan ? plan->layout : cube->layout(),
                     options.include_codes, options.include_labels,
                     options.markers == Markers::flag, batch_rows,
                     plan ? plan->rows : max_kept_rows(cube->layout(), filter),
                     dates != nullptr ? &dates->days : nullptr,
                     dates != nullptr ? dates->dim : 0);
      if (plan) {
        writer->set_contents(plan->value_columns, plan->kept);
        content_rows.emplace(*writer, *plan, options.skip_empty);
      }
      writer->describe(
          cube->facts(), cube->layout(),
          plan ? std::optional<std::size_t>(plan->dim) : std::nullopt);
      cells = batch_cells(input.stream(), *cube, filter);
    });
  }

  std::unique_ptr<InputFileStream> file;
  Unpacked unpacked;
  const Options options;
  InputText input;
  std::optional<PreparedCube> cube;
  RowFilter filter;
  std::optional<ContentPlan> plan;  // a value column per content
  std::optional<ArrowWriter> writer;
  std::optional<ContentRows<ArrowWriter>> content_rows;
  std::unique_ptr<BatchCells> cells;
  bool ended = false;
  std::exception_ptr failure;
};

cubeflat::BatchReader::BatchReader(const std::string& input_path,
                                   const Options& options,
                                   std::size_t batch_rows) {
  std::unique_ptr<InputFileStream> file = open_input_file(input_path, options);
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
      const bool more = impl.content_rows ? impl.cells->fill(*impl.content_rows)
                                          : impl.cells->fill(*impl.writer);
      if (!more) {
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
