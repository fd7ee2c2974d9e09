/* End to end, on the bundled product table, through kelmora.h alone: writes a small Level-2
 * granule in each format (dimensions, the product container with the packed products and the
 * flag product "l2_flags", float latitude and longitude in a navigation group), lists its
 * products, walks its layout, reads everything back and checks that every value survived
 * packing within half a code step and every missing pixel stayed missing.
 *
 * usage: level2 [DIR]   (files are written to DIR, default ".") */
#include <kelmora.h>
#include <math.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>

enum { LINES = 64, PIXELS = 200 };

static const char *const kProducts[] = {"surface_temperature", "cloud_fraction",
                                        "aerosol_optical_thickness", "angstrom_exponent"};
enum { NPRODUCTS = sizeof kProducts / sizeof kProducts[0] };

static int missing(int line, int pixel) { return (line * PIXELS + pixel) % 97 == 0; }

/* A smooth synthetic field for product p, with a few missing pixels. */
static float value(int p, int line, int pixel) {
    if (missing(line, pixel)) return -32767.0f;
    switch (p) {
        case 0:
            return 15.0f + 12.0f * sinf(line * 0.05f) * cosf(pixel * 0.03f);
        case 1:
            return 0.5f + 0.45f * sinf((line + pixel) * 0.02f);
        case 2:
            return 0.1f + 0.05f * cosf(pixel * 0.07f);
        default:
            return 1.0f + 0.8f * sinf(pixel * 0.05f + line * 0.01f);
    }
}

/* The per-pixel flags: ATMFAIL (1) where the products are missing, LAND (2) on a few columns. */
static int32_t flags(int line, int pixel) {
    return (missing(line, pixel) ? 1 : 0) | (pixel % 50 == 0 ? 2 : 0);
}

static float latitude(int line, int pixel) { return 30.0f + 0.01f * line - 0.001f * pixel; }
static float longitude(int line, int pixel) { return -120.0f + 0.02f * pixel + 0.001f * line; }

static int fail(const char *what) {
    fprintf(stderr, "level2: %s\n", what);
    return 1;
}

/* The names of a granule's two groups, by format. */
static const char *navigationGroup(int32_t fftype) {
    return fftype == FF_HDF4 ? "Navigation Data" : "navigation_data";
}

