#pragma once

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <optional>
#include <sstream>
#include <string>
#include <vector>

#include "cli/run_call.h"
#include "support/temp_dir.h"

extern char** environ;

// What the tests of trovik-call's gateway profiles share: a settings file in a HOME of its own, and
// the environment of a trovik-call they start.
namespace trovik::test {

// What trovik-call wrote and the status it ended with, run in this process.
struct Outcome {
  int status;
  std::string out;
  std::string err;
};

inline Outcome Call(const std::vector<std::string>& args) {
  std::ostringstream out;
  std::ostringstream err;
  const int status = cli::RunCall(args, out, err);
  return {status, out.str(), err.str()};
}

// Sets a variable of this process's environment, or unsets it for a null value, for the object's life.
class ScopedEnv {
 public:
  ScopedEnv(const char* name, const char* value) : name_(name) {
    if (const char* old = std::getenv(name)) old_ = old;
    value ? setenv(name, value, 1) : unsetenv(name);
  }
  ~ScopedEnv() { old_ ? setenv(name_, old_->c_str(), 1) : unsetenv(name_); }
  ScopedEnv(const ScopedEnv&) = delete;
  ScopedEnv& operator=(const ScopedEnv&) = delete;

 private:
  const char* name_;
  std::optional<std::string> old_;
};

inline std::string ReadFile(const std::filesystem::path& file) {
  std::ifstream in(file, std::ios::binary);
  std::ostringstream text;
  text << in.rdbuf();
  return text.str();
}

// A HOME of its own holding a settings file, for this process and for the programs it starts.
class Settings {
 public:
  explicit Settings(const std::string& content)
      : folder_(home_.Path() / ".config" / "Trovik"),
        home_env_("HOME", home_.Path().c_str()),
        config_env_("XDG_CONFIG_HOME", nullptr) {
    std::filesystem::create_directories(folder_);
    std::ofstream(File(), std::ios::binary) << content;
  }

  std::string Home() const { return home_.Path().string(); }
  std::string File() const { return (folder_ / "trovik.ini").string(); }
  // The names in the settings folder.
  std::vector<std::string> Names() const {
    std::vector<std::string> names;
    for (const auto& entry : std::filesystem::directory_iterator(folder_))
      names.push_back(entry.path().filename().string());
    return names;
  }

 private:
  TempDir home_{"trovik-gateway-test"};
  std::filesystem::path folder_;
  ScopedEnv home_env_;
  ScopedEnv config_env_;
};

inline constexpr char kBalance[] =
    "<?xml version=\"1.0\"?><soap:Envelope xmlns:soap=\"http://schemas.xmlsoap.org/soap/envelope/\">"
    "<soap:Body><r><x>42</x></r></soap:Body></soap:Envelope>";

inline std::string UserElement(const std::string& user) {
  return "<User xsi:type=\"xsd:string\">" + user + "</User>";
}

// This process's environment without the variables named, and with those given.
inline std::vector<std::string> Environment(const std::vector<std::string>& without,
                                            const std::vector<std::string>& with) {
  std::vector<std::string> env;
  for (char** entry = environ; *entry != nullptr; ++entry) {
    const std::string text = *entry;
    const std::string name = text.substr(0, text.find('='));
    bool dropped = false;
    for (const auto& drop : without) dropped = dropped || name == drop;
    if (!dropped) env.push_back(text);
  }
  env.insert(env.end(), with.begin(), with.end());
  return env;
}

}  // namespace trovik::test
