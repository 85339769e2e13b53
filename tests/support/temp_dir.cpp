/*
 * Ties a uniquely named folder on disk to an object's lifetime, so tests can write files without
 * clashing.
 */
#include "support/temp_dir.h"

#include <stdlib.h>

#include <fstream>
#include <stdexcept>
#include <system_error>

namespace trovik::test {

namespace fs = std::filesystem;

TempDir::TempDir(std::string_view prefix) {
  std::string pattern = (fs::temp_directory_path() / (std::string(prefix) + "-XXXXXX")).string();
  // mkdtemp overwrites the X's in pattern itself, so path_ is set only afterwards.
  if (mkdtemp(pattern.data()) == nullptr) throw std::runtime_error("mkdtemp failed");
  path_ = pattern;
}

TempDir::~TempDir() {
  // The error_code overloads keep a failed cleanup from throwing out of the destructor.
  std::error_code ignored;
  fs::permissions(path_, fs::perms::owner_all, fs::perm_options::add, ignored);
  fs::remove_all(path_, ignored);
}

fs::path TempDir::Write(const std::string& name, std::string_view bytes) const {
  fs::path file = path_ / name;
  // The temporary stream closes as this statement ends, flushing the bytes before the path is
  // returned.
  std::ofstream(file, std::ios::binary) << bytes;
  return file;
}

}  // namespace trovik::test
