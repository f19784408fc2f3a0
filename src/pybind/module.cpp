// Python module `cubeflat`: registers `convert`, which hands its arguments to
// the engine as file paths or as Python file-like objects, in any mix, and
// `info`, which returns the engine's reading of a file's metadata as a dict,
// and `read`, which hands the engine's Arrow batches to DataFrame libraries
// through the Arrow PyCapsule interface. No conversion logic lives here.

#include <pybind11/pybind11.h>
#include <pybind11/stl.h>

#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <exception>
#include <functional>
#include <istream>
#include <memory>
#include <new>
#include <optional>
#include <ostream>
#include <stdexcept>
#include <string>
#include <utility>
#include <vector>

#include "arguments.h"
#include "control.h"
#include "info_dict.h"
#include "interpreter.h"
#include "io_adapters.h"
#include "cubeflat/arrow_abi.h"
#include "cubeflat/cubeflat.h"

namespace py = pybind11;

namespace {

using namespace cubeflat_py;

constexpr const char* CONVERT_DOC =
    "\n"
    "        Convert a PX (PC-Axis) file to CSV.\n"
    "        Args:\n"
    "            input: Input file path (str) or file-like object (must have "
    "read()).\n"
    "            output: Output file path (str) or file-like object (must have "
    "write()).\n"
    "            include_codes: Include code columns (default: False)\n"
    "            include_labels: Include label columns (default: True)\n"
    "                        skip_empty: Skip rows whose value is missing (.) "
    "(default: False)\n"
    "            select: Optional dict mapping a dimension name to the list of "
    "value\n"
    "                    codes (or labels) to keep, e.g. "
    "{\"Tiedot\": [\"ntp-cp\"]}.\n"
    "                    Only rows matching every selected dimension are "
    "emitted, so\n"
    "                    filtering happens in C++ before any CSV is produced. "
    "Unknown\n"
    "                    dimensions or values raise an error. "
    "(default: None = no filter)\n"
    "            # Input must be UTF-8. Only UTF-8 is supported.\n"
    "        ";

constexpr const char* INFO_DOC =
    "\n"
    "        Read the metadata of a PX file, without its data.\n"
    "        Args:\n"
    "            input: Input file path (str) or file-like object (must have "
    "read()),\n"
    "                or a URL (http(s), or any scheme fsspec knows).\n"
    "            encoding: As in convert(); None leaves the text as bytes,\n"
    "                returned as str with surrogate escapes. (default: None)\n"
    "            language: As in convert(). (default: None)\n"
    "            on_warning: As in read(). (default: None)\n"
    "        Returns a dict: \"dimensions\" (list of {\"name\", \"codes\", "
    "\"labels\"} in\n"
    "        output order), \"cells\", \"languages\", \"language\" (the "
    "file's LANGUAGE),\n"
    "        \"encoding\" (used or detected), \"keys\" (data in KEYS form), "
    "\"title\",\n"
    "        \"contents\", \"units\", \"source\" (str or None), \"columns\" "
    "(the\n"
    "        column names of read()'s table for include_codes, include_labels "
    "and\n"
    "        markers and contents, given as for read()); and what the file "
    "says of its\n"
    "        numbers: \"table\" (facts such as matrix, last_updated), "
    "\"notes\",\n"
    "        \"contents_dimension\", \"time_dimension\", \"measures\" "
    "(unit and\n"
    "        decimals per content), \"cell_notes\", \"symbols\", and per "
    "dimension its\n"
    "        code, type, role, elimination, notes, time frequency, value "
    "notes,\n"
    "        precision and parents (see cubeflat.pyi).\n"
    "        ";

py::dict info(const py::object& input,
              const std::optional<std::string>& encoding,
              const std::optional<std::string>& language,
              const py::object& on_warning, bool include_codes,
              bool include_labels, const std::string& markers,
              const std::optional<std::string>& member,
              const std::string& time,
              const std::string& contents) {
  check_on_warning(on_warning);
  cubeflat::Options options;
  options.member = optional_text(member);
  options.time = parse_time(time);
  options.contents = parse_contents(contents);
  options.encoding = encoding_option(encoding);
  options.language = optional_text(language);
  options.include_codes = include_codes;
  options.include_labels = include_labels;
  options.markers = parse_markers(markers);
  auto warnings = std::make_shared<WarningTarget>();
  warnings->on_warning = on_warning;
  options.on_warning = warning_hook(std::move(warnings));
  cubeflat::Info result;
  // A URL is opened by the package and read as the raw file it gives.
  const py::object open_url = url_opener(input);
  const py::object raw =
      !open_url.is_none() ? open_url()
      : is_raw_input(input) ? input
                            : py::object(py::none());
  // Signals only: Ctrl-C stops a long metadata section or an open that
  // waits for a FIFO's writer.
  Control check(py::none(), std::nullopt);
  options.on_block = check.hook();
  if (!raw.is_none()) {
    pyrawistream in(raw);
    in.buf().set_hook(options.on_block);
    result = cubeflat::info(in, options);
  } else if (const std::optional<std::string> in_path = path_of(input)) {
    without_lock([&] { result = cubeflat::info(*in_path, options); });
  } else {
    const Held<py::bytes> data = read_all(input);
    pyistreambuf ibuf(data);
    std::istream in(&ibuf);
    result = cubeflat::info(in, options);
  }
  return info_dict(result);
}

// convert() and, with FORMAT jsonstat, the engine side of to_jsonstat().
template <cubeflat::Options::Format FORMAT>
void convert(const py::object& input, const py::object& output,
             bool include_codes, bool include_labels, bool skip_empty,
             const py::object& select,
             const std::optional<std::string>& encoding,
             const std::optional<std::string>& language,
             const std::string& markers, const py::object& progress,
             const py::object& on_warning, bool atomic,
             const std::optional<std::string>& member,
             const std::string& time,
             const std::string& contents) {
  cubeflat::Options options =
      make_options(include_codes, include_labels, skip_empty, select, encoding,
                   language, markers);
  options.contents = parse_contents(contents);
  options.atomic = atomic;
  options.member = optional_text(member);
  options.time = parse_time(time);
  options.format = FORMAT;
  check_progress(progress);
  check_on_warning(on_warning);
  // Without on_warning a fault of the file stays an error, as it always was.
  if (!on_warning.is_none()) {
    auto warnings = std::make_shared<WarningTarget>();
    warnings->on_warning = on_warning;
    options.on_warning = warning_hook(std::move(warnings));
  }
  const bool reports = !progress.is_none();
  const std::optional<std::string> in_path = path_of(input);
  const std::optional<std::string> out_path = path_of(output);
  // A descriptor (standard output, say) is written by the engine itself.
  const std::optional<int> out_fd =
      out_path ? std::nullopt : descriptor_of(output);
  const auto to_output = [&](auto& in) {
    if (out_path) {
      cubeflat::convert(in, *out_path, options);
    } else {
      cubeflat::convert(in, *out_fd, options);
    }
  };

  if (in_path && (out_path || out_fd)) {
    Control check(progress, reports ? file_size(*in_path) : std::nullopt);
    options.on_block = check.hook();
    // The engine touches no Python object, so other threads may run.
    without_lock([&] { to_output(*in_path); });
    check.finish();
    return;
  }

  if (in_path) {
    // The engine reads and formats without the lock; the adapter takes it
    // for each write().
    pyostreambuf obuf(output.attr("write"), output);
    std::ostream out_stream(&obuf);
    Control check(progress, reports ? file_size(*in_path) : std::nullopt,
                  &obuf);
    options.on_block = check.hook();
    without_lock([&] { cubeflat::convert(*in_path, out_stream, options); });
    obuf.finish();
    check.finish();
    return;
  }

  // A raw file object (a URL opened by cubeflat.remote) is read block by
  // block, never whole.
  if (is_raw_input(input)) {
    pyrawistream in_stream(input);
    const std::optional<std::uint64_t> total =
        reports ? raw_size(input) : std::nullopt;
    if (out_path || out_fd) {
      Control check(progress, total);
      options.on_block = check.hook();
      in_stream.buf().set_hook(options.on_block);
      // Each readinto() takes the lock for itself.
      without_lock([&] { to_output(in_stream); });
      check.finish();
      return;
    }
    require_stdout_writer();
    pyostreambuf obuf(output.attr("write"), output);
    std::ostream out_stream(&obuf);
    Control check(progress, total, &obuf);
    options.on_block = check.hook();
    in_stream.buf().set_hook(options.on_block);
    cubeflat::convert_stream_binary(in_stream, out_stream, options);
    obuf.finish();
    check.finish();
    return;
  }

  if (out_path || out_fd) {
    const Held<py::bytes> data = read_all(input);
    pyistreambuf ibuf(data);
    std::istream in_stream(&ibuf);
    Control check(progress, ibuf.size());
    options.on_block = check.hook();
    // `data` is immutable and referenced until the call ends.
    without_lock([&] { to_output(in_stream); });
    check.finish();
    return;
  }

  // Objects on both sides: the lock stays held, write() is called from
  // inside the engine.
  require_stdout_writer();
  const Held<py::bytes> data = read_all(input);
  pyistreambuf ibuf(data);
  std::istream in_stream(&ibuf);
  pyostreambuf obuf(output.attr("write"), output);
  std::ostream out_stream(&obuf);
  Control check(progress, ibuf.size(), &obuf);
  options.on_block = check.hook();
  cubeflat::convert_stream_binary(in_stream, out_stream, options);
  obuf.finish();
  check.finish();
}

// ---------------------------------------------------------------------------
// read(): the table as Arrow record batches, through the Arrow PyCapsule
// interface, for pyarrow, polars, DuckDB and pandas.

constexpr const char* ERROR_BATCH_ROWS = "batch_rows must be at least 1";

constexpr const char* READ_DOC =
    "Read a PX (PC-Axis) file as a table of Arrow record batches.\n"
    "\n"
    "Returns a reader that pyarrow, polars, DuckDB and pandas take without\n"
    "copies through the Arrow PyCapsule interface: pyarrow.table(r),\n"
    "polars.DataFrame(r), duckdb.sql(\"SELECT ... FROM r\"),\n"
    "r.to_pandas(), r.to_polars(). The columns are those of the CSV header:\n"
    "dimension columns dictionary-encoded, `value` as float64 (null for\n"
    "missing values and markers) and, with markers=\"flag\", `flag`.\n"
    "The metadata is read and `select` resolved here; the data are read a\n"
    "batch at a time by each consumer, so memory holds one batch whatever\n"
    "the file size. Each consumer gets the whole table again.\n"
    "\n"
    "Args:\n"
    "    input: a path (str or os.PathLike), or a file-like object whose\n"
    "        read() returns the whole file as bytes (called once, here), or\n"
    "        a URL (http(s), or any scheme fsspec knows), which each consumer\n"
    "        downloads a block at a time.\n"
    "    include_codes, include_labels, skip_empty, select: as for convert.\n"
    "    encoding, language, markers: as for convert, with other defaults.\n"
    "    batch_rows: rows per record batch (default 65536).\n"
    "    progress: None, or a callable taking (bytes read, total bytes),\n"
    "        called between blocks of input at most ten times a second;\n"
    "        an exception it raises stops the stream.\n"
    "    on_warning: None, or a callable taking a message. A file with a\n"
    "        CODES list of the wrong length is read with its labels as codes\n"
    "        when codes are not asked for; the message goes to on_warning,\n"
    "        or without one to a UserWarning. (convert() takes it too; there\n"
    "        None keeps such a file an error.)\n"
    "    time: 'text' (default) or 'date': a date32 column <dim>_date\n"
    "        after the time dimension's columns, the first day of each\n"
    "        period; a code that is no period of TIMEVAL's unit raises.\n"
    "    contents: 'rows' (default) or 'columns': for a file with a\n"
    "        CONTVARIABLE, one value column per kept content instead of its\n"
    "        dimension column and `value`, named by the label (the code with\n"
    "        include_codes), with the content's unit and decimals as field\n"
    "        metadata, and `<name>_flag` after each with markers='flag'.\n"
    "        skip_empty drops a row only when all its values are missing.\n"
    "        Raises for a file without CONTVARIABLE and for two columns of\n"
    "        one name.\n";


// One stream's reader, and what it reads and reports through. Holds
// Python references: destroyed with the interpreter lock held, the reader
// first.
struct Source {
  py::object data;  // the bytes of a file-like input, an opened URL, or None
  std::unique_ptr<pyistreambuf> buf;
  std::unique_ptr<std::istream> in;
  std::unique_ptr<pyrawistream> raw;  // over an opened URL
  std::unique_ptr<Control> control;
};
struct Producer {
  std::shared_ptr<Source> source;
  std::unique_ptr<cubeflat::BatchReader> reader;
};

// Keeps an engine error that stopped a stream for the reader's own
// conveniences. A Python exception is parked by the Control already, and
// a lack of memory is the consumer's to report.
void keep_engine_error(ErrorSlot& slot, const std::exception_ptr& error) {
  try {
    std::rethrow_exception(error);
  } catch (const py::error_already_set&) {
  } catch (const std::bad_alloc&) {
  } catch (const std::exception&) {
    slot.engine_error = error;
  } catch (...) {
  }
}

// What the binding adds to the engine's stream. Consumers may call it from
// any thread, with or without the interpreter lock (DuckDB's workers have
// none): the lock is given up before the stream's own is taken, since the
// thread inside may need it for the Control. What the stream holds is
// freed with the lock, or leaked once the interpreter is shutting down.
cubeflat::BatchReader::StreamHooks stream_hooks(
    std::shared_ptr<Source> source, const std::shared_ptr<ErrorSlot>& slot) {
  cubeflat::BatchReader::StreamHooks hooks;
  hooks.around_call = [](const std::function<void()>& call) {
    if (PyGILState_Check() != 0) {
      without_lock(call);
    } else {
      call();
    }
  };
  hooks.around_release = [](const std::function<void()>& release) {
    if (interpreter_alive()) with_lock(release);
  };
  hooks.on_end = [control = source->control.get()] { control->finish(); };
  hooks.on_error = [slot](const std::exception_ptr& error) {
    keep_engine_error(*slot, error);
  };
  hooks.keep = std::move(source);
  return hooks;
}

// The names the Arrow PyCapsule interface gives its capsules.
constexpr const char* capsule_name(const ArrowSchema*) { return "arrow_schema"; }
constexpr const char* capsule_name(const ArrowArrayStream*) {
  return "arrow_array_stream";
}

// Frees an exported schema or stream with its capsule, releasing it unless
// a consumer has moved it out (and set its release to null).
template <typename T>
void destroy_capsule(PyObject* capsule) {
  auto* object = static_cast<T*>(
      PyCapsule_GetPointer(capsule, capsule_name(static_cast<T*>(nullptr))));
  if (object == nullptr) {
    PyErr_WriteUnraisable(capsule);
    return;
  }
  if (object->release != nullptr) object->release(object);
  delete object;
}

// An exported schema or stream as the capsule that owns it from here on.
template <typename T>
py::object to_capsule(std::unique_ptr<T> object) {
  PyObject* capsule = PyCapsule_New(object.get(), capsule_name(object.get()),
                                    destroy_capsule<T>);
  if (capsule == nullptr) {
    object->release(object.get());
    throw py::error_already_set();
  }
  static_cast<void>(object.release());  // the capsule owns it now
  return py::reinterpret_steal<py::object>(capsule);
}

// The object read() returns. It keeps the input (a path, the bytes of a
// file-like object, or what opens a URL) and the options; each consumer
// gets a stream of its own, which reads the input from the start (a URL
// anew).
class Reader {
 public:
  Reader(std::string path, py::object data, cubeflat::Options options,
         std::size_t batch_rows, py::object progress,
         std::shared_ptr<WarningTarget> warnings,
         py::object open_url = py::none())
      : path_(std::move(path)),
        data_(std::move(data)),
        open_url_(std::move(open_url)),
        options_(std::move(options)),
        batch_rows_(batch_rows),
        progress_(std::move(progress)),
        warnings_(std::move(warnings)),
        main_thread_(py::module_::import("threading")
                         .attr("main_thread")()
                         .attr("ident")
                         .cast<unsigned long>()),
        slot_(std::make_shared<ErrorSlot>()) {
    if (!open_url_.is_none()) {
      // Each stream's own, once the server has answered.
    } else if (data_.is_none()) {
      total_ = file_size(path_);
    } else {
      total_ = static_cast<std::uint64_t>(PyBytes_GET_SIZE(data_.ptr()));
    }
    // Reading the metadata now raises its errors from read() itself, and
    // its warnings: once, not again for every consumer.
    pending_ = start();
    warnings_->enabled = false;
  }

