// The batch runner: each granule in a child process of its own, a number at a time (spawn,
// child, reap, publish), the outputs renamed into place once verified, progress and summary
// on standard error, and the signal handling that leaves no partial output.
#include "runner.h"

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <sys/mman.h>
#include <sys/prctl.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <cstdio>
#include <cstring>
#include <exception>
#include <optional>

#include "files.h"

namespace kelmora_tool {

namespace {

// Holds the first stopping signal, which ends the main loop and later sets the exit status;
// SIGCHLD just wakes the loop.
volatile sig_atomic_t gSignal = 0;
int gWake[2] = {-1, -1};

// Restricted to what is allowed in a signal handler. errno is restored because the interrupted
// code may be about to test it. A full pipe makes the write fail without harm, as the bytes
// already in it are enough to wake the parent.
void onSignal(int s) {
    const int saved = errno;
    if (s != SIGCHLD && gSignal == 0) gSignal = s;
    const char c = 0;
    [[maybe_unused]] const ssize_t n = write(gWake[1], &c, 1);
    errno = saved;
}

// Owns three descriptors without a destructor. Copies and moves duplicate the numbers, so
// closeRunning has to be called once for each child in the parent. temporary is empty for jobs
// without an output.
struct Running {
    size_t index;
    pid_t pid;
    int report;   // read end of the child's one-line report
    int capture;  // everything the child wrote on standard output and standard error
    int payload;  // what the child has to show
    std::string temporary;
};

// Continues after partial writes and interrupts, and gives up quietly on an error. A lost report
// does not pass for success, because collect() requires the word "ok".
void writeAll(int fd, const std::string &text) {
    size_t done = 0;
    while (done < text.size()) {
        const ssize_t n = write(fd, text.data() + done, text.size() - done);
        if (n < 0 && errno == EINTR) continue;
        if (n <= 0) return;
        done += static_cast<size_t>(n);
    }
}

std::string readAll(int fd, bool fromStart) {
    std::string text;
    // Parent and child share the file offset of a memory file, which stands at the end after the
    // child's writes. Pipes cannot be rewound, hence the flag.
    if (fromStart) lseek(fd, 0, SEEK_SET);
    char buffer[65536];
    for (;;) {
        const ssize_t n = read(fd, buffer, sizeof buffer);
        if (n < 0 && errno == EINTR) continue;
        if (n <= 0) break;
        text.append(buffer, static_cast<size_t>(n));
    }
    return text;
}

std::string oneLine(std::string text) {
    for (char &c : text) {
        if (c == '\n' || c == '\r' || c == '\t') c = ' ';
    }
    while (!text.empty() && text.back() == ' ') text.pop_back();
    return text;
}

// The last line of what a child printed that the format libraries or this library call an
// error, else its last line.
std::string lastMessage(const std::string &captured) {
    std::string last, lastError;
    size_t pos = 0;
    while (pos < captured.size()) {
        size_t end = captured.find('\n', pos);
        if (end == std::string::npos) end = captured.size();
        std::string line = oneLine(captured.substr(pos, end - pos));
        if (!line.empty()) {
            last = line;
            if (line.rfind("-E- ", 0) == 0 || line.find(" -E- ") != std::string::npos) {
                lastError = line;
            }
        }
        pos = end + 1;
    }
    return lastError.empty() ? last : lastError;
}

// Rounds to whole seconds before splitting, so 59.6 gives "1:00" and not "0:60"; 3725 gives
// "1:02:05".
std::string clock(double seconds) {
    const long s = static_cast<long>(seconds + 0.5);
    char text[32];
    if (s >= 3600) {
        std::snprintf(text, sizeof text, "%ld:%02ld:%02ld", s / 3600, s / 60 % 60, s % 60);
    } else {
        std::snprintf(text, sizeof text, "%ld:%02ld", s / 60, s % 60);
    }
    return text;
}

class Progress {
  public:
    // A terminal gets the bar and other destinations get one line for each granule; quiet turns
    // off both, but failures are printed in any case.
    Progress(const RunOptions &o, size_t total)
        : bar_(o.progress && !o.quiet && isatty(STDERR_FILENO)),
          lines_(o.progress && !o.quiet && !bar_),
          quiet_(o.quiet),
          total_(total),
          start_(std::chrono::steady_clock::now()) {}

    double elapsed() const {
        return std::chrono::duration<double>(std::chrono::steady_clock::now() - start_).count();
    }
    bool bar() const { return bar_; }

