#pragma once

#include <string>

namespace trovik::test {

// Folder of the tests' data files.
std::string DataDir();
// Reads a file of tests/data whole.
std::string ReadDataFile(const std::string& name);
// The built trovik-call program.
std::string TrovikCallExe();

}  // namespace trovik::test