  py::object arrow_c_stream(const py::object& /*requested_schema*/) {
    // A requested schema is not honoured: the columns are what they are,
    // and the protocol lets the consumer cast.
    Producer producer = pending_ ? *std::exchange(pending_, std::nullopt)
                                 : start();
    auto stream = std::make_unique<ArrowArrayStream>();
    cubeflat::BatchReader::export_stream(
        std::move(producer.reader), stream.get(),
        stream_hooks(std::move(producer.source), slot_));
    return to_capsule(std::move(stream));
  }

  py::object arrow_c_schema() {
    auto schema = std::make_unique<ArrowSchema>();
    if (pending_) {
      pending_->reader->schema(schema.get());
    } else {
      start().reader->schema(schema.get());
    }
    return to_capsule(std::move(schema));
  }

  // Runs `consume(self)`; when the stream stopped on a Python exception
  // (Ctrl-C, a progress callback), that exception is raised instead of the
  // consumer's, which becomes its context.
  // With `engine_errors`, an engine error that stopped the stream is
  // raised as itself too (RuntimeError with its kind), not as the
  // consumer's report of it.
  py::object consume(const py::object& self, const py::object& consume_fn,
                     bool engine_errors = false) {
    slot_->error = py::none();
    slot_->engine_error = nullptr;
    try {
      return consume_fn(self);
    } catch (py::error_already_set& e) {
      py::object original = std::exchange(slot_->error, py::none());
      if (original.is_none()) {
        const std::exception_ptr engine =
            std::exchange(slot_->engine_error, nullptr);
        if (engine && engine_errors) std::rethrow_exception(engine);
        throw;
      }
      PyException_SetContext(original.ptr(), e.value().inc_ref().ptr());
      PyErr_SetObject(reinterpret_cast<PyObject*>(Py_TYPE(original.ptr())),
                      original.ptr());
      throw py::error_already_set();
    }
  }

