#pragma once

#include <cstdio>
#include <cstdlib>

// A property a fuzz target asserts about the code under test: a violation aborts, so that libFuzzer
// keeps the input and the corpus replay of the test build fails on it.
#define TROVIK_FUZZ_CHECK(condition)                                                          \
  do {                                                                                        \
    if (!(condition)) {                                                                       \
      std::fprintf(stderr, "%s:%d: property violated: %s\n", __FILE__, __LINE__, #condition); \
      std::abort();                                                                           \
    }                                                                                         \
  } while (false)
