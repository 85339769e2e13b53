// libcurl is opened by the first call, not by the program loader: the programs start without it, and a
// call without a usable libcurl fails with a message that names it, before anything is sent. The tests
// put a libcurl.so.4 that cannot serve first on the library search path.
#include <dlfcn.h>
#include <libxml/parser.h>

#include <chrono>
#include <filesystem>
#include <ostream>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "support/loopback_server.h"
#include "support/paths.h"
#include "support/process.h"
#include "support/temp_dir.h"

namespace trovik::test {
namespace {

using std::chrono::seconds;

struct UnusableLibrary {
  const char* name;
  // Puts the library in place as folder/libcurl.so.4.
  void (*place)(const TempDir& folder);
  // What the loader's reason says.
  const char* reason;
};

void PrintTo(const UnusableLibrary& library, std::ostream* out) { *out << library.name; }

void PlaceText(const TempDir& folder) { folder.Write("libcurl.so.4", "not a shared library\n"); }

// A real shared library without libcurl's functions: the one that provides the XML parser here.
void PlaceOtherLibrary(const TempDir& folder) {
  Dl_info info{};
  ASSERT_NE(::dladdr(reinterpret_cast<void*>(&xmlReadMemory), &info), 0);
  std::filesystem::create_symlink(info.dli_fname, folder.Path() / "libcurl.so.4");
}

const UnusableLibrary kUnusable[] = {
    {"NotALibrary", PlaceText, "libcurl.so.4"},
    {"WithoutItsFunctions", PlaceOtherLibrary, "curl_global_init"},
};

class LibcurlOnDemand : public testing::TestWithParam<UnusableLibrary> {
 protected:
  void SetUp() override { GetParam().place(folder_); }
  std::vector<std::string> Environment() const {
    return {"PATH=/usr/bin:/bin", "no_proxy=*", "LD_LIBRARY_PATH=" + folder_.Path().string(),
            "QT_QPA_PLATFORM=offscreen"};
  }

 private:
  TempDir folder_{"trovik-libcurl"};
};

TEST_P(LibcurlOnDemand, ACallFailsNamingTheLibraryAndSendsNothing) {
  LoopbackServer server(
      [](const HttpRequest&) { return Reply{HttpAnswer(404, "Not Found", "text/plain", "")}; });
  const ProgramRun run = RunProgram(
      {TrovikCallExe(), "--wsdl", server.Url("/send.asmx?WSDL"), "QueryBalance2", "User=u", "Password=p"},
      Environment(), seconds(60));
  EXPECT_EQ(run.exit_code, 1) << run.err;
  EXPECT_NE(run.err.find("Die HTTP-Bibliothek libcurl.so.4 kann nicht geladen werden: "), std::string::npos)
      << run.err;
  EXPECT_NE(run.err.find(GetParam().reason), std::string::npos) << run.err;
  EXPECT_EQ(server.Connections(), 0);
}

#ifdef TROVIK_TEST_EXE
TEST_P(LibcurlOnDemand, TheWindowStartsWithoutIt) {
  const ProgramRun run = RunProgram({TROVIK_TEST_EXE, "--version"}, Environment(), seconds(60));
  EXPECT_EQ(run.exit_code, 0) << run.err;
  EXPECT_EQ(run.out.rfind("Trovik Test ", 0), 0U) << run.out;
}
#endif

INSTANTIATE_TEST_SUITE_P(Unusable, LibcurlOnDemand, testing::ValuesIn(kUnusable),
                         [](const testing::TestParamInfo<UnusableLibrary>& info) { return info.param.name; });

}  // namespace
}  // namespace trovik::test