/* Writes a whole granule through file handle h: dimensions, products and navigation. */
static int writeGranule(dsHandle h, productInfo *info, const char names[3][80]) {
    const int32_t sizes[3] = {LINES, PIXELS, 0};
    char dim[80];
    float line[PIXELS];
    int32_t flagLine[PIXELS];
    int p, l, x;

    /* Dimensions are named as the catalogue names them, with blanks as underscores. */
    s2u(names[0], dim);
    if (defineDimDS(h, dim, LINES) != 0) return fail("defineDimDS failed");
    s2u(names[1], dim);
    if (defineDimDS(h, dim, PIXELS) != 0) return fail("defineDimDS failed");
    SetChrGA(h, "title", "Synthetic Level-2 granule");
    SetI32GA(h, "number_of_lines", LINES);

    /* The product container: what createDS creates through its handle belongs to it. */
    {
        const dsHandle g = openProductsDS(h);
        if (g.fid == -1) return fail("openProductsDS failed");
        for (p = 0; p < NPRODUCTS; ++p) {
            if (createDS(g, 0, kProducts[p], sizes, names) != 0) return fail("createDS failed");
            if (!findProductInfo(kProducts[p], 0, info)) return fail("product not in table");
            for (l = 0; l < LINES; ++l) {
                /* Packed as scale_sds packs them, on the chunk engine's threads. */
                for (x = 0; x < PIXELS; ++x) line[x] = value(p, l, x);
                if (writeScaledDS(g, kProducts[p], line, info, l, 0, 0, 1, PIXELS, 0) != 0)
                    return fail("writeScaledDS failed");
            }
        }
        if (createDS(g, 0, "l2_flags", sizes, names) != 0) return fail("createDS failed");
        for (l = 0; l < LINES; ++l) {
            for (x = 0; x < PIXELS; ++x) flagLine[x] = flags(l, x);
            if (writeDS(g, "l2_flags", flagLine, l, 0, 0, 1, PIXELS, 0) != 0)
                return fail("writeDS failed");
        }
        closeGroupDS(g);
    }

    /* Navigation: plain float datasets with a few attributes of their own. */
    {
        const dsHandle n = openGroupDS(h, navigationGroup(h.fftype));
        const int32_t floatType = typeCodeDS(h.fftype, "float");
        int c;
        if (n.fid == -1) return fail("openGroupDS failed");
        for (c = 0; c < 2; ++c) {
            const char *name = c == 0 ? "latitude" : "longitude";
            const char *units = c == 0 ? "degrees_north" : "degrees_east";
            const float range[2] = {c == 0 ? -90.0f : -180.0f, c == 0 ? 90.0f : 180.0f};
            dsHandle v = n;
            if (defineDS(n, name, floatType, 2, sizes, names) != 0) return fail("defineDS failed");
            v.sid = selectDS(n, name);
            setAttr(v, "long_name", typeCodeDS(h.fftype, "char"), (int32_t)strlen(name), name);
            setAttr(v, "units", typeCodeDS(h.fftype, "char"), (int32_t)strlen(units), units);
            setAttr(v, "valid_min", floatType, 1, &range[0]);
            setAttr(v, "valid_max", floatType, 1, &range[1]);
            endaccessDS(v);
            for (l = 0; l < LINES; ++l) {
                for (x = 0; x < PIXELS; ++x) line[x] = c == 0 ? latitude(l, x) : longitude(l, x);
                if (writeDS(n, name, line, l, 0, 0, 1, PIXELS, 0) != 0)
                    return fail("writeDS failed");
            }
        }
        closeGroupDS(n);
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

/* Prints the granule's layout as the enumeration calls see it. */
static void showLayout(dsHandle h) {
    char group[KELMORA_MAX_NAME], name[KELMORA_MAX_NAME];
    int32_t i, j;
    for (i = 0; groupNameDS(h, i, group, sizeof group) == 0; ++i) {
        const dsHandle g = openGroupDS(h, group);
        printf("  group \"%s\":", group);
        for (j = 0; datasetNameDS(g, j, name, sizeof name) == 0; ++j) {
            int32_t type = -1, rank = 0;
            getTypeDS(g, name, &type);
            getRankDS(g, name, &rank);
            printf(" %s(%s, rank %d)", name, typeNameDS(h.fftype, type), rank);
        }
        printf("\n");
        closeGroupDS(g);
    }
}

/* Reads the granule back through file handle h and compares with the synthetic fields. */
static int checkGranule(dsHandle h, productInfo *info, const char *format) {
    static unsigned char stored[PIXELS * 8];
    static float back[PIXELS];
    static int32_t flagLine[PIXELS];
    const dsHandle g = openProductsDS(h);
    const dsHandle n = openGroupDS(h, navigationGroup(h.fftype));
    int p, l, x, c;
    if (g.fid == -1 || n.fid == -1) return fail("a group is missing");
    for (p = 0; p < NPRODUCTS; ++p) {
        double worst = 0, tolerance;
        int missingPixels = 0;
        findProductInfo(kProducts[p], 0, info);
        for (l = 0; l < LINES; ++l) {
            const int32_t start[3] = {l, 0, 0}, count[3] = {1, PIXELS, 0};
            const float *geo;
            if (readDS(g, kProducts[p], start, NULL, count, stored) != 0)
                return fail("readDS failed");
            geo = unscale_sds(stored, info, 0, PIXELS, 1);
            for (x = 0; x < PIXELS; ++x) {
                const float v = value(p, l, x);
                double err;
                if (v == -32767.0f) {
                    /* A missing value is stored as the fill code, in both formats. */
                    if (storedCode(stored, info->dataType, x) != fillCode(info->dataType))
                        return fail("a missing value was not stored as missing");
                    ++missingPixels;
                    continue;
                }
                err = fabs((double)geo[x] - v);
                if (err > worst) worst = err;
            }
        }
        /* Half a code step, and a little for the single-precision rounding of the values. */
        tolerance = info->scaleFactor / 2 + 1e-5;
        printf("  %-6s %-26s %-7s scale %-7g worst error %.6g (allowed %.6g), %d missing\n", format,
               kProducts[p], info->dataType, info->scaleFactor, worst, tolerance, missingPixels);
        if (worst > tolerance) return fail("a value did not survive");
    }
    for (l = 0; l < LINES; ++l) {
        const int32_t start[3] = {l, 0, 0}, count[3] = {1, PIXELS, 0};
        if (readDS(g, "l2_flags", start, NULL, count, flagLine) != 0) return fail("readDS failed");
        for (x = 0; x < PIXELS; ++x)
            if (flagLine[x] != flags(l, x)) return fail("a flag did not survive");
        for (c = 0; c < 2; ++c) {
            if (readDS(n, c == 0 ? "latitude" : "longitude", start, NULL, count, back) != 0)
                return fail("readDS failed");
            for (x = 0; x < PIXELS; ++x)
                if (back[x] != (c == 0 ? latitude(l, x) : longitude(l, x)))
                    return fail("a navigation value did not survive");
        }
    }
    printf("  %-6s l2_flags, latitude and longitude read back exactly\n", format);
    closeGroupDS(n);
    closeGroupDS(g);
    return 0;
}

static int granule(const char *dir, int32_t fftype, productInfo *info) {
    char path[4096];
    const char ncNames[3][80] = {"number of lines", "pixels per line", ""};
    const char hdfNames[3][80] = {"Number of Scan Lines", "Pixels per Scan Line", ""};
    const char *format = fftype == FF_HDF4 ? "HDF4" : "netCDF";
    char *list = NULL;
    int32_t flagsType = -1;
    dsHandle h;
    int rc;
    snprintf(path, sizeof path, "%s/level2.%s", dir, fftype == FF_HDF4 ? "hdf" : "nc");

    h = startDS(path, fftype, ACCESS_CREATE, 5);
    if (h.fid == -1) return 1;
    if (writeGranule(h, info, fftype == FF_HDF4 ? hdfNames : ncNames) != 0) return 1;
    if (endDS(h) != 0) return fail("endDS failed");

    getProdlist(path, &list, &flagsType);
    printf("%s %s: products %s; l2_flags stored as %s\n", format, path, list,
           typeNameDS(fftype, flagsType));
    free(list);

    h = openDS(path);
    if (h.fid == -1 || h.fftype != fftype) return fail("openDS failed");
    {
        char *title = readAttrStr(h, "title");
        printf("  title \"%s\"\n", title ? title : "(none)");
        free(title);
    }
    showLayout(h);
    rc = checkGranule(h, info, format);
    endDS(h);
    return rc;
}

int main(int argc, char **argv) {
    const char *dir = argc > 1 ? argv[1] : ".";
    productInfo *info = allocateProductInfo();
    const int rc = granule(dir, FF_NCDF4, info) || granule(dir, FF_HDF4, info);
    free(info);
    printf(rc == 0 ? "all products survived packing, writing and reading\n" : "FAILED\n");
    return rc;
}
