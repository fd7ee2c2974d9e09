// Fuzz target: the product table, through findProductInfo, createDS in both formats and the
// packers.
//
// The input is a product table.  Parsing runs in this process (the catalogue's source is
// compiled in, with table errors returned as -1 in place of the end of the process).  For a
// table that parses, every product is looked up and each field of its record must equal its
// element's whole text.  Then, in a forked child (creation ends the process on purpose for
// some products), the first products are created in a new netCDF-4 file and a new HDF4 file
// and packed and unpacked; a child that dies of a signal or a sanitizer report is a fault.
#include <netcdf.h>
#include <sys/wait.h>
#include <unistd.h>

#include <climits>
#include <cmath>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <map>
#include <optional>
#include <pugixml.hpp>
#include <set>
#include <string>
#include <vector>

#include "kelmora.h"
#include "productInfo.h"

extern "C" void kelmoraCatalogForget(void) noexcept;

namespace {

// Sanitizer reports end a process with this status, told apart from the library's exit 1.
constexpr int kSanitizerStatus = 86;

std::string scratch() {
    static const std::string dir = [] {
        char templ[] = "/tmp/kelmora-fuzz-XXXXXX";
        const char *made = mkdtemp(templ);
        if (made == nullptr) {
            std::abort();
        }
        static const pid_t owner = getpid();
        static std::string removed;
        removed = made;
        // Removed at the end of the fuzzing process (not of a child that ends by exit).
        std::atexit([] {
            if (getpid() == owner) {
                const std::string command = "rm -rf '" + removed + "'";
                if (std::system(command.c_str()) != 0) {
                    std::fprintf(stderr, "could not remove %s\n", removed.c_str());
                }
            }
        });
        return std::string(made);
    }();
    return dir;
}

[[noreturn]] void fault(const std::string &what) {
    std::fprintf(stderr, "fault: %s\n", what.c_str());
    std::abort();
}

bool blank(const char *s) { return s[std::strspn(s, " \t\r\n")] == '\0'; }

// The whole text of a field, as the table defines it.
std::string wholeText(const pugi::xml_node &field) {
    std::string text;
    bool content = false;
    for (const pugi::xml_node piece : field.children()) {
        if (piece.type() == pugi::node_pcdata || piece.type() == pugi::node_cdata) {
            content = content || piece.type() == pugi::node_cdata || !blank(piece.value());
            text += piece.value();
        }
    }
    return content ? text : std::string();
}

std::string trimmed(const std::string &s) {
    const size_t first = s.find_first_not_of(" \t\r\n");
    return first == std::string::npos ? ""
                                      : s.substr(first, s.find_last_not_of(" \t\r\n") - first + 1);
}

void expectText(const char *field, const char *got, const std::optional<std::string> &want) {
    if (!want) {
        return;  // the default: not what this check is about
    }
    if (got == nullptr || *want != got) {
        fault(std::string("field ") + field + ": \"" + (got ? got : "(null)") + "\" is not \"" +
              *want + "\"");
    }
}

void expectNumber(const char *field, double got, const std::optional<std::string> &want) {
    if (!want) {
        return;
    }
    const double v = std::strtod(trimmed(*want).c_str(), nullptr);
    if (!(v == got || (std::isnan(v) && std::isnan(got)))) {
        fault(std::string("field ") + field + ": " + std::to_string(got) + " is not " + *want);
    }
}

const char *const kTypes[] = {"byte", "ubyte", "short", "ushort", "int", "uint", "float", "double"};

bool validType(const char *t) {
    for (const char *k : kTypes) {
        if (t != nullptr && std::strcmp(t, k) == 0) {
            return true;
        }
    }
    return false;
}

// Creation and packing of up to three products, in the child.
void createAndPack(const std::vector<std::pair<std::string, int32_t>> &products) {
    const std::string nc = scratch() + "/f.nc", h4 = scratch() + "/f.hdf";
    const char names[3][80] = {"number of lines", "pixels per line", "bands"};
    const int32_t sizes[3] = {3, 5, 2};
    dsHandle n = startDS(nc.c_str(), FF_NCDF4, 1, 4);
    dsHandle h = startDS(h4.c_str(), FF_HDF4, 1, 0);
    int dim = 0;
    nc_def_dim(n.fid, "number_of_lines", 3, &dim);
    nc_def_dim(n.fid, "pixels_per_line", 5, &dim);
    nc_def_dim(n.fid, "bands", 2, &dim);
    productInfo *info = allocateProductInfo();
    float line[16];
    for (int i = 0; i < 16; ++i) {
        line[i] = static_cast<float>(i) * 1.7f - 9.0f;
    }
    line[3] = -32767.0f;
    line[7] = NAN;
    for (const auto &[name, key] : products) {
        createDS(n, key, name.c_str(), sizes, names);
        createDS(h, key, name.c_str(), sizes, names);
        findProductInfo(name.c_str(), key, info);
        if (std::strcmp(info->dataType, "float") != 0 && std::strcmp(info->dataType, "byte") != 0 &&
            std::strcmp(info->dataType, "ubyte") != 0 &&
            std::strcmp(info->dataType, "short") != 0 &&
            std::strcmp(info->dataType, "ushort") != 0) {
            continue;
        }
        const void *codes = scale_sds(line, info, 16);
        if (codes != nullptr) {
            unscale_sds(codes, info, 1, 7, 2);
            unscale_sds(codes, info, 0, 16, 1);
        }
    }
    endDS(n);
    endDS(h);
    std::free(info);
}

}  // namespace

