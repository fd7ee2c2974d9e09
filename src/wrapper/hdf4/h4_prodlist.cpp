// HDF4 half of the product list: the Vgroup "Geophysical Data" as a product container.
#include <mfhdf.h>

#include "h4_half.h"
#include "report.h"

namespace km::h4 {

namespace {

class Entry final : public ContainerEntry {
  public:
    Entry(const char *name, int32 type) : name_(name), type_(type) {}
    const char *name() const override { return name_; }
    void storeType(int32_t *type) const override { *type = type_; }

  private:
    const char *name_;
    int32 type_;  // the HDF4 number type SDgetinfo delivered
};

// The Vgroup "Geophysical Data"; every entry is taken to be a dataset, its tag not looked at.
class GeophysicalData final : public ProductContainer {
  public:
    GeophysicalData(const char *fileName, int32 fileId, int32 sdId, int32 vgroup)
        : fileName_(fileName), fileId_(fileId), sdId_(sdId), vgroup_(vgroup) {}

    ~GeophysicalData() override {
        SDend(sdId_);
        if (vgroup_ != FAIL) {
            Vdetach(vgroup_);
        }
        Vfinish(fileId_);
        Hclose(fileId_);
    }

    void walk(EntryVisitor &visitor) override {
        if (vgroup_ == FAIL) {
            return;  // no such Vgroup
        }
        // The number of entries is asked anew before every entry; a failed count ends the walk.
        for (int32 i = 0; i < Vntagrefs(vgroup_); ++i) {
            int32 tag = 0, ref = -1;
            int32 sds = FAIL;
            if (Vgettagref(vgroup_, i, &tag, &ref) != FAIL) {
                sds = SDselect(sdId_, SDreftoindex(sdId_, ref));
            }
            int32 rank = 0, dims[H4_MAX_VAR_DIMS] = {}, type = 0, nattrs = 0;
            if (sds == FAIL || SDgetinfo(sds, name_, &rank, dims, &type, &nattrs) == FAIL) {
                message(Severity::error, Stream::out,
                        "Error accessing SDS (reference #: %d) in: %s .\n", static_cast<int>(ref),
                        fileName_);
                endProcess(-1);
            }
            visitor.visit(Entry(name_, type));
            SDendaccess(sds);
        }
    }

  private:
    const char *fileName_;
    int32 fileId_;
    int32 sdId_;
    int32 vgroup_;  // FAIL when the file has no such Vgroup
};

}  // namespace

std::unique_ptr<ProductContainer> openProducts(const char *fileName) {
    const int32 fileId = Hopen(fileName, DFACC_READ, 0);
    if (fileId == FAIL) {
        message(Severity::error, Stream::out, "\n%s not found or is corrupt.\n", fileName);
        endProcess(1);
    }
    const int32 sdId = SDstart(fileName, DFACC_READ);
    if (sdId == FAIL) {
        message(Severity::error, Stream::out, "Error opening (SDstart) %s\n", fileName);
        endProcess(-1);
    }
    Vinitialize(fileId);
    // Vfind gives 0 when the file has no Vgroup of that name.
    const int32 ref = Vfind(fileId, "Geophysical Data");
    const int32 vgroup = ref > 0 ? Vattach(fileId, ref, "r") : FAIL;
    return std::make_unique<GeophysicalData>(fileName, fileId, sdId, vgroup);
}

}  // namespace km::h4
