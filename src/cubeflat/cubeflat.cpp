// The engine's entries: they run the stages in order (metadata, layout and
// filter, data scanning, plain or KEYS, CSV or Arrow writing) and own the
// files they open.
#include "cubeflat/cubeflat.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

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

#include "cubeflat/cells/cell_cursor.h"
#include "cubeflat/cells/content_columns.h"
#include "cubeflat/errors.h"
#include "cubeflat/input/decompress.h"
#include "cubeflat/input/input_file.h"
#include "cubeflat/input/keys_scanner.h"
#include "cubeflat/input/scanner.h"
#include "cubeflat/metadata/encoding.h"
#include "cubeflat/metadata/layout.h"
#include "cubeflat/metadata/metadata.h"
#include "cubeflat/metadata/table_facts.h"
#include "cubeflat/metadata/time_periods.h"
#include "cubeflat/progress.h"
#include "cubeflat/writers/arrow_writer.h"
#include "cubeflat/writers/csv_writer.h"
#include "cubeflat/writers/jsonstat_writer.h"
#include "cubeflat/writers/output_file.h"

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
[[gnu::flatten]] void write_cells(std::istream& in, PreparedCube& cube,
                                  const RowFilter& filter, Writer& writer) {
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
  return plan_content_columns(
      cube.layout(), filter, cube.facts().contents_dimension,
      options.include_codes, options.include_labels,
      options.markers == cubeflat::Markers::flag, cube.dates());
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

// The input as the stages read it: the file opened (for a path), then
// decompressed or a zip member, then decoded. Every entry reads through
// one.
class Source {
 public:
  // `opened` runs once a file input is open, before any of it is read.
  Source(const cubeflat::Input& input, const cubeflat::Options& given,
         const std::function<void()>& opened = {})
      : given_(with_member(given, input)),
        file_(open_file(input, given_, opened)),
        unpacked_(file_ ? *file_ : *input.stream(), given_,
                  file_ ? &file_->file() : nullptr),
        text_(unpacked_.stream(), options().encoding) {}
  Source(const Source&) = delete;
  Source& operator=(const Source&) = delete;

  // The caller's options, with the hook counting compressed bytes for
  // compressed input, which is what a progress bar measures.
  const cubeflat::Options& options() const { return unpacked_.options(); }
  InputText& text() { return text_; }

  // Runs `body`; a read error that a UTF-16 decoding failure caused comes
  // out as that failure.
  template <typename Body>
  auto run(const Body& body) {
    return with_input_errors(text_, body);
  }

 private:
  static std::unique_ptr<InputFileStream> open_file(
      const cubeflat::Input& input, const cubeflat::Options& options,
      const std::function<void()>& opened) {
    if (input.path() == nullptr) return nullptr;
    auto file =
        std::make_unique<InputFileStream>(*input.path(), options.on_block);
    if (opened) opened();
    return file;
  }

  static cubeflat::Options with_member(const cubeflat::Options& given,
                                       const cubeflat::Input& input) {
    cubeflat::Options options = given;
    if (!input.member().empty()) options.member = input.member();
    return options;
  }

  const cubeflat::Options given_;
  std::unique_ptr<InputFileStream> file_;
  Unpacked unpacked_;
  InputText text_;
};

// Where the table goes, opened only once the plan is made. A file or a
// descriptor is written through one descriptor buffer, whose first failed
// write stops the conversion at the next block.
class Sink {
 public:
  Sink(const cubeflat::Output& output, const cubeflat::Options& options)
      : output_(output),
        on_temp_file_(options.on_temp_file),
        atomic_(output.kind() == cubeflat::Output::Kind::file &&
                (output.atomic() || options.atomic) &&
                cubeflat::AtomicFile::replaces(output.path())) {}
  Sink(const Sink&) = delete;
  Sink& operator=(const Sink&) = delete;
  ~Sink() {
    // After a failure: the rows before it reach a file or descriptor
    // written in place; a new atomic file is removed by its own destructor.
    if (buf_) buf_->finish();
    if (owned_fd_ >= 0) ::close(owned_fd_);
  }

  // A file is opened here, after the metadata and the filter: a failure
  // before that point leaves an existing file as it was.
  bool opens_file() const {
    return output_.kind() == cubeflat::Output::Kind::file;
  }

  // Throws the output's open errors. `hook` is asked while an open of a
  // FIFO waits for its reader, and may throw to stop.
  std::ostream& open(const std::function<void(std::uint64_t)>& hook) {
    switch (output_.kind()) {
      case cubeflat::Output::Kind::stream:
        return *output_.stream();
      case cubeflat::Output::Kind::descriptor:
        return attach(output_.descriptor());
      case cubeflat::Output::Kind::file:
        if (atomic_) {
          atomic_file_.emplace(output_.path(), on_temp_file_);
          return attach(atomic_file_->descriptor());
        }
        owned_fd_ = open_for_writing(output_.path(), hook);
        return attach(owned_fd_);
    }
    throw std::logic_error("unknown output kind");
  }

  // Throws the first failed write, naming the file (a descriptor has no
  // name); called between blocks and at the end.
  void check() const {
    if (buf_ && buf_->failed()) {
      throw error_write_output(buf_->first_error(), output_.path());
    }
  }

  // Writes what is buffered, closes what was opened here, and renames an
  // atomic file over its path.
  void finish() {
    if (!buf_) return;
    const bool written = buf_->finish() && static_cast<bool>(*out_);
    int error = buf_->first_error();
    out_.reset();
    buf_.reset();
    if (owned_fd_ >= 0) {
      const int fd = std::exchange(owned_fd_, -1);
      if (::close(fd) != 0 && error == 0 && errno != EINTR) error = errno;
    }
    if (!written || error != 0) throw error_write_output(error, output_.path());
    if (atomic_file_) atomic_file_->commit();
  }

 private:
  std::ostream& attach(int fd) {
    buf_ = std::make_unique<DescriptorBuf>(fd);
    out_ = std::make_unique<std::ostream>(buf_.get());
    return *out_;
  }

  // Creates or truncates `path`, as a plain open for writing does. An open
  // that a signal interrupts asks `hook` and is tried again.
  static int open_for_writing(const std::string& path,
                              const std::function<void(std::uint64_t)>& hook) {
    // A path with an embedded NUL would silently name a shorter path.
    if (path.find('\0') != std::string::npos) throw error_open_output(0, path);
    for (;;) {
      const int fd =
          ::open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0666);
      if (fd >= 0) return fd;
      const int reason = errno;
      if (reason != EINTR) throw error_open_output(reason, path);
      if (hook) hook(0);
    }
  }

  const cubeflat::Output& output_;
  const cubeflat::AtomicFile::TempFileHook on_temp_file_;
  const bool atomic_;
  std::optional<cubeflat::AtomicFile> atomic_file_;
  int owned_fd_ = -1;
  std::unique_ptr<DescriptorBuf> buf_;
  std::unique_ptr<std::ostream> out_;
};

