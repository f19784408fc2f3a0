// Python module `cubeflat`: registers `convert`, which hands its arguments to
// the engine either as file paths or as Python file-like objects, and `info`,
// which returns the engine's reading of a file's metadata as a dict. No
// conversion logic lives here.

#include <pybind11/pybind11.h>
#include <pybind11/stl.h>

#include <cstddef>
#include <exception>
#include <istream>
#include <optional>
#include <ostream>
#include <sstream>
#include <stdexcept>
#include <streambuf>
#include <string>
#include <utility>
#include <vector>

#include "cubeflat/cubeflat.h"

namespace py = pybind11;

namespace {

constexpr const char* ERROR_SELECT_NOT_DICT =
    "select must be a dict mapping dimension name to a list of value "
    "codes/labels";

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
    "                codes (or labels) to keep, e.g. {\"Tiedot\": "
    "[\"ntp-cp\"]}.\n"
    "                Only rows matching every selected dimension are emitted, "
    "so\n"
    "                filtering happens in C++ before any CSV is produced. "
    "Unknown\n"
    "                dimensions or values raise an error. (default: None = no "
    "filter)\n"
    "            encoding: Keyword only. None passes the input's bytes through "
    "unchanged;\n"
    "                \"auto\" detects the character set of each file; a "
    "name such as\n"
    "                \"cp1252\", \"iso-8859-15\" or \"utf-16\" decodes "
    "from it. With an encoding\n"
    "                the CSV is UTF-8 and select matches the decoded text. "
    "(default: None)\n"
    "            language: Keyword only. A language code of the file, e.g. "
    "\"en\", for\n"
    "                names, labels and codes in that language. (default: None "
    "= the\n"
    "                file's default language)\n"
    "            markers: Keyword only. \"keep\" writes PX special values "
    "(\"..\", \"-\") as\n"
    "                they are and treats only \".\" as missing; \"empty\" "
    "writes every one as\n"
    "                an empty, missing field; \"flag\" does the same and adds "
    "a last\n"
    "                column \"flag\" holding the symbol. (default: \"keep\")\n"
    "        ";

constexpr const char* INFO_DOC =
    "\n"
    "        Read the metadata of a PX file, without its data.\n"
    "        Args:\n"
    "            input: Input file path (str) or file-like object (must have "
    "read()).\n"
    "            encoding: As in convert(); None leaves the text as bytes,\n"
    "                returned as str with surrogate escapes. (default: None)\n"
    "            language: As in convert(). (default: None)\n"
    "        Returns a dict: \"dimensions\" (list of {\"name\", \"codes\", "
    "\"labels\"} in\n"
    "        output order), \"cells\", \"languages\", \"language\" (the "
    "file's LANGUAGE),\n"
    "        \"encoding\" (used or detected), \"keys\" (data in KEYS form), "
    "\"title\",\n"
    "        \"contents\", \"units\", \"source\" (str or None).\n"
    "        ";

constexpr const char* ERROR_MARKERS =
    "markers must be one of 'keep', 'empty', 'flag'";

// Turns `select` (None or a dict of name -> iterable of wanted values) into
// the engine's map. Only the shape is checked here; the engine decides what
// matches. str() and the UTF-8 encoding go through Python, so their errors
// (TypeError from iter(), UnicodeEncodeError for lone surrogates, anything a
// __str__ raises) reach the caller unchanged.
cubeflat::SelectMap parse_select(const py::object& select) {
  cubeflat::SelectMap result;
  if (select.is_none()) {
    return result;
  }
  if (!py::isinstance<py::dict>(select)) {
    throw std::runtime_error(ERROR_SELECT_NOT_DICT);
  }
  // Walks the dict's storage directly (PyDict_Next), so a subclass's
  // overridden items() or __iter__ is not consulted.
  for (auto [key, value] : py::reinterpret_borrow<py::dict>(select)) {
    std::string name = py::str(key);
    std::vector<std::string> wanted;
    for (py::handle item : py::iter(value)) {
      wanted.emplace_back(py::str(item));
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

// Engine text as str: UTF-8 once decoded; raw bytes (encoding None) keep
// every byte through surrogate escapes.
py::str to_str(const std::string& text) {
  PyObject* s = PyUnicode_DecodeUTF8(text.data(),
                                     static_cast<Py_ssize_t>(text.size()),
                                     "surrogateescape");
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

py::dict info(const py::object& input,
              const std::optional<std::string>& encoding,
              const std::optional<std::string>& language) {
  cubeflat::Options options;
  options.encoding = optional_text(encoding);
  options.language = optional_text(language);
  cubeflat::Info result;
  if (py::isinstance<py::str>(input)) {
    const auto in_path = input.cast<std::string>();
    py::gil_scoped_release release;
    result = cubeflat::info(in_path, options);
  } else {
    py::bytes pydata = input.attr("read")();
    char* data = nullptr;
    Py_ssize_t size = 0;
    if (PyBytes_AsStringAndSize(pydata.ptr(), &data, &size) != 0) {
      throw py::error_already_set();
    }
    std::istringstream in(std::string(data, static_cast<std::size_t>(size)));
    result = cubeflat::info(in, options);
  }
  py::list dimensions;
  for (const cubeflat::Info::Dimension& d : result.dimensions) {
    py::dict dim;
    dim["name"] = to_str(d.name);
    dim["codes"] = to_str_list(d.codes);
    dim["labels"] = to_str_list(d.labels);
    dimensions.append(dim);
  }
  py::dict out;
  out["dimensions"] = dimensions;
  out["cells"] = py::int_(result.cells);
  out["languages"] = to_str_list(result.languages);
  out["language"] = to_str_or_none(result.language);
  out["encoding"] = to_str_or_none(result.encoding);
  out["keys"] = py::bool_(result.keys);
  out["title"] = to_str_or_none(result.title);
  out["contents"] = to_str_or_none(result.contents);
  out["units"] = to_str_or_none(result.units);
  out["source"] = to_str_or_none(result.source);
  return out;
}

void convert(const py::object& input, const py::object& output,
             bool include_codes, bool include_labels, bool skip_empty,
             const py::object& select,
             const std::optional<std::string>& encoding,
             const std::optional<std::string>& language,
             const std::string& markers) {
  // Collects engine output and hands it to a Python write() in blocks of at
  // least FLUSH_THRESHOLD bytes, so Python sees one call per block, not per
  // row. The put area stays unset: every write reaches xsputn/overflow and
  // `buffer` is the only buffering.
  //
  // The first failure (write() raising, or an allocation failing) is kept,
  // the failed block is dropped and write() is not called again. The stream
  // on top goes bad and the engine, which never checks it, runs to its end;
  // finish() then raises the kept error. The destructor only delivers what is
  // left and never throws: it also runs while an engine error unwinds, and
  // that error takes precedence.
  class pyostreambuf : public std::streambuf {
   public:
    enum : std::size_t { FLUSH_THRESHOLD = 65536 };

    explicit pyostreambuf(py::object pywrite_) : pywrite(std::move(pywrite_)) {
      buffer.reserve(FLUSH_THRESHOLD);
    }

    ~pyostreambuf() override { sync(); }

    pyostreambuf(const pyostreambuf&) = delete;
    pyostreambuf& operator=(const pyostreambuf&) = delete;

    // Final flush on the normal path; raises the first failure, if any.
    void finish() {
      sync();
      if (error) {
        std::rethrow_exception(error);
      }
    }

   protected:
    int sync() override {
      if (error) {
        return -1;
      }
      if (buffer.empty()) {
        return 0;
      }
      try {
        py::bytes block(buffer.data(), buffer.size());
        pywrite(block);
        buffer.clear();
        return 0;
      } catch (...) {
        fail();
        return -1;
      }
    }

    std::streamsize xsputn(const char* s, std::streamsize n) override {
      if (error) {
        return 0;
      }
      try {
        buffer.append(s, static_cast<std::size_t>(n));
      } catch (...) {
        fail();
        return 0;
      }
      if (buffer.size() >= FLUSH_THRESHOLD && sync() != 0) {
        return 0;
      }
      return n;
    }

    int_type overflow(int_type c) override {
      if (traits_type::eq_int_type(c, traits_type::eof())) {
        return c;
      }
      if (error) {
        return traits_type::eof();
      }
      try {
        buffer.push_back(traits_type::to_char_type(c));
      } catch (...) {
        fail();
        return traits_type::eof();
      }
      if (buffer.size() >= FLUSH_THRESHOLD && sync() != 0) {
        return traits_type::eof();
      }
      return c;
    }

   private:
    // Keeps the exception in flight and frees the block that failed.
    void fail() {
      error = std::current_exception();
      std::string().swap(buffer);
    }

    py::object pywrite;
    std::string buffer;
    std::exception_ptr error;
  };

  // Read-only view of the bytes object that read() returned: the engine reads
  // the caller's bytes in place instead of copies. The object is immutable
  // and stays referenced, and the interpreter lock is held, for the whole
  // call. No put area and the default pbackfail, so nothing is ever written
  // through the const_cast below.
  class pyistreambuf : public std::streambuf {
   public:
    pyistreambuf(const char* data, std::size_t size) {
      char* begin = const_cast<char*>(data);
      setg(begin, begin, begin + size);
    }

   protected:
    pos_type seekoff(off_type off, std::ios_base::seekdir dir,
                     std::ios_base::openmode which) override {
      if ((which & std::ios_base::in) == 0) {
        return pos_type(off_type(-1));
      }
      off_type base = 0;
      if (dir == std::ios_base::cur) {
        base = gptr() - eback();
      } else if (dir == std::ios_base::end) {
        base = egptr() - eback();
      }
      return seekpos(pos_type(base + off), which);
    }

    pos_type seekpos(pos_type pos, std::ios_base::openmode which) override {
      const off_type target = pos;
      if ((which & std::ios_base::in) == 0 || target < 0 ||
          target > egptr() - eback()) {
        return pos_type(off_type(-1));
      }
      setg(eback(), eback() + target, egptr());
      return pos;
    }
  };

  cubeflat::Options options;
  options.include_codes = include_codes;
  options.include_labels = include_labels;
  options.skip_empty = skip_empty;
  options.select = parse_select(select);
  options.encoding = optional_text(encoding);
  options.language = optional_text(language);
  options.markers = parse_markers(markers);

  if (py::isinstance<py::str>(input) && py::isinstance<py::str>(output)) {
    const auto in_path = input.cast<std::string>();
    const auto out_path = output.cast<std::string>();
    // The engine touches no Python object, so other threads may run.
    py::gil_scoped_release release;
    cubeflat::convert(in_path, out_path, options);
    return;
  }

  require_stdout_writer();
  py::object read_method = input.attr("read");
  py::bytes pydata = read_method();
  char* data = nullptr;
  Py_ssize_t size = 0;
  if (PyBytes_AsStringAndSize(pydata.ptr(), &data, &size) != 0) {
    throw py::error_already_set();
  }
  pyistreambuf ibuf(data, static_cast<std::size_t>(size));
  std::istream in_stream(&ibuf);
  pyostreambuf obuf(output.attr("write"));
  std::ostream out_stream(&obuf);
  cubeflat::convert_stream_binary(in_stream, out_stream, options);
  obuf.finish();
}

}  // namespace

PYBIND11_MODULE(cubeflat, m) {
  m.def("convert", &convert, py::arg("input"), py::arg("output"),
        py::arg("include_codes") = false, py::arg("include_labels") = true,
        py::arg("skip_empty") = false, py::arg("select") = py::none(),
        py::kw_only(), py::arg("encoding") = py::none(),
        py::arg("language") = py::none(), py::arg("markers") = "keep",
        CONVERT_DOC);
  m.def("info", &info, py::arg("input"),
        py::arg("encoding") = py::none(), py::arg("language") = py::none(),
        INFO_DOC);
}
