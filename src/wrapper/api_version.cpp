// The library's version.
#include <string_view>

#include "kelmora.h"

// The build configures the project from the header's three numbers (KELMORA_PROJECT_VERSION
// is what it made of them); the header's string must say the same.
static_assert(std::string_view(KELMORA_VERSION_STRING) == KELMORA_PROJECT_VERSION,
              "KELMORA_VERSION_STRING differs from KELMORA_VERSION_MAJOR.MINOR.PATCH");

extern "C" const char *kelmoraVersion(void) noexcept { return KELMORA_VERSION_STRING; }
