// The reporting module: formatting and emitting messages, and ending the process.
#include "report.h"

#include <cstdarg>
#include <cstdio>
#include <cstdlib>

namespace km {

namespace {

// Formats printf-style text and writes it to standard output or standard error. Calls that name a
// site compose the caller's text first, then hand it through message() to emit(), which joins it
// to the site and writes the result. The fatal calls print before they throw ProcessEnd, so
// guarded() must be on the call stack to catch it and call finish().
std::FILE *fileOf(Stream stream) { return stream == Stream::out ? stdout : stderr; }

// Every message goes out here, in one write of its whole text.
void emit(Severity /*severity*/, Stream stream, const char *format, std::va_list args) {
    std::va_list again;
    // The first vsnprintf uses up args, so a second formatting pass needs this copy, taken
    // beforehand.
    va_copy(again, args);
    char small[512];
    const int length = std::vsnprintf(small, sizeof small, format, args);
    if (length < 0) {
        va_end(again);
        return;
    }
    std::FILE *out = fileOf(stream);
    // length leaves out the terminating null: 511 characters still fit in small, while 512 go to a
    // heap buffer of 513 bytes.
    if (static_cast<size_t>(length) < sizeof small) {
        std::fwrite(small, 1, static_cast<size_t>(length), out);
    } else if (char *large = static_cast<char *>(std::malloc(static_cast<size_t>(length) + 1))) {
        std::vsnprintf(large, static_cast<size_t>(length) + 1, format, again);
        std::fwrite(large, 1, static_cast<size_t>(length), out);
        std::free(large);
    } else {
        std::vfprintf(out, format, again);  // no room to compose it: straight out
    }
    va_end(again);
}

// A site followed by the text of format: lead's "%s" conversions take the site, the text
// comes after it.
void emitAt(Severity severity, Stream stream, const char *lead, Here at, const char *format,
            std::va_list args) {
    std::va_list again;
    va_copy(again, args);
    char small[512];
    const int length = std::vsnprintf(small, sizeof small, format, args);
    if (length >= 0 && static_cast<size_t>(length) < sizeof small) {
        // The composed text travels as a "%s" argument, so a percent sign in it is not read as a
        // conversion again.
        message(severity, stream, lead, at.file, at.line, small);
    } else if (length >= 0) {
        char *large = static_cast<char *>(std::malloc(static_cast<size_t>(length) + 1));
        if (large != nullptr) {
            std::vsnprintf(large, static_cast<size_t>(length) + 1, format, again);
            message(severity, stream, lead, at.file, at.line, large);
            std::free(large);
        }
    }
    va_end(again);
}

}  // namespace

void message(Severity severity, Stream stream, const char *format, ...) {
    std::va_list args;
    va_start(args, format);
    emit(severity, stream, format, args);
    va_end(args);
}

void error(Here at, Stream stream, const char *format, ...) {
    std::va_list args;
    va_start(args, format);
    emitAt(Severity::error, stream, "-E- %s %d%s", at, format, args);
    va_end(args);
}

void errorLine(Here at, Stream stream, const char *format, ...) {
    std::va_list args;
    va_start(args, format);
    emitAt(Severity::error, stream, "-E- %s line %d%s", at, format, args);
    va_end(args);
}

void warning(Here at, const char *format, ...) {
    std::va_list args;
    va_start(args, format);
    emitAt(Severity::warning, Stream::err, "-W- %s Line %d: %s", at, format, args);
    va_end(args);
}

void failure(Here at, const char *reason, const char *name) {
    // Passing a null pointer to "%s" is undefined, hence the substitute text.
    error(at, Stream::out, ": %s for %s\n", reason, name != nullptr ? name : "(null)");
}

// Throwing unwinds the stack, so destructors of the callers' locals run before the process ends;
// std::exit alone would skip them.
void endProcess(int status) { throw ProcessEnd{status}; }

void fatalFailure(Here at, const char *reason, const char *name) {
    failure(at, reason, name);
    endProcess(1);
}

void outOfMemory(Here at) {
    error(at, Stream::out, ": out of memory\n");
    endProcess(1);
}

void fftypeNotDefined(Here at) {
    error(at, Stream::out, " fftype not defined\n");
    endProcess(1);
}

void fftypeNotDefined(Here at, int32_t fftype) {
    error(at, Stream::out, " fftype %d not defined\n", static_cast<int>(fftype));
    endProcess(1);
}

void finish(int status) noexcept {
    std::fflush(stdout);
    std::fflush(stderr);
    std::exit(status);
}

}  // namespace km
