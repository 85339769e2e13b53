// Runs a fuzz target's entry point once on every file of the folders (or files) named on the command
// line, without libFuzzer: the test build replays each corpus this way, so an input that once crashed
// a target keeps being checked by every compiler and sanitizer the tests are built with.
#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <string>
#include <vector>

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size);

namespace {

std::vector<std::filesystem::path> InputsOf(const std::filesystem::path& argument) {
  std::vector<std::filesystem::path> inputs;
  if (std::filesystem::is_directory(argument)) {
    for (const auto& entry : std::filesystem::recursive_directory_iterator(argument)) {
      if (entry.is_regular_file()) inputs.push_back(entry.path());
    }
    std::sort(inputs.begin(), inputs.end());
  } else {
    inputs.push_back(argument);
  }
  return inputs;
}

}  // namespace

int main(int argc, char** argv) {
  std::size_t replayed = 0;
  for (int i = 1; i < argc; ++i) {
    for (const auto& path : InputsOf(argv[i])) {
      std::ifstream in(path, std::ios::binary);
      if (!in) {
        std::fprintf(stderr, "cannot read %s\n", path.c_str());
        return 1;
      }
      const std::vector<char> bytes((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
      std::fprintf(stderr, "replaying %s\n", path.c_str());
      // A copy of exactly the file's size, so that a read past the input's end is seen by ASan.
      std::vector<std::uint8_t> input(bytes.begin(), bytes.end());
      static std::uint8_t no_bytes = 0;  // libFuzzer hands an empty input over a valid pointer too
      LLVMFuzzerTestOneInput(input.empty() ? &no_bytes : input.data(), input.size());
      ++replayed;
    }
  }
  std::fprintf(stderr, "%zu inputs replayed\n", replayed);
  // A corpus that went missing would otherwise pass unnoticed.
  return replayed == 0 ? 1 : 0;
}
