// The reporting module: every message of the library and of its stand-in sibling libraries is
// formatted and emitted here, and this is the one place that ends the process.
//
// It is a shared library of its own (libkelmora_report), linked by libkelmora and by each
// stand-in, so that all of them share one error mode, one message handler and one last
// failure.
//
// A message names the site that reports it (the source file's base name and the line of the
// reporting statement: a Here).  A failure that ends the process reports its message and
// leaves the branch by throwing ProcessEnd; only the exported function's boundary (guarded(),
// which km::dispatch uses) catches it.  In the described mode (KELMORA_ERRORS_EXIT) the
// boundary ends the process; in error-return mode (KELMORA_ERRORS_RETURN) it returns the
// function's failure value instead, and messages go to the caller's handler, never to a
// stream.
//
// How an exported function uses it: its whole body runs in km::guarded (or km::dispatch),
// which clears the last failure at the start; failures are reported with the functions below
// (a format status that a failure carries is added with recordStatus), and a failure that the
// described mode ends the process with calls endProcess (or one of the [[noreturn]] reports).
#pragma once

#include <cstdint>
#include <new>
#include <type_traits>

#if defined(__GNUC__)
#define KM_REPORT_API __attribute__((visibility("default")))
#else
#define KM_REPORT_API
#endif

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
// been reported already.  It is thrown and caught within one library: the throwing functions
// below are inline, so that each library throws its own.
struct ProcessEnd {
    int status;                // the exit status
    bool exitHandlers = true;  // false: the process ends without running its exit handlers
};

// ---- error mode, message handler, last failure ------------------------------------------------

// The error modes (the values of KELMORA_ERRORS_EXIT and KELMORA_ERRORS_RETURN).
inline constexpr int32_t kErrorsExit = 0;
inline constexpr int32_t kErrorsReturn = 1;

// Receives each message in error-return mode: 'E' or 'W', the text without its leading and
// trailing newlines, and the user pointer given with it.
using MessageHandler = void (*)(int32_t severity, const char *text, void *user);

KM_REPORT_API int32_t errorMode() noexcept;
// The previous mode; -1 (nothing changed) for an unknown one.  Clears the last failure.
KM_REPORT_API int32_t setErrorMode(int32_t mode) noexcept;
KM_REPORT_API void setMessageHandler(MessageHandler handler, void *user) noexcept;

// The text of the last failure message since the last clearLastError ("" if none), and the
// format status it carried (-1 if none).
KM_REPORT_API const char *lastError() noexcept;
KM_REPORT_API int32_t lastStatus() noexcept;
// Forgets the last failure: the first thing every exported function does.
KM_REPORT_API void clearLastError() noexcept;
// The format library's status that the failure just reported carried.
KM_REPORT_API void recordStatus(int status) noexcept;

// ---- messages -------------------------------------------------------------------------------

// The text of format and its arguments, as it stands, on stream.
KM_REPORT_API void message(Severity severity, Stream stream, const char *format, ...)
    __attribute__((format(printf, 3, 4)));

// "-E- <file> <line>" and then format's text (which starts with its own separator, ": " or " ").
KM_REPORT_API void error(Here at, Stream stream, const char *format, ...)
    __attribute__((format(printf, 3, 4)));

// "-E- <file> line <line>" and then format's text.
KM_REPORT_API void errorLine(Here at, Stream stream, const char *format, ...)
    __attribute__((format(printf, 3, 4)));

// "-W- <file> Line <line>: " and then format's text, on standard error.
KM_REPORT_API void warning(Here at, const char *format, ...) __attribute__((format(printf, 2, 3)));

// "-E- <file> <line>: <reason> for <name>" on standard output; a null name shows as "(null)".
KM_REPORT_API void failure(Here at, const char *reason, const char *name);

// Before a report on standard error that ends the process: the caller's standard output so
// far goes out first, so that the two streams read in order (the described mode; in
// error-return mode nothing is printed, and nothing is flushed).
KM_REPORT_API void flushCallerOutput() noexcept;