    void finished(const Job &job, const Outcome &outcome, size_t done) {
        clear();
        if (outcome.ok && !outcome.skipped) ++written_;
        if (!outcome.ok) {
            std::fprintf(stderr, "kelmora: %s: %s\n", job.input.c_str(), outcome.reason.c_str());
        } else if (lines_) {
            std::fprintf(stderr, "kelmora: [%zu/%zu] %s -> %s%s\n", done, total_, job.input.c_str(),
                         job.output.c_str(), outcome.skipped ? " (complete already, skipped)" : "");
        }
        draw(done);
    }

    void draw(size_t done) {
        if (!bar_) return;
        const double t = elapsed();
        const int width = 30;
        const int filled = total_ ? static_cast<int>(width * done / total_) : width;
        std::string cells(static_cast<size_t>(filled), '#');
        cells.append(static_cast<size_t>(width - filled), '.');
        std::string left = "--:--";
        if (done > 0 && done < total_) left = clock(t / done * (total_ - done));
        if (done == total_) left = "0:00";
        // A rate only once it means something: a second of work and a granule written.
        char rate[48] = "";
        if (t >= 1.0 && written_ > 0) {
            std::snprintf(rate, sizeof rate, "  %.1f/min", written_ / t * 60.0);
        }
        std::fprintf(stderr, "\r[%s] %zu/%zu granules%s  elapsed %s  left %s\033[K", cells.c_str(),
                     done, total_, rate, clock(t).c_str(), left.c_str());
        std::fflush(stderr);
        shown_ = true;
    }

    void clear() {
        if (bar_ && shown_) {
            std::fprintf(stderr, "\r\033[K");
            shown_ = false;
        }
    }

    bool quiet() const { return quiet_; }

  private:
    bool bar_, lines_, quiet_;
    size_t total_;
    std::chrono::steady_clock::time_point start_;
    bool shown_ = false;
    size_t written_ = 0;
};

Outcome collect(const Running &r, int status) {
    Outcome o;
    const std::string report = oneLine(readAll(r.report, false));
    const std::string captured = readAll(r.capture, true);
    o.payload = readAll(r.payload, true);
    const std::string message = lastMessage(captured);
    if ((report == "ok" || report == "skipped") && WIFEXITED(status) && WEXITSTATUS(status) == 0) {
        o.ok = true;
        o.skipped = report == "skipped";
        return o;
    }
    if (report.rfind("failed ", 0) == 0) {
        o.reason = report.substr(7);
        if (!message.empty() && o.reason.find(message) == std::string::npos) {
            o.reason += " (" + message + ")";
        }
    } else if (WIFSIGNALED(status)) {
        o.reason = std::string("crashed (") + strsignal(WTERMSIG(status)) + ")";
        if (!message.empty()) o.reason += ": " + message;
    } else {
        const int code = WIFEXITED(status) ? WEXITSTATUS(status) : -1;
        o.reason = message.empty() ? "ended with status " + std::to_string(code)
                                   : message + " (status " + std::to_string(code) + ")";
    }
    return o;
}

void closeRunning(const Running &r) {
    for (const int fd : {r.report, r.capture, r.payload}) {
        if (fd >= 0) close(fd);
    }
}

// The run's handlers of SIGINT, SIGTERM and SIGCHLD and the pipe they wake the parent
// through: installed for the run's life, the previous handlers restored however it ends.
class SignalScope {
  public:
    SignalScope() {
        if (pipe2(gWake, O_CLOEXEC | O_NONBLOCK) != 0) {
            gWake[0] = gWake[1] = -1;
            return;
        }
        struct sigaction sa {};
        sa.sa_handler = onSignal;
        sigemptyset(&sa.sa_mask);
        sa.sa_flags = SA_RESTART;
        sigaction(SIGINT, &sa, &oldInt_);
        sigaction(SIGTERM, &sa, &oldTerm_);
        sigaction(SIGCHLD, &sa, &oldChld_);
        installed_ = true;
    }
    ~SignalScope() {
        if (installed_) {
            sigaction(SIGINT, &oldInt_, nullptr);
            sigaction(SIGTERM, &oldTerm_, nullptr);
            sigaction(SIGCHLD, &oldChld_, nullptr);
        }
        for (int &fd : gWake) {
            if (fd >= 0) close(fd);
            fd = -1;
        }
    }
    SignalScope(const SignalScope &) = delete;
    SignalScope &operator=(const SignalScope &) = delete;
    bool ok() const { return installed_; }

