// Fuzz target: files of both formats built from fuzzed choices (ranks 0 to 5, zero and
// oversized counts, "_FillValue" variables, empty and long names), then every writer and
// reader of the library driven on them.
//
// The library is built for the harness: a by-design end of the process comes back as a
// return (kelmoraHarnessProcessEnd tells), after which the scenario stops as the process
// would have.  Buffers are sized exactly from what the caller knows of the dataset (the
// slab within its rank, infoAttr's count), so that any access beyond them is a fault.
#include <fuzzer/FuzzedDataProvider.h>
#include <unistd.h>

#include <cstdarg>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <string>
#include <vector>

#include "kelmora.h"
#include "structures.h"

extern "C" int kelmoraHarnessProcessEnd(void) noexcept;

namespace {

// KELMORA_FUZZ_TRACE=1 shows each call of a scenario on standard error, for triage.
void trace(const char *format, ...) __attribute__((format(printf, 1, 2)));
void trace(const char *format, ...) {
    static const bool on = std::getenv("KELMORA_FUZZ_TRACE") != nullptr;
    if (on) {
        va_list args;
        va_start(args, format);
        std::vfprintf(stderr, format, args);
        va_end(args);
    }
}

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

std::string name(FuzzedDataProvider &in, const std::vector<fz::Made> &made) {
    switch (in.ConsumeIntegralInRange<int>(0, 7)) {
        case 0:
            return "";
        case 1:
            return std::string(255, 'n');
        case 2:
            return std::string(256, 'n');
        case 3:
            return std::string(in.ConsumeIntegralInRange<size_t>(257, 400), 'x');
        case 4:
            return "with blank";
        case 5:
            if (!made.empty()) {
                return made[in.ConsumeIntegralInRange<size_t>(0, made.size() - 1)].name;
            }
            return "v";
        default:
            return in.ConsumeRandomLengthString(24);
    }
}

// A count: mostly within a few elements, sometimes 0 or far too large.
int32_t count(FuzzedDataProvider &in) {
    switch (in.ConsumeIntegralInRange<int>(0, 5)) {
        case 0:
            return 0;
        case 1:
            return INT32_MAX;
        case 2:
            return in.ConsumeIntegral<int32_t>() & 0xffff;
        default:
            return in.ConsumeIntegralInRange<int32_t>(1, 4);
    }
}

// Three positions of storage of their own.
struct Triple {
    std::unique_ptr<int32_t[]> v{new int32_t[3]};
};

struct Scenario {
    FuzzedDataProvider &in;
    dsHandle h;
    std::vector<fz::Made> made;
    bool ended = false;

    // Whether the last call ended the process (by design): the scenario stops there.
    bool stop() {
        ended = ended || kelmoraHarnessProcessEnd() != -1;
        return ended;
    }

    const fz::Made *pick() {
        if (made.empty() || in.ConsumeBool()) {
            return nullptr;
        }
        return &made[in.ConsumeIntegralInRange<size_t>(0, made.size() - 1)];
    }

    // The bytes a slab of counts takes for dataset m: the counts within its rank (at most
    // three), as the caller computes them.
    static size_t slabBytes(const fz::Made *m, const int32_t *counts) {
        size_t n = m != nullptr ? m->elementSize : 8;
        const int rank = m != nullptr ? m->rank : 3;
        for (int i = 0; i < rank && i < 3; ++i) {
            if (__builtin_mul_overflow(n, static_cast<size_t>(counts[i]), &n)) {
                return SIZE_MAX;
            }
        }
        return n;
    }

    // The dataset the library addresses by that name, as the format library describes it
    // (names chosen freely may be those of datasets, a dataset a failed call left behind
    // included, and a name is read up to its first NUL as the library reads it); null when
    // there is none.
    const fz::Made *describe(const std::string &target, fz::Made &described) const {
        const bool known = h.fftype == FF_NCDF4 ? fz::ncDescribe(h.fid, target.c_str(), described)
                                                : fz::h4Describe(h.fid, target.c_str(), described);
        return known ? &described : nullptr;
    }

