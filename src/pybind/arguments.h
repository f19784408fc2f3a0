// The arguments of convert(), info() and read() as the engine takes them:
// paths, select, options and hooks; and engine text back as str.
#pragma once

#include <pybind11/pybind11.h>

#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "cubeflat/cubeflat.h"

namespace cubeflat_py {

namespace py = pybind11;

constexpr const char* ERROR_SELECT_NOT_DICT =
    "select must be a dict mapping dimension name to a list of value "
    "codes/labels";
constexpr const char* ERROR_BYTES_PATH =
    "bytes paths are not supported: pass the path as str or os.PathLike "
    "(os.fsdecode() turns bytes into str), or PX data as a file object such "
    "as io.BytesIO(data)";
constexpr const char* ERROR_PROGRESS_NOT_CALLABLE =
    "progress must be None or a callable taking (bytes_read, total_bytes)";
constexpr const char* ERROR_ON_WARNING_NOT_CALLABLE =
    "on_warning must be None or a callable taking the message";
constexpr const char* ERROR_PATH_TYPE =
    "path must be a str or an os.PathLike object";

constexpr const char* ERROR_DESCRIPTOR_TYPE = "fd must be an int";

constexpr const char* ERROR_MARKERS =
    "markers must be one of 'keep', 'empty', 'flag'";
constexpr const char* ERROR_TIME = "time must be one of 'text', 'date'";
constexpr const char* ERROR_CONTENTS =
    "contents must be one of 'rows', 'columns'";

constexpr const char* ERROR_INPUT_TYPE =
    "input must be a path (str or os.PathLike) or a file-like object whose "
    "read() returns bytes";

// Where the engine's warnings go: to `on_warning`, or without one to
// Python's warnings as a UserWarning, whose filters may make it an exception
// that stops the call. Shared by the engine's copies of its hook, so that
// none of them touches a Python reference; `enabled` off keeps the engine's
// leniency and drops the messages.
struct WarningTarget {
  py::object on_warning;
  bool enabled = true;
};

std::string fs_bytes(const py::handle& path);
std::optional<std::string> path_of(const py::object& arg);
// The descriptor an int (not a bool) or an _OutputDescriptor names;
// nullopt for anything else.
std::optional<int> descriptor_of(const py::object& arg);
cubeflat::SelectMap parse_select(const py::object& select);
void require_stdout_writer();
std::optional<std::uint64_t> file_size(const std::string& path);
py::bytes read_all(const py::object& input);
cubeflat::Markers parse_markers(const std::string& markers);
cubeflat::Options::Time parse_time(const std::string& time);
cubeflat::Options::Contents parse_contents(const std::string& contents);
std::string optional_text(const std::optional<std::string>& text);
std::string encoding_option(const std::optional<std::string>& encoding);
cubeflat::Options make_options(bool include_codes, bool include_labels,
                               bool skip_empty, const py::object& select,
                               const std::optional<std::string>& encoding,
                               const std::optional<std::string>& language,
                               const std::string& markers);
void check_progress(const py::object& progress);
py::str to_str(const std::string& text);
py::object to_str_or_none(const std::optional<std::string>& text);
py::list to_str_list(const std::vector<std::string>& texts);
void check_on_warning(const py::object& on_warning);
// The engine's warning hook, taking the interpreter lock for each message.
std::function<void(const std::string&)> warning_hook(
    std::shared_ptr<WarningTarget> target);
py::list to_str_list_freeing(std::vector<std::string>& texts);

}  // namespace cubeflat_py