 private:
  // A new producer, which reads the metadata. Called from Python, so a
  // Python exception that stopped the reading (Ctrl-C, a progress callback)
  // is raised as itself rather than as the engine's runtime error.
  Producer start() {
    slot_->error = py::none();
    try {
      return make_producer();
    } catch (const std::runtime_error&) {
      const py::object original = std::exchange(slot_->error, py::none());
      if (original.is_none()) throw;
      PyErr_SetObject(reinterpret_cast<PyObject*>(Py_TYPE(original.ptr())),
                      original.ptr());
      throw py::error_already_set();
    }
  }

  Producer make_producer() {
    Producer producer;
    producer.source = std::make_shared<Source>();
    Source& source = *producer.source;
    std::optional<std::uint64_t> total = total_;
    if (!open_url_.is_none()) {
      source.data = open_url_();
      total = raw_size(source.data);
    }
    source.control =
        std::make_unique<Control>(progress_, total, slot_, main_thread_);
    cubeflat::Options options = options_;
    // The engine copies the options: the copies share the control, so none
    // of them touches a Python reference.
    options.on_block = source.control->hook();
    if (!open_url_.is_none()) {
      // Batches are read without the lock, maybe on a consumer's thread: a
      // Python exception of the download is kept for the reader's own
      // conveniences, as the control keeps its own.
      source.raw = std::make_unique<pyrawistream>(
          source.data, [slot = slot_](py::error_already_set& e) {
            slot->error = e.value();
            throw std::runtime_error(describe(e));
          });
      source.raw->buf().set_hook(options.on_block);
      producer.reader = std::make_unique<cubeflat::BatchReader>(
          *source.raw, options, batch_rows_);
    } else if (data_.is_none()) {
      without_lock([&] {
        producer.reader = std::make_unique<cubeflat::BatchReader>(
            path_, options, batch_rows_);
      });
    } else {
      source.data = data_;
      source.buf = std::make_unique<pyistreambuf>(
          py::reinterpret_borrow<py::bytes>(data_));
      source.in = std::make_unique<std::istream>(source.buf.get());
      producer.reader = std::make_unique<cubeflat::BatchReader>(
          *source.in, options, batch_rows_);
    }
    return producer;
  }

