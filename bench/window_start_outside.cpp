// The window's start and close as a person meets them, measured from outside the program:
//   trovik-window-start [--rounds N] PROGRAM FLOOR
// Each round starts a fresh Xvfb for each of the two programs (in alternating order), spawns the
// program on it and takes the time from the spawn to the window mapped and to its first paint (a
// pixel of the window no longer the black of the bare screen), reads the idle program's peak memory,
// then asks the window to close (WM_DELETE_WINDOW, as a window manager does) and takes the time to
// the process's end. Run it inside scripts/session-bus.sh, so that both meet a session bus with an
// unlocked keyring.
#include <fcntl.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <time.h>
#include <unistd.h>
#include <xcb/xcb.h>

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <string>
#include <vector>

extern char** environ;

namespace {

// The monotonic clock is unmoved by changes to the wall clock; only differences between two
// readings mean anything.
double NowMs() {
  timespec now{};
  clock_gettime(CLOCK_MONOTONIC, &now);
  return static_cast<double>(now.tv_sec) * 1e3 + static_cast<double>(now.tv_nsec) / 1e6;
}

// args[0] must be a full path, since posix_spawn searches no PATH. Returns -1 when the start
// fails; otherwise the caller must wait for the pid.
pid_t Spawn(std::vector<std::string> args, const std::vector<std::string>& extra_env, int out_fd = -1) {
  std::vector<char*> argv;
  for (auto& a : args) argv.push_back(a.data());
  argv.push_back(nullptr);
  std::vector<std::string> env_strings = extra_env;
  for (char** e = environ; *e != nullptr; ++e) {
    const std::string entry = *e;
    // The parent's DISPLAY is dropped, so a measured program sees only the one in extra_env and
    // cannot open on the desktop.
    if (entry.rfind("DISPLAY=", 0) != 0) env_strings.push_back(entry);
  }
  // Pointers are taken only once env_strings is complete: growing it could move the strings they
  // point into.
  std::vector<char*> envp;
  for (auto& e : env_strings) envp.push_back(e.data());
  envp.push_back(nullptr);
  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  posix_spawn_file_actions_addopen(&actions, 1, "/dev/null", O_WRONLY, 0);
  posix_spawn_file_actions_addopen(&actions, 2, "/dev/null", O_WRONLY, 0);
  // Descriptor 3 is the number that the Xvfb command line names after -displayfd.
  if (out_fd >= 0) posix_spawn_file_actions_adddup2(&actions, out_fd, 3);
  pid_t pid = -1;
  if (posix_spawn(&pid, argv[0], &actions, nullptr, argv.data(), envp.data()) != 0) pid = -1;
  posix_spawn_file_actions_destroy(&actions);
  return pid;
}

// A fresh X server; its display number comes back on a pipe.
struct Xserver {
  pid_t pid = -1;
  std::string display;
  // On failure pid stays -1, or display is a bare ":"; Measure checks for both.
  Xserver() {
    int fds[2];
    if (pipe(fds) != 0) return;
    pid = Spawn({"/usr/bin/Xvfb", "-displayfd", "3", "-br", "-nolisten", "tcp", "-auth", "/dev/null",
                 "-screen", "0", "1024x768x24"},
                {}, fds[1]);
    // With the parent's write end closed, read returns 0 if the server dies before it writes;
    // otherwise the loop below would wait forever.
    close(fds[1]);
    // Zeroed and filled to at most 31 bytes, so it stays terminated for strcspn: "99\n" becomes
    // display ":99".
    char buffer[32] = {};
    std::size_t got = 0;
    for (ssize_t n;
         got < sizeof buffer - 1 && (n = read(fds[0], buffer + got, sizeof buffer - 1 - got)) > 0;) {
      got += static_cast<std::size_t>(n);
      if (std::memchr(buffer, '\n', got) != nullptr) break;
    }
    close(fds[0]);
    display = ":" + std::string(buffer, strcspn(buffer, "\n"));
  }
  ~Xserver() {
    if (pid <= 0) return;
    kill(pid, SIGTERM);
    waitpid(pid, nullptr, 0);
  }
  Xserver(const Xserver&) = delete;
  Xserver& operator=(const Xserver&) = delete;
};

// Times in milliseconds: mapped and painted count from the spawn, closed from the close request.
struct Round {
  double mapped = 0, painted = 0, closed = 0, peak_mib = 0;
};

xcb_atom_t Atom(xcb_connection_t* c, const char* name) {
  auto* reply =
      xcb_intern_atom_reply(c, xcb_intern_atom(c, 0, static_cast<uint16_t>(strlen(name)), name), nullptr);
  const xcb_atom_t atom = reply != nullptr ? reply->atom : static_cast<xcb_atom_t>(XCB_ATOM_NONE);
  free(reply);
  return atom;
}

// The kernel gives VmHWM in kB, so "VmHWM: 51200 kB" yields 50.0. The process must still be
// running; without the line the result is 0.
double PeakMib(pid_t pid) {
  std::ifstream status("/proc/" + std::to_string(pid) + "/status");
  for (std::string line; std::getline(status, line);) {
    if (line.rfind("VmHWM:", 0) == 0) return std::atof(line.c_str() + 6) / 1024.0;
  }
  return 0;
}

bool Measure(const std::string& program, Round& out) {
  Xserver x;
  if (x.pid <= 0 || x.display == ":") return false;
  xcb_connection_t* c = xcb_connect(x.display.c_str(), nullptr);
  if (xcb_connection_has_error(c) != 0) return false;
  xcb_window_t root = xcb_setup_roots_iterator(xcb_get_setup(c)).data->root;
  const uint32_t mask = XCB_EVENT_MASK_SUBSTRUCTURE_NOTIFY;
  // Asks for the mapping of the root's direct children, and does so before the spawn so that no
  // MapNotify is missed. The Atom calls below wait for replies, so the server has handled this
  // request by then.
  xcb_change_window_attributes(c, root, XCB_CW_EVENT_MASK, &mask);
  const xcb_atom_t protocols = Atom(c, "WM_PROTOCOLS");
  const xcb_atom_t delete_window = Atom(c, "WM_DELETE_WINDOW");
  xcb_flush(c);

  const double start = NowMs();
  const pid_t pid = Spawn({program}, {"DISPLAY=" + x.display});
  if (pid <= 0) return false;
  xcb_window_t window = XCB_NONE;
  while (window == XCB_NONE) {
    xcb_generic_event_t* event = xcb_wait_for_event(c);
    if (event == nullptr) return false;
    // The top bit only marks events sent by another client, so it is masked off before the
    // comparison.
    if ((event->response_type & 0x7F) == XCB_MAP_NOTIFY) {
      auto* map = reinterpret_cast<xcb_map_notify_event_t*>(event);
      // Override-redirect windows, such as menus and tooltips, are passed over.
      if (map->override_redirect == 0) window = map->window;
    }
    free(event);
  }
  out.mapped = NowMs() - start;
  // Polls one pixel at (4, 4), so the program must paint that spot in something other than black.
  // A failed reply counts as not painted yet.
  for (;;) {
    auto* image =
        xcb_get_image_reply(c, xcb_get_image(c, XCB_IMAGE_FORMAT_Z_PIXMAP, window, 4, 4, 1, 1, ~0U), nullptr);
    const bool painted = image != nullptr && xcb_get_image_data_length(image) >= 3 &&
                         std::any_of(xcb_get_image_data(image), xcb_get_image_data(image) + 3,
                                     [](uint8_t b) { return b != 0; });
    free(image);
    if (painted) break;
    // This pause, plus the round trip to the server, limits how finely the paint time is resolved.
    usleep(200);
  }
  out.painted = NowMs() - start;
  // Idle for a moment: the password read and the icon come after the first paint.
  usleep(300000);
  out.peak_mib = PeakMib(pid);

  xcb_client_message_event_t message{};
  message.response_type = XCB_CLIENT_MESSAGE;
  message.format = 32;
  message.window = window;
  message.type = protocols;
  message.data.data32[0] = delete_window;
  message.data.data32[1] = XCB_CURRENT_TIME;
  const double close_start = NowMs();
  // With an empty event mask the server delivers the event to the client that created the window.
  xcb_send_event(c, 0, window, XCB_EVENT_MASK_NO_EVENT, reinterpret_cast<const char*>(&message));
  xcb_flush(c);
  // Blocks until the program ends and reaps it, so the close time covers its whole shutdown.
  waitpid(pid, nullptr, 0);
  out.closed = NowMs() - close_start;
  // Disconnects before x goes out of scope and its destructor stops the server.
  xcb_disconnect(c);
  return true;
}

// Needs at least one value. An even count gives the upper of the two middle values: of 20, v[10],
// the 11th smallest.
double Median(std::vector<double> v) {
  std::sort(v.begin(), v.end());
  return v[v.size() / 2];
}

}  // namespace

