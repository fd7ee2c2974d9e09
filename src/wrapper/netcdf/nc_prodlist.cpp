// netCDF half of the product list: the group "geophysical_data" as a product container.
#include <netcdf.h>

#include "nc_half.h"
#include "nc_status.h"

namespace km::nc {

namespace {

constexpr const char *kGroup = "geophysical_data";

class Entry final : public ContainerEntry {
  public:
    Entry(const char *name, int grpid, int varid) : name_(name), grpid_(grpid), varid_(varid) {}
    const char *name() const override { return name_; }
    void storeType(int32_t *type) const override {
        nc_type t = NC_NAT;
        if (nc_inq_vartype(grpid_, varid_, &t) == NC_NOERR) {
            *type = t;
        }
    }

  private:
    const char *name_;
    int grpid_;
    int varid_;
};

// The group "geophysical_data": its variables in ascending variable number.
class GeophysicalData final : public ProductContainer {
  public:
    GeophysicalData(int ncid, int grpid, int nvars) : ncid_(ncid), grpid_(grpid), nvars_(nvars) {}

    ~GeophysicalData() override { nc_close(ncid_); }

    void walk(EntryVisitor &visitor) override {
        for (int varid = 0; varid < nvars_; ++varid) {
            const int status = nc_inq_varname(grpid_, varid, name_);
            if (status != NC_NOERR) {
                reported(status, kGroup);
                continue;
            }
            visitor.visit(Entry(name_, grpid_, varid));
        }
    }

  private:
    int ncid_;
    int grpid_;
    int nvars_;  // 0 when the file has no such group
};

}  // namespace

std::unique_ptr<ProductContainer> openProducts(const char *fileName) {
    int ncid = -1;
    if (nc_open(fileName, NC_NOWRITE, &ncid) != NC_NOERR) {
        message(Severity::error, Stream::out, "-E- Can not open NetCDF file %s\n", fileName);
        endProcess(1);
    }
    // A file of the classic model has no groups, yet its nc_inq_ncid answers any name with
    // the root itself: a child group never has the root's id.
    int grpid = -1, nvars = 0;
    if (nc_inq_ncid(ncid, kGroup, &grpid) != NC_NOERR || grpid == ncid ||
        nc_inq(grpid, nullptr, &nvars, nullptr, nullptr) != NC_NOERR) {
        nvars = 0;  // no such group, or it cannot be counted: no entries
    }
    return std::make_unique<GeophysicalData>(ncid, grpid, nvars);
}

}  // namespace km::nc