    void slab(bool write) {
        const fz::Made *picked = pick();
        const std::string target = picked != nullptr ? picked->name : name(in, made);
        fz::Made described;
        const fz::Made *m = describe(target, described);
        Triple start, counts;
        for (int i = 0; i < 3; ++i) {
            start.v[i] = in.ConsumeIntegralInRange<int32_t>(0, 4);
            counts.v[i] = count(in);
        }
        const size_t bytes = slabBytes(m, counts.v.get());
        if (bytes > (size_t{1} << 22)) {
            return;  // the caller could not hold it either
        }
        std::unique_ptr<unsigned char[]> data(new unsigned char[bytes > 0 ? bytes : 1]);
        const std::vector<uint8_t> pattern = in.ConsumeBytes<uint8_t>(bytes);
        std::memset(data.get(), 0x80, bytes);
        if (m != nullptr && m->strings) {
            // The values of an NC_STRING dataset are the addresses of strings.
            static const char *const kText = "text";
            for (size_t i = 0; i + sizeof kText <= bytes; i += sizeof kText) {
                std::memcpy(data.get() + i, &kText, sizeof kText);
            }
        } else if (!pattern.empty()) {
            std::memcpy(data.get(), pattern.data(), pattern.size());
        }
        trace("%s %s (%zu chars), start %d %d %d count %d %d %d\n", write ? "writeDS" : "readDS",
              target.substr(0, 8).c_str(), target.size(), start.v[0], start.v[1], start.v[2],
              counts.v[0], counts.v[1], counts.v[2]);
        if (write) {
            writeDS(h, target.c_str(), data.get(), start.v[0], start.v[1], start.v[2], counts.v[0],
                    counts.v[1], counts.v[2]);
        } else {
            std::memset(data.get(), 0, bytes);  // no string of a failed read is freed
            if (readDS(h, target.c_str(), start.v.get(), nullptr, counts.v.get(), data.get()) ==
                    0 &&
                m != nullptr && m->strings) {
                fz::ncFreeStrings(data.get(), bytes / sizeof(char *));  // the caller's to free
            }
        }
    }

    void attributes() {
        const std::string attr = name(in, made);
        const fz::Made *m = pick();
        trace("attribute readers, %zu-char name, %s\n", attr.size(), m ? "dataset" : "file");
        dsHandle addressed = h;
        if (m != nullptr) {
            addressed.sid = selectDS(h, m->name.c_str());
            addressed.fid = -h.fid;
        }
        int32_t type = 0, n = 0;
        if (infoAttr(addressed, attr.c_str(), &type, &n) == 0 && n >= 0 && n < (1 << 20)) {
            // Room for n values of the largest type.
            std::unique_ptr<unsigned char[]> values(new unsigned char[size_t(n) * 8 + 1]);
            readAttr(addressed, attr.c_str(), values.get());
        }
        findAttr(addressed, attr.c_str());
        std::free(readAttrStr(addressed, attr.c_str()));
        if (m != nullptr && h.fftype == FF_HDF4 && addressed.sid != -1) {
            endaccessDS(addressed);
        }
    }

