/*
 * Tells the tests where their data files and the trovik-call program are, from constants and one
 * environment variable that overrides the data folder.
 */
#include "support/paths.h"

#include <cstdlib>
#include <fstream>
#include <sstream>
#include <stdexcept>

namespace trovik::test {

std::string DataDir() {
  // A variable set to nothing counts as unset.
  if (const char* dir = std::getenv("TROVIK_TEST_DATA"); dir && *dir) return dir;
  return TROVIK_TEST_DATA_DIR;
}

std::string ReadDataFile(const std::string& name) {
  std::ifstream in(DataDir() + "/" + name, std::ios::binary);
  if (!in) throw std::runtime_error("missing test data file " + name);
  std::ostringstream text;
  text << in.rdbuf();
  return text.str();
}

std::string TrovikCallExe() { return TROVIK_CALL_EXE; }

}  // namespace trovik::test