  const std::string path_;
  const py::object data_;
  const py::object open_url_;
  const cubeflat::Options options_;
  const std::size_t batch_rows_;
  const py::object progress_;
  const std::shared_ptr<WarningTarget> warnings_;
  const unsigned long main_thread_;
  std::optional<std::uint64_t> total_;
  std::shared_ptr<ErrorSlot> slot_;
  std::optional<Producer> pending_;  // built by read(), for the first stream
};

Reader read_table(const py::object& input, bool include_codes,
                  bool include_labels, bool skip_empty,
                  const py::object& select,
                  const std::optional<std::string>& encoding,
                  const std::optional<std::string>& language,
                  const std::string& markers, long long batch_rows,
                  const py::object& progress, const py::object& on_warning,
                  const std::optional<std::string>& member,
                  const std::string& time, const std::string& contents) {
  cubeflat::Options options =
      make_options(include_codes, include_labels, skip_empty, select, encoding,
                   language, markers);
  options.member = optional_text(member);
  options.time = parse_time(time);
  options.contents = parse_contents(contents);
  if (batch_rows < 1) throw py::value_error(ERROR_BATCH_ROWS);
  check_progress(progress);
  check_on_warning(on_warning);
  auto warnings = std::make_shared<WarningTarget>();
  warnings->on_warning = on_warning;
  options.on_warning = warning_hook(warnings);
  const auto rows = static_cast<std::size_t>(batch_rows);
  if (py::object open_url = url_opener(input); !open_url.is_none()) {
    return Reader(std::string(), py::none(), std::move(options), rows,
                  progress, std::move(warnings), std::move(open_url));
  }
  if (std::optional<std::string> path = path_of(input)) {
    return Reader(std::move(*path), py::none(), std::move(options), rows,
                  progress, std::move(warnings));
  }
  if (!py::hasattr(input, "read")) throw py::type_error(ERROR_INPUT_TYPE);
  return Reader(std::string(), read_all(input), std::move(options), rows,
                progress, std::move(warnings));
}

const char* kind_name(cubeflat::ErrorKind kind) {
  switch (kind) {
    case cubeflat::ErrorKind::input: return "input";
    case cubeflat::ErrorKind::output: return "output";
    case cubeflat::ErrorKind::format: return "format";
    case cubeflat::ErrorKind::select: return "select";
    case cubeflat::ErrorKind::encoding: return "encoding";
    case cubeflat::ErrorKind::cancelled: return "cancelled";
  }
  return nullptr;
}

py::object place_or_none(std::uint64_t place) {
  return place != 0 ? py::object(py::int_(place)) : py::object(py::none());
}

// Sets RuntimeError(text). The text may hold bytes of the input that are
// not UTF-8 (the names of a file read without an encoding): they show as
// \xNN. Every error carries `kind` (None for a failure the engine did not
// classify), `line` and `column` (None when unknown); a file error also
// carries the system's reason and the path, as OSError does: `errno` (None
// when unknown) and `filename`.
void raise_runtime_error(const char* text, const cubeflat::Error* engine) {
  const auto message = py::reinterpret_steal<py::object>(PyUnicode_DecodeUTF8(
      text, static_cast<Py_ssize_t>(std::strlen(text)), "backslashreplace"));
  if (!message) return;
  const auto error = py::reinterpret_steal<py::object>(
      PyObject_CallOneArg(PyExc_RuntimeError, message.ptr()));
  if (!error) return;
  try {
    error.attr("kind") = engine != nullptr
                             ? py::object(py::str(kind_name(engine->kind())))
                             : py::object(py::none());
    error.attr("line") =
        place_or_none(engine != nullptr ? engine->line() : 0);
    error.attr("column") =
        place_or_none(engine != nullptr ? engine->column() : 0);
    const auto* file = dynamic_cast<const cubeflat::FileError*>(engine);
    if (file != nullptr) {
      const std::string& path = file->path();
      const auto filename =
          py::reinterpret_steal<py::object>(PyUnicode_DecodeFSDefaultAndSize(
              path.data(), static_cast<Py_ssize_t>(path.size())));
      if (!filename) return;
      error.attr("errno") = place_or_none(
          static_cast<std::uint64_t>(std::max(file->error_number(), 0)));
      error.attr("filename") = filename;
    }
  } catch (py::error_already_set& e) {
    e.restore();
    return;
  }
  PyErr_SetObject(PyExc_RuntimeError, error.ptr());
}

// The engine's failures as RuntimeError; pybind11's own exceptions, which
// derive from std::runtime_error too, keep their types.
void translate_engine_error(std::exception_ptr error) {
  try {
    std::rethrow_exception(error);
  } catch (const py::builtin_exception&) {
    throw;
  } catch (const std::range_error&) {
    throw;
  } catch (const std::overflow_error&) {
    throw;
  } catch (const cubeflat::Error& e) {
    raise_runtime_error(e.what(), &e);
  } catch (const std::runtime_error& e) {
    raise_runtime_error(e.what(), nullptr);
  }
}

}  // namespace