    void setAttributes() {
        const std::string attr = name(in, made);
        const fz::Made *m = pick();
        dsHandle owner = h;
        owner.sid = m != nullptr ? selectDS(h, m->name.c_str()) : -1;  // NC_GLOBAL is -1
        const std::vector<uint8_t> values = in.ConsumeBytes<uint8_t>(64);
        const int32_t n = static_cast<int32_t>(values.size() / 8);
        int32_t type = h.fftype == FF_NCDF4 ? fz::ncTypeOf(in.ConsumeIntegral<uint8_t>())
                                            : fz::h4TypeOf(in.ConsumeIntegral<uint8_t>());
        // String values are pointers to texts; the fuzzed bytes are none (type 12 is
        // NC_STRING): text instead.
        if (h.fftype == FF_NCDF4 && type == 12) {
            type = 2;
        }
        trace("setAttr %zu-char name on %d, type %d, %d values\n", attr.size(), owner.sid, type, n);
        if (owner.sid != -1 || h.fftype == FF_NCDF4) {
            setAttr(owner, attr.c_str(), type, n, values.data());
        }
        if (m != nullptr && h.fftype == FF_HDF4 && owner.sid != -1) {
            endaccessDS(owner);
        }
        const int setter = in.ConsumeIntegralInRange<int>(0, 5);
        trace("global setter %d, %zu-char name\n", setter, attr.size());
        switch (setter) {
            case 0:
                SetChrGA(h, attr.c_str(), in.ConsumeRandomLengthString(32).c_str());
                break;
            case 1:
                SetF64GA(h, attr.c_str(), in.ConsumeFloatingPoint<double>());
                break;
            case 2:
                SetF32GA(h, attr.c_str(), in.ConsumeFloatingPoint<float>());
                break;
            case 3:
                SetI16GA(h, attr.c_str(), in.ConsumeIntegral<int16_t>());
                break;
            case 4:
                SetI8GA(h, attr.c_str(), in.ConsumeIntegral<uint8_t>());
                break;
            default:
                SetI32GA(h, attr.c_str(), in.ConsumeIntegral<int32_t>());
                break;
        }
    }

    void create() {
        static const char *const types[] = {"byte", "ubyte", "short",  "ushort", "int",
                                            "uint", "float", "double", "Short",  ""};
        productInfo info{};
        const std::string longName = in.ConsumeRandomLengthString(16);
        info.longName = const_cast<char *>(longName.c_str());
        info.dataType = const_cast<char *>(types[in.ConsumeIntegralInRange<size_t>(0, 9)]);
        info.rank = in.ConsumeIntegralInRange<int32_t>(-1, 4);
        info.fillValue = in.ConsumeFloatingPoint<double>();
        info.validMin = in.ConsumeFloatingPoint<double>();
        info.validMax = in.ConsumeFloatingPoint<double>();
        info.scaleFactor = in.ConsumeBool() ? 1.0 : in.ConsumeFloatingPoint<double>();
        info.addOffset = in.ConsumeBool() ? 0.0 : in.ConsumeFloatingPoint<double>();
        const std::string prodName = name(in, made);
        int32_t sizes[3];
        char dimNames[3][80];
        for (int i = 0; i < 3; ++i) {
            sizes[i] = in.ConsumeIntegralInRange<int32_t>(0, 5);
            // Slots full to the last character (no NUL) now and then.
            const std::string slot =
                in.ConsumeBool() ? std::string(80, char('p' + i)) : "dim " + std::to_string(i);
            std::memset(dimNames[i], 0, 80);
            std::memcpy(dimNames[i], slot.data(), std::min<size_t>(slot.size(), 80));
        }
        if (h.fftype == FF_NCDF4 && in.ConsumeBool()) {
            fz::ncDefineDims(h.fid, dimNames, sizes, 3);
        }
        trace("createDS2 %zu-char name, type %s, rank %d, sizes %d %d %d\n", prodName.size(),
              info.dataType, info.rank, sizes[0], sizes[1], sizes[2]);
        if (createDS2(h, prodName.c_str(), &info, sizes, dimNames) == 0 && info.rank >= 0 &&
            info.rank <= 3) {
            fz::Made m;
            m.name = prodName;
            m.rank = info.rank;
            for (int i = 0; i < info.rank; ++i) {
                m.dims[i] = sizes[i];
            }
            m.elementSize = 8;  // the largest: the buffers only need to be large enough
            made.push_back(m);
        }
    }

    void shape() {
        const fz::Made *m = pick();
        const std::string target = m != nullptr ? m->name : name(in, made);
        trace("shape queries, %zu-char name\n", target.size());
        Triple dims;
        getDimsDS(h, target.c_str(), dims.v.get());
        int32_t type = 0;
        getTypeDS(h, target.c_str(), &type);
        checkDS(h, target.c_str());
        const int32_t sid = selectDS(h, target.c_str());
        if (h.fftype == FF_HDF4 && sid != -1) {
            endaccessDS(dsHandle{h.fid, sid, h.fftype, h.deflate});
        }
        int32_t n = 0, attrs = 0;
        fileInfo(h, &n, &attrs);
    }

