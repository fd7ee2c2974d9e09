// The reporting module: formatting and emitting messages, the error mode and the last failure,
// and ending the process.
#include "report.h"

#include <unistd.h>

#include <cstdarg>
#include <cstdio>
#include <cstdlib>
#include <cstring>

namespace km {

namespace {

// The state shared by libkelmora and the stand-ins.  The library is used from one thread.
struct State {
    int32_t mode = kErrorsExit;
    MessageHandler handler = nullptr;
    void *user = nullptr;
    // The last failure message, cut to the room here (no message of the library comes near
    // it); kept without allocation so that an exhausted heap is reported like anything else.
    char lastError[16384] = "";
    int32_t lastStatus = -1;
};

State &state() {
    static State s;
    return s;
}

std::FILE *fileOf(Stream stream) { return stream == Stream::out ? stdout : stderr; }

// text without its leading and trailing newlines, as a range of itself.
void trimNewlines(const char *&begin, size_t &length) {
    while (length > 0 && *begin == '\n') {
        ++begin;
        --length;
    }
    while (length > 0 && begin[length - 1] == '\n') {
        --length;
    }
}

// Every message as a whole text: an error becomes the last failure (and, in error-return mode,
// the handler's), a warning goes to the handler alone.
void deliver(Severity severity, const char *text) {
    State &s = state();
    const char *begin = text;
    size_t length = std::strlen(text);
    trimNewlines(begin, length);
    if (severity == Severity::error) {
        const size_t kept = length < sizeof s.lastError ? length : sizeof s.lastError - 1;
        std::memmove(s.lastError, begin, kept);
        s.lastError[kept] = '\0';
        s.lastStatus = -1;
    }
    if (s.mode == kErrorsReturn && s.handler != nullptr) {
        char small[512];
        const char *shown = begin;
        char *large = nullptr;
        if (begin[length] != '\0') {  // trailing newlines cut: a terminated copy
            if (length < sizeof small) {
                shown = small;
            } else if ((large = static_cast<char *>(std::malloc(length + 1))) != nullptr) {
                shown = large;
            } else {
                shown = s.lastError;  // no room for a copy: the text as far as kept
                length = std::strlen(s.lastError);
            }
            if (shown != s.lastError) {
                std::memcpy(const_cast<char *>(shown), begin, length);
                const_cast<char *>(shown)[length] = '\0';
            }
        }
        s.handler(severity == Severity::error ? 'E' : 'W', shown, s.user);
        std::free(large);
    }
}

// Every message goes out here, in one write of its whole text (described mode), or to the
// handler (error-return mode).
void emit(Severity severity, Stream stream, const char *format, std::va_list args) {
    std::va_list again;
    va_copy(again, args);
    char small[512];
    const int length = std::vsnprintf(small, sizeof small, format, args);
    if (length < 0) {
        va_end(again);
        return;
    }
    const bool printed = state().mode == kErrorsExit;
    std::FILE *out = fileOf(stream);
    if (static_cast<size_t>(length) < sizeof small) {
        if (printed) {
            std::fwrite(small, 1, static_cast<size_t>(length), out);
        }
        deliver(severity, small);
    } else if (char *large = static_cast<char *>(std::malloc(static_cast<size_t>(length) + 1))) {
        std::vsnprintf(large, static_cast<size_t>(length) + 1, format, again);
        if (printed) {
            std::fwrite(large, 1, static_cast<size_t>(length), out);
        }
        deliver(severity, large);
        std::free(large);
    } else {
        if (printed) {
            std::va_list third;
            va_copy(third, again);
            std::vfprintf(out, format, third);  // no room to compose it: straight out
            va_end(third);
        }
        deliver(severity, small);  // as far as it fits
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
        message(severity, stream, lead, at.file, at.line, small);
    } else if (length >= 0) {
        char *large = static_cast<char *>(std::malloc(static_cast<size_t>(length) + 1));
        if (large != nullptr) {
            std::vsnprintf(large, static_cast<size_t>(length) + 1, format, again);
            message(severity, stream, lead, at.file, at.line, large);
            std::free(large);
        } else {
            // No room to compose it: nothing is printed, the failure is kept as far as it fits.
            char cut[1024];
            std::snprintf(cut, sizeof cut, lead, at.file, at.line, small);
            deliver(severity, cut);
        }
    }
    va_end(again);
}

}  // namespace

int32_t errorMode() noexcept { return state().mode; }

void flushCallerOutput() noexcept {
    if (state().mode == kErrorsExit) {
        std::fflush(stdout);
    }
}

int32_t setErrorMode(int32_t mode) noexcept {
    if (mode != kErrorsExit && mode != kErrorsReturn) {
        return -1;
    }
    State &s = state();
    const int32_t previous = s.mode;
    s.mode = mode;
    clearLastError();
    return previous;
}

void setMessageHandler(MessageHandler handler, void *user) noexcept {
    state().handler = handler;
    state().user = handler != nullptr ? user : nullptr;
}

const char *lastError() noexcept { return state().lastError; }

int32_t lastStatus() noexcept { return state().lastStatus; }

void clearLastError() noexcept {
    state().lastError[0] = '\0';
    state().lastStatus = -1;
}

void recordStatus(int status) noexcept { state().lastStatus = status; }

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
    error(at, Stream::out, ": %s for %s\n", reason, name != nullptr ? name : "(null)");
}

#ifdef KELMORA_HARNESS_RETURNS
namespace {
int endedWith = -1;
}  // namespace

void recordProcessEnd(int status) noexcept {
    std::fflush(stdout);
    std::fflush(stderr);
    endedWith = status;
}

// For the harness: the status the process would have ended with since the last call, or -1.
extern "C" __attribute__((visibility("default"))) int kelmoraHarnessProcessEnd(void) noexcept {
    const int status = endedWith;
    endedWith = -1;
    return status;
}
#endif

void finish(int status, bool exitHandlers) noexcept {
    std::fflush(stdout);
    std::fflush(stderr);
    if (!exitHandlers) {
        _exit(status);
    }
    std::exit(status);
}

}  // namespace km
