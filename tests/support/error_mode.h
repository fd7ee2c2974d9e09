// Test support: running a case in error-return mode in this process, next to the same case in
// the described mode in a child process, and comparing the two.
#pragma once

#include <gtest/gtest.h>

#include <cstdint>
#include <functional>
#include <regex>
#include <string>
#include <vector>

#include "harness.h"
#include "kelmora.h"

namespace kmtest {

// What a call gave back, and the last failure just after it (before any other call of the
// library clears it).
struct Outcome {
    std::string value;  // the result, rendered
    std::string lastError;
    int32_t lastStatus = 0;
};

inline Outcome outcome(const std::string &value) {
    return {value, kelmoraLastError(), kelmoraLastStatus()};
}
inline Outcome outcome(int32_t value) { return outcome(std::to_string(value)); }
inline Outcome outcome(const void *pointer) {
    return outcome(std::string(pointer != nullptr ? "non-NULL" : "NULL"));
}
inline Outcome outcome(const dsHandle &h) { return outcome("fid " + std::to_string(h.fid)); }

// One message the handler received.
struct Message {
    int32_t severity;
    std::string text;
    bool operator==(const Message &) const = default;
};

inline std::vector<Message> handled;  // what the handler of ReturnMode received

inline void recordMessage(int32_t severity, const char *text, void *user) {
    static_cast<std::vector<Message> *>(user)->push_back({severity, text});
}

// Error-return mode with a recording handler, for the life of the object; then the described
// mode again, without a handler.
class ReturnMode {
  public:
    ReturnMode() {
        handled.clear();
        kelmoraSetMessageHandler(recordMessage, &handled);
        EXPECT_EQ(kelmoraSetErrorMode(KELMORA_ERRORS_RETURN), KELMORA_ERRORS_EXIT);
    }
    ~ReturnMode() {
        EXPECT_EQ(kelmoraSetErrorMode(KELMORA_ERRORS_EXIT), KELMORA_ERRORS_RETURN);
        kelmoraSetMessageHandler(nullptr, nullptr);
    }
    ReturnMode(const ReturnMode &) = delete;
    ReturnMode &operator=(const ReturnMode &) = delete;
};

// A text without its leading and trailing newlines.
inline std::string withoutOuterNewlines(const std::string &text) {
    const size_t first = text.find_first_not_of('\n');
    if (first == std::string::npos) {
        return "";
    }
    return text.substr(first, text.find_last_not_of('\n') - first + 1);
}

// Standard error of a child that ended the process, without the summary LeakSanitizer adds
// when the format libraries' own allocations, left behind by the exit, were suppressed.
inline std::string ownStandardError(const std::string &err) {
#if defined(__SANITIZE_ADDRESS__)
    static const std::regex summary("-+\nSuppressions used:\n(.*\n)*-+\n\n$");
    return std::regex_replace(err, summary, "");
#else
    return err;
#endif
}

// A failure that ends the process in the described mode.  call makes the failing call (and
// may open and close what it needs around it); it must give the same outcome each time.
struct FailureCase {
    std::string name;
    std::function<Outcome()> call;
    std::string failure;  // the failure value, rendered as outcome() renders it
    int32_t status = -1;  // kelmoraLastStatus() after the failure
};

// Runs c in the described mode in a child, which must end with a message, and in
// error-return mode here, which must print nothing, return the failure value and give the
// child's message, once, as the last failure and to the handler.
inline void expectReturnsInstead(const FailureCase &c) {
    SCOPED_TRACE(c.name);
    const ChildResult ended = runInChild([&] { c.call(); });
    ASSERT_TRUE(ended.exited) << "signal " << ended.signal;
    EXPECT_NE(ended.status, 0) << "the described mode ends the process";
    const std::string message = withoutOuterNewlines(ended.out + ownStandardError(ended.err));
    ASSERT_NE(message, "");

    Outcome o;
    Captured streams;
    std::vector<Message> messages;
    {
        ReturnMode mode;
        streams = captureStreams([&] { o = c.call(); });
        messages = handled;
    }
    EXPECT_EQ(streams.out, "");
    EXPECT_EQ(streams.err, "");
    EXPECT_EQ(o.value, c.failure);
    EXPECT_EQ(o.lastError, message);
    EXPECT_EQ(o.lastStatus, c.status);
    EXPECT_EQ(messages, (std::vector<Message>{{'E', message}}));
}

}  // namespace kmtest