PYBIND11_MODULE(cubeflat, m) {
  py::register_local_exception_translator(translate_engine_error);
  // The extension is one file; its pure-Python submodules (cubeflat.dask)
  // live in the folder `cubeflat` beside it, which __path__ makes it a
  // package of.
  const py::object os_path = py::module_::import("os").attr("path");
  py::list path;
  path.append(os_path.attr("join")(os_path.attr("dirname")(m.attr("__file__")),
                                   "cubeflat"));
  m.attr("__path__") = path;
  // to_parquet lives in cubeflat/parquet.py, which imports pyarrow: loaded
  // when first asked for.
  m.attr("__getattr__") = py::cpp_function(
      [](const std::string& name) -> py::object {
        if (name == "to_parquet") {
          return py::module_::import("cubeflat.parquet").attr("to_parquet");
        }
        if (name == "to_jsonstat") {
          return py::module_::import("cubeflat.jsonstat").attr("to_jsonstat");
        }
        PyErr_Format(PyExc_AttributeError,
                     "module 'cubeflat' has no attribute '%s'", name.c_str());
        throw py::error_already_set();
      },
      py::arg("name"));
  m.def("convert", &convert<cubeflat::Options::Format::csv>, py::arg("input"),
        py::arg("output"), py::arg("include_codes") = false,
        py::arg("include_labels") = true, py::arg("skip_empty") = false,
        py::arg("select") = py::none(), py::kw_only(),
        py::arg("encoding") = py::none(), py::arg("language") = py::none(),
        py::arg("markers") = "keep", py::arg("progress") = py::none(),
        py::arg("on_warning") = py::none(), py::arg("atomic") = false,
        py::arg("member") = py::none(), py::arg("time") = "text",
        py::arg("contents") = "rows",
        CONVERT_DOC);
  // cubeflat.to_jsonstat (cubeflat/jsonstat.py) calls it.
  m.def("_to_jsonstat", &convert<cubeflat::Options::Format::jsonstat>,
        py::arg("input"), py::arg("output"), py::arg("include_codes") = false,
        py::arg("include_labels") = true, py::arg("skip_empty") = false,
        py::arg("select") = py::none(), py::kw_only(),
        py::arg("encoding") = py::none(), py::arg("language") = py::none(),
        py::arg("markers") = "flag", py::arg("progress") = py::none(),
        py::arg("on_warning") = py::none(), py::arg("atomic") = true,
        py::arg("member") = py::none(), py::arg("time") = "text",
        py::arg("contents") = "rows");
  m.def("info", &info, py::arg("input"),
        py::arg("encoding") = py::none(), py::arg("language") = py::none(),
        py::kw_only(), py::arg("on_warning") = py::none(),
        py::arg("include_codes") = false, py::arg("include_labels") = true,
        py::arg("markers") = "flag", py::arg("member") = py::none(),
        py::arg("time") = "text", py::arg("contents") = "rows", INFO_DOC);
  m.def(
      "members",
      [](const py::object& path) {
        const std::optional<std::string> zip_path = path_of(path);
        if (!zip_path) throw py::type_error(ERROR_PATH_TYPE);
        std::vector<std::string> names;
        without_lock([&] { names = cubeflat::members(*zip_path); });
        return to_str_list(names);
      },
      py::arg("path"),
      "members(path) -> list[str]\n\n"
      "The .px members of the zip archive at `path`, as its directory lists "
      "them; read(), convert() and info() take one as member=. Reads the "
      "directory only.");
  m.def("_compressions", &cubeflat::compressions,
        "The compressed formats this build reads, told by their first bytes: "
        "of \"gzip\", \"zstd\", \"xz\", \"bzip2\".");
  m.def(
      "_encoding_name",
      [](const std::string& name) { return cubeflat::encoding_name(name); },
      py::arg("name"),
      "The engine's canonical name of an encoding name (\"auto\" too), or "
      "None when it does not know it.");

  // A file replaced in one step, for writers in Python (to_parquet): write
  // to fileno(), then commit(); leaving the context without commit() removes
  // the new file.
  py::class_<cubeflat::AtomicFile>(m, "_AtomicFile")
      .def(py::init([](const py::object& target_path) {
             const std::optional<std::string> target = path_of(target_path);
             if (!target) throw py::type_error(ERROR_PATH_TYPE);
             return std::make_unique<cubeflat::AtomicFile>(*target);
           }),
           py::arg("path"))
      .def("fileno", &cubeflat::AtomicFile::descriptor)
      .def("commit", &cubeflat::AtomicFile::commit)
      .def("discard", &cubeflat::AtomicFile::discard)
      .def_static("replaces", [](const py::object& target_path) {
        const std::optional<std::string> target = path_of(target_path);
        if (!target) throw py::type_error(ERROR_PATH_TYPE);
        return cubeflat::AtomicFile::replaces(*target);
      })
      .def("__enter__", [](const py::object& self) { return self; })
      .def("__exit__",
           [](cubeflat::AtomicFile& self, const py::args&) { self.discard(); });

  // A descriptor the caller holds, for writers in Python (to_parquet, the
  // command's --info): the engine's same-file check and write errors.
  py::class_<cubeflat::OutputDescriptor>(m, "_OutputDescriptor")
      .def(py::init([](const py::object& fd) {
             const std::optional<int> number = descriptor_of(fd);
             if (!number) throw py::type_error(ERROR_DESCRIPTOR_TYPE);
             return cubeflat::OutputDescriptor(*number);
           }),
           py::arg("fd"))
      .def("fileno", &cubeflat::OutputDescriptor::descriptor)
      .def("refuse_input",
           [](const cubeflat::OutputDescriptor& self, const py::object& input) {
             if (const std::optional<std::string> path = path_of(input)) {
               self.refuse_input(*path);
             }
           },
           py::arg("input"))
      .def("write", [](const cubeflat::OutputDescriptor& self,
                       const py::buffer& data) {
        const py::buffer_info view = data.request();
        const auto size =
            static_cast<std::size_t>(view.size * view.itemsize);
        without_lock(
            [&] { self.write(static_cast<const char*>(view.ptr), size); });
        return size;
      });
  m.def(
      "_check_input",
      [](const py::object& input) {
        if (const std::optional<std::string> path = path_of(input)) {
          cubeflat::check_input(*path);
        }
      },
      py::arg("input"),
      "Raises the engine's open error (EISDIR) when `input` is a path that "
      "names a folder.");

  py::class_<Reader>(m, "Reader",
                     "A PX file as Arrow record batches; made by read().")
      .def("__arrow_c_stream__", &Reader::arrow_c_stream,
           py::arg("requested_schema") = py::none(),
           "A new ArrowArrayStream PyCapsule over the whole table.")
      .def("__arrow_c_schema__", &Reader::arrow_c_schema,
           "The table's schema as an ArrowSchema PyCapsule.")
      .def(
          "_consume",
          [](const py::object& self, const py::object& consume_fn) {
            return self.cast<Reader&>().consume(self, consume_fn, true);
          },
          py::arg("consume"),
          "consume(self); when the stream stopped on an exception of its "
          "own (Ctrl-C, a progress callback, an engine error), that one is "
          "raised instead of the consumer's.")
      .def(
          "to_pandas",
          [](const py::object& self) {
            const py::object table = self.cast<Reader&>().consume(
                self, py::module_::import("pyarrow").attr("table"));
            // The table is this call's own: its columns may be freed as
            // they are converted, one block per column (half the time and
            // the peak memory of the default). Dates become datetime64, a
            // column pandas computes with, not Python date objects.
            return table.attr("to_pandas")(py::arg("split_blocks") = true,
                                           py::arg("self_destruct") = true,
                                           py::arg("date_as_object") = false);
          },
          "The table as a pandas DataFrame (through pyarrow); dimension "
          "columns become categoricals, value float64 with NaN, the dates "
          "of time=\"date\" datetime64.")
      .def(
          "to_polars",
          [](const py::object& self) {
            return self.cast<Reader&>().consume(
                self, py::module_::import("polars").attr("DataFrame"));
          },
          "The table as a polars DataFrame; dimension columns become "
          "categoricals.");

  m.def("read", &read_table, py::arg("input"), py::kw_only(),
        py::arg("include_codes") = false, py::arg("include_labels") = true,
        py::arg("skip_empty") = false, py::arg("select") = py::none(),
        py::arg("encoding") = "auto", py::arg("language") = py::none(),
        py::arg("markers") = "flag", py::arg("batch_rows") = 65536,
        py::arg("progress") = py::none(), py::arg("on_warning") = py::none(),
        py::arg("member") = py::none(), py::arg("time") = "text",
        py::arg("contents") = "rows", READ_DOC);
}
