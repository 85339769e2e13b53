/*
 * Makes the process non-dumpable before copying its arguments, then returns RunCall's result as
 * exit status.
 */
#include <iostream>
#include <string>
#include <vector>

#include "cli/run_call.h"
#include "soap/process_guard.h"

int main(int argc, char** argv) {
  trovik::soap::MakeProcessNonDumpable();
  std::vector<std::string> args(argv + 1, argv + argc);
  return trovik::cli::RunCall(args, std::cout, std::cerr);
}
