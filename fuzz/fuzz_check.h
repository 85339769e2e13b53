#pragma once

#include <cstddef>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <string_view>

// A property a fuzz target asserts about the code under test: a violation aborts, so that libFuzzer
// keeps the input and the corpus replay of the test build fails on it.
#define TROVIK_FUZZ_CHECK(condition)                                                          \
  do {                                                                                        \
    if (!(condition)) {                                                                       \
      std::fprintf(stderr, "%s:%d: property violated: %s\n", __FILE__, __LINE__, #condition); \
      std::abort();                                                                           \
    }                                                                                         \
  } while (false)

namespace trovik::fuzz {

// The fuzz input read as a stream of choices; past its end every byte reads as 0.
class Bytes {
 public:
  explicit Bytes(std::string_view input) : input_(input) {}
  // Whether every byte of the input has been read.
  bool Empty() const { return input_.empty(); }
  unsigned char Next() {
    if (input_.empty()) return 0;
    const auto byte = static_cast<unsigned char>(input_.front());
    input_.remove_prefix(1);
    return byte;
  }
  // Up to 31 bytes of the input as they stand, the length chosen by the byte before them.
  std::string Text() {
    const std::size_t length = Next() % 32;
    std::string text(input_.substr(0, length));
    input_.remove_prefix(text.size());
    return text;
  }
  template <std::size_t N>
  std::string_view Pick(const std::string_view (&choices)[N]) {
    return choices[Next() % N];
  }

 private:
  std::string_view input_;
};

}  // namespace trovik::fuzz
