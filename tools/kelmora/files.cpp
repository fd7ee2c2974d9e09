// The rules of a conversion's files, shared by the kelmora command and kelmora.batch.
#include "files.h"

#include <dirent.h>
#include <fcntl.h>
#include <sched.h>
#include <signal.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <thread>

#include "granule.h"

namespace fs = std::filesystem;

namespace kelmora_tool {

namespace {

// temporaryFor writes these two markers and removeStaleTemporaries searches for them, so a change
// here leaves temporaries under the old names uncollected.
constexpr const char *kMark = ".kelmora-";
constexpr const char *kSuffix = ".tmp";

// This machine's name as it appears in temporaries: letters, digits, '.', '_' and '-'.
std::string hostTag() {
    // The buffer is zeroed and gethostname is given one byte less than its size, so the name ends
    // in NUL even when it is cut.
    char name[256] = {};
    if (gethostname(name, sizeof name - 1) != 0 || name[0] == '\0') return "localhost";
    std::string tag = name;
    for (char &c : tag) {
        // Replacing other characters keeps a slash out of the file name. The same tag is built
        // when writing and when searching, so "node#1" becomes "node_1" on both sides.
        if (!(std::isalnum(static_cast<unsigned char>(c)) || c == '.' || c == '_' || c == '-'))
            c = '_';
    }
    return tag;
}

bool allDigits(const std::string &s) {
    return !s.empty() &&
           std::all_of(s.begin(), s.end(), [](char c) { return c >= '0' && c <= '9'; });
}

// The start of process pid, in seconds since the epoch; -1 when unknown.
double processStart(pid_t pid) {
    std::ifstream stat("/proc/" + std::to_string(pid) + "/stat");
    std::string text((std::istreambuf_iterator<char>(stat)), {});
    // The process name stands in parentheses and may itself hold blanks or a ')', so counting
    // fields is reliable only after the last ')'.
    const size_t close = text.rfind(')');
    if (close == std::string::npos) return -1;
    std::istringstream fields(text.substr(close + 2));
    std::string field;
    // Fields after the name start with the third (state); starttime is the 22nd.
    for (int i = 3; i <= 22 && (fields >> field); ++i) {
        if (i == 22) {
            std::ifstream procStat("/proc/stat");
            std::string key;
            double boot = -1;
            while (procStat >> key) {
                if (key == "btime") {
                    procStat >> boot;
                    break;
                }
            }
            const long ticks = sysconf(_SC_CLK_TCK);
            if (boot < 0 || ticks <= 0) return -1;
            // The field counts clock ticks since boot, while btime is in seconds since the epoch.
            // With 100 ticks a second, a field of 500000 means boot plus 5000 seconds.
            return boot + std::stod(field) / static_cast<double>(ticks);
        }
    }
    return -1;
}

// Whether the process that wrote a temporary last modified at mtime is gone.
bool ownerGone(pid_t pid, time_t mtime) {
    // Zero and negative numbers address process groups in kill, so they say nothing about one
    // owner and the temporary is kept.
    if (pid <= 0) return false;
    // Signal 0 only tests for existence. An error other than ESRCH, such as EPERM for another
    // user's process, does not prove the process gone.
    if (kill(pid, 0) != 0 && errno == ESRCH) return true;
    // A process of that number that started after the temporary was written is another one.
    const double start = processStart(pid);
    // The two seconds absorb rounding, as btime holds whole seconds. For a temporary modified at
    // 1000, a process started at 1003 is another one, but one started at 1002 may still be the
    // owner. An unknown start (-1) keeps the file.
    return start > 0 && start > static_cast<double>(mtime) + 2.0;
}

// Device and inode together identify a file whatever path leads to it, so hard links to one file
// compare equal.
struct Identity {
    dev_t dev;
    ino_t ino;
    bool operator==(const Identity &) const = default;
};

// stat follows symbolic links, so id is that of the target; it stays untouched when the path
// cannot be resolved.
bool identityOf(const std::string &path, Identity &id) {
    struct stat st {};
    if (stat(path.c_str(), &st) != 0) return false;
    id = {st.st_dev, st.st_ino};
    return true;
}

// Works for outputs not yet written: the existing part of the path is resolved, links included,
// and the rest is normalised as text. On an error the path is returned as given.
std::string canonical(const std::string &path) {
    std::error_code ec;
    const fs::path p = fs::weakly_canonical(fs::absolute(path, ec), ec);
    return ec ? path : p.string();
}

}  // namespace

int coresByAffinity() {
    // The kernel answers EINVAL when the mask is smaller than its own, so the mask doubles from
    // 1024 CPUs up to 1048576. Another error ends the search and falls back to
    // hardware_concurrency, which may return 0 for unknown.
    for (int n = 1024; n <= (1 << 20); n *= 2) {
        cpu_set_t *set = CPU_ALLOC(n);
        if (set == nullptr) break;
        const size_t size = CPU_ALLOC_SIZE(n);
        CPU_ZERO_S(size, set);
        if (sched_getaffinity(0, size, set) == 0) {
            const int count = CPU_COUNT_S(size, set);
            CPU_FREE(set);
            return std::max(1, count);
        }
        CPU_FREE(set);
        if (errno != EINVAL) break;
    }
    const unsigned n = std::thread::hardware_concurrency();
    return n == 0 ? 1 : static_cast<int>(n);
}

int32_t formatOf(const std::string &path) {
    unsigned char magic[4] = {};
    std::ifstream in(path, std::ios::binary);
    in.read(reinterpret_cast<char *>(magic), sizeof magic);
    const unsigned char hdf4[4] = {0x0e, 0x03, 0x13, 0x01};
    // A file that cannot be opened or is shorter than four bytes leaves the stream failed and so
    // counts as netCDF-4; the open that follows has to report the real problem.
    return in && std::equal(magic, magic + 4, hdf4) ? FF_HDF4 : FF_NCDF4;
}

int32_t formatOfName(const std::string &path) {
    const std::string ext = fs::path(path).extension().string();
    if (ext == ".nc" || ext == ".nc4" || ext == ".netcdf") return FF_NCDF4;
    if (ext == ".hdf" || ext == ".h4" || ext == ".hdf4" || ext == ".HDF") return FF_HDF4;
    return -1;
}

int32_t targetFormat(const std::string &input, const std::string &output, int32_t forced,
                     bool convert) {
    // The input is opened only when neither the forced format nor the output's extension decides.
    // Converting an HDF4 input to "out.dat" thus gives netCDF-4, and packing it gives HDF4.
    if (forced != -1) return forced;
    if (!output.empty()) {
        const int32_t named = formatOfName(output);
        if (named != -1) return named;
    }
    const int32_t in = formatOf(input);
    return convert ? (in == FF_HDF4 ? FF_NCDF4 : FF_HDF4) : in;
}

// The temporary shares the output's directory so that the rename stays within one file system. For
// "out/a.nc", index 0 and owner 42 on host n1 it is "out/.a.nc.kelmora-n1-42-0.tmp".
// removeStaleTemporaries parses this form, so both must change together.
std::string temporaryFor(const std::string &output, size_t index, pid_t owner) {
    const size_t slash = output.rfind('/');
    const std::string dir = slash == std::string::npos ? "" : output.substr(0, slash + 1);
    const std::string base = slash == std::string::npos ? output : output.substr(slash + 1);
    return dir + "." + base + kMark + hostTag() + "-" + std::to_string(owner) + "-" +
           std::to_string(index) + kSuffix;
}

std::string publish(const std::string &temporary, const std::string &output, bool overwrite) {
    if (overwrite) {
        if (std::rename(temporary.c_str(), output.c_str()) == 0) return "";
        return "cannot rename the verified output to " + output + ": " + std::strerror(errno);
    }
    // The existence test and the rename are one step in the kernel, so an output that appears
    // during the copy is not replaced.
    if (renameat2(AT_FDCWD, temporary.c_str(), AT_FDCWD, output.c_str(), RENAME_NOREPLACE) == 0) {
        return "";
    }
    if (errno == EEXIST) return "output " + output + " exists (use --overwrite to replace it)";
    if (errno == EINVAL || errno == ENOSYS) {
        // A file system without the exclusive rename: a hard link fails on an existing name.
        if (link(temporary.c_str(), output.c_str()) == 0) {
            // The output now has its own link to the data, so removing the temporary's name leaves
            // the file in place.
            unlink(temporary.c_str());
            return "";
        }
        if (errno == EEXIST) return "output " + output + " exists (use --overwrite to replace it)";
    }
    return "cannot rename the verified output to " + output + ": " + std::strerror(errno);
}

// All inputs are gathered before an output is examined, so the output of the first job is also
// compared with the input of the last. An input that does not exist has no identity and is
// compared by path only.
std::string inputsAtRisk(const std::vector<std::pair<std::string, std::string>> &jobs) {
    std::vector<std::pair<Identity, std::string>> inputs;
    std::vector<std::pair<std::string, std::string>> inputPaths;
    for (const auto &[input, output] : jobs) {
        Identity id{};
        if (identityOf(input, id)) inputs.emplace_back(id, input);
        inputPaths.emplace_back(canonical(input), input);
    }
    for (const auto &[input, output] : jobs) {
        if (output.empty()) continue;
        struct stat st {};
        const bool link = lstat(output.c_str(), &st) == 0 && S_ISLNK(st.st_mode);
        Identity id{};
        const bool exists = identityOf(output, id);  // a dangling symlink is not there
        // This test precedes the path comparison because canonical resolves the link too, and
        // would then report the less exact reason.
        for (const auto &[other, name] : inputs) {
            if (exists && link && other == id) {
                return "output " + output + " of " + input + " is a symbolic link to the input " +
                       name;
            }
        }
        const std::string where = canonical(output);
        for (const auto &[path, name] : inputPaths) {
            if (path == where) return "output " + output + " of " + input + " is the input " + name;
        }
        for (const auto &[other, name] : inputs) {
            if (exists && other == id) {
                return "output " + output + " of " + input + " is the same file as the input " +
                       name;
            }
        }
    }
    return "";
}

size_t removeStaleTemporaries(const std::string &dir, const std::string &name) {
    const std::string host = std::string(kMark) + hostTag() + "-";
    DIR *d = opendir(dir.empty() ? "." : dir.c_str());
    if (d == nullptr) return 0;
    std::vector<std::string> stale;
    while (const dirent *e = readdir(d)) {
        const std::string n = e->d_name;
        // .<name>.kelmora-<host>-<pid>-<index>.tmp
        if (n.size() < 2 || n[0] != '.' || n.size() <= std::strlen(kSuffix) ||
            n.compare(n.size() - std::strlen(kSuffix), std::string::npos, kSuffix) != 0) {
            continue;
        }
        // The last occurrence is taken, as the output's own name may contain the mark. In
        // ".a.nc.kelmora-n1-42-0.tmp" mark is 5, the name is the four characters from 1, and tail
        // is "42-0".
        const size_t mark = n.rfind(host);
        if (mark == std::string::npos || mark < 2) continue;
        if (!name.empty() && n.compare(1, mark - 1, name) != 0) continue;
        const std::string tail =
            n.substr(mark + host.size(), n.size() - std::strlen(kSuffix) - mark - host.size());
        const size_t dash = tail.find('-');
        if (dash == std::string::npos) continue;
        const std::string pid = tail.substr(0, dash), index = tail.substr(dash + 1);
        // Nine digits at most keep the number within a 32-bit pid_t when stol's result is cast.
        if (!allDigits(pid) || !allDigits(index) || pid.size() > 9) continue;
        const std::string path = (dir.empty() ? std::string(".") : dir) + "/" + n;
        struct stat st {};
        if (lstat(path.c_str(), &st) != 0 || !S_ISREG(st.st_mode) || st.st_uid != geteuid()) {
            continue;
        }
        // Paths are only collected here and removed after closedir, so the directory does not
        // change through this loop while it is being read.
        if (ownerGone(static_cast<pid_t>(std::stol(pid)), st.st_mtime)) stale.push_back(path);
    }
    closedir(d);
    size_t removed = 0;
    for (const std::string &path : stale) removed += unlink(path.c_str()) == 0 ? 1 : 0;
    return removed;
}

bool convertFile(const std::string &input, const std::string &output, const CopyOptions &options,
                 bool overwrite, bool skipExisting) {
    const std::string risk = inputsAtRisk({{input, output}});
    if (!risk.empty()) throw Failure("refused: " + risk);
    struct stat st {};
    // lstat does not follow links, so a dangling symbolic link also counts as an existing output.
    const bool exists = lstat(output.c_str(), &st) == 0;
    if (exists && skipExisting) {
        try {
            checkComplete(input, output, options);
            return false;
        } catch (const Failure &e) {
            // With overwrite set, an incomplete output is not an error: control falls through and
            // the copy is made anew.
            if (!overwrite) {
                throw OutputExists("output " + output +
                                   " exists and is not a complete copy of the input (" + e.what() +
                                   "); use overwrite to replace it");
            }
        }
    }
    // This refusal saves the work of a copy that could not be published; publish still guards
    // against an output that appears later.
    if (exists && !overwrite) {
        throw OutputExists("output " + output + " exists (use overwrite to replace it)");
    }
    const fs::path parent = fs::path(output).parent_path();
    removeStaleTemporaries(parent.string(), fs::path(output).filename().string());
    const std::string temporary = temporaryFor(output, 0, getpid());
    try {
        CopyOptions shown = options;
        shown.shownAs = output;
        copyGranule(input, temporary, shown);
    } catch (...) {
        unlink(temporary.c_str());
        throw;
    }
    const std::string why = publish(temporary, output, overwrite);
    // After a successful publish the name is already gone and this does nothing; after a failed
    // one it removes the temporary.
    unlink(temporary.c_str());
    if (!why.empty()) {
        // publish words its reason for the command line (--overwrite), so the case is recognised
        // by its text and thrown again in this function's wording. Changing publish's message
        // affects this test.
        if (why.find(" exists ") != std::string::npos) {
            throw OutputExists("output " + output + " exists (use overwrite to replace it)");
        }
        throw Failure(why);
    }
    return true;
}

}  // namespace kelmora_tool
