// The product list of a Level-2 file.
#include <cstdlib>
#include <cstring>
#include <new>

#include "dispatch.h"
#include "gen_util.h"
#include "kelmora.h"
#include "prodlist.h"
#include "report.h"

namespace {

// The per-pixel flag dataset is not a product; only this exact name is it.
bool isFlags(const char *name) { return std::strcmp(name, "l2_flags") == 0; }

// Lists the products of container in one allocation of exactly the space they need: the
// first walk measures, the second fills, each product adding its name and a comma.
void listProducts(km::ProductContainer &container, char **prodList, int32_t *flagsType) {
    struct Measure final : km::EntryVisitor {
        size_t total = 0;
        void visit(const km::ContainerEntry &entry) override {
            if (!isFlags(entry.name())) {
                total += std::strlen(entry.name()) + 1;
            }
        }
    } measure;
    container.walk(measure);

    char *list = static_cast<char *>(std::calloc(measure.total + 1, 1));
    if (list == nullptr) {
        km::outOfMemory(KM_HERE);
    }
    *prodList = list;

    struct Fill final : km::EntryVisitor {
        char *list;
        size_t capacity;  // bytes for names and commas, the terminator not counted
        int32_t *flagsType;
        size_t used = 0;
        Fill(char *l, size_t c, int32_t *f) : list(l), capacity(c), flagsType(f) {}
        void visit(const km::ContainerEntry &entry) override {
            const char *name = entry.name();
            if (isFlags(name)) {
                entry.storeType(flagsType);
                return;
            }
            const size_t length = std::strlen(name);
            if (length + 1 > capacity - used) {
                return;  // the file changed between the walks: never write past the list
            }
            std::memcpy(list + used, name, length);
            list[used + length] = ',';
            used += length + 1;
        }
    } fill(list, measure.total, flagsType);
    container.walk(fill);

    if (fill.used > 0) {
        list[fill.used - 1] = '\0';  // the last comma
    }
}

}  // namespace

extern "C" {

int32_t getProdlist(const char *fileName, char **prodList, int32_t *flagsType) noexcept {
    return km::guarded(
        [&] {
            if (filesize(fileName) == -1) {
                km::message(km::Severity::error, km::Stream::out, "-E- File %s does not exist\n",
                            fileName != nullptr ? fileName : "(null)");
                km::endProcess(1);
            }
            auto container = km::h4::isHdf(fileName) ? km::h4::openProducts(fileName)
                                                     : km::nc::openProducts(fileName);
            listProducts(*container, prodList, flagsType);
            return 0;
        },
        KM_HERE);
}

}  // extern "C"