extern "C" const char *__asan_default_options() { return "exitcode=86"; }
extern "C" const char *__ubsan_default_options() { return "exitcode=86:print_stacktrace=1"; }

extern "C" int LLVMFuzzerInitialize(int *, char ***) {
    setenv("KELMORA_PRODUCT_TABLE", (scratch() + "/table.xml").c_str(), 1);
    return 0;
}

// The format libraries keep a few allocations of their own for the life of the process.
extern "C" const char *__lsan_default_suppressions() {
    return "leak:libmfhdfalt.so\nleak:libdfalt.so\n";
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size) {
    const std::string path = scratch() + "/table.xml";
    std::FILE *f = std::fopen(path.c_str(), "wb");
    if (f == nullptr || std::fwrite(data, 1, size, f) != size || std::fclose(f) != 0) {
        std::abort();
    }
    kelmoraCatalogForget();
    productInfo record{};
    const int32_t found = findProductInfo("", 0, &record);
    if (found == 0 && kelmoraLastError()[0] != '\0') {
        return 0;  // a table error: the table is refused as a whole
    }

    // The table parsed: so does the same text here, and each product is found with the whole
    // text of each of its fields (the last one given, for a field given twice).
    pugi::xml_document doc;
    if (!doc.load_buffer(
            data, size,
            pugi::parse_default | pugi::parse_pi | pugi::parse_ws_pcdata | pugi::parse_fragment)) {
        fault("a table the catalogue accepted does not parse");
    }
    struct Expected {
        std::map<std::string, std::string> fields;
        std::optional<int32_t> key;
        std::string name;
    };
    std::map<std::pair<std::string, std::optional<int32_t>>, Expected> last;
    std::map<std::string, std::set<int32_t>> keysOf;
    for (const pugi::xml_node node : doc.child("productTable").children("product")) {
        Expected e;
        e.name = node.attribute("name").value();
        if (const pugi::xml_attribute k = node.attribute("key")) {
            e.key = static_cast<int32_t>(std::strtoll(trimmed(k.value()).c_str(), nullptr, 10));
            keysOf[e.name].insert(*e.key);
        }
        for (const pugi::xml_node field : node.children()) {
            if (field.type() == pugi::node_element) {
                e.fields[field.name()] = wholeText(field);
            }
        }
        last[{e.name, e.key}] = e;
    }
    std::vector<std::pair<std::string, int32_t>> creatable;
    for (const auto &entry : last) {
        const Expected &e = entry.second;
        int32_t key = INT32_MIN;
        if (e.key) {
            key = *e.key;
        } else {
            while (keysOf[e.name].count(key) != 0) {
                ++key;
            }
        }
        productInfo info{};
        if (findProductInfo(e.name.c_str(), key, &info) != 1) {
            fault("product \"" + e.name + "\" is not found");
        }
        auto field = [&](const char *n) -> std::optional<std::string> {
            const auto it = e.fields.find(n);
            return it == e.fields.end() ? std::nullopt : std::optional<std::string>(it->second);
        };
        expectText("productName", info.productName, e.name);
        expectText("dataType", info.dataType, field("dataType"));
        expectText("longName", info.longName, field("longName"));
        expectText("standardName", info.standardName, field("standardName"));
        expectText("units", info.units, field("units"));
        expectText("flagValues", info.flagValues, field("flagValues"));
        expectText("flagMeanings", info.flagMeanings, field("flagMeanings"));
        expectText("reference", info.reference, field("reference"));
        expectText("comment", info.comment, field("comment"));
        expectNumber("fillValue", info.fillValue, field("fillValue"));
        expectNumber("validMin", info.validMin, field("validMin"));
        expectNumber("validMax", info.validMax, field("validMax"));
        expectNumber("scaleFactor", info.scaleFactor, field("scaleFactor"));
        expectNumber("addOffset", info.addOffset, field("addOffset"));
        if (info.rank < 0 || info.rank > 3) {
            fault("rank " + std::to_string(info.rank) + " accepted");
        }
        if (validType(info.dataType) && creatable.size() < 3) {
            creatable.emplace_back(e.name, key);
        }
    }
    if (creatable.empty()) {
        return 0;
    }

    std::fflush(stdout);
    std::fflush(stderr);
    const pid_t child = fork();
    const std::string childLog = scratch() + "/child.log";
    if (child == 0) {
        // The library's messages and its by-design exits are expected here (the engine's
        // exit handler then ends the child with its own status); what the child printed is
        // shown only when it ended abnormally.
        if (std::freopen("/dev/null", "w", stdout) == nullptr ||
            std::freopen(childLog.c_str(), "w", stderr) == nullptr) {
            std::_Exit(0);
        }
        createAndPack(creatable);
        std::_Exit(0);
    }
    int status = 0;
    if (child < 0 || waitpid(child, &status, 0) != child) {
        std::abort();
    }
    if (WIFSIGNALED(status) || (WIFEXITED(status) && WEXITSTATUS(status) == kSanitizerStatus)) {
        if (std::FILE *log = std::fopen(childLog.c_str(), "r")) {
            char buf[4096];
            size_t n;
            while ((n = std::fread(buf, 1, sizeof buf, log)) > 0) {
                std::fwrite(buf, 1, n, stderr);
            }
            std::fclose(log);
        }
        fault("creation or packing of a product of this table ended abnormally");
    }
    return 0;
}
