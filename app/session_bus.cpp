/*
 * Tells whether a D-Bus session bus is reachable and responsive by working on its socket directly,
 * so no D-Bus library has to connect first. The bus address comes from the environment, is reduced
 * to a Unix socket name, and that socket gets one non-blocking handshake attempt under a deadline.
 * Only silence until the deadline counts as not answering; refusals, hang-ups and addresses that
 * can't be tried count as answers, because they fail quickly for other clients too. The verdict
 * can then replace the address in the process environment.
 */
#include "app/session_bus.h"

#include <poll.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>

#include <cctype>
#include <cerrno>
#include <cstddef>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <optional>
#include <string>
#include <string_view>

namespace trovik::app {

bool SessionBusAvailable() {
  const char* address = std::getenv("DBUS_SESSION_BUS_ADDRESS");
  if (address != nullptr && *address != '\0') return true;
  const char* runtime = std::getenv("XDG_RUNTIME_DIR");
  if (runtime == nullptr || *runtime == '\0') return false;
  struct stat st {};
  // A leftover regular file or directory of that name doesn't count, and nothing connects here, so
  // a dead socket still passes.
  return ::stat((std::string(runtime) + "/bus").c_str(), &st) == 0 && S_ISSOCK(st.st_mode);
}

namespace {

// The socket of one "unix:" address of a bus ("path=" or "abstract=", values %-escaped); nothing for
// any other kind.
std::optional<std::string> UnixSocketOf(std::string_view address, bool& abstract) {
  // For "unix:guid=1,path=/tmp/a%20b" the pair guid is skipped and "/tmp/a b" returned with
  // abstract false. The first path or abstract pair wins, and abstract is written only when one is
  // found.
  if (!address.starts_with("unix:")) return std::nullopt;
  address.remove_prefix(5);
  while (!address.empty()) {
    const auto comma = address.find(',');
    const std::string_view pair = address.substr(0, comma);
    address.remove_prefix(comma == std::string_view::npos ? address.size() : comma + 1);
    const auto eq = pair.find('=');
    if (eq == std::string_view::npos) continue;
    const std::string_view key = pair.substr(0, eq);
    if (key != "path" && key != "abstract") continue;
    abstract = key == "abstract";
    std::string value;
    const std::string_view raw = pair.substr(eq + 1);
    for (std::size_t i = 0; i < raw.size(); ++i) {
      const char hex[3] = {i + 2 < raw.size() ? raw[i + 1] : '\0', i + 2 < raw.size() ? raw[i + 2] : '\0',
                           '\0'};
      // A percent sign without two hex digits after it is kept literally. The bounds test on i + 2
      // leaves hex empty near the end, so isxdigit rejects it.
      if (raw[i] == '%' && std::isxdigit(static_cast<unsigned char>(hex[0])) != 0 &&
          std::isxdigit(static_cast<unsigned char>(hex[1])) != 0) {
        value += static_cast<char>(std::strtol(hex, nullptr, 16));
        i += 2;
      } else {
        value += raw[i];
      }
    }
    return value;
  }
  return std::nullopt;
}

// Connects and sends the first line of the authentication; true when a line comes back in time.
bool SocketAnswers(const std::string& name, bool abstract, std::chrono::milliseconds wait) {
  sockaddr_un addr{};
  addr.sun_family = AF_UNIX;
  // A name that doesn't fit with its NUL byte, trailing for a path and leading for an abstract
  // name, can't be tried and so counts as answering.
  if (name.size() + (abstract ? 1 : 0) >= sizeof addr.sun_path) return true;
  std::memcpy(addr.sun_path + (abstract ? 1 : 0), name.data(), name.size());
  // The length must be exact for an abstract name, where every byte counts: "/tmp/x" gives the
  // offset plus 1 plus 6. Padding would name another socket.
  const auto length =
      static_cast<socklen_t>(offsetof(sockaddr_un, sun_path) + name.size() + (abstract ? 1 : 0));
  const int fd = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0);
  if (fd < 0) return true;
  bool answered = true;
  // A refused or absent socket fails every client at once: nothing to set aside.
  if (::connect(fd, reinterpret_cast<const sockaddr*>(&addr), length) == 0 || errno == EINPROGRESS ||
      errno == EAGAIN) {
    char uid[32];
    // The protocol wants a NUL byte before the first command. The user id follows as the hex of
    // its decimal digits, so 1000 is sent as 31303030.
    std::string hello(1, '\0');
    hello += "AUTH EXTERNAL ";
    std::snprintf(uid, sizeof uid, "%u", static_cast<unsigned>(::getuid()));
    for (const char* c = uid; *c != '\0'; ++c) {
      char hex[3];
      std::snprintf(hex, sizeof hex, "%02x", static_cast<unsigned char>(*c));
      hello += hex;
    }
    hello += "\r\n";
    answered = false;
    // One deadline covers sending and receiving together, so interrupted or partial rounds can't
    // extend the wait.
    const auto deadline = std::chrono::steady_clock::now() + wait;
    std::size_t sent = 0;
    while (!answered) {
      const auto left =
          std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
      if (left.count() <= 0) break;
      // Waits for room until the whole line is sent, and only then for input.
      pollfd p{fd, static_cast<short>(sent < hello.size() ? POLLOUT : POLLIN), 0};
      const int ready = ::poll(&p, 1, static_cast<int>(left.count()));
      if (ready < 0 && errno == EINTR) continue;
      if (ready <= 0) break;
      if ((p.revents & (POLLERR | POLLHUP)) != 0) {
        answered = true;  // it hung up: a failure every client sees at once
      } else if (sent < hello.size()) {
        const ssize_t n = ::send(fd, hello.data() + sent, hello.size() - sent, MSG_NOSIGNAL);
        if (n < 0 && errno != EAGAIN && errno != EINTR) answered = true;
        if (n > 0) sent += static_cast<std::size_t>(n);
      } else {
        char reply[64];
        // Any bytes, an orderly close (0) or a hard error settles it; only a spurious wake-up goes
        // round again.
        answered = ::recv(fd, reply, sizeof reply, 0) != -1 || (errno != EAGAIN && errno != EINTR);
      }
    }
  }
  ::close(fd);
  return answered;
}

}  // namespace