// What a conversion knows before its first output byte: the cube, the
// filter and the shape of the table. A filter that names what the file
// lacks is kept for the CSV of one value column, whose header row a stream
// gets before the error.
class Plan {
 public:
  explicit Plan(Source& source)
      : options_(source.options()),
        whole_plan_first_(writes_jsonstat(options_) ||
                          writes_content_columns(options_)),
        cube_(source.text(), options_, false, whole_plan_first_) {
    if (whole_plan_first_) {
      // The header names the kept contents: the filter comes first.
      filter_ = resolve_select(options_.select, cube_.layout());
      contents_ = content_plan(cube_, filter_);
      if (writes_jsonstat(options_)) {
        check_jsonstat_keys(cube_.layout(), filter_, options_.on_warning);
      }
      return;
    }
    try {
      filter_ = resolve_select(options_.select, cube_.layout());
    } catch (const cubeflat::Error&) {
      filter_error_ = std::current_exception();
    }
  }

  void check_filter() const {
    if (filter_error_) std::rethrow_exception(filter_error_);
  }

  // The one switch over the table's writers.
  void write(InputText& input, std::ostream& out) {
    if (writes_jsonstat(options_)) {
      write_jsonstat(input, cube_, filter_, out);
    } else if (contents_) {
      write_csv_contents(input.stream(), cube_, filter_, *contents_, out);
    } else {
      write_csv_rows(input.stream(), out);
    }
  }

 private:
  void write_csv_rows(std::istream& in, std::ostream& out) {
    CsvWriter writer(out, cube_.layout(), options_.include_codes,
                     options_.include_labels, cube_.hook(), cube_.dates());
    if (options_.markers == cubeflat::Markers::flag) writer.add_flag_column();
    writer.write_header();
    if (filter_error_) {
      writer.flush();
      check_filter();
    }
    write_data(in, cube_, filter_, writer);
  }

  const cubeflat::Options& options_;
  // JSON-stat and content columns need the facts, and the filter resolved
  // before their first byte.
  const bool whole_plan_first_;
  PreparedCube cube_;
  RowFilter filter_;
  std::exception_ptr filter_error_;
  std::optional<ContentPlan> contents_;  // a value column per content
};

// The caller's hook, and a check of the output's writes before it.
cubeflat::Options checking_writes(const cubeflat::Options& options,
                                  const Sink& sink) {
  cubeflat::Options checked = options;
  checked.on_block = [&sink, hook = options.on_block](std::uint64_t read) {
    sink.check();
    if (hook) hook(read);
  };
  return checked;
}

bool is_same_file(const std::string& a, const std::string& b) {
  struct stat sa {};
  struct stat sb {};
  if (::stat(a.c_str(), &sa) != 0 || ::stat(b.c_str(), &sb) != 0) return false;
  return sa.st_dev == sb.st_dev && sa.st_ino == sb.st_ino;
}

