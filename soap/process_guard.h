#pragma once

#include <sys/prctl.h>

namespace trovik::soap {

// Keeps the passwords this process holds out of core files: a process that is not dumpable writes no
// core file, and other processes of the same user can neither trace it nor read its memory. Called
// first thing in main by the programs that hold a password.
inline bool MakeProcessNonDumpable() { return ::prctl(PR_SET_DUMPABLE, 0, 0, 0, 0) == 0; }

}  // namespace trovik::soap
