/*
 * Starts a private X server for the test program and puts the process's single QApplication on it,
 * so window tests need no desktop. SetUp runs once before the tests, learns the display number
 * through a pipe, and creates the application last. Each failure on the way makes it return early,
 * which Running() then reports as false. The second class stands in for the dialogs, so no test
 * blocks on a box.
 */
#pragma once

// For tests that run the window in their own process on a real X server.

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <memory>
#include <optional>
#include <string>

#include <gtest/gtest.h>
#include <QApplication>

#include "app/dialogs.h"
#include "support/process.h"

namespace trovik::test {

// Xvfb on a display it picks itself, and the one QApplication of this process on it.
class XServer final : public ::testing::Environment {
 public:
  explicit XServer(const char* program) { std::snprintf(name_, sizeof name_, "%s", program); }

  void SetUp() override {
    tools_missing = !OnPath("Xvfb") || !OnPath("xdotool");
    if (tools_missing) return;
    int display_pipe[2];
    if (pipe(display_pipe) != 0) return;
    const std::string fd = std::to_string(display_pipe[1]);
    const char* argv[] = {"Xvfb",      "-displayfd", fd.c_str(), "-screen",   "0",    "1024x768x24",
                          "-nolisten", "tcp",        "-auth",    "/dev/null", nullptr};
    char path[] = "PATH=/usr/bin:/bin";
    char* envp[] = {path, nullptr};
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    posix_spawn_file_actions_addopen(&actions, 2, "/dev/null", O_WRONLY, 0);
    if (posix_spawnp(&pid_, argv[0], &actions, nullptr, const_cast<char**>(argv), envp) != 0) pid_ = -1;
    posix_spawn_file_actions_destroy(&actions);
    // The child holds its own copy of the write end. With this one closed, a server that dies or
    // never started gives end of file below instead of a full wait.
    close(display_pipe[1]);
    std::string number;
    pollfd readable{display_pipe[0], POLLIN, 0};
    // The ten seconds apply to each byte, not to the whole number.
    for (char c = 0; poll(&readable, 1, 10000) == 1 && read(display_pipe[0], &c, 1) == 1 && c != '\n';)
      number += c;
    close(display_pipe[0]);
    if (pid_ <= 0 || number.empty()) return;
    display = ":" + number;
    // Qt reads both variables while QApplication is constructed, so they must be set first.
    setenv("DISPLAY", display.c_str(), 1);
    setenv("QT_QPA_PLATFORM", "xcb", 1);
    app_ = std::make_unique<QApplication>(argc_, argv_);
  }
  void TearDown() override {
    // The application must close its connection before its server is killed.
    app_.reset();
    if (pid_ > 0) {
      kill(pid_, SIGTERM);
      waitpid(pid_, nullptr, 0);
    }
  }
  bool Running() const { return app_ != nullptr; }

  std::string display;
  bool tools_missing = false;

 private:
  pid_t pid_ = -1;
  // QApplication keeps references to argc and argv, so they are members declared before app_ and
  // outlive it.
  int argc_ = 1;
  char name_[64] = {};
  char* argv_[2] = {name_, nullptr};
  std::unique_ptr<QApplication> app_;
};

// Boxes nobody answers: an error goes unseen, a prompt is cancelled.
class NoDialogs final : public app::Dialogs {
 public:
  void ShowError(QWidget*, const QString&, const QString&) override {}
  std::optional<soap::Credentials> AskCredentials(QWidget*, soap::AuthTarget, const QString&) override {
    return std::nullopt;
  }
  QString AskSaveFileName(QWidget*, const QString&) override { return {}; }
};

}  // namespace trovik::test
