/* Creates a file of each format, reopens each with its format detected, and shows what the
 * handles hold and how the product catalogue describes a product. */
#include <kelmora.h>
#include <stdio.h>

static int show(const char *what, dsHandle h) {
    printf("%-28s fid=%d sid=%d fftype=%d deflate=%d\n", what, h.fid, h.sid, h.fftype, h.deflate);
    return h.fid == -1;
}

int main(int argc, char **argv) {
    const char *dir = argc > 1 ? argv[1] : ".";
    char nc[4096], hdf[4096];
    productInfo *info = allocateProductInfo();
    int failed = 0;
    dsHandle h;

    snprintf(nc, sizeof nc, "%s/example.nc", dir);
    snprintf(hdf, sizeof hdf, "%s/example.hdf", dir);

    h = startDS(nc, FF_NCDF4, ACCESS_CREATE, 5);
    failed |= show("created netCDF-4 file", h);
    endDS(h);
    h = startDS(hdf, FF_HDF4, ACCESS_CREATE, 0);
    failed |= show("created HDF4 file", h);
    endDS(h);

    h = openDS(nc);
    failed |= show("opened (detected) netCDF-4", h);
    endDS(h);
    h = openDS(hdf);
    failed |= show("opened (detected) HDF4", h);
    endDS(h);

    if (findProductInfo("surface_temperature", 0, info)) {
        printf("product %s: %s, stored as %s, scale %g offset %g, valid %g to %g %s\n",
               info->productName, info->longName, info->dataType, info->scaleFactor,
               info->addOffset, info->validMin, info->validMax, info->units);
    } else {
        failed = 1;
    }
    return failed;
}
