// convert(), to_jsonstat()'s engine side and info(): the arguments turned
// into the engine's options, input and output, and one engine call.
#include <pybind11/pybind11.h>
#include <pybind11/stl.h>

#include <memory>
#include <optional>
#include <string>
#include <utility>

#include "arguments.h"
#include "bindings.h"
#include "control.h"
#include "cubeflat/cubeflat.h"
#include "endpoints.h"
#include "info_dict.h"
#include "interpreter.h"
#include "temp_files.h"

namespace cubeflat_py {

namespace {

// Help text of convert(); _to_jsonstat below is registered with none of its own.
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

// Help text of info(), registered with it at the end of bind_convert.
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

// Reads only the metadata and returns it as a dict: the options are checked and set, the input
// made, and the engine run once under a Control that carries no progress.
py::dict info(const py::object& input,
              const std::optional<std::string>& encoding,
              const std::optional<std::string>& language,
              const py::object& on_warning, bool include_codes,
              bool include_labels, const std::string& markers,
              const std::optional<std::string>& member, const std::string& time,
              const std::string& contents) {
  // Checked before anything else, so a non-callable on_warning raises TypeError before any option
  // is parsed or the input is touched.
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
  // Unlike convert(), the hook is always set: with on_warning None each message goes to
  // warnings.warn as a UserWarning, whose filters may turn it into an exception.
  auto warnings = std::make_shared<WarningTarget>();
  warnings->on_warning = on_warning;
  options.on_warning = warning_hook(std::move(warnings));
  // The input is made only after every option has been parsed, so a bad time, contents or markers
  // value fails before any file is opened.
  const std::unique_ptr<PyInput> in = PyInput::make(input);
  // Signals only: Ctrl-C stops a long metadata section or an open that
  // waits for a FIFO's writer.
  Control check(py::none(), std::nullopt);
  // The same hook goes to the input as well, so that waits inside the input (an open blocked on a
  // FIFO) are checked for Ctrl-C, not only the engine's blocks.
  options.on_block = check.hook();
  in->set_hook(options.on_block);
  cubeflat::Info result;
  // The engine runs without the interpreter lock unless the input reads through Python objects.
  run_engine(!in->reads_python(),
             [&] { result = cubeflat::info(in->engine(), options); });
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
             const std::optional<std::string>& member, const std::string& time,
             const std::string& contents) {
  // Checks run in the order select, encoding, markers, then contents and time; progress and
  // on_warning come after them, so a bad select is reported before a non-callable progress.
  cubeflat::Options options =
      make_options(include_codes, include_labels, skip_empty, select, encoding,
                   language, markers);
  options.contents = parse_contents(contents);
  options.on_temp_file = TempFiles::hook();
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
  // The output is only constructed here; it is opened after the input is made, so a failure making
  // the input comes before the output is opened.
  PyOutput out(output, atomic);
  // A Python input and a Python writer: the call holds the interpreter
  // lock throughout, write() called from inside the engine. Otherwise the
  // engine runs without it and each adapter takes it for itself.
  const bool holds_lock = out.writes_python() && !path_of(input);
  // Runs before the input is made, so a sys.stdout lacking write or flush raises AttributeError
  // before anything starts.
  if (holds_lock) require_stdout_writer();
  const std::unique_ptr<PyInput> in = PyInput::make(input);
  out.open();
  // The input's total is asked for only when there is progress to report. out.writer() lets the
  // hook rethrow a failed write() at the next block.
  Control check(progress, progress.is_none() ? std::nullopt : in->total(),
                out.writer());
  options.on_block = check.hook();
  in->set_hook(options.on_block);
  run_engine(!holds_lock,
             [&] { cubeflat::convert(in->engine(), out.engine(), options); });
  // The output is finished before the final progress report, so a failure in finish() raises
  // without a last callback.
  out.finish();
  check.finish();
}

}  // namespace

// Registers three functions. _to_jsonstat shares convert's template with the jsonstat format, but
// its defaults are markers "flag" and atomic true, and it has no help text.
void bind_convert(py::module_& m) {
  // input, output, include_codes, include_labels, skip_empty and select may be passed by position;
  // everything after py::kw_only() is keyword-only.
  m.def("convert", &convert<cubeflat::Options::Format::csv>, py::arg("input"),
        py::arg("output"), py::arg("include_codes") = false,
        py::arg("include_labels") = true, py::arg("skip_empty") = false,
        py::arg("select") = py::none(), py::kw_only(),
        py::arg("encoding") = py::none(), py::arg("language") = py::none(),
        py::arg("markers") = "keep", py::arg("progress") = py::none(),
        py::arg("on_warning") = py::none(), py::arg("atomic") = false,
        py::arg("member") = py::none(), py::arg("time") = "text",
        py::arg("contents") = "rows", CONVERT_DOC);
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
  // Only input, encoding and language may be passed by position. markers defaults to "flag" here,
  // where convert() uses "keep".
  m.def("info", &info, py::arg("input"), py::arg("encoding") = py::none(),
        py::arg("language") = py::none(), py::kw_only(),
        py::arg("on_warning") = py::none(), py::arg("include_codes") = false,
        py::arg("include_labels") = true, py::arg("markers") = "flag",
        py::arg("member") = py::none(), py::arg("time") = "text",
        py::arg("contents") = "rows", INFO_DOC);
}

}  // namespace cubeflat_py
