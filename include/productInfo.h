/*
 * productInfo.h -- the product catalogue record and its lookup.
 *
 * The product catalogue describes every geophysical product of the suite: how it is stored,
 * how it is scaled and what its descriptive attributes say.  The catalogue is an XML product
 * table (see the README for its form); one product at a time is described by a productInfo
 * record.
 *
 * This header is valid C and C++.
 */
#ifndef KELMORA_PRODUCTINFO_H
#define KELMORA_PRODUCTINFO_H

#include <stdint.h>

#if defined(__GNUC__) && (defined(KELMORA_BUILD) || defined(KELMORA_CATALOG_BUILD))
#define KELMORA_CATALOG_API __attribute__((visibility("default")))
#else
#define KELMORA_CATALOG_API
#endif

#if defined(__cplusplus) && __cplusplus >= 201103L
#define KELMORA_CATALOG_NOEXCEPT noexcept
#else
#define KELMORA_CATALOG_NOEXCEPT
#endif

#ifdef __cplusplus
extern "C" {
#endif

/*
 * One product of the catalogue.  Text fields are NUL-terminated; those documented as
 * optional are NULL when the table does not give them.  Texts filled in by
 * findProductInfo belong to the catalogue and stay valid until the process ends; a record
 * filled by hand holds whatever its owner puts there.
 */
typedef struct productInfo {
    char *longName;     /* "long_name" of the product's dataset ("" when not given) */
    char *units;        /* "units", optional */
    char *standardName; /* CF standard name, optional */
    char *dataType;     /* storage type: "byte", "ubyte", "short", "ushort", "int", "uint",
                           "float" or "double" */
    char *productName;  /* the product's name */
    int32_t productId;  /* numeric identifier of the product */
    int32_t rank;       /* number of dimensions of the dataset, 0 to 3 */
    double fillValue;   /* fill value */
    double validMin;    /* valid range in geophysical units; the pair -FLT_MAX, FLT_MAX */
    double validMax;    /*   (as doubles) means that the product has no valid range */
    double scaleFactor; /* geophysical = stored * scaleFactor + addOffset */
    double addOffset;
    char *flagValues;   /* comma-separated flag values, optional */
    char *flagMeanings; /* blank-separated flag meanings, optional */
    char *reference;    /* optional */
    char *comment;      /* optional */
} productInfo;

/*
 * Returns a new zero-filled record (every text NULL, every number 0).  The record may be
 * filled by findProductInfo or by hand.  It is never released by the library.  When no
 * memory is left, prints a "-E- " message on standard error and ends the process with
 * exit status 1.
 */
KELMORA_CATALOG_API productInfo *allocateProductInfo(void) KELMORA_CATALOG_NOEXCEPT;

/*
 * Fills *info with the product called productName for the catalogue key catalogueKey and
 * returns 1, or returns 0 (leaving *info as it was) when the catalogue holds no such product.
 *
 * The catalogue is the XML file named by the environment variable KELMORA_PRODUCT_TABLE
 * when it is set, otherwise the product table installed with the library.  It is parsed on
 * first use and kept; it is read again only when the variable names another file.
 *
 * A product of the table with key="K" is found only for catalogueKey K, and is preferred
 * to a product of the same name without a key; a product without a key is found for every
 * key.  Every field absent from the table takes its default: rank 2, longName "",
 * fillValue -32767, validMin/validMax -3.4028234663852886e38/3.4028234663852886e38 (no
 * valid range), scaleFactor 1, addOffset 0, productId 0, the other texts NULL.
 *
 * An unreadable or malformed table, a field that does not parse as its type, a missing
 * dataType or a rank outside 0 to 3 prints a "-E- " message on standard error naming the
 * file (and the product and field) with the reason and its position, and ends the process
 * with exit status 1.  No entity other than XML's predefined ones is ever expanded, and no
 * file other than the table is ever read.
 */
KELMORA_CATALOG_API int32_t findProductInfo(const char *productName, int32_t catalogueKey,
                                            productInfo *info) KELMORA_CATALOG_NOEXCEPT;

#ifdef __cplusplus
}
#endif

#endif /* KELMORA_PRODUCTINFO_H */
