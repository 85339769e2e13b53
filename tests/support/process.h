#pragma once

#include <sys/types.h>

#include <chrono>
#include <filesystem>
#include <string>
#include <vector>

namespace trovik::test {

struct ProgramRun {
  int exit_code = -1;  // the exit status, or 128 + the signal that ended the program
  std::string out;
  std::string err;
  std::chrono::steady_clock::duration took{};
};

// Runs args[0] (a path, not looked up on PATH) with exactly the environment env, stdin read from
// stdin_file, stdout and stderr captured. A program still writing after limit is killed, and a note
// saying so ends err; one that closed its output waits at most 10 s more for its exit. If the program
// cannot be started, err says why and exit_code stays -1.
ProgramRun RunProgram(std::vector<std::string> args, std::vector<std::string> env,
                      std::chrono::steady_clock::duration limit, const std::string& stdin_file = "/dev/null");

// Starts args[0] (a path) in a process group of its own with exactly the environment env, stdin empty,
// stdout to the file out and stderr to the file err, or to out as well when err is empty; in the folder
// cwd, or in this process's when cwd is empty. Throws when the program cannot be started. The caller
// waits for it and ends its group.
pid_t SpawnInGroup(std::vector<std::string> args, std::vector<std::string> env,
                   const std::filesystem::path& out, const std::filesystem::path& err = {},
                   const std::filesystem::path& cwd = {});

// Whether the shell finds the program tool.
bool OnPath(const std::string& tool);
// Runs command through /bin/sh and returns what it wrote to stdout.
std::string ShellOutput(const std::string& command);

}  // namespace trovik::test
