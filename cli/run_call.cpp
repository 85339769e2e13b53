#include "cli/run_call.h"

#include <ostream>

namespace trovik::cli {

int RunCall(const std::vector<std::string>&, std::ostream&, std::ostream& err) {
  err << "not built yet\n";
  return 2;
}

}  // namespace trovik::cli
