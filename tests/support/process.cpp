/*
 * Starts child programs through posix_spawn, either to their end with output captured or in the
 * background, and adds two shell helpers. RunProgram gives the child two pipes, drains both until
 * they close or time is up, and then has WaitBounded collect the exit status. SpawnInGroup sends
 * output to files instead and returns the pid at once.
 */
#include "support/process.h"

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <array>
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <stdexcept>
#include <thread>

namespace trovik::test {

namespace {

using Clock = std::chrono::steady_clock;

// The pointers lead into the strings themselves, so the vector must stay alive and unchanged until
// the spawn; the closing null ends the list for exec.
std::vector<char*> Pointers(std::vector<std::string>& strings) {
  std::vector<char*> out;
  for (auto& s : strings) out.push_back(s.data());
  out.push_back(nullptr);
  return out;
}

// Waits for a child for at most limit, then kills it; returns its wait status.
int WaitBounded(pid_t pid, Clock::duration limit) {
  const auto deadline = Clock::now() + limit;
  int status = 0;
  while (Clock::now() < deadline) {
    const pid_t done = waitpid(pid, &status, WNOHANG);
    if (done == pid || (done < 0 && errno != EINTR)) return status;
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  // Reached at once when limit is zero. A child that has exited but was not yet waited for is
  // untouched by the signal and keeps its own status.
  kill(pid, SIGKILL);
  waitpid(pid, &status, 0);
  return status;
}

}  // namespace

ProgramRun RunProgram(std::vector<std::string> args, std::vector<std::string> env, Clock::duration limit,
                      const std::string& stdin_file) {
  std::array<int, 2> out_pipe{};
  std::array<int, 2> err_pipe{};
  if (pipe2(out_pipe.data(), O_CLOEXEC) != 0 || pipe2(err_pipe.data(), O_CLOEXEC) != 0) {
    throw std::runtime_error("pipe2 failed");
  }
  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  posix_spawn_file_actions_addopen(&actions, 0, stdin_file.c_str(), O_RDONLY, 0);
  // dup2 clears close-on-exec on the copies, so the child keeps 1 and 2 while the pipes' original
  // descriptors close at exec.
  posix_spawn_file_actions_adddup2(&actions, out_pipe[1], 1);
  posix_spawn_file_actions_adddup2(&actions, err_pipe[1], 2);
  auto argv = Pointers(args);
  auto envp = Pointers(env);
  const auto start = Clock::now();
  pid_t pid = -1;
  const int spawned = posix_spawn(&pid, argv[0], &actions, nullptr, argv.data(), envp.data());
  posix_spawn_file_actions_destroy(&actions);
  // While this process held a write end, the reads below would never see the end of the output.
  close(out_pipe[1]);
  close(err_pipe[1]);
  ProgramRun run;
  if (spawned != 0) {
    close(out_pipe[0]);
    close(err_pipe[0]);
    run.err = "cannot start " + args[0] + ": " + std::strerror(spawned);
    return run;
  }

  std::array<pollfd, 2> fds{pollfd{out_pipe[0], POLLIN, 0}, pollfd{err_pipe[0], POLLIN, 0}};
  std::array<std::string*, 2> sinks{&run.out, &run.err};
  int open_count = 2;
  const auto deadline = start + limit;
  while (open_count > 0 && Clock::now() < deadline) {
    // Wakes after at most 100 ms even when the child is silent, so that the deadline is checked.
    if (poll(fds.data(), fds.size(), 100) < 0 && errno != EINTR) break;
    for (std::size_t i = 0; i < fds.size(); ++i) {
      if (fds[i].fd < 0 || fds[i].revents == 0) continue;
      std::array<char, 65536> buffer{};
      const ssize_t n = read(fds[i].fd, buffer.data(), buffer.size());
      if (n > 0) {
        sinks[i]->append(buffer.data(), static_cast<std::size_t>(n));
      } else if (n == 0 || errno != EINTR) {
        close(fds[i].fd);
        // poll skips negative descriptors, so the other pipe can be drained alone.
        fds[i].fd = -1;
        --open_count;
      }
    }
  }
  for (auto& fd : fds) {
    if (fd.fd >= 0) close(fd.fd);
  }
  if (open_count > 0) run.err += "\n[" + args[0] + " did not finish in time and was killed]";
  const int status =
      WaitBounded(pid, open_count > 0 ? Clock::duration::zero() : Clock::duration(std::chrono::seconds(10)));
  run.took = Clock::now() - start;
  // An exit with 3 gives 3; a child ended by SIGKILL (9) gives 128 + 9 = 137.
  run.exit_code = WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
  return run;
}

pid_t SpawnInGroup(std::vector<std::string> args, std::vector<std::string> env,
                   const std::filesystem::path& out, const std::filesystem::path& err,
                   const std::filesystem::path& cwd) {
  auto argv = Pointers(args);
  auto envp = Pointers(env);
  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  posix_spawn_file_actions_addopen(&actions, 0, "/dev/null", O_RDONLY, 0);
  posix_spawn_file_actions_addopen(&actions, 1, out.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
  if (err.empty()) {
    // Copying descriptor 1 rather than opening the file again makes both streams share one offset,
    // so neither overwrites the other.
    posix_spawn_file_actions_adddup2(&actions, 1, 2);
  } else {
    posix_spawn_file_actions_addopen(&actions, 2, err.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
  }
  // Comes after the opens, so relative out and err paths are resolved in this process's folder,
  // not in cwd.
  if (!cwd.empty()) posix_spawn_file_actions_addchdir_np(&actions, cwd.c_str());
  posix_spawnattr_t attributes;
  posix_spawnattr_init(&attributes);
  posix_spawnattr_setflags(&attributes, POSIX_SPAWN_SETPGROUP);
  // Group 0 stands for the child's own pid, so the returned pid also names the group.
  posix_spawnattr_setpgroup(&attributes, 0);
  pid_t pid = -1;
  const int failed = posix_spawn(&pid, argv[0], &actions, &attributes, argv.data(), envp.data());
  posix_spawn_file_actions_destroy(&actions);
  posix_spawnattr_destroy(&attributes);
  if (failed != 0) throw std::runtime_error("cannot start " + args.front() + ": " + std::strerror(failed));
  return pid;
}

bool OnPath(const std::string& tool) {
  return std::system(("command -v " + tool + " >/dev/null 2>&1").c_str()) == 0;
}

std::string ShellOutput(const std::string& command) {
  std::string out;
  // A popen that fails gives an empty string, the same as a silent command.
  if (FILE* pipe = popen(command.c_str(), "r")) {
    std::array<char, 4096> buffer{};
    for (std::size_t n; (n = fread(buffer.data(), 1, buffer.size(), pipe)) > 0;) out.append(buffer.data(), n);
    pclose(pipe);
  }
  return out;
}

}  // namespace trovik::test
