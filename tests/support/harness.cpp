// Test support: a case run in a forked child with its standard streams captured, a body's
// streams captured in this process, and scratch directories removed with their contents.
#include "harness.h"

#include <sys/wait.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <stdexcept>

namespace kmtest {

namespace {

// Rewinds first because writes made through a duplicated descriptor move the offset that this
// stream shares, leaving it at the end of the text. Appending by the count read, not as a C
// string, keeps embedded NUL characters.
std::string slurp(std::FILE *f) {
    std::string text;
    std::rewind(f);
    char chunk[4096];
    size_t n;
    while ((n = std::fread(chunk, 1, sizeof chunk, f)) > 0) {
        text.append(chunk, n);
    }
    return text;
}

}  // namespace

ChildResult runInChild(const std::function<void()> &body) {
    std::FILE *out = std::tmpfile();
    std::FILE *err = std::tmpfile();
    if (out == nullptr || err == nullptr) {
        throw std::runtime_error("tmpfile failed");
    }
    // Empties the stdio buffers before the fork; text still pending would be copied into the child
    // and come out a second time, in its captured output.
    std::fflush(nullptr);
    const pid_t pid = fork();
    if (pid < 0) {
        throw std::runtime_error("fork failed");
    }
    if (pid == 0) {
        dup2(fileno(out), STDOUT_FILENO);
        dup2(fileno(err), STDERR_FILENO);
        body();
        // _exit skips the stdio flush, so without this line buffered text of a body that returns
        // would be lost. A body that calls exit() flushes there and never gets this far.
        std::fflush(nullptr);
        _exit(0);
    }
    int wstatus = 0;
    waitpid(pid, &wstatus, 0);
    ChildResult r;
    r.exited = WIFEXITED(wstatus);
    // exit(1) in the body gives exited true, status 1, signal 0; a body ended by SIGKILL gives
    // exited false, status -1, signal 9.
    r.status = r.exited ? WEXITSTATUS(wstatus) : -1;
    r.signal = WIFSIGNALED(wstatus) ? WTERMSIG(wstatus) : 0;
    r.out = slurp(out);
    r.err = slurp(err);
    std::fclose(out);
    std::fclose(err);
    return r;
}

Captured captureStreams(const std::function<void()> &body) {
    std::FILE *out = std::tmpfile();
    std::FILE *err = std::tmpfile();
    if (out == nullptr || err == nullptr) {
        throw std::runtime_error("tmpfile failed");
    }
    std::fflush(nullptr);
    const int savedOut = dup(STDOUT_FILENO);
    const int savedErr = dup(STDERR_FILENO);
    dup2(fileno(out), STDOUT_FILENO);
    dup2(fileno(err), STDERR_FILENO);
    body();
    // Must come before the descriptors are restored, or text still buffered from the body would go
    // to the real streams.
    std::fflush(nullptr);
    dup2(savedOut, STDOUT_FILENO);
    dup2(savedErr, STDERR_FILENO);
    close(savedOut);
    close(savedErr);
    Captured c{slurp(out), slurp(err)};
    std::fclose(out);
    std::fclose(err);
    return c;
}

TempDir::TempDir() {
    // mkdtemp replaces the X characters in place, so afterwards pattern holds the name of the
    // directory it made.
    std::string pattern = (std::filesystem::temp_directory_path() / "kelmora-test-XXXXXX").string();
    if (mkdtemp(pattern.data()) == nullptr) {
        throw std::runtime_error("mkdtemp failed");
    }
    path_ = pattern;
}

TempDir::~TempDir() {
    // Taking an error code makes a failed removal silent instead of an exception out of the
    // destructor.
    std::error_code ignored;
    std::filesystem::remove_all(path_, ignored);
}

void writeFile(const std::string &path, const std::string &text) {
    std::ofstream f(path, std::ios::binary | std::ios::trunc);
    f << text;
    if (!f) {
        throw std::runtime_error("cannot write " + path);
    }
}

}  // namespace kmtest
