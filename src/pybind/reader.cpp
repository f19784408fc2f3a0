// read(): the table as Arrow record batches, through the Arrow PyCapsule
// interface, for pyarrow, polars, DuckDB and pandas.
#include <pybind11/pybind11.h>
#include <pybind11/stl.h>

#include <cstddef>
#include <cstdint>
#include <exception>
#include <functional>
#include <memory>
#include <new>
#include <optional>
#include <stdexcept>
#include <string>
#include <utility>

#include "arguments.h"
#include "bindings.h"
#include "control.h"
#include "cubeflat/cubeflat.h"
#include "cubeflat/writers/arrow_abi.h"
#include "endpoints.h"
#include "interpreter.h"

namespace cubeflat_py {

namespace {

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
    "Ctrl-C stops the stream at its next block. r.to_arrow(), r.to_pandas()\n"
    "and r.to_polars() then raise KeyboardInterrupt; a consumer that reads\n"
    "the stream itself reports it as its own error instead (pyarrow.table(r)\n"
    "raises ArrowInvalid('KeyboardInterrupt'), polars ComputeError), as\n"
    "the stream's interface carries only a message.\n"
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
  std::unique_ptr<PyInput> input;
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
constexpr const char* capsule_name(const ArrowSchema*) {
  return "arrow_schema";
}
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
  Reader(std::unique_ptr<PyInput> input, cubeflat::Options options,
         std::size_t batch_rows, py::object progress,
         std::shared_ptr<WarningTarget> warnings)
      : options_(std::move(options)),
        batch_rows_(batch_rows),
        progress_(std::move(progress)),
        warnings_(std::move(warnings)),
        main_thread_(py::module_::import("threading")
                         .attr("main_thread")()
                         .attr("ident")
                         .cast<unsigned long>()),
        slot_(std::make_shared<ErrorSlot>()) {
    // Reading the metadata now raises its errors from read() itself, and
    // its warnings: once, not again for every consumer.
    first_ = std::move(input);
    pending_ = start();
    warnings_->enabled = false;
  }

  py::object arrow_c_stream(const py::object& /*requested_schema*/) {
    // A requested schema is not honoured: the columns are what they are,
    // and the protocol lets the consumer cast.
    Producer producer =
        pending_ ? *std::exchange(pending_, std::nullopt) : start();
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
  // A new producer, which reads the metadata of a new input over what
  // read() was given (a URL downloaded anew). Called from Python,
  // so a Python exception that stopped the reading (Ctrl-C, a progress
  // callback) is raised as itself rather than as the engine's error.
  Producer start() {
    slot_->error = py::none();
    try {
      // Batches are read without the lock, maybe on a consumer's thread: a
      // Python exception of a download is kept for the reader's own
      // conveniences, as the control keeps its own.
      return make_producer(
          first_->open_again([slot = slot_](py::error_already_set& e) {
            slot->error = e.value();
            throw std::runtime_error(describe(e));
          }));
    } catch (const std::runtime_error&) {
      const py::object original = std::exchange(slot_->error, py::none());
      if (original.is_none()) throw;
      PyErr_SetObject(reinterpret_cast<PyObject*>(Py_TYPE(original.ptr())),
                      original.ptr());
      throw py::error_already_set();
    }
  }

  Producer make_producer(std::unique_ptr<PyInput> input) {
    Producer producer;
    producer.source = std::make_shared<Source>();
    Source& source = *producer.source;
    source.control = std::make_unique<Control>(progress_, input->total(), slot_,
                                               main_thread_);
    cubeflat::Options options = options_;
    // The engine copies the options: the copies share the control, so none
    // of them touches a Python reference.
    options.on_block = source.control->hook();
    input->set_hook(options.on_block);
    source.input = std::move(input);
    run_engine(!source.input->reads_python(), [&] {
      producer.reader = std::make_unique<cubeflat::BatchReader>(
          source.input->engine(), options, batch_rows_);
    });
    return producer;
  }

  const cubeflat::Options options_;
  const std::size_t batch_rows_;
  const py::object progress_;
  const std::shared_ptr<WarningTarget> warnings_;
  const unsigned long main_thread_;
  std::shared_ptr<ErrorSlot> slot_;
  std::unique_ptr<PyInput> first_;   // what every consumer reads anew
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
  return Reader(PyInput::make(input, true), std::move(options),
                static_cast<std::size_t>(batch_rows), progress,
                std::move(warnings));
}

}  // namespace

void bind_read(py::module_& m) {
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
          "to_arrow",
          [](const py::object& self) {
            return self.cast<Reader&>().consume(
                self, py::module_::import("pyarrow").attr("table"));
          },
          "The table as a pyarrow Table. Unlike pyarrow.table(r), which "
          "reports any stop of the stream as ArrowInvalid, Ctrl-C raises "
          "KeyboardInterrupt and a progress callback's exception itself.")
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

}  // namespace cubeflat_py
