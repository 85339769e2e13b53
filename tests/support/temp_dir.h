#pragma once

#include <filesystem>
#include <string>
#include <string_view>

namespace trovik::test {

// A private folder below the system's temporary folder, named prefix-XXXXXX and removed with everything
// in it, also when a test took its permissions away.
class TempDir {
 public:
  explicit TempDir(std::string_view prefix = "trovik-test");
  ~TempDir();
  TempDir(const TempDir&) = delete;
  TempDir& operator=(const TempDir&) = delete;

  // Writes bytes to the file name in the folder, replacing it; returns the file's path.
  std::filesystem::path Write(const std::string& name, std::string_view bytes) const;
  const std::filesystem::path& Path() const { return path_; }
  // The path of name in the folder, as text.
  std::string operator/(std::string_view name) const { return (path_ / name).string(); }

 private:
  std::filesystem::path path_;
};

}  // namespace trovik::test
