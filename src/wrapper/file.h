// Per-format halves of the file-handle functions.
#pragma once

#include <cstdint>

namespace km::h4 {
bool isHdf(const char *path);
int32_t start(const char *path, bool create);  // SD interface id or -1, after a message
int32_t endAccess(int32_t sid);
int32_t end(int32_t fid);
}  // namespace km::h4

namespace km::nc4 {
int32_t start(const char *path, bool create);  // ncid or -1
int32_t end(int32_t ncid);
}  // namespace km::nc4
