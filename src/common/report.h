// The reporting module: every message of the library is formatted and emitted here, and
// this is the one place that ends the process.
//
// A message names the site that reports it (the source file's base name and the line of the
// reporting statement: a Here).  A failure that ends the process prints its message and
// leaves the format branch by throwing ProcessEnd; only the exported function's boundary
// (guarded(), which km::dispatch uses) catches it and ends the process.
#pragma once

#include <cstdint>
#include <new>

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
// Here::current() names the site of the call that uses the default; KM_HERE names its own.
struct Here {
    const char *file;
    int line;
    static constexpr Here current(const char *file = __builtin_FILE(),
                                  int line = __builtin_LINE()) {
        return {baseName(file), line};
    }
};

#define KM_HERE (::km::Here::current())

enum class Stream { out, err };          // standard output, standard error
enum class Severity { error, warning };  // "-E- " reports and the plain failure lines; "-W- "

// A process-ending failure on its way to the exported function's boundary; its message has
// been printed already.
struct ProcessEnd {
    int status;  // the exit status
};

// ---- messages -------------------------------------------------------------------------------

// The text of format and its arguments, as it stands, on stream.
void message(Severity severity, Stream stream, const char *format, ...)
    __attribute__((format(printf, 3, 4)));

// "-E- <file> <line>" and then format's text (which starts with its own separator, ": " or " ").
void error(Here at, Stream stream, const char *format, ...) __attribute__((format(printf, 3, 4)));

// "-E- <file> line <line>" and then format's text.
void errorLine(Here at, Stream stream, const char *format, ...)
    __attribute__((format(printf, 3, 4)));

// "-W- <file> Line <line>: " and then format's text, on standard error.
void warning(Here at, const char *format, ...) __attribute__((format(printf, 2, 3)));

// "-E- <file> <line>: <reason> for <name>" on standard output; a null name shows as "(null)".
void failure(Here at, const char *reason, const char *name);

// ---- process-ending failures ----------------------------------------------------------------

// Leaves the branch for the boundary, which ends the process with status.
[[noreturn]] void endProcess(int status);

// failure(at, reason, name), then the end of the process with status 1.
[[noreturn]] void fatalFailure(Here at, const char *reason, const char *name);

// "-E- <file> <line>: out of memory" on standard output; status 1.
[[noreturn]] void outOfMemory(Here at);

// "-E- <file> <line> fftype not defined" on standard output; status 1.
[[noreturn]] void fftypeNotDefined(Here at);

// "-E- <file> <line> fftype <fftype> not defined" on standard output; status 1.
[[noreturn]] void fftypeNotDefined(Here at, int32_t fftype);

// ---- the boundary ---------------------------------------------------------------------------

// Flushes both streams and ends the process with status: the one place that does.
[[noreturn]] void finish(int status) noexcept;

// Runs an exported function's body.  A ProcessEnd ends the process with its status; an
// exhausted heap prints the out-of-memory report naming at (the exported function's site)
// and ends it with status 1.  Nothing else is thrown by a body.
template <class Body>
auto guarded(Body &&body, Here at) noexcept -> decltype(body()) {
    try {
        return body();
    } catch (const ProcessEnd &end) {
        finish(end.status);
    } catch (const std::bad_alloc &) {
        try {
            outOfMemory(at);
        } catch (const ProcessEnd &end) {
            finish(end.status);
        }
    }
}

}  // namespace km
