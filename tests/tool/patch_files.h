// Changes made to a written file through its format library's own interface, behind the
// converter's back: one stored value, or one text attribute.  Each returns false when the
// format library refuses.
#pragma once

#include <cstddef>
#include <string>

namespace kmtool {

// Sets element index (counted over the whole dataset, row-major) of dataset name in group
// ("" the root; HDF4 dataset names are file-wide, so the group is not needed there) to the
// size bytes at value, stored as they are.
bool patchValueNc(const std::string &path, const std::string &group, const std::string &name,
                  size_t index, const void *value, size_t size);
bool patchValueH4(const std::string &path, const std::string &name, size_t index,
                  const void *value);

// Sets text attribute attr of dataset name ("" the file itself) to text.
bool patchTextNc(const std::string &path, const std::string &group, const std::string &name,
                 const std::string &attr, const std::string &text);
bool patchTextH4(const std::string &path, const std::string &name, const std::string &attr,
                 const std::string &text);

}  // namespace kmtool