void refuse_same_file(const cubeflat::Input& input,
                      const cubeflat::Output& output) {
  if (input.path() == nullptr) return;
  if (output.kind() == cubeflat::Output::Kind::file) {
    // Writing the output truncates it: refuse before that can destroy the
    // input.
    if (is_same_file(*input.path(), output.path())) throw error_same_file();
  } else if (output.kind() == cubeflat::Output::Kind::descriptor) {
    cubeflat::OutputDescriptor(output.descriptor()).refuse_input(*input.path());
  }
}

void convert_input(const cubeflat::Input& input, const cubeflat::Output& output,
                   const cubeflat::Options& given) {
  Sink sink(output, given);
  const cubeflat::Options options =
      checking_writes(format_options(given), sink);
  Source source(input, options, [&] { refuse_same_file(input, output); });
  source.run([&] {
    Plan plan(source);
    if (sink.opens_file()) plan.check_filter();
    std::ostream& out = sink.open(source.options().on_block);
    plan.write(source.text(), out);
    sink.finish();
  });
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

cubeflat::Info read_info(const cubeflat::Input& in,
                         const cubeflat::Options& given) {
  Source source(in, given);
  const cubeflat::Options& options = source.options();
  InputText& input = source.text();
  return source.run([&] {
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

void cubeflat::convert(const Input& input, const Output& output,
                       const Options& options) {
  convert_input(input, output, options);
}

void cubeflat::convert_stream_binary(std::istream& in, std::ostream& out,
                                     bool include_codes, bool include_labels,
                                     bool skip_empty, const SelectMap& select) {
  convert(Input::stream(in), Output::stream(out),
          make_options(include_codes, include_labels, skip_empty, select));
}

void cubeflat::convert_stream_binary(std::istream& in, std::ostream& out,
                                     const Options& options) {
  convert(Input::stream(in), Output::stream(out), options);
}

void cubeflat::convert(const std::string& input_path,
                       const std::string& output_path, bool include_codes,
                       bool include_labels, bool skip_empty,
                       const SelectMap& select) {
  convert(Input::file(input_path), Output::file(output_path),
          make_options(include_codes, include_labels, skip_empty, select));
}

void cubeflat::convert(const std::string& input_path,
                       const std::string& output_path, const Options& options) {
  convert(Input::file(input_path), Output::file(output_path), options);
}

void cubeflat::convert(const std::string& input_path, std::ostream& out,
                       const Options& options) {
  convert(Input::file(input_path), Output::stream(out), options);
}

void cubeflat::convert(std::istream& in, const std::string& output_path,
                       const Options& options) {
  convert(Input::stream(in), Output::file(output_path), options);
}

void cubeflat::convert(const std::string& input_path, int output_fd,
                       const Options& options) {
  convert(Input::file(input_path), Output::descriptor(output_fd), options);
}

void cubeflat::convert(std::istream& in, int output_fd,
                       const Options& options) {
  convert(Input::stream(in), Output::descriptor(output_fd), options);
}

cubeflat::Info cubeflat::info(const Input& input, const Options& options) {
  return read_info(input, options);
}

cubeflat::Info cubeflat::info(std::istream& in, const Options& options) {
  return read_info(Input::stream(in), options);
}

cubeflat::Info cubeflat::info(const std::string& input_path,
                              const Options& options) {
  return read_info(Input::file(input_path), options);
}

// Members in the order they are built: the file (when the reader opened
// it), the options the stages refer to and the decoded input, then the
// stages, which are built in the body so that a decoding failure comes out
// as itself.
struct cubeflat::BatchReader::Impl {
  Impl(const Input& in, const Options& given, std::size_t batch_rows)
      : source(in, given), options(source.options()) {
    source.run([&] {
      cube.emplace(source.text(), options, false, true);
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
      cells = batch_cells(source.text().stream(), *cube, filter);
    });
  }

  Source source;
  const Options& options;
  std::optional<PreparedCube> cube;
  RowFilter filter;
  std::optional<ContentPlan> plan;  // a value column per content
  std::optional<ArrowWriter> writer;
  std::optional<ContentRows<ArrowWriter>> content_rows;
  std::unique_ptr<BatchCells> cells;
  bool ended = false;
  std::exception_ptr failure;
};

cubeflat::BatchReader::BatchReader(const Input& input, const Options& options,
                                   std::size_t batch_rows)
    : impl_(std::make_unique<Impl>(input, options, batch_rows)) {}

cubeflat::BatchReader::BatchReader(const std::string& input_path,
                                   const Options& options,
                                   std::size_t batch_rows)
    : BatchReader(Input::file(input_path), options, batch_rows) {}

cubeflat::BatchReader::BatchReader(std::istream& in, const Options& options,
                                   std::size_t batch_rows)
    : BatchReader(Input::stream(in), options, batch_rows) {}

cubeflat::BatchReader::~BatchReader() = default;

void cubeflat::BatchReader::schema(ArrowSchema* out) const {
  impl_->writer->export_schema(out);
}

bool cubeflat::BatchReader::next(ArrowArray* out) {
  Impl& impl = *impl_;
  if (impl.failure) std::rethrow_exception(impl.failure);
  if (impl.ended) return false;
  try {
    impl.source.run([&] {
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