    void run() {
        for (int step = 0; step < 24 && in.remaining_bytes() > 0 && !stop(); ++step) {
            switch (in.ConsumeIntegralInRange<int>(0, 5)) {
                case 0:
                    slab(true);
                    break;
                case 1:
                    slab(false);
                    break;
                case 2:
                    attributes();
                    break;
                case 3:
                    setAttributes();
                    break;
                case 4:
                    create();
                    break;
                default:
                    shape();
                    break;
            }
        }
    }
};

}  // namespace

// The format libraries keep a few allocations of their own for the life of the process.
extern "C" const char *__lsan_default_suppressions() {
    return "leak:libmfhdfalt.so\nleak:libdfalt.so\n";
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size) {
    FuzzedDataProvider in(data, size);
    const bool netcdf = in.ConsumeBool();
    const bool fresh = in.ConsumeBool();  // created by the library, or built and reopened
    const std::string path = scratch() + (netcdf ? "/s.nc" : "/s.hdf");
    std::vector<fz::Var> vars(in.ConsumeIntegralInRange<size_t>(0, 4));
    for (fz::Var &v : vars) {
        v.rank = in.ConsumeIntegralInRange<int>(0, 5);
        for (int &d : v.dims) {
            d = in.ConsumeIntegralInRange<int>(0, 6);
        }
        v.typeChoice = in.ConsumeIntegral<uint8_t>();
        v.fill = in.ConsumeBool();
        v.fillValue = in.ConsumeBool() ? -32767.0 : in.ConsumeIntegralInRange<int>(-300, 300);
    }
    for (fz::Var &v : vars) {
        v.name = in.ConsumeBool() ? "v" + std::to_string(&v - vars.data())
                                  : in.ConsumeRandomLengthString(300);
    }
    Scenario s{in, {}, {}};
    const int32_t deflate = in.ConsumeIntegralInRange<int32_t>(0, 9);
    if (fresh) {
        s.h = startDS(path.c_str(), netcdf ? FF_NCDF4 : FF_HDF4, ACCESS_CREATE, deflate);
    } else {
        const int32_t fid =
            netcdf ? fz::ncBuild(path, vars, s.made) : fz::h4Build(path, vars, s.made);
        s.h = dsHandle{fid, -1, netcdf ? FF_NCDF4 : FF_HDF4, deflate};
        if (!netcdf && in.ConsumeBool()) {
            fz::h4Close(fid);
            s.h = openDS(path.c_str());  // read-only: every write is refused
        }
    }
    trace("%s %s file, %zu datasets made, deflate %d\n", fresh ? "new" : "built",
          netcdf ? "netCDF" : "HDF4", s.made.size(), deflate);
    for (const fz::Made &m : s.made) {
        trace("  %s, rank %d, %d %d %d\n", m.name.c_str(), m.rank, m.dims[0], m.dims[1], m.dims[2]);
    }
    if (s.h.fid == -1) {
        return 0;
    }
    s.run();
    if (s.ended) {
        // Where the process would have ended: its files are let go without the library.
        if (netcdf) {
            fz::ncClose(s.h.fid);
        } else {
            fz::h4Close(s.h.fid);
        }
        kelmoraHarnessProcessEnd();
        return 0;
    }
    endDS(s.h);
    kelmoraHarnessProcessEnd();
    // Whatever was written, the file opens again and its shape can be asked.
    const dsHandle back = openDS(path.c_str());
    if (back.fid != -1) {
        int32_t n = 0, attrs = 0;
        fileInfo(back, &n, &attrs);
        for (const fz::Made &m : s.made) {
            Triple dims;
            getDimsDS(back, m.name.c_str(), dims.v.get());
        }
        endDS(back);
    }
    char *list = nullptr;
    int32_t flagsType = 0;
    if (getProdlist(path.c_str(), &list, &flagsType) == 0) {
        std::free(list);
    }
    kelmoraHarnessProcessEnd();
    return 0;
}
