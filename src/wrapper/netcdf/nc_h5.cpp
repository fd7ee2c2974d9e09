// HDF5 direct chunk access for the chunk engine.
#include "nc_h5.h"

#include <netcdf.h>

#include <cstdint>

namespace km::nc::h5 {

// The current handler is saved before it is cleared, so instances may nest: an inner one saves the
// null handler and puts that back, and the outermost restores the real one.
Quiet::Quiet() {
    H5Eget_auto2(H5E_DEFAULT, &func_, &data_);
    H5Eset_auto2(H5E_DEFAULT, nullptr, nullptr);
}

Quiet::~Quiet() { H5Eset_auto2(H5E_DEFAULT, func_, data_); }

hid_t openSameFile(const std::string &path, bool readOnly) {
    if (path.empty()) {
        return -1;
    }
    const Quiet quiet;
    // The same file, opened again in this process, is the same HDF5 file as netCDF's; a second
    // file identifier on it shows that it is (another file would have none).
    hid_t file = H5Fopen(path.c_str(), readOnly ? H5F_ACC_RDONLY : H5F_ACC_RDWR, H5P_DEFAULT);
    // The count takes in the identifiers from every open of the file in this process, the new one
    // included. A count of 1 therefore means that nobody else has it open, and the identifier is
    // closed again.
    if (file >= 0 && H5Fget_obj_count(file, H5F_OBJ_FILE) < 2) {
        H5Fclose(file);
        file = -1;
    }
    return file;
}

bool closeFile(hid_t file) {
    const Quiet quiet;
    return H5Fclose(file) >= 0;
}

hid_t openDataset(hid_t file, int ncid, const char *name) {
    size_t length = 0;
    if (nc_inq_grpname_full(ncid, &length, nullptr) != NC_NOERR) {
        return -1;
    }
    // The length leaves out the terminating null, which the second call writes over the string's
    // own terminator.
    std::string group(length, '\0');
    if (nc_inq_grpname_full(ncid, &length, group.data()) != NC_NOERR) {
        return -1;
    }
    // The root's name is already "/", while a child group such as "/a" needs the separator:
    // variable v becomes "/v" or "/a/v".
    if (group.empty() || group.back() != '/') {
        group += '/';
    }
    const Quiet quiet;
    // A variable that shares a dimension's name without being its coordinate is stored under
    // a prefixed name.
    hid_t dset = H5Dopen2(file, (group + "_nc4_non_coord_" + name).c_str(), H5P_DEFAULT);
    // The plain name comes second because, where the prefixed one exists, it belongs to the
    // dimension's own dataset and would open without an error.
    if (dset < 0) {
        dset = H5Dopen2(file, (group + name).c_str(), H5P_DEFAULT);
    }
    return dset;
}

void closeDataset(hid_t dset) {
    const Quiet quiet;
    H5Dclose(dset);
}

namespace {

// Closes an HDF5 identifier on the way out.
struct Closer {
    // May hold a failed (negative) identifier, which is left alone, so results can be wrapped
    // before they are checked.
    hid_t id;
    herr_t (*close)(hid_t);
    ~Closer() {
        if (id >= 0) {
            close(id);
        }
    }
};

bool filtersMatch(hid_t dcpl, const Layout &l) {
    const int nFilters = H5Pget_nfilters(dcpl);
    if (nFilters != (l.shuffle ? 2 : 1)) {
        return false;
    }
    for (int i = 0; i < nFilters; ++i) {
        unsigned flags = 0, values[8] = {};
        size_t nValues = 8;
        const H5Z_filter_t id = H5Pget_filter2(dcpl, static_cast<unsigned>(i), &flags, &nValues,
                                               values, 0, nullptr, nullptr);
        // Order counts as well as number: with shuffle and level 4, filter 0 must be shuffle and
        // filter 1 deflate with first parameter 4; without shuffle, filter 0 must be that deflate.
        const bool ok = l.shuffle && i == 0 ? id == H5Z_FILTER_SHUFFLE
                                            : id == H5Z_FILTER_DEFLATE && nValues >= 1 &&
                                                  values[0] == static_cast<unsigned>(l.level);
        if (!ok) {
            return false;
        }
    }
    return true;
}

}  // namespace

bool matches(hid_t dset, Layout &l) {
    const Quiet quiet;
    // Declared after quiet, so these are closed before error printing comes back.
    const Closer space{H5Dget_space(dset), H5Sclose};
    const Closer dcpl{H5Dget_create_plist(dset), H5Pclose};
    const Closer type{H5Dget_type(dset), H5Tclose};
    if (space.id < 0 || dcpl.id < 0 || type.id < 0) {
        return false;
    }
    hsize_t dims[H5S_MAX_RANK], maxdims[H5S_MAX_RANK], chunk[H5S_MAX_RANK];
    if (H5Sget_simple_extent_ndims(space.id) != l.rank ||
        H5Sget_simple_extent_dims(space.id, dims, maxdims) != l.rank ||
        H5Pget_layout(dcpl.id) != H5D_CHUNKED || H5Pget_chunk(dcpl.id, l.rank, chunk) != l.rank) {
        return false;
    }
    for (int d = 0; d < l.rank; ++d) {
        // An extendible dimension has a maximum above its current length (or unlimited), so
        // requiring the two to be equal rules it out.
        if (dims[d] != l.dims[d] || maxdims[d] != dims[d] || chunk[d] != l.chunk[d]) {
            return false;
        }
    }
    if (!filtersMatch(dcpl.id, l)) {
        return false;
    }
    const H5T_class_t cls = H5Tget_class(type.id);
    // Byte order is checked only for elements wider than one byte, where it matters.
    const bool elements = H5Tget_size(type.id) == l.elem &&
                          ((cls == H5T_STRING && l.elem == 1 && H5Tis_variable_str(type.id) == 0) ||
                           ((cls == H5T_INTEGER || cls == H5T_FLOAT) &&
                            (l.elem == 1 || H5Tget_order(type.id) == H5T_ORDER_LE)));
    if (!elements) {
        return false;
    }
    // Reached only once the element size is known to equal l.elem, so the fill value fits; the
    // zeros stay when none is defined.
    l.fill.assign(l.elem, 0);
    H5D_fill_value_t defined = H5D_FILL_VALUE_UNDEFINED;
    return H5Pfill_value_defined(dcpl.id, &defined) >= 0 &&
           (defined == H5D_FILL_VALUE_UNDEFINED ||
            H5Pget_fill_value(dcpl.id, type.id, l.fill.data()) >= 0);
}

bool writeChunk(hid_t dset, const size_t offset[3], const std::vector<unsigned char> &bytes) {
    const Quiet quiet;
    const hsize_t at[3] = {offset[0], offset[1], offset[2]};
    // The filter mask 0 declares every filter applied, so bytes must already be shuffled (if
    // l.shuffle) and deflated; HDF5 stores them unchanged.
    return H5Dwrite_chunk(dset, H5P_DEFAULT, 0, at, bytes.size(), bytes.data()) >= 0;
}

bool readChunk(hid_t dset, const size_t offset[3], std::vector<unsigned char> &bytes) {
    const Quiet quiet;
    const hsize_t at[3] = {offset[0], offset[1], offset[2]};
    hsize_t size = 0;
    // A size of 0 means that no chunk is stored there. bytes is untouched on this return, but a
    // later failure leaves it resized.
    if (H5Dget_chunk_storage_size(dset, at, &size) < 0 || size == 0) {
        return false;
    }
    bytes.resize(size);
    uint32_t mask = 0;
    return H5Dread_chunk(dset, H5P_DEFAULT, at, &mask, bytes.data()) >= 0 && mask == 0;
}

}  // namespace km::nc::h5
