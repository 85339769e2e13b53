#pragma once

#include <iosfwd>
#include <string>
#include <vector>

namespace trovik::cli {

// Runs trovik-call with its arguments (without the program name); returns the exit status.
int RunCall(const std::vector<std::string>& args, std::ostream& out, std::ostream& err);

}  // namespace trovik::cli
