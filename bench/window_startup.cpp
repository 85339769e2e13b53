// Time from process start to the window shown, and peak memory of the idle window after one call.
//   trovik-window-startup [--runs N]    starts itself N times (default 20) and prints the times
//   trovik-window-startup --memory      one GET against the sandbox gateway, then the peak resident size
// The platform is the environment's: QT_QPA_PLATFORM=offscreen, or an X server named by DISPLAY.

#include <spawn.h>
#include <sys/wait.h>
#include <time.h>

#include <algorithm>
#include <cstdio>
#include <cstring>
#include <fstream>
#include <string>
#include <vector>

#include <QApplication>
#include <QLabel>
#include <QLineEdit>
#include <QPushButton>
#include <QWindow>

#include "app/trovik_mainform.h"
#include "sandbox/accounts.h"
#include "sandbox/gateway.h"
#include "sandbox/server.h"
#include "service/contract.h"
#include "service/send_soap_proxy.h"

extern char** environ;

namespace {

long long MonotonicNanoseconds() {
  timespec now{};
  clock_gettime(CLOCK_MONOTONIC, &now);
  return now.tv_sec * 1'000'000'000LL + now.tv_nsec;
}

std::string Status(const char* key) {
  std::ifstream status("/proc/self/status");
  for (std::string line; std::getline(status, line);)
    if (line.rfind(key, 0) == 0) return line;
  return {};
}

// The program's start as main.cpp makes it; prints the moment the window is exposed on screen.
int ShowOnce(int argc, char** argv) {
  QApplication app(argc, argv);
  trovik::app::TTrovik_MainForm form;
  form.show();
  while (form.windowHandle() == nullptr || !form.windowHandle()->isExposed())
    QCoreApplication::processEvents(QEventLoop::WaitForMoreEvents, 10);
  std::printf("%lld\n", MonotonicNanoseconds());
  return 0;
}

int Runs(const char* self, int runs) {
  std::vector<double> times;
  for (int i = 0; i < runs; ++i) {
    int pipe_fds[2];
    if (pipe(pipe_fds) != 0) return 1;
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    posix_spawn_file_actions_adddup2(&actions, pipe_fds[1], 1);
    posix_spawn_file_actions_addclose(&actions, pipe_fds[0]);
    char* child_argv[] = {const_cast<char*>(self), const_cast<char*>("--show-once"), nullptr};
    pid_t pid = 0;
    const long long start = MonotonicNanoseconds();
    if (posix_spawn(&pid, self, &actions, nullptr, child_argv, environ) != 0) return 1;
    posix_spawn_file_actions_destroy(&actions);
    close(pipe_fds[1]);
    std::string out;
    char buffer[64];
    for (ssize_t n; (n = read(pipe_fds[0], buffer, sizeof buffer)) > 0;)
      out.append(buffer, static_cast<size_t>(n));
    close(pipe_fds[0]);
    waitpid(pid, nullptr, 0);
    times.push_back(static_cast<double>(std::stoll(out) - start) / 1e6);
  }
  std::sort(times.begin(), times.end());
  std::printf("process start to window shown, %d runs: min %.1f ms, median %.1f ms, max %.1f ms\n", runs,
              times.front(), times[times.size() / 2], times.back());
  return 0;
}

// The sandbox gateway on a free port with one account; the window asks for its balance once.
int Memory(int argc, char** argv) {
  trovik::sandbox::Gateway gateway(
      {trovik::sandbox::Account{"bench", 1250, trovik::sandbox::HashPassword("p", 1)}});
  trovik::sandbox::ServerOptions options;
  options.port = 0;
  trovik::sandbox::SandboxServer server(gateway, options);
  server.Start();

  QApplication app(argc, argv);
  trovik::soap::RIOConfig config = trovik::service::DefaultRIOConfig();
  config.wsdl_location = server.EndpointUrl() + "?WSDL";
  trovik::app::TTrovik_MainForm form(trovik::app::DesktopDialogs(), config);
  form.show();
  form.User_Edit->setText("bench");
  form.Pw_Edit->setText("p");
  form.Test_Button->click();
  for (int i = 0; i < 20; ++i) QCoreApplication::processEvents(QEventLoop::AllEvents, 10);
  std::printf("after one call, panel \"%s\": %s, %s\n", form.Status_Panel->text().toUtf8().constData(),
              Status("VmHWM").c_str(), Status("VmRSS").c_str());
  server.Stop();
  return 0;
}

}  // namespace

int main(int argc, char** argv) {
  // No one's saved settings: the window opens as with no application-data folder.
  setenv("HOME", "", 1);
  setenv("XDG_CONFIG_HOME", "", 1);
  if (argc >= 2 && std::strcmp(argv[1], "--show-once") == 0) return ShowOnce(argc, argv);
  if (argc >= 2 && std::strcmp(argv[1], "--memory") == 0) return Memory(argc, argv);
  int runs = 20;
  if (argc >= 3 && std::strcmp(argv[1], "--runs") == 0) runs = std::max(1, std::atoi(argv[2]));
  return Runs(argv[0], runs);
}
