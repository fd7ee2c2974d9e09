// kelmora info: what a granule holds, as text or JSON.
#pragma once

#include <string>

namespace kelmora_tool {

// Describes the granule at path (in the calling child process); Failure when it cannot be read.
std::string describeGranule(const std::string &path, bool json);

}  // namespace kelmora_tool
