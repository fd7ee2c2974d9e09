// Per-format halves of the dataset lookup and shape queries.
#pragma once

#include <cstdint>

namespace km::h4 {
int32_t select(int32_t fid, const char *dsName);  // SDS id or -1; the SDS stays selected
int32_t check(int32_t fid, const char *dsName);   // the id it had, already released, or -1
int32_t fileInfo(int32_t fid, int32_t *nDatasets, int32_t *nAttrs);
int32_t dims(int32_t fid, const char *dsName, int32_t *dims);
int32_t type(int32_t fid, const char *dsName, int32_t *type);
}  // namespace km::h4

namespace km::nc4 {
int32_t select(int32_t ncid, const char *dsName);  // varid or -1, silently
int32_t fileInfo(int32_t ncid, int32_t *nDatasets, int32_t *nAttrs);
int32_t dims(int32_t ncid, const char *dsName, int32_t *dims);
int32_t type(int32_t ncid, const char *dsName, int32_t *type);
}  // namespace km::nc4
