// The general utility library.
#include <sys/stat.h>

#include "gen_util.h"

extern "C" int64_t filesize(const char *path) noexcept {
    struct stat st;
    if (path == nullptr || stat(path, &st) != 0) {
        return -1;
    }
    return static_cast<int64_t>(st.st_size);
}
