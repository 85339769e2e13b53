#pragma once

// The window on the offscreen platform for the settings tests: boxes answered by the test, and the
// places where the settings of this test's HOME end up.

#include <cstdlib>
#include <filesystem>
#include <memory>
#include <string>
#include <vector>

#include <QApplication>
#include <QCheckBox>
#include <QLineEdit>
#include <QPlainTextEdit>
#include <QTest>

#include <gtest/gtest.h>

#include "app/dialogs.h"
#include "app/settings/temp_folder.h"
#include "app/trovik_mainform.h"

namespace trovik::test {

class AnsweringDialogs final : public app::Dialogs {
 public:
  void ShowError(QWidget*, const QString& caption, const QString& text) override {
    boxes.push_back("error|" + caption.toStdString() + "|" + text.toStdString());
  }
  std::optional<soap::Credentials> AskCredentials(QWidget*, soap::AuthTarget, const QString&) override {
    return std::nullopt;
  }
  QString AskSaveFileName(QWidget*, const QString&) override { return {}; }
  bool AskCloseWithoutSaving(QWidget*, const QString& caption, const QString& text) override {
    boxes.push_back("close without saving?|" + caption.toStdString() + "|" + text.toStdString());
    return close_without_saving;
  }

  std::vector<std::string> boxes;
  bool close_without_saving = false;
};

inline void EnsureApplication() {
  static int argc = 1;
  static char name[] = "trovik-settings-test";
  static char* argv[] = {name, nullptr};
  if (QApplication::instance() == nullptr) new QApplication(argc, argv);
}

// The window of one run of the program: created (settings loaded), shown, and, unless told not to
// wait, with the store's answer for the password field in. A store given replaces the user's own.
struct WindowRun {
  AnsweringDialogs dialogs;
  std::unique_ptr<app::TTrovik_MainForm> form;

  explicit WindowRun(std::unique_ptr<app::CredentialStore> store = nullptr, bool wait_for_password = true) {
    form = std::make_unique<app::TTrovik_MainForm>(dialogs);
    if (store) form->SetCredentialStore(std::move(store));
    form->show();
    EXPECT_TRUE(QTest::qWaitForWindowExposed(form.get()));
    if (wait_for_password) WaitForPassword();
  }
  void WaitForPassword() {
    EXPECT_TRUE(QTest::qWaitFor([this] { return !form->PasswordPending(); }, 90000));
  }
  std::string LogText() const {
    auto* log = form->findChild<QPlainTextEdit*>(QStringLiteral("Log_Memo"));
    return log ? log->toPlainText().toStdString() : std::string();
  }
  // A close request as the window manager sends it; true when the window closed.
  bool Close() {
    form->close();
    return !form->isVisible();
  }
};

inline std::string HomeDir() {
  const char* home = std::getenv("HOME");
  return home ? home : "";
}
inline std::string SettingsDir() { return HomeDir() + "/.config/Trovik/"; }
inline std::string SettingsFile() { return SettingsDir() + "trovik.ini"; }

// Every file below the folder whose bytes hold the text.
inline std::vector<std::string> FilesHolding(const std::string& folder, const std::string& text) {
  std::vector<std::string> found;
  std::error_code ec;
  for (auto it = std::filesystem::recursive_directory_iterator(folder, ec);
       it != std::filesystem::recursive_directory_iterator(); it.increment(ec)) {
    if (ec) break;
    if (!it->is_regular_file(ec)) continue;
    if (ReadFile(it->path().string()).find(text) != std::string::npos) found.push_back(it->path().string());
  }
  return found;
}

}  // namespace trovik::test