int main(int argc, char** argv) {
  int rounds = 20;
  int first = 1;
  if (argc > 2 && std::strcmp(argv[1], "--rounds") == 0) {
    // Text that is no number reads as 0 and becomes 1, so Median never gets an empty list.
    rounds = std::max(1, std::atoi(argv[2]));
    first = 3;
  }
  if (argc - first != 2) {
    std::fputs("usage: trovik-window-start [--rounds N] PROGRAM FLOOR\n", stderr);
    return 2;
  }
  const std::string programs[2] = {argv[first], argv[first + 1]};
  std::vector<Round> results[2];
  for (int r = 0; r < rounds; ++r) {
    for (int k = 0; k < 2; ++k) {
      // Round 0 runs program then floor, round 1 floor then program, so drift in the machine's
      // load falls on both.
      const int which = (r + k) % 2;
      Round round;
      if (!Measure(programs[which], round)) {
        std::fprintf(stderr, "round %d: %s did not show its window\n", r, programs[which].c_str());
        return 1;
      }
      results[which].push_back(round);
    }
  }
  const char* names[2] = {"program", "floor"};
  double medians[2][4];
  for (int which = 0; which < 2; ++which) {
    std::vector<double> mapped, painted, closed, peak;
    for (const auto& r : results[which]) {
      mapped.push_back(r.mapped);
      painted.push_back(r.painted);
      closed.push_back(r.closed);
      peak.push_back(r.peak_mib);
    }
    // Each median is taken on its own, so the four may come from different rounds.
    medians[which][0] = Median(mapped);
    medians[which][1] = Median(painted);
    medians[which][2] = Median(closed);
    medians[which][3] = Median(peak);
    std::printf(
        "%-7s median of %d: mapped %.1f ms, painted %.1f ms (min %.1f, max %.1f), close %.1f ms, "
        "idle peak %.1f MiB\n",
        names[which], rounds, medians[which][0], medians[which][1],
        *std::min_element(painted.begin(), painted.end()), *std::max_element(painted.begin(), painted.end()),
        medians[which][2], medians[which][3]);
  }
  // Above 1 the program is slower or larger than the floor: 300 ms against 150 ms prints 2.00 x.
  std::printf("ratio program/floor: mapped %.2f x, painted %.2f x, close %.2f x, idle peak %.2f x\n",
              medians[0][0] / medians[1][0], medians[0][1] / medians[1][1], medians[0][2] / medians[1][2],
              medians[0][3] / medians[1][3]);
  return 0;
}
