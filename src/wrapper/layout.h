// What the two halves' enumeration steps of the Level-2 layout report.
#pragma once

namespace km {

// A name was found, there is none at that index (past the end), or the step failed and has
// reported it already.
enum class Listing { found, pastEnd, failed };

}  // namespace km
