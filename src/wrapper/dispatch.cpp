/*
 * Both functions print one message carrying the given call site on standard output, then call
 * terminate(1).
 */
#include "dispatch.h"

#include <cstdio>

namespace km {

void fftypeNotDefined(const char *file, int line) noexcept {
    std::printf("-E- %s %d fftype not defined\n", file, line);
    terminate(1);
}

void outOfMemory(const char *file, int line) noexcept {
    std::printf("-E- %s %d: out of memory\n", file, line);
    terminate(1);
}

}  // namespace km
