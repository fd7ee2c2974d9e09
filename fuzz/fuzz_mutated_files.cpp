// Fuzz target for long runs: mutated files of both formats read through the library.
//
// Most faults that corrupt files provoke lie inside the HDF4 and HDF5 libraries themselves
// (opening such a file can crash them; the library's answer is to open untrusted files in a
// child process).  So each input is read in a forked child, and only a child whose fault
// report's first frame outside the sanitizer runtime and the C library lies in this
// project's sources is a finding; the others are counted and let go.
#include <sys/wait.h>
#include <unistd.h>

#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <regex>
#include <string>

#include "kelmora.h"
#include "structures.h"

extern "C" int kelmoraHarnessProcessEnd(void) noexcept;

#ifndef KELMORA_SOURCE_DIR
#error "KELMORA_SOURCE_DIR must name the project's source tree"
#endif

namespace {

constexpr int kSanitizerStatus = 86;

std::string scratch() {
    static const std::string dir = [] {
        char templ[] = "/tmp/kelmora-fuzz-XXXXXX";
        const char *made = mkdtemp(templ);
        if (made == nullptr) {
            std::abort();
        }
        return std::string(made);
    }();
    return dir;
}

// Reads everything the library reads, with buffers sized from its own answers.
void readAll(const std::string &path) {
    const dsHandle h = openDS(path.c_str());
    if (h.fid == -1 || kelmoraHarnessProcessEnd() != -1) {
        return;
    }
    int32_t n = 0, nattrs = 0;
    fileInfo(h, &n, &nattrs);
    const std::vector<fz::Made> all = h.fftype == FF_NCDF4 ? fz::ncList(h.fid) : fz::h4List(h.fid);
    for (const fz::Made &m : all) {
        std::unique_ptr<int32_t[]> dims(new int32_t[3]{0, 0, 0});
        if (getDimsDS(h, m.name.c_str(), dims.get()) != 0 || m.rank > 3) {
            continue;
        }
        int32_t type = 0;
        getTypeDS(h, m.name.c_str(), &type);
        std::unique_ptr<int32_t[]> start(new int32_t[3]{0, 0, 0});
        std::unique_ptr<int32_t[]> count(new int32_t[3]{0, 0, 0});
        size_t elements = 1;
        for (int i = 0; i < m.rank; ++i) {
            count[i] = dims[i] > 64 ? 64 : (dims[i] < 0 ? 0 : dims[i]);
            elements *= static_cast<size_t>(count[i]);
        }
        std::unique_ptr<unsigned char[]> data(new unsigned char[elements * 8 + 1]);
        readDS(h, m.name.c_str(), start.get(), nullptr, count.get(), data.get());
        dsHandle ds{-h.fid, selectDS(h, m.name.c_str()), h.fftype, 0};
        for (const char *attr : {"long_name", "units", "_FillValue", "scale_factor", "valid_min"}) {
            int32_t atype = 0, acount = 0;
            if (infoAttr(ds, attr, &atype, &acount) == 0 && acount >= 0 && acount < (1 << 20)) {
                std::unique_ptr<unsigned char[]> values(new unsigned char[size_t(acount) * 8 + 1]);
                readAttr(ds, attr, values.get());
            }
            std::free(readAttrStr(ds, attr));
        }
        if (h.fftype == FF_HDF4 && ds.sid != -1) {
            endaccessDS(ds);
        }
        if (kelmoraHarnessProcessEnd() != -1) {
            return;
        }
    }
    endDS(h);
    char *list = nullptr;
    int32_t flagsType = 0;
    if (getProdlist(path.c_str(), &list, &flagsType) == 0) {
        std::free(list);
    }
}

// The first frame of a fault report outside the sanitizer runtime and the C library, or
// the source position of an undefined-behaviour report; "" when there is none.
std::string firstOwnFrame(const std::string &report) {
    std::smatch m;
    if (std::regex_search(report, m, std::regex("(/[^ :]+):[0-9]+:[0-9]+: runtime error"))) {
        return m[1];
    }
    const std::regex frame("#[0-9]+ 0x[0-9a-f]+ in ([^ ]+) ([^ \n]+)");
    for (auto it = std::sregex_iterator(report.begin(), report.end(), frame);
         it != std::sregex_iterator(); ++it) {
        const std::string where = (*it)[2];
        if (where.find("compiler-rt") != std::string::npos ||
            where.find("sanitizer") != std::string::npos ||
            where.find("libc.so") != std::string::npos ||
            where.find("/glibc") != std::string::npos ||
            where.find("libstdc++") != std::string::npos) {
            continue;
        }
        return where;
    }
    return "";
}

size_t foreignFaults = 0;

}  // namespace

extern "C" const char *__asan_default_options() { return "exitcode=86:detect_leaks=0"; }
extern "C" const char *__ubsan_default_options() { return "exitcode=86:print_stacktrace=1"; }

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size) {
    const std::string file = scratch() + "/m.dat", log = scratch() + "/child.log";
    std::FILE *f = std::fopen(file.c_str(), "wb");
    if (f == nullptr || std::fwrite(data, 1, size, f) != size || std::fclose(f) != 0) {
        std::abort();
    }
    std::fflush(stdout);
    std::fflush(stderr);
    const pid_t child = fork();
    if (child == 0) {
        if (std::freopen("/dev/null", "w", stdout) == nullptr ||
            std::freopen(log.c_str(), "w", stderr) == nullptr) {
            std::_Exit(0);
        }
        readAll(file);
        std::_Exit(0);
    }
    int status = 0;
    if (child < 0 || waitpid(child, &status, 0) != child) {
        std::abort();
    }
    const bool faulted =
        WIFSIGNALED(status) || (WIFEXITED(status) && WEXITSTATUS(status) == kSanitizerStatus);
    if (!faulted) {
        return 0;
    }
    std::string report;
    if (std::FILE *in = std::fopen(log.c_str(), "r")) {
        char buf[4096];
        size_t n;
        while ((n = std::fread(buf, 1, sizeof buf, in)) > 0) {
            report.append(buf, n);
        }
        std::fclose(in);
    }
    const std::string frame = firstOwnFrame(report);
    const std::string ours = KELMORA_SOURCE_DIR;
    if (frame.rfind(ours + "/src/", 0) == 0 || frame.rfind(ours + "/standins/", 0) == 0) {
        std::fwrite(report.data(), 1, report.size(), stderr);
        std::fprintf(stderr, "fault in our code at %s\n", frame.c_str());
        std::abort();
    }
    if (++foreignFaults % 100 == 1) {
        std::fprintf(stderr, "%zu faults inside the format libraries so far (last at %s)\n",
                     foreignFaults, frame.empty() ? "an unknown place" : frame.c_str());
    }
    return 0;
}
