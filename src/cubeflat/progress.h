// The caller's hook between blocks, with the count of input bytes consumed.
#pragma once

#include <cstdint>
#include <functional>

namespace cubeflat_detail {

class BlockHook {
 public:
  explicit BlockHook(const std::function<void(std::uint64_t)>& hook)
      : hook_(hook) {}

  void add_read(std::uint64_t n) { bytes_read_ += n; }
  std::uint64_t bytes_read() const { return bytes_read_; }

  // May throw whatever the hook throws.
  void operator()() const {
    if (hook_) hook_(bytes_read_);
  }

 private:
  const std::function<void(std::uint64_t)>& hook_;
  std::uint64_t bytes_read_ = 0;
};

}  // namespace cubeflat_detail
