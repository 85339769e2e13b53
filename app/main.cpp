#include <cstdio>
#include <cstdlib>
#include <cstring>

#include <QApplication>

#include "app/credential_store.h"
#include "app/trovik_mainform.h"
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

int main(int argc, char** argv) {
  trovik::soap::MakeProcessNonDumpable();
  if (argc == 2 && std::strcmp(argv[1], "--version") == 0) {
    std::printf("Trovik Test %s (file version %s)\n", TROVIK_PRODUCT_VERSION, TROVIK_FILE_VERSION);
    return 0;
  }
  if (argc == 2 && (std::strcmp(argv[1], "--help") == 0 || std::strcmp(argv[1], "-h") == 0)) {
    std::fputs(
        "usage: trovik-test            the window, on the gateway and account it kept\n"
        "       trovik-test --version  prints the version\n"
        "       trovik-test --help     prints this\n"
        "The toolkit's own options (such as -platform NAME) are taken as well.\n",
        stdout);
    return 0;
  }
  // Before the application connects anything to the session bus.
  trovik::app::SetAsideMuteSessionBus();

  QApplication app(argc, argv);
  QApplication::setApplicationName(QStringLiteral("trovik-test"));
  QApplication::setApplicationDisplayName(QStringLiteral("Trovik Test"));
  QApplication::setApplicationVersion(QStringLiteral(TROVIK_FILE_VERSION));
  QApplication::setDesktopFileName(QStringLiteral("trovik-test"));

  trovik::app::TTrovik_MainForm form;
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