// ---- process-ending failures ----------------------------------------------------------------

// Leaves the branch for the boundary, which ends the process with status (described mode) or
// returns the failure value (error-return mode).
[[noreturn]] inline void endProcess(int status) { throw ProcessEnd{status}; }

// endProcess for a failure after which a format library's exit handler cannot run safely
// (HDF5's crashes closing a file whose writes failed): the described mode ends the process
// without running any exit handler, the streams flushed first.
[[noreturn]] inline void endProcessWithoutExitHandlers(int status) {
    throw ProcessEnd{status, false};
}

// failure(at, reason, name), then the end of the process with status 1.
[[noreturn]] inline void fatalFailure(Here at, const char *reason, const char *name) {
    failure(at, reason, name);
    endProcess(1);
}

// "-E- <file> <line>: out of memory" on standard output; status 1.
[[noreturn]] inline void outOfMemory(Here at) {
    error(at, Stream::out, ": out of memory\n");
    endProcess(1);
}

// "-E- <file> <line> fftype not defined" on standard output; status 1.
[[noreturn]] inline void fftypeNotDefined(Here at) {
    error(at, Stream::out, " fftype not defined\n");
    endProcess(1);
}

// "-E- <file> <line> fftype <fftype> not defined" on standard output; status 1.
[[noreturn]] inline void fftypeNotDefined(Here at, int32_t fftype) {
    error(at, Stream::out, " fftype %d not defined\n", static_cast<int>(fftype));
    endProcess(1);
}

// ---- the boundary ---------------------------------------------------------------------------

// Flushes both streams and ends the process with status: the one place that does.  Without
// exitHandlers, the handlers registered with atexit and on_exit are not run.
[[noreturn]] KM_REPORT_API void finish(int status, bool exitHandlers = true) noexcept;

#ifdef KELMORA_HARNESS_RETURNS
// Harness builds (the fuzz targets, which must see every input through): in the described
// mode a process end is recorded, and the exported function returns its failure value instead.
KM_REPORT_API void recordProcessEnd(int status) noexcept;
inline void endInDescribedMode(int status, bool = true) noexcept { recordProcessEnd(status); }
#else
// The end of the process in the described mode.
[[noreturn]] inline void endInDescribedMode(int status, bool exitHandlers = true) noexcept {
    finish(status, exitHandlers);
}
#endif

// The failure value an exported function returns in error-return mode unless it names its
// own: NULL for a pointer result; for a status result the format status the failure carried,
// or -1 when it carried none.
struct DefaultFailure {};

// The value a guarded function returns for a process-ending failure in error-return mode.
template <class Result, class Failed>
Result failureValue(const Failed &failed) noexcept {
    if constexpr (!std::is_same_v<Failed, DefaultFailure>) {
        return static_cast<Result>(failed);
    } else if constexpr (std::is_pointer_v<Result>) {
        return nullptr;
    } else {
        static_assert(std::is_integral_v<Result>, "a result without a default failure value");
        const int32_t status = lastStatus();
        return static_cast<Result>(status != 0 ? status : -1);
    }
}

// Runs an exported function's body, after clearing the last failure.  A ProcessEnd ends the
// process with its status in the described mode and gives failed (DefaultFailure: see there)
// in error-return mode; an exhausted heap is reported as out of memory, naming at (the exported
// function's site), and then taken the same way.  Nothing else is thrown by a body.
template <class Body, class Failed = DefaultFailure>
auto guarded(Body &&body, Here at, Failed failed = {}) noexcept -> decltype(body()) {
    using Result = decltype(body());
    clearLastError();
    try {
        return body();
    } catch (const ProcessEnd &end) {
        if (errorMode() == kErrorsExit) {
            endInDescribedMode(end.status, end.exitHandlers);
        }
    } catch (const std::bad_alloc &) {
        try {
            outOfMemory(at);
        } catch (const ProcessEnd &end) {
            if (errorMode() == kErrorsExit) {
                endInDescribedMode(end.status);
            }
        }
    }
    return failureValue<Result>(failed);
}

}  // namespace km
