// Test support: running a case that may end the process, and scratch directories.
#pragma once

#include <functional>
#include <string>

namespace kmtest {

// What a case run in a child process did.
struct ChildResult {
    bool exited = false;  // ended through exit() or by returning from the body
    int status = -1;      // its exit status (0 when the body returned), when exited
    int signal = 0;       // the signal that ended it otherwise
    std::string out;      // everything it wrote to standard output
    std::string err;      // everything it wrote to standard error
};

// Runs body in a forked child with standard output and standard error captured. A body that
// returns ends the child with status 0.
ChildResult runInChild(const std::function<void()> &body);

// What a body run in this process wrote to standard output and standard error.
struct Captured {
    std::string out;
    std::string err;
};

// Runs body in this process with standard output and standard error captured (at the level
// of the file descriptors, so that whatever writes to them is caught).
Captured captureStreams(const std::function<void()> &body);

// A fresh directory under the system's temporary directory, removed with its contents when
// the object goes away.
class TempDir {
  public:
    TempDir();
    ~TempDir();
    TempDir(const TempDir &) = delete;
    TempDir &operator=(const TempDir &) = delete;

    const std::string &path() const { return path_; }
    std::string file(const std::string &name) const { return path_ + "/" + name; }

  private:
    std::string path_;
};

// Writes text to path, replacing the file.
void writeFile(const std::string &path, const std::string &text);

}  // namespace kmtest
