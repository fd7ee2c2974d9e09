#include "runner.h"

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <sys/mman.h>
#include <sys/prctl.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cstdio>
#include <cstring>
#include <exception>
#include <optional>

#include "files.h"

namespace kelmora_tool {

namespace {

volatile sig_atomic_t gSignal = 0;
int gWake[2] = {-1, -1};

void onSignal(int s) {
    const int saved = errno;
    if (s != SIGCHLD && gSignal == 0) gSignal = s;
    const char c = 0;
    [[maybe_unused]] const ssize_t n = write(gWake[1], &c, 1);
    errno = saved;
}

struct Running {
    size_t index;
    pid_t pid;
    int report;   // read end of the child's one-line report
    int capture;  // everything the child wrote on standard output and standard error
    int payload;  // what the child has to show
    std::string temporary;
};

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

int anonymousFile(const char *name) {
    const int fd = memfd_create(name, MFD_CLOEXEC);
    if (fd < 0) {
        std::perror("kelmora: memfd_create");
        std::exit(2);
    }
    return fd;
}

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
    close(r.report);
    close(r.capture);
    close(r.payload);
}

}  // namespace

int runJobs(const std::vector<Job> &jobs, const RunOptions &options, const Work &work,
            const std::function<void(const Job &, const Outcome &)> &done) {
    if (pipe2(gWake, O_CLOEXEC | O_NONBLOCK) != 0) {
        std::perror("kelmora: pipe");
        return 2;
    }
    struct sigaction sa {};
    sa.sa_handler = onSignal;
    sigemptyset(&sa.sa_mask);
    sa.sa_flags = SA_RESTART;
    struct sigaction oldInt {
    }, oldTerm{}, oldChld{};
    sigaction(SIGINT, &sa, &oldInt);
    sigaction(SIGTERM, &sa, &oldTerm);
    sigaction(SIGCHLD, &sa, &oldChld);
    sigset_t stopping, previous;
    sigemptyset(&stopping);
    sigaddset(&stopping, SIGINT);
    sigaddset(&stopping, SIGTERM);

    Progress progress(options, jobs.size());
    std::vector<std::optional<Outcome>> outcomes(jobs.size());
    std::vector<Running> running;
    size_t next = 0, finished = 0, failed = 0, skipped = 0, flushed = 0;
    const pid_t parent = getpid();
    const size_t width = static_cast<size_t>(std::max(1, options.jobs));

    auto flushInOrder = [&] {
        while (flushed < jobs.size() && outcomes[flushed]) {
            done(jobs[flushed], *outcomes[flushed]);
            ++flushed;
        }
    };
    auto record = [&](size_t index, Outcome o) {
        ++finished;
        if (!o.ok) ++failed;
        if (o.ok && o.skipped) ++skipped;
        progress.finished(jobs[index], o, finished);
        outcomes[index] = std::move(o);
        flushInOrder();
    };

    progress.draw(0);
    while ((next < jobs.size() || !running.empty()) && gSignal == 0) {
        while (running.size() < width && next < jobs.size() && gSignal == 0) {
            const size_t index = next++;
            const Job &job = jobs[index];
            if (!job.refused.empty()) {
                record(index, {false, job.refused, ""});
                continue;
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
                        continue;
                    }
                    if (!options.overwrite && !options.skipExisting) {
                        record(index,
                               {false,
                                "output " + job.output + " exists (use --overwrite to replace it)",
                                ""});
                        continue;
                    }
                }
            }
            Running r{index,
                      -1,
                      -1,
                      anonymousFile("kelmora-capture"),
                      anonymousFile("kelmora-payload"),
                      job.output.empty() ? "" : temporaryFor(job.output, index, parent)};
            int report[2];
            if (pipe2(report, O_CLOEXEC) != 0) {
                std::perror("kelmora: pipe");
                return 2;
            }
            std::fflush(nullptr);
            sigprocmask(SIG_BLOCK, &stopping, &previous);
            const pid_t pid = fork();
            if (pid == 0) {
                // The child: default signal actions (an interrupt ends it, the parent removes
                // its temporary), messages into the capture file, one line to the parent.
                // It dies with the parent, however the parent ends (SIGKILL included); a parent
                // gone already before this line is seen by the changed parent id.
                prctl(PR_SET_PDEATHSIG, SIGKILL);
                if (getppid() != parent) _exit(1);
                signal(SIGINT, SIG_DFL);
                signal(SIGTERM, SIG_DFL);
                signal(SIGCHLD, SIG_DFL);
                signal(SIGXFSZ, SIG_IGN);  // a size limit then fails the write, as a full disk
                sigprocmask(SIG_SETMASK, &previous, nullptr);
                close(gWake[0]);
                close(gWake[1]);
                for (const Running &other : running) closeRunning(other);
                close(report[0]);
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
                writeAll(report[1], oneLine(line) + "\n");
                _exit(good ? 0 : 1);
            }
            sigprocmask(SIG_SETMASK, &previous, nullptr);
            close(report[1]);
            if (pid < 0) {
                close(report[0]);
                closeRunning(r);
                record(index, {false, std::string("cannot start: ") + std::strerror(errno), ""});
                continue;
            }
            fcntl(report[0], F_SETFL, O_NONBLOCK);
            r.pid = pid;
            r.report = report[0];
            running.push_back(std::move(r));
        }
        if (running.empty()) continue;

        pollfd wake{gWake[0], POLLIN, 0};
        poll(&wake, 1, progress.bar() ? 500 : -1);
        char drain[64];
        while (read(gWake[0], drain, sizeof drain) > 0) {
        }
        for (size_t i = 0; i < running.size();) {
            int status = 0;
            if (waitpid(running[i].pid, &status, WNOHANG) != running[i].pid) {
                ++i;
                continue;
            }
            Running r = std::move(running[i]);
            running.erase(running.begin() + static_cast<std::ptrdiff_t>(i));
            Outcome o = collect(r, status);
            closeRunning(r);
            if (!r.temporary.empty()) {
                if (o.ok && !o.skipped) {
                    const std::string why =
                        publish(r.temporary, jobs[r.index].output, options.overwrite);
                    if (!why.empty()) o = {false, why, o.payload};
                }
                unlink(r.temporary.c_str());
            }
            record(r.index, std::move(o));
        }
        progress.draw(finished);
    }

    int rc = failed == 0 ? 0 : 1;
    if (gSignal != 0) {
        // Interrupted: stop every child, remove its temporary; nothing partial remains.
        for (const Running &r : running) kill(r.pid, SIGTERM);
        for (const Running &r : running) {
            int status = 0;
            while (waitpid(r.pid, &status, 0) < 0 && errno == EINTR) {
            }
            if (!r.temporary.empty()) unlink(r.temporary.c_str());
            closeRunning(r);
        }
        progress.clear();
        std::fprintf(stderr,
                     "kelmora: interrupted (%s): %zu of %zu granules done, %zu stopped, %zu "
                     "not started; no partial output left\n",
                     strsignal(gSignal), finished - failed, jobs.size(), running.size(),
                     jobs.size() - next);
        rc = 128 + gSignal;
    } else {
        progress.clear();
        if (!options.quiet && (options.progress || failed > 0)) {
            const double t = progress.elapsed();
            const size_t written = finished - failed - skipped;
            std::string extra;
            if (skipped > 0) extra = ", " + std::to_string(skipped) + " skipped (complete already)";
            char timing[96] = "";
            // A rate only for runs that write, of a second or more.
            if (options.progress && written > 0 && t >= 1.0) {
                std::snprintf(timing, sizeof timing, " (%.1f s, %.1f granules/min)", t,
                              written / t * 60.0);
            } else if (options.progress) {
                std::snprintf(timing, sizeof timing, " (%.1f s)", t);
            }
            std::fprintf(stderr, "kelmora: %zu of %zu granules %s%s, %zu failed%s\n", written,
                         jobs.size(), options.verb.c_str(), extra.c_str(), failed, timing);
        }
    }
    sigaction(SIGINT, &oldInt, nullptr);
    sigaction(SIGTERM, &oldTerm, nullptr);
    sigaction(SIGCHLD, &oldChld, nullptr);
    close(gWake[0]);
    close(gWake[1]);
    return rc;
}

}  // namespace kelmora_tool