  private:
    bool installed_ = false;
    struct sigaction oldInt_ {
    }, oldTerm_{}, oldChld_{};
};

// The child's side of a job: default signal actions (an interrupt ends it, the parent removes
// its temporary), messages into the capture file, one line to the parent.  It dies with the
// parent, however the parent ends (SIGKILL included); a parent gone already before this is
// seen by the changed parent id.
[[noreturn]] void runChild(const Job &job, const Running &r, int reportFd, bool existing,
                           pid_t parent, const sigset_t &previous,
                           const std::vector<Running> &others, const Work &work) {
    prctl(PR_SET_PDEATHSIG, SIGKILL);
    if (getppid() != parent) _exit(1);
    signal(SIGINT, SIG_DFL);
    signal(SIGTERM, SIG_DFL);
    signal(SIGCHLD, SIG_DFL);
    signal(SIGXFSZ, SIG_IGN);  // a size limit then fails the write, as a full disk
    sigprocmask(SIG_SETMASK, &previous, nullptr);
    close(gWake[0]);
    close(gWake[1]);
    for (const Running &other : others) closeRunning(other);
    close(r.report);
    dup2(r.capture, STDOUT_FILENO);
    dup2(r.capture, STDERR_FILENO);
    std::string payload, line = "ok";
    try {
        if (!work(job, r.temporary, existing, payload)) line = "skipped";
    } catch (const std::exception &e) {
        line = std::string("failed ") + e.what();
    } catch (...) {
        line = "failed unexpected failure";
    }
    std::fflush(nullptr);
    const bool good = line == "ok" || line == "skipped";
    if (line != "ok" && !r.temporary.empty()) unlink(r.temporary.c_str());
    writeAll(r.payload, payload);
    writeAll(reportFd, oneLine(line) + "\n");
    _exit(good ? 0 : 1);
}

// One run of jobs: children spawned up to the width, reaped as they end, their outputs
// published, the outcomes handed on in input order.
class Batch {
  public:
    Batch(const std::vector<Job> &jobs, const RunOptions &options, const Work &work,
          const std::function<void(const Job &, const Outcome &)> &done)
        : jobs_(jobs),
          options_(options),
          work_(work),
          done_(done),
          progress_(options, jobs.size()),
          outcomes_(jobs.size()),
          parent_(getpid()),
          width_(static_cast<size_t>(std::max(1, options.jobs))) {}

    ~Batch() { stopAll(); }

    int run() {
        progress_.draw(0);
        while ((next_ < jobs_.size() || !running_.empty()) && gSignal == 0) {
            while (running_.size() < width_ && next_ < jobs_.size() && gSignal == 0) {
                if (!spawn(next_++)) {
                    // The system refused what a child needs: no more are started, the
                    // running ones are stopped.
                    stopAll();
                    progress_.clear();
                    return 2;
                }
            }
            if (running_.empty()) continue;
            pollfd wake{gWake[0], POLLIN, 0};
            poll(&wake, 1, progress_.bar() ? 500 : -1);
            char drain[64];
            while (read(gWake[0], drain, sizeof drain) > 0) {
            }
            reap();
            progress_.draw(finished_);
        }
        if (gSignal != 0) {
            // Interrupted: stop every child, remove its temporary; nothing partial remains.
            const size_t stopped = running_.size();
            stopAll();
            progress_.clear();
            std::fprintf(stderr,
                         "kelmora: interrupted (%s): %zu of %zu granules done, %zu stopped, %zu "
                         "not started; no partial output left\n",
                         strsignal(gSignal), finished_ - failed_, jobs_.size(), stopped,
                         jobs_.size() - next_);
            return 128 + gSignal;
        }
        progress_.clear();
        summary();
        return failed_ == 0 ? 0 : 1;
    }

  private:
    void record(size_t index, Outcome o) {
        ++finished_;
        if (!o.ok) ++failed_;
        if (o.ok && o.skipped) ++skipped_;
        progress_.finished(jobs_[index], o, finished_);
        outcomes_[index] = std::move(o);
        while (flushed_ < jobs_.size() && outcomes_[flushed_]) {
            done_(jobs_[flushed_], *outcomes_[flushed_]);
            ++flushed_;
        }
    }

