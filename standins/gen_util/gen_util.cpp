// The general utility library.
#include "gen_util.h"

#include <sys/stat.h>

// Gives -1 for a null path or a failed stat, so 0 means empty.
extern "C" int64_t filesize(const char *path) noexcept {
    struct stat st;
    if (path == nullptr || stat(path, &st) != 0) {
        return -1;
    }
    return static_cast<int64_t>(st.st_size);
}
