/**
 * @file productInfo.h
 * The product catalogue record and its lookup.
 *
 * The product catalogue describes every geophysical product of the suite: how it is stored,
 * how it is scaled and what its descriptive attributes say.  The catalogue is an XML product
 * table (see the README for its form); one product at a time is described by a productInfo
 * record.
 *
 * This header is valid C (C89 and later) and C++ (C++98 and later); kelmora.h includes it.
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

/**
 * One product of the catalogue.
 *
 * Text fields are NUL-terminated; those documented as optional are NULL when the table does
 * not give them.  Texts filled in by findProductInfo() belong to the catalogue and stay valid
 * until the process ends; a record filled by hand holds whatever its owner puts there.  Each
 * field names the value findProductInfo() gives it when the table does not.
 */
typedef struct productInfo {
    /** "long_name" of the product's dataset; "" when the table gives none. */
    char *longName;
    /** "units" of the product; optional. */
    char *units;
    /** CF standard name of the product; optional. */
    char *standardName;
    /** Storage type of the dataset: "byte", "ubyte", "short", "ushort", "int", "uint",
     *  "float" or "double".  Every product of the table has one. */
    char *dataType;
    /** The product's name, as the table gives it. */
    char *productName;
    /** Numeric identifier of the product; 0 when the table gives none. */
    int32_t productId;
    /** Number of dimensions of the dataset, 0 to 3; 2 when the table gives none. */
    int32_t rank;
    /** Fill value of the dataset, a stored value; -32767 when the table gives none. */
    double fillValue;
    /** Lower end of the valid range, in geophysical units.  The pair validMin
     *  -3.4028234663852886e38, validMax 3.4028234663852886e38 (-FLT_MAX and FLT_MAX as
     *  doubles) means that the product has no valid range; it is the pair a product gets when
     *  the table gives none. */
    double validMin;
    /** Upper end of the valid range, in geophysical units (see validMin). */
    double validMax;
    /** geophysical = stored * scaleFactor + addOffset; 1 when the table gives none. */
    double scaleFactor;
    /** See scaleFactor; 0 when the table gives none. */
    double addOffset;
    /** Comma-separated flag values; optional. */
    char *flagValues;
    /** Blank-separated flag meanings, one for each flag value; optional. */
    char *flagMeanings;
    /** A reference for the product; optional. */
    char *reference;
    /** A comment on the product; optional. */
    char *comment;
} productInfo;

/**
 * A new zero-filled record (every text NULL, every number 0).
 *
 * The record may be filled by findProductInfo() or by hand.  It is never released by the
 * library.
 *
 * @return the record.
 * @retval NULL no memory was left, in error-return mode (kelmoraSetErrorMode() in kelmora.h);
 *         the message is the last failure.
 * @par Prints
 * When no memory is left, a "-E- " message on standard error.
 * @par Ends the process
 * When no memory is left, with exit status 1 (in the described mode).
 */
KELMORA_CATALOG_API productInfo *allocateProductInfo(void) KELMORA_CATALOG_NOEXCEPT;

/**
 * Fills *info with the product called productName for the catalogue key catalogueKey.
 *
 * The catalogue is the XML file named by the environment variable KELMORA_PRODUCT_TABLE
 * when it is set, otherwise the product table installed with the library.  It is parsed on
 * first use and kept; it is read again only when the variable names another file.
 *
 * A product of the table with key="K" is found only for catalogueKey K, and is preferred
 * to a product of the same name without a key; a product without a key is found for every
 * key.  Every field the table does not give takes the value its description in productInfo
 * names (an optional text: NULL).
 *
 * A field is its element's whole text: pieces split by comments or CDATA sections are
 * joined.  No entity other than XML's predefined ones is ever expanded, and no file other
 * than the table is ever read.
 *
 * The table cannot be used when it is unreadable or malformed, or holds an element, a
 * processing instruction or a NUL character inside a field, text or a second element outside
 * the root element, an XML attribute given twice, a field that is not as a whole a value of
 * its type (denormal numbers are; numbers beyond the double range are not), a product
 * without dataType or a rank outside 0 to 3.
 *
 * @param productName the product's name; NULL finds nothing.
 * @param catalogueKey the key that selects among products of the same name.
 * @param info the record to fill; left as it was unless the product is found.
 * @retval 1 the product was found and *info filled.
 * @retval 0 the catalogue holds no such product, or productName is NULL; in error-return mode
 *         (kelmoraSetErrorMode() in kelmora.h) also a table that cannot be used, its message
 *         being the last failure (a non-empty kelmoraLastError() tells it from "no such
 *         product").
 * @par Prints
 * A table that cannot be used: a "-E- " message on standard error naming the file (and the
 * product and field) with the reason and its position.
 * @par Ends the process
 * A table that cannot be used, with exit status 1 (in the described mode).
 */
KELMORA_CATALOG_API int32_t findProductInfo(const char *productName, int32_t catalogueKey,
                                            productInfo *info) KELMORA_CATALOG_NOEXCEPT;

#ifdef __cplusplus
}
#endif

#endif /* KELMORA_PRODUCTINFO_H */
