#pragma once

#include <fstream>
#include <sstream>
#include <string>

#include "support/temp_dir.h"

namespace trovik::test {

// Whole-file reads and writes for the settings tests, beside the one temporary folder of the tests.
inline void WriteFile(const std::string& path, const std::string& content) {
  std::ofstream out(path, std::ios::binary | std::ios::trunc);
  out << content;
}

inline std::string ReadFile(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  std::ostringstream out;
  out << in.rdbuf();
  return out.str();
}

}  // namespace trovik::test
