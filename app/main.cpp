#include <cstdio>
#include <cstring>

#include <QApplication>

#include "app/credential_store.h"
#include "app/trovik_mainform.h"
#include "soap/process_guard.h"

int main(int argc, char** argv) {
  trovik::soap::MakeProcessNonDumpable();
  if (argc == 2 && std::strcmp(argv[1], "--version") == 0) {
    std::printf("Trovik Test %s (file version %s)\n", TROVIK_PRODUCT_VERSION, TROVIK_FILE_VERSION);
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
  return app.exec();
}
