/* End to end, on the bundled product table: writes a small Level-2 file in each format with
 * products packed as the catalogue prescribes, lists its products, reads them back and
 * checks that every value survived packing within half a code step.
 *
 * usage: level2 [DIR]   (files are written to DIR, default ".") */
#include <kelmora.h>
#include <math.h>
#include <netcdf.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>

enum { LINES = 64, PIXELS = 200 };

static const char *const kProducts[] = {"surface_temperature", "cloud_fraction",
                                        "aerosol_optical_thickness"};
enum { NPRODUCTS = sizeof kProducts / sizeof kProducts[0] };

/* A smooth synthetic field for product p, with a few missing pixels. */
static float value(int p, int line, int pixel) {
    if ((line * PIXELS + pixel) % 97 == 0) return -32767.0f;
    switch (p) {
        case 0:
            return 15.0f + 12.0f * sinf(line * 0.05f) * cosf(pixel * 0.03f);
        case 1:
            return 0.5f + 0.45f * sinf((line + pixel) * 0.02f);
        default:
            return 0.1f + 0.05f * cosf(pixel * 0.07f);
    }
}

static int fail(const char *what) {
    fprintf(stderr, "level2: %s\n", what);
    return 1;
}

/* Writes every product of the table above through handle g, line by line. */
static int writeProducts(dsHandle g, productInfo *info, const int32_t *sizes,
                         const char names[3][80]) {
    float line[PIXELS];
    for (int p = 0; p < NPRODUCTS; ++p) {
        if (createDS(g, 0, kProducts[p], sizes, names) != 0) return fail("createDS failed");
        if (!findProductInfo(kProducts[p], 0, info)) return fail("product not in table");
        for (int l = 0; l < LINES; ++l) {
            for (int x = 0; x < PIXELS; ++x) line[x] = value(p, l, x);
            void *codes = scale_sds(line, info, PIXELS);
            if (writeDS(g, kProducts[p], codes, l, 0, 0, 1, PIXELS, 0) != 0)
                return fail("writeDS failed");
        }
    }
    return 0;
}

/* The stored code of pixel x of a line, and the code the packers give missing values. */
static long storedCode(const void *line, const char *dataType, int x) {
    if (strcmp(dataType, "short") == 0) return ((const int16_t *)line)[x];
    if (strcmp(dataType, "ushort") == 0) return ((const uint16_t *)line)[x];
    if (strcmp(dataType, "byte") == 0) return ((const int8_t *)line)[x];
    return ((const uint8_t *)line)[x];
}

static long fillCode(const char *dataType) {
    if (strcmp(dataType, "short") == 0) return -32767;
    if (strcmp(dataType, "ushort") == 0) return 65535;
    if (strcmp(dataType, "byte") == 0) return -128;
    return 255;
}

/* Reads every product back through handle g and compares with the synthetic field. */
static int checkProducts(dsHandle g, productInfo *info, const char *format) {
    static unsigned char stored[PIXELS * 8];
    for (int p = 0; p < NPRODUCTS; ++p) {
        double worst = 0;
        int missing = 0;
        findProductInfo(kProducts[p], 0, info);
        for (int l = 0; l < LINES; ++l) {
            int32_t start[3] = {l, 0, 0}, count[3] = {1, PIXELS, 0};
            if (readDS(g, kProducts[p], start, NULL, count, stored) != 0)
                return fail("readDS failed");
            const float *geo = unscale_sds(stored, info, 0, PIXELS, 1);
            for (int x = 0; x < PIXELS; ++x) {
                const float v = value(p, l, x);
                if (v == -32767.0f) {
                    /* A missing value is stored as the fill code, in both formats. */
                    if (storedCode(stored, info->dataType, x) != fillCode(info->dataType))
                        return fail("a missing value was not stored as missing");
                    ++missing;
                    continue;
                }
                const double err = fabs((double)geo[x] - v);
                if (err > worst) worst = err;
            }
        }
        /* Half a code step, and a little for the single-precision rounding of the values. */
        const double tolerance = info->scaleFactor / 2 + 1e-5;
        printf("  %-6s %-26s %-7s scale %-7g worst error %.6g (allowed %.6g), %d missing\n", format,
               kProducts[p], info->dataType, info->scaleFactor, worst, tolerance, missing);
        if (worst > tolerance) return fail("a value did not survive");
    }
    return 0;
}

static int netcdf(const char *dir, productInfo *info) {
    char path[4096];
    const int32_t sizes[3] = {LINES, PIXELS, 0};
    const char names[3][80] = {"number of lines", "pixels per line", ""};
    int dim, grp;
    snprintf(path, sizeof path, "%s/level2.nc", dir);

    dsHandle h = startDS(path, FF_NCDF4, ACCESS_CREATE, 5);
    if (h.fid == -1) return 1;
    /* Dimensions are the caller's: defined in the root group, with blanks as underscores. */
    nc_def_dim(h.fid, "number_of_lines", LINES, &dim);
    nc_def_dim(h.fid, "pixels_per_line", PIXELS, &dim);
    SetChrGA(h, "title", "Synthetic Level-2 granule");
    SetI32GA(h, "number_of_lines", LINES);
    /* Products live in the group "geophysical_data": a handle on the group creates there. */
    nc_def_grp(h.fid, "geophysical_data", &grp);
    dsHandle g = h;
    g.fid = grp;
    if (writeProducts(g, info, sizes, names) != 0) return 1;
    endDS(h);

    char *list = NULL;
    int32_t flagsType = -1;
    getProdlist(path, &list, &flagsType);
    printf("netCDF-4 %s: products %s\n", path, list);
    free(list);

    h = openDS(path);
    nc_inq_ncid(h.fid, "geophysical_data", &grp);
    g = h;
    g.fid = grp;
    char *title = readAttrStr(h, "title");
    printf("  title \"%s\"\n", title ? title : "(none)");
    free(title);
    const int rc = checkProducts(g, info, "netCDF");
    endDS(h);
    return rc;
}

static int hdf4(const char *dir, productInfo *info) {
    char path[4096];
    const int32_t sizes[3] = {LINES, PIXELS, 0};
    const char names[3][80] = {"Number of Scan Lines", "Pixels per Scan Line", ""};
    snprintf(path, sizeof path, "%s/level2.hdf", dir);

    dsHandle h = startDS(path, FF_HDF4, ACCESS_CREATE, 0);
    if (h.fid == -1) return 1;
    SetChrGA(h, "title", "Synthetic Level-2 granule");
    if (writeProducts(h, info, sizes, names) != 0) return 1;
    endDS(h);

    h = openDS(path);
    int32_t ndatasets = 0, nattrs = 0;
    fileInfo(h, &ndatasets, &nattrs);
    printf("HDF4 %s: %d datasets, %d file attributes\n", path, ndatasets, nattrs);
    const int rc = checkProducts(h, info, "HDF4");
    endDS(h);
    return rc;
}

int main(int argc, char **argv) {
    const char *dir = argc > 1 ? argv[1] : ".";
    productInfo *info = allocateProductInfo();
    const int rc = netcdf(dir, info) || hdf4(dir, info);
    printf(rc == 0 ? "all products survived packing, writing and reading\n" : "FAILED\n");
    return rc;
}
