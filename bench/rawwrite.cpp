// The physical limit for a conversion's output: writes BYTES bytes to OUT
// with large sequential write() calls from a buffer prepared beforehand,
// then closes the file, and prints the seconds that took (wall clock, and
// the CPU time of user and kernel together).
//
//   rawwrite OUT BYTES [BLOCK]
//
// Like the converter's path entry it creates or truncates the file and does
// not fsync: both leave the data to the page cache, so the ratio compares
// the same kind of work.
#include <fcntl.h>
#include <sys/resource.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <string_view>

namespace {

constexpr std::size_t DEFAULT_BLOCK = 1 << 20;
constexpr std::string_view SAMPLE_ROW =
    "R00042,Sälorisuby,A,\"Agriculture, forestry and fishing\",Total,2013,5166.8\n";

double cpu_seconds() {
  rusage usage{};
  ::getrusage(RUSAGE_SELF, &usage);
  return static_cast<double>(usage.ru_utime.tv_sec + usage.ru_stime.tv_sec) +
         static_cast<double>(usage.ru_utime.tv_usec + usage.ru_stime.tv_usec) / 1e6;
}

int fail(const char* what) {
  std::fprintf(stderr, "rawwrite: %s: %s\n", what, std::strerror(errno));
  return 1;
}

}  // namespace

int main(int argc, char** argv) {
  if (argc < 3 || argc > 4) {
    std::fprintf(stderr, "usage: rawwrite OUT BYTES [BLOCK]\n");
    return 2;
  }
  const std::size_t total = std::strtoull(argv[2], nullptr, 10);
  const std::size_t block = argc == 4 ? std::strtoull(argv[3], nullptr, 10) : DEFAULT_BLOCK;
  if (block == 0) {
    std::fprintf(stderr, "rawwrite: BLOCK must be positive\n");
    return 2;
  }
  // CSV-looking bytes, so nothing below the file system sees a zero page.
  std::string buffer;
  buffer.reserve(block + SAMPLE_ROW.size());
  while (buffer.size() < block) buffer += SAMPLE_ROW;
  buffer.resize(block);

  const double cpu_start = cpu_seconds();
  const auto start = std::chrono::steady_clock::now();
  const int fd = ::open(argv[1], O_WRONLY | O_CREAT | O_TRUNC, 0644);
  if (fd < 0) return fail("open");
  std::size_t left = total;
  while (left > 0) {
    const std::size_t want = left < block ? left : block;
    const ssize_t got = ::write(fd, buffer.data(), want);
    if (got < 0) {
      if (errno == EINTR) continue;
      return fail("write");
    }
    left -= static_cast<std::size_t>(got);
  }
  if (::close(fd) != 0) return fail("close");
  const std::chrono::duration<double> elapsed = std::chrono::steady_clock::now() - start;
  const double cpu = cpu_seconds() - cpu_start;
  std::printf("{\"bytes\": %zu, \"seconds\": %.6f, \"cpu_seconds\": %.6f}\n", total,
              elapsed.count(), cpu);
  return 0;
}
