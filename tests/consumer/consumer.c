/* A C program outside the tree: creates and reopens a file of each format, and looks a
 * product up in the installed product table. */
#include <kelmora.h>
#include <stdio.h>
#include <string.h>

int main(int argc, char **argv) {
    char nc[4096], hdf[4096];
    productInfo *info;
    dsHandle h;
    if (argc != 2) {
        fprintf(stderr, "usage: %s DIR\n", argv[0]);
        return 2;
    }
    snprintf(nc, sizeof nc, "%s/consumer.nc", argv[1]);
    snprintf(hdf, sizeof hdf, "%s/consumer.hdf", argv[1]);

    h = startDS(nc, FF_NCDF4, ACCESS_CREATE, 5);
    if (h.fid == -1 || endDS(h) != 0) return 1;
    h = startDS(hdf, FF_HDF4, ACCESS_CREATE, 0);
    if (h.fid == -1 || endDS(h) != 0) return 1;

    /* The Level-2 layout calls, without either format library's header or flags. */
    {
        const char names[3][80] = {"x", "", ""};
        const int32_t sizes[3] = {2, 0, 0};
        char name[KELMORA_MAX_NAME];
        dsHandle g;
        h = startDS(nc, FF_NCDF4, ACCESS_CREATE, 0);
        if (defineDimDS(h, "x", 2) != 0) return 1;
        g = openProductsDS(h);
        if (g.fid == -1 || defineDS(g, "v", typeCodeDS(FF_NCDF4, "float"), 1, sizes, names) != 0)
            return 1;
        if (groupNameDS(h, 0, name, sizeof name) != 0 || strcmp(name, KELMORA_PRODUCTS_NCDF4) != 0)
            return 1;
        if (closeGroupDS(g) != 0 || endDS(h) != 0) return 1;
    }

    h = openDS(nc);
    if (h.fid == -1 || h.fftype != FF_NCDF4 || endDS(h) != 0) return 1;
    h = openDS(hdf);
    if (h.fid == -1 || h.fftype != FF_HDF4 || endDS(h) != 0) return 1;

    info = allocateProductInfo();
    if (!findProductInfo("l2_flags", 0, info) || strcmp(info->dataType, "int") != 0) return 1;
    printf("consumer ok\n");
    return 0;
}
