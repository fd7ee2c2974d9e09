// Per-format halves of the Level-2 layout calls: dimensions, groups, attribute-less datasets
// and the enumeration of groups, datasets and attributes.
#pragma once

#include <cstdint>
#include <string>

namespace km {

// What an enumeration step found: a name, nothing more (past the end), or a failure that has
// been reported already.
enum class Listing { found, pastEnd, failed };

}  // namespace km

namespace km::h4 {

// The file record of SD interface fid: its path and access, kept from startDS to endDS, so
// that the Vgroup interface can be opened on the same file when a group is asked for.
void rememberFile(int32_t fid, const char *path, bool create);
// Detaches the file's Vgroups still open and closes its Vgroup interface; endDS then ends the
// SD interface.
void forgetFile(int32_t fid);

// Whether sid is a Vgroup that openGroupDS opened on file fid (a group handle).
bool isGroup(int32_t fid, int32_t sid);

int32_t defineDim(const char *dimName, int32_t length);
int32_t openGroup(int32_t fid, const char *groupName);  // Vgroup identifier, or -1 after a message
int32_t closeGroup(int32_t fid, int32_t vgroup);
int32_t define(int32_t fid, int32_t sid, const char *dsName, int32_t type, int32_t rank,
               const int32_t *dimSizes, const char (*dimNames)[80]);
// After CreateSDS made dsName with the given status: adds the SDS to group sid of file fid,
// when sid is one.  Returns status, or -1 when the SDS cannot be added.
int32_t joinGroup(int32_t fid, int32_t sid, const char *dsName, int32_t status);

Listing groupName(int32_t fid, int32_t index, std::string &name);
Listing datasetName(int32_t fid, int32_t sid, int32_t index, std::string &name);
// owner: file fid (file true) or dataset sid.
Listing attrName(bool file, int32_t fid, int32_t sid, int32_t index, std::string &name);
int32_t rank(int32_t fid, const char *dsName, int32_t *rank);
int32_t dimNames(int32_t fid, const char *dsName, std::string names[3]);

}  // namespace km::h4

namespace km::nc4 {

int32_t defineDim(int32_t ncid, const char *dimName, int32_t length);
int32_t openGroup(int32_t ncid, const char *groupName);  // group ncid, or -1 after a message
int32_t define(int32_t ncid, int32_t deflate, const char *dsName, int32_t type, int32_t rank,
               const char (*dimNames)[80]);

Listing groupName(int32_t ncid, int32_t index, std::string &name);
Listing datasetName(int32_t ncid, int32_t index, std::string &name);
Listing attrName(int32_t ncid, int32_t varid, int32_t index, std::string &name);
int32_t rank(int32_t ncid, const char *dsName, int32_t *rank);
int32_t dimNames(int32_t ncid, const char *dsName, std::string names[3]);

}  // namespace km::nc4
