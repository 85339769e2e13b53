#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include <QApplication>

#include "app/credential_store.h"
#include "app/stored_history.h"
#include "app/trovik_mainform.h"
#include "history/history_store.h"
#include "soap/process_guard.h"

#if defined(__SANITIZE_ADDRESS__)
#define TROVIK_LEAK_CHECK_AT_EXIT 1
#elif defined(__has_feature)
#if __has_feature(address_sanitizer)
#define TROVIK_LEAK_CHECK_AT_EXIT 1
#endif
#endif
#ifndef TROVIK_LEAK_CHECK_AT_EXIT
#define TROVIK_LEAK_CHECK_AT_EXIT 0
#endif

namespace {

constexpr char kUsage[] =
    "usage: trovik-test                 the window, on the gateway and account it kept\n"
    "       trovik-test --gateway NAME  the window on the gateway profile NAME of the settings file\n"
    "       trovik-test --wsdl URL      the window on the gateway of that WSDL location, for this run\n"
    "                                   only: nothing of it is saved\n"
    "       trovik-test --version       prints the version\n"
    "       trovik-test --help          prints this\n"
    "The toolkit's own options (such as -platform NAME) are taken as well.\n";

// Takes --gateway NAME and --wsdl URL (or --gateway=NAME, --wsdl=URL) out of the arguments, so that
// the toolkit sees only its own; false, with a message on standard error, for a misuse.
bool TakeGatewayOptions(int& argc, char** argv, trovik::app::GatewayStart& start) {
  std::vector<char*> rest;
  bool gateway_given = false;
  for (int i = 0; i < argc; ++i) {
    const std::string_view arg = i == 0 ? std::string_view() : std::string_view(argv[i]);
    std::string* target = nullptr;
    std::string_view option;
    for (std::string_view name : {"--gateway", "--wsdl"}) {
      if (arg == name ||
          (arg.size() > name.size() && arg.substr(0, name.size()) == name && arg[name.size()] == '=')) {
        option = name;
        target = name == "--wsdl" ? &start.wsdl : &start.name;
      }
    }
    if (target == nullptr) {
      rest.push_back(argv[i]);
      continue;
    }
    if (option == "--gateway") gateway_given = true;
    std::string value;
    if (arg.size() > option.size()) {
      value = std::string(arg.substr(option.size() + 1));
    } else if (i + 1 < argc) {
      value = argv[++i];
    } else {
      std::fprintf(stderr, "trovik-test: %s needs a value\n%s", std::string(option).c_str(), kUsage);
      return false;
    }
    if (value.empty()) {
      std::fprintf(stderr, "trovik-test: %s needs a value\n%s", std::string(option).c_str(), kUsage);
      return false;
    }
    *target = value;
  }
  if (gateway_given && !start.wsdl.empty()) {
    std::fprintf(stderr, "trovik-test: --gateway and --wsdl cannot be given together\n%s", kUsage);
    return false;
  }
  for (std::size_t i = 0; i < rest.size(); ++i) argv[i] = rest[i];
  argc = static_cast<int>(rest.size());
  argv[argc] = nullptr;
  return true;
}

}  // namespace

int main(int argc, char** argv) {
  trovik::soap::MakeProcessNonDumpable();
  if (argc == 2 && std::strcmp(argv[1], "--version") == 0) {
    std::printf("Trovik Test %s (file version %s)\n", TROVIK_PRODUCT_VERSION, TROVIK_FILE_VERSION);
    return 0;
  }
  if (argc == 2 && (std::strcmp(argv[1], "--help") == 0 || std::strcmp(argv[1], "-h") == 0)) {
    std::fputs(kUsage, stdout);
    return 0;
  }
  trovik::app::GatewayStart start;
  if (!TakeGatewayOptions(argc, argv, start)) return 2;
  // Before the application connects anything to the session bus.
  trovik::app::SetAsideMuteSessionBus();

  QApplication app(argc, argv);
  QApplication::setApplicationName(QStringLiteral("trovik-test"));
  // No display name: the toolkit would add it to every window title that does not end in it, and the
  // window's title already names the program (and the gateway profile after it).
  QApplication::setApplicationVersion(QStringLiteral(TROVIK_FILE_VERSION));
  QApplication::setDesktopFileName(QStringLiteral("trovik-test"));

  trovik::app::TTrovik_MainForm form(trovik::app::DesktopDialogs(), trovik::service::DefaultRIOConfig(),
                                     std::move(start));
  // Every exchange of every session; one the file cannot take is listed for this run only.
  form.SetHistory(std::make_unique<trovik::app::StoredHistory>(trovik::history::HistoryStore::DefaultPath()));
  form.show();
  const int status = app.exec();
  // The window's close saved everything the program keeps before it was accepted: the settings file
  // is written, synced and renamed into place and its folder synced, and a write to the credential
  // store has finished or met its bound (one that outlived it is abandoned, as a full teardown would
  // abandon it too). A return from here would only give back what the kernel and the buses take back
  // at exit anyway: the widgets, the X connection and the session bus connection with their threads,
  // the toolkit's thread pool, the credential library's threads, the libraries' static objects. That
  // teardown took about half of the close, the save the other half. So the process ends here, once
  // standard output and error are flushed. A sanitizer build returns, so that its leak check at exit
  // still sees the destructors.
#if TROVIK_LEAK_CHECK_AT_EXIT
  return status;
#else
  std::fflush(nullptr);
  std::_Exit(status);
#endif
}
