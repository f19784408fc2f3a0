// The Arrow C stream over a BatchReader: the interface through which
// pyarrow, polars and DuckDB pull batches, from any thread, one call at a
// time, with the stream's first failure kept for every later call.
#include <cxxabi.h>

#include <cerrno>
#include <cstdio>
#include <exception>
#include <functional>
#include <memory>
#include <mutex>
#include <new>
#include <string>
#include <string_view>
#include <utility>

#include "cubeflat/cubeflat.h"
#include "cubeflat/errors.h"
#include "cubeflat/metadata/charset.h"
#include "cubeflat/writers/arrow_abi.h"

namespace cubeflat_detail {
namespace {

using StreamHooks = cubeflat::BatchReader::StreamHooks;

// `text` as valid UTF-8: each byte that breaks it is written as \xNN, as
// Python's "backslashreplace" decodes it. Consumers take a stream's error
// text for UTF-8.
std::string escaped_utf8(std::string_view text) {
  std::string out;
  for (;;) {
    const std::size_t bad = charset::find_invalid_utf8(text);
    if (bad == charset::NPOS) return out.append(text);
    out.append(text.substr(0, bad));
    char escape[8];
    std::snprintf(escape, sizeof escape, "\\x%02x",
                  static_cast<unsigned>(static_cast<unsigned char>(text[bad])));
    out.append(escape);
    text.remove_prefix(bad + 1);
  }
}

// What an ArrowArrayStream points to. Members are destroyed in reverse
// order: the reader before what it reads (`hooks.keep`).
struct StreamState {
  StreamHooks hooks;
  std::unique_ptr<cubeflat::BatchReader> reader;
  std::mutex mutex;
  bool ended = false;
  int error_code = 0;
  std::string last_error;

  // Runs `step` with the stream's lock, inside hooks.around_call; the
  // first exception fails the stream, for this call and every later one.
  template <typename Step>
  int run(const Step& step) {
    // An around_call that skips the call must not pass for the end of
    // the data.
    int result = EINVAL;
    const std::function<void()> locked_step = [&] {
      const std::lock_guard<std::mutex> lock(mutex);
      if (error_code == 0) {
        try {
          step();
          result = 0;
          return;
        } catch (abi::__forced_unwind&) {
          // The thread ends here, with the batch it was building: the
          // stream cannot go on. The unwind must go on too.
          error_code = EINVAL;
          last_error = ERROR_STREAM_THREAD_ENDED;
          throw;
        } catch (...) {
          fail(std::current_exception());
        }
      }
      result = error_code;
    };
    if (hooks.around_call) {
      hooks.around_call(locked_step);
    } else {
      locked_step();
    }
    return result;
  }

  void fail(const std::exception_ptr& error) noexcept {
    error_code = EINVAL;
    try {
      std::rethrow_exception(error);
    } catch (const std::bad_alloc&) {
      error_code = ENOMEM;
      last_error = ERROR_STREAM_OUT_OF_MEMORY;
    } catch (const std::exception& e) {
      try {
        last_error = escaped_utf8(e.what());
      } catch (...) {
        // Short enough for the string's own buffer: no allocation.
        error_code = ENOMEM;
        last_error = ERROR_STREAM_OUT_OF_MEMORY;
      }
    } catch (...) {
      last_error = ERROR_STREAM_UNKNOWN;
    }
    if (hooks.on_error) hooks.on_error(error);
  }
};

StreamState& state_of(ArrowArrayStream* stream) {
  return *static_cast<StreamState*>(stream->private_data);
}

int get_schema(ArrowArrayStream* stream, ArrowSchema* out) {
  out->release = nullptr;
  StreamState& state = state_of(stream);
  return state.run([&] { state.reader->schema(out); });
}

int get_next(ArrowArrayStream* stream, ArrowArray* out) {
  out->release = nullptr;
  StreamState& state = state_of(stream);
  return state.run([&] {
    if (state.reader->next(out)) return;
    out->release = nullptr;
    if (state.ended) return;
    state.ended = true;
    if (state.hooks.on_end) state.hooks.on_end();
  });
}

const char* get_last_error(ArrowArrayStream* stream) {
  const StreamState& state = state_of(stream);
  return state.error_code != 0 ? state.last_error.c_str() : nullptr;
}

void release(ArrowArrayStream* stream) {
  if (stream->release == nullptr) return;
  auto* state = static_cast<StreamState*>(stream->private_data);
  const auto around = std::move(state->hooks.around_release);
  if (around) {
    around([state] { delete state; });
  } else {
    delete state;
  }
  stream->release = nullptr;
  stream->private_data = nullptr;
}

}  // namespace
}  // namespace cubeflat_detail

void cubeflat::BatchReader::export_stream(std::unique_ptr<BatchReader> reader,
                                          ArrowArrayStream* out,
                                          StreamHooks hooks) {
  using namespace cubeflat_detail;
  auto state = std::make_unique<StreamState>();
  state->hooks = std::move(hooks);
  state->reader = std::move(reader);
  out->get_schema = get_schema;
  out->get_next = get_next;
  out->get_last_error = get_last_error;
  out->release = release;
  out->private_data = state.release();
}
