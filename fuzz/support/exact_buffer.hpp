// Buffers of exactly the size a contract names, on the heap, so that
// AddressSanitizer reports a single byte read or written past them.
#pragma once

#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <span>
#include <string_view>

namespace kelbra::fuzz {

inline constexpr char kUntouched = '#';

// An output buffer, prefilled so that what a call wrote can be told apart.
class ExactBuffer {
 public:
  explicit ExactBuffer(std::size_t size, char fill = kUntouched) : size_(size), bytes_(new char[size]) {
    std::memset(bytes_.get(), fill, size);
  }
  char* data() { return bytes_.get(); }
  const char* data() const { return bytes_.get(); }
  std::uint8_t* bytes() { return reinterpret_cast<std::uint8_t*>(bytes_.get()); }
  std::size_t size() const { return size_; }
  std::string_view view() const { return {bytes_.get(), size_}; }
  bool untouched(char fill = kUntouched) const {
    return std::all_of(bytes_.get(), bytes_.get() + size_, [fill](char c) { return c == fill; });
  }

 private:
  std::size_t size_;
  std::unique_ptr<char[]> bytes_;
};

// An input text holding exactly the given bytes, with or without a NUL after them.
class ExactText {
 public:
  ExactText(std::span<const std::uint8_t> bytes, bool terminated)
      : size_(bytes.size() + (terminated ? 1 : 0)), chars_(new char[size_ == 0 ? 1 : size_]) {
    if (!bytes.empty()) std::memcpy(chars_.get(), bytes.data(), bytes.size());
    if (terminated) chars_[bytes.size()] = '\0';
  }
  const char* c_str() const { return chars_.get(); }
  std::size_t size() const { return size_; }

 private:
  std::size_t size_;
  std::unique_ptr<char[]> chars_;
};

// Takes the fuzzer's input apart from the front; past its end it yields zeros.
class Input {
 public:
  Input(const std::uint8_t* data, std::size_t size) : rest_(data, size) {}
  std::uint8_t byte() { return take(1).empty() ? 0 : consumed_[0]; }
  std::int32_t int32() {
    std::uint32_t v = 0;
    for (int i = 0; i < 4; ++i) v = v << 8 | byte();
    return static_cast<std::int32_t>(v);
  }
  std::span<const std::uint8_t> take(std::size_t n) {
    n = std::min(n, rest_.size());
    consumed_ = rest_.first(n);
    rest_ = rest_.subspan(n);
    return consumed_;
  }
  std::span<const std::uint8_t> rest() { return take(rest_.size()); }

 private:
  std::span<const std::uint8_t> rest_;
  std::span<const std::uint8_t> consumed_;
};

// A property the fuzzer must never see broken: abort, so libFuzzer keeps the input.
#define KELBRA_FUZZ_CHECK(condition)                                                        \
  do {                                                                                      \
    if (!(condition)) {                                                                     \
      std::fprintf(stderr, "%s:%d: property broken: %s\n", __FILE__, __LINE__, #condition); \
      std::abort();                                                                         \
    }                                                                                       \
  } while (0)

// Upper-case hex text, as the library writes it.
inline bool is_hex_text(std::string_view s) {
  return std::all_of(s.begin(), s.end(), [](char c) { return (c >= '0' && c <= '9') || (c >= 'A' && c <= 'F'); });
}

}  // namespace kelbra::fuzz
