// Argument conversion; see arguments.h.
#include "arguments.h"

#include <sys/stat.h>

#include <stdexcept>
#include <utility>

#include "cubeflat/errors.h"

namespace cubeflat_py {

// A str path as the bytes the system knows it by, as os.fsencode() gives
// them: a name that is not UTF-8 comes as str with surrogate escapes
// (os.fsdecode()) and goes back to its bytes.
std::string fs_bytes(const py::handle& path) {
  const auto encoded =
      py::reinterpret_steal<py::bytes>(PyUnicode_EncodeFSDefault(path.ptr()));
  if (!encoded) throw py::error_already_set();
  return encoded;
}

// The file path that `arg` names, or nothing when it is a file object: str
// and os.PathLike objects (pathlib.Path) name paths, as for open(). Bytes
// paths are refused: the str form is the one documented everywhere.
std::optional<std::string> path_of(const py::object& arg) {
  if (py::isinstance<py::bytes>(arg)) {
    throw py::type_error(ERROR_BYTES_PATH);
  }
  if (py::isinstance<py::str>(arg)) {
    return fs_bytes(arg);
  }
  if (!PyObject_HasAttrString(reinterpret_cast<PyObject*>(Py_TYPE(arg.ptr())),
                              "__fspath__")) {
    return std::nullopt;
  }
  const auto path = py::reinterpret_steal<py::object>(PyOS_FSPath(arg.ptr()));
  if (!path) {
    throw py::error_already_set();
  }
  if (py::isinstance<py::bytes>(path)) {
    throw py::type_error(ERROR_BYTES_PATH);
  }
  return fs_bytes(path);
}

std::optional<int> descriptor_of(const py::object& arg) {
  if (py::isinstance<cubeflat::OutputDescriptor>(arg)) {
    return arg.cast<const cubeflat::OutputDescriptor&>().descriptor();
  }
  if (!py::isinstance<py::int_>(arg) || py::isinstance<py::bool_>(arg)) {
    return std::nullopt;
  }
  return arg.cast<int>();
}

// Turns `select` (None or a dict of name -> a str or an iterable of wanted
// values) into the engine's map. Only the shape is checked here; the engine
// decides what matches. str() and the UTF-8 encoding go through Python, so
// their errors (TypeError from iter(), UnicodeEncodeError for lone
// surrogates, anything a __str__ raises) reach the caller unchanged.
cubeflat::SelectMap parse_select(const py::object& select) {
  cubeflat::SelectMap result;
  if (select.is_none()) {
    return result;
  }
  if (!py::isinstance<py::dict>(select)) {
    throw std::runtime_error(ERROR_SELECT_NOT_DICT);
  }
  // A snapshot of the entries, taken from the dict's storage (so a
  // subclass's overridden items() or __iter__ is not consulted) before any
  // Python code runs: str() and iteration below may change or empty the
  // dict, and the snapshot owns every key and value until the loop is done.
  const auto entries =
      py::reinterpret_steal<py::list>(PyDict_Items(select.ptr()));
  if (!entries) {
    throw py::error_already_set();
  }
  for (const py::handle entry : entries) {
    const auto pair = py::reinterpret_borrow<py::tuple>(entry);
    const py::object key = pair[0];
    const py::object value = pair[1];
    std::string name = py::str(key);
    std::vector<std::string> wanted;
    if (py::isinstance<py::str>(value)) {
      // One value, not its characters: {"region": "SC"} wants SC.
      wanted.emplace_back(py::str(value));
    } else {
      for (const py::handle item : py::iter(value)) {
        // The iterator owns the current item while str() runs.
        wanted.emplace_back(py::str(item));
      }
    }
    // The first key with a given str() form wins; later duplicates drop out.
    result.try_emplace(std::move(name), std::move(wanted));
  }
  return result;
}

// A stream conversion runs while sys.stdout has `write` and `flush`, and fails
// with AttributeError otherwise. std::cout itself is left alone: the engine
// never prints, and swapping the process-wide std::cout buffer per call
// would leave it pointing at a freed buffer once two calls on different
// threads (whose write() releases the interpreter lock) end out of order.
void require_stdout_writer() {
  const py::object stdout_ = py::module_::import("sys").attr("stdout");
  // Attribute accessors are lazy: converting them makes the lookups happen.
  const py::object write = stdout_.attr("write");
  const py::object flush = stdout_.attr("flush");
}

// The size of a regular file, the total that progress counts towards; a
// pipe or a device has none.
std::optional<std::uint64_t> file_size(const std::string& path) {
  struct stat st {};
  if (::stat(path.c_str(), &st) != 0 || !S_ISREG(st.st_mode)) {
    return std::nullopt;
  }
  return static_cast<std::uint64_t>(st.st_size);
}

// The whole input, from one read() call that must return bytes.
py::bytes read_all(const py::object& input) {
  const py::object read_method = input.attr("read");
  return read_method();
}

cubeflat::Options::Time parse_time(const std::string& time) {
  if (time == "text") return cubeflat::Options::Time::text;
  if (time == "date") return cubeflat::Options::Time::date;
  throw py::value_error(ERROR_TIME);
}

cubeflat::Options::Contents parse_contents(const std::string& contents) {
  if (contents == "rows") return cubeflat::Options::Contents::rows;
  if (contents == "columns") return cubeflat::Options::Contents::columns;
  throw py::value_error(ERROR_CONTENTS);
}

cubeflat::Markers parse_markers(const std::string& markers) {
  if (markers == "keep") return cubeflat::Markers::keep;
  if (markers == "empty") return cubeflat::Markers::empty;
  if (markers == "flag") return cubeflat::Markers::flag;
  throw py::value_error(ERROR_MARKERS);
}

// None or a str; the engine takes an empty string as "not set".
std::string optional_text(const std::optional<std::string>& text) {
  return text.value_or(std::string());
}

// None passes bytes through; an empty name is no encoding, refused as any
// unknown name is, rather than taken for None.
std::string encoding_option(const std::optional<std::string>& encoding) {
  if (encoding && encoding->empty()) {
    throw cubeflat::Error(cubeflat::ErrorKind::encoding,
                          cubeflat_detail::ERROR_UNKNOWN_ENCODING);
  }
  return optional_text(encoding);
}

// The options of convert() and read(), in the order they are checked.
cubeflat::Options make_options(bool include_codes, bool include_labels,
                               bool skip_empty, const py::object& select,
                               const std::optional<std::string>& encoding,
                               const std::optional<std::string>& language,
                               const std::string& markers) {
  cubeflat::Options options;
  options.include_codes = include_codes;
  options.include_labels = include_labels;
  options.skip_empty = skip_empty;
  options.select = parse_select(select);
  options.encoding = encoding_option(encoding);
  options.language = optional_text(language);
  options.markers = parse_markers(markers);
  return options;
}

void check_progress(const py::object& progress) {
  if (!progress.is_none() && PyCallable_Check(progress.ptr()) == 0) {
    throw py::type_error(ERROR_PROGRESS_NOT_CALLABLE);
  }
}

// Engine text as str: UTF-8 once decoded; raw bytes (encoding None) keep
// every byte through surrogate escapes.
py::str to_str(const std::string& text) {
  PyObject* s = PyUnicode_DecodeUTF8(
      text.data(), static_cast<Py_ssize_t>(text.size()), "surrogateescape");
  if (s == nullptr) throw py::error_already_set();
  return py::reinterpret_steal<py::str>(s);
}

py::object to_str_or_none(const std::optional<std::string>& text) {
  if (!text) return py::none();
  return to_str(*text);
}

py::list to_str_list(const std::vector<std::string>& texts) {
  py::list list;
  for (const std::string& text : texts) list.append(to_str(text));
  return list;
}

void check_on_warning(const py::object& on_warning) {
  if (!on_warning.is_none() && PyCallable_Check(on_warning.ptr()) == 0) {
    throw py::type_error(ERROR_ON_WARNING_NOT_CALLABLE);
  }
}

// The engine's warning hook. The engine may run without the interpreter
// lock, so each message takes it.
std::function<void(const std::string&)> warning_hook(
    std::shared_ptr<WarningTarget> target) {
  return [target = std::move(target)](const std::string& message) {
    const py::gil_scoped_acquire acquire;
    if (!target->enabled) return;
    // Text for people, as error messages are: bytes that are not UTF-8
    // show as \xNN.
    const auto text = py::reinterpret_steal<py::str>(PyUnicode_DecodeUTF8(
        message.data(), static_cast<Py_ssize_t>(message.size()),
        "backslashreplace"));
    if (!text) throw py::error_already_set();
    if (target->on_warning.is_none()) {
      py::module_::import("warnings")
          .attr("warn")(text, py::handle(PyExc_UserWarning));
    } else {
      target->on_warning(text);
    }
  };
}

// `texts` as a list of str, emptying `texts` from the back as it goes: the
// Python strings of a dimension of millions of labels then take the room
// the C++ ones give up, instead of room beside them.
py::list to_str_list_freeing(std::vector<std::string>& texts) {
  py::list list(texts.size());
  while (!texts.empty()) {
    PyList_SET_ITEM(list.ptr(), static_cast<Py_ssize_t>(texts.size() - 1),
                    to_str(texts.back()).release().ptr());
    texts.pop_back();
    if (texts.size() < texts.capacity() / 2) texts.shrink_to_fit();
  }
  texts.shrink_to_fit();
  return list;
}

}  // namespace cubeflat_py