    // Starts job index in a child (or records why it does not run); false when the system
    // refuses a pipe or a file that every child needs.
    bool spawn(size_t index) {
        const Job &job = jobs_[index];
        if (!job.refused.empty()) {
            record(index, {false, job.refused, ""});
            return true;
        }
        bool existing = false;
        if (!job.output.empty()) {
            struct stat in {
            }, out{};
            if (lstat(job.output.c_str(), &out) == 0) {
                existing = true;
                if (stat(job.output.c_str(), &out) == 0 && stat(job.input.c_str(), &in) == 0 &&
                    in.st_dev == out.st_dev && in.st_ino == out.st_ino) {
                    record(index, {false, "the output would replace the input", ""});
                    return true;
                }
                if (!options_.overwrite && !options_.skipExisting) {
                    record(
                        index,
                        {false, "output " + job.output + " exists (use --overwrite to replace it)",
                         ""});
                    return true;
                }
            }
        }
        Running r{index, -1, -1,
                  -1,    -1, job.output.empty() ? "" : temporaryFor(job.output, index, parent_)};
        r.capture = memfd_create("kelmora-capture", MFD_CLOEXEC);
        r.payload = r.capture < 0 ? -1 : memfd_create("kelmora-payload", MFD_CLOEXEC);
        if (r.payload < 0) {
            std::perror("kelmora: memfd_create");
            closeRunning(r);
            return false;
        }
        int report[2];
        if (pipe2(report, O_CLOEXEC) != 0) {
            std::perror("kelmora: pipe");
            closeRunning(r);
            return false;
        }
        r.report = report[0];
        std::fflush(nullptr);
        sigset_t stopping, previous;
        sigemptyset(&stopping);
        sigaddset(&stopping, SIGINT);
        sigaddset(&stopping, SIGTERM);
        sigprocmask(SIG_BLOCK, &stopping, &previous);
        const pid_t pid = fork();
        if (pid == 0) runChild(job, r, report[1], existing, parent_, previous, running_, work_);
        sigprocmask(SIG_SETMASK, &previous, nullptr);
        close(report[1]);
        if (pid < 0) {
            const int error = errno;
            closeRunning(r);
            record(index, {false, std::string("cannot start: ") + std::strerror(error), ""});
            return true;
        }
        fcntl(r.report, F_SETFL, O_NONBLOCK);
        r.pid = pid;
        running_.push_back(std::move(r));
        return true;
    }

    // Collects every child that has ended.
    void reap() {
        for (size_t i = 0; i < running_.size();) {
            int status = 0;
            if (waitpid(running_[i].pid, &status, WNOHANG) != running_[i].pid) {
                ++i;
                continue;
            }
            Running r = std::move(running_[i]);
            running_.erase(running_.begin() + static_cast<std::ptrdiff_t>(i));
            Outcome o = collect(r, status);
            closeRunning(r);
            publishOutput(r, o);
            record(r.index, std::move(o));
        }
    }

    // A verified temporary takes its output's name; what is left of it goes.
    void publishOutput(const Running &r, Outcome &o) {
        if (r.temporary.empty()) return;
        if (o.ok && !o.skipped) {
            const std::string why = publish(r.temporary, jobs_[r.index].output, options_.overwrite);
            if (!why.empty()) o = {false, why, o.payload};
        }
        unlink(r.temporary.c_str());
    }

    // Stops and reaps every running child, its temporary removed.
    void stopAll() {
        for (const Running &r : running_) kill(r.pid, SIGTERM);
        for (const Running &r : running_) {
            int status = 0;
            while (waitpid(r.pid, &status, 0) < 0 && errno == EINTR) {
            }
            if (!r.temporary.empty()) unlink(r.temporary.c_str());
            closeRunning(r);
        }
        running_.clear();
    }

    void summary() {
        if (options_.quiet || (!options_.progress && failed_ == 0)) return;
        const double t = progress_.elapsed();
        const size_t written = finished_ - failed_ - skipped_;
        std::string extra;
        if (skipped_ > 0) extra = ", " + std::to_string(skipped_) + " skipped (complete already)";
        char timing[96] = "";
        // A rate only for runs that write, of a second or more.
        if (options_.progress && written > 0 && t >= 1.0) {
            std::snprintf(timing, sizeof timing, " (%.1f s, %.1f granules/min)", t,
                          written / t * 60.0);
        } else if (options_.progress) {
            std::snprintf(timing, sizeof timing, " (%.1f s)", t);
        }
        std::fprintf(stderr, "kelmora: %zu of %zu granules %s%s, %zu failed%s\n", written,
                     jobs_.size(), options_.verb.c_str(), extra.c_str(), failed_, timing);
    }

    const std::vector<Job> &jobs_;
    const RunOptions &options_;
    const Work &work_;
    const std::function<void(const Job &, const Outcome &)> &done_;
    Progress progress_;
    std::vector<std::optional<Outcome>> outcomes_;
    std::vector<Running> running_;
    size_t next_ = 0, finished_ = 0, failed_ = 0, skipped_ = 0, flushed_ = 0;
    pid_t parent_;
    size_t width_;
};

}  // namespace

int runJobs(const std::vector<Job> &jobs, const RunOptions &options, const Work &work,
            const std::function<void(const Job &, const Outcome &)> &done) {
    const SignalScope signals;
    if (!signals.ok()) {
        std::perror("kelmora: pipe");
        return 2;
    }
    Batch batch(jobs, options, work, done);
    return batch.run();
}

}  // namespace kelmora_tool