bool SessionBusAnswers(std::chrono::milliseconds wait) {
  std::string addresses;
  if (const char* set = std::getenv("DBUS_SESSION_BUS_ADDRESS"); set != nullptr && *set != '\0') {
    addresses = set;
  } else if (const char* runtime = std::getenv("XDG_RUNTIME_DIR"); runtime != nullptr && *runtime != '\0') {
    addresses = std::string("unix:path=") + runtime + "/bus";
  } else {
    return true;
  }
  // Clients take the first address that connects; this looks at the first one of a kind tried here.
  std::string_view rest = addresses;
  while (!rest.empty()) {
    const auto semicolon = rest.find(';');
    const std::string_view one = rest.substr(0, semicolon);
    rest.remove_prefix(semicolon == std::string_view::npos ? rest.size() : semicolon + 1);
    bool abstract = false;
    // The first usable Unix address decides alone; later ones aren't tried even if it stays
    // silent.
    if (const auto socket = UnixSocketOf(one, abstract)) return SocketAnswers(*socket, abstract, wait);
  }
  return true;
}

bool SetAsideMuteSessionBus(std::chrono::milliseconds wait) {
  // Afterwards SessionBusAvailable still returns true, since the variable isn't empty, and
  // SessionBusAnswers returns true at once, so a second call changes nothing.
  if (SessionBusAnswers(wait)) return false;
  // An address of no known kind: every connection fails at once, and none is launched in its place.
  ::setenv("DBUS_SESSION_BUS_ADDRESS", "disabled:", 1);
  return true;
}

}  // namespace trovik::app
