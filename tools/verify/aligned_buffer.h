// A block of memory for reading into, aligned to a page so that copies and comparisons
// run at full width.
#pragma once

#include <cstddef>
#include <cstdlib>
#include <memory>
#include <new>

namespace diduvuvir::verify {

class AlignedBuffer {
 public:
  explicit AlignedBuffer(std::size_t size)
      : data_(static_cast<char*>(std::aligned_alloc(kAlignment, roundUp(size)))) {
    if (!data_) throw std::bad_alloc();
  }
  char* get() const { return data_.get(); }

 private:
  static constexpr std::size_t kAlignment = 4096;
  // aligned_alloc wants a multiple of the alignment.
  static std::size_t roundUp(std::size_t size) {
    return (size + kAlignment - 1) / kAlignment * kAlignment;
  }
  struct Free {
    void operator()(char* p) const { std::free(p); }
  };
  std::unique_ptr<char, Free> data_;
};

}  // namespace diduvuvir::verify
