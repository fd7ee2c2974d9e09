// Messages and process exits shared by the library's sources.
//
// Messages name the reporting source file by its base name and the line of the reporting
// statement: KM_FILE and __LINE__ at the reporting site.
#pragma once

#include <cstdio>
#include <cstdlib>
#include <string_view>

#define KM_FILE __FILE_NAME__

namespace km {

// The base name of a path known at compile time.
constexpr const char *baseName(const char *path) {
    const char *base = path;
    for (const char *p = path; *p != '\0'; ++p) {
        if (*p == '/') {
            base = p + 1;
        }
    }
    return base;
}

// A reporting site: the base name of a source file and a line.  As a default argument,
// Here::current() names the site of the call that uses the default.
struct Here {
    const char *file;
    int line;
    static constexpr Here current(const char *file = __builtin_FILE(),
                                  int line = __builtin_LINE()) {
        return {baseName(file), line};
    }
};

// Ends the process with the given exit status after flushing both streams.
[[noreturn]] inline void terminate(int status) {
    std::fflush(stdout);
    std::fflush(stderr);
    std::exit(status);
}

}  // namespace km
