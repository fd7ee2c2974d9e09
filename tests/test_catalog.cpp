// The product catalogue stand-in: table form, defaults, keys, caching and bad tables.
#include <gtest/gtest.h>

#include <cmath>
#include <cstdlib>
#include <regex>
#include <string>

#include "harness.h"
#include "productInfo.h"
#include "table_fixtures.h"

namespace {

using kmtest::runInChild;
using kmtest::TempDir;
using kmtest::writeFile;

std::string table(const std::string &products) {
    return "<?xml version=\"1.0\"?>\n<productTable>\n" + products + "</productTable>\n";
}

// Points the catalogue at a new table holding text.
std::string useTable(const TempDir &dir, const std::string &name, const std::string &text) {
    const std::string path = dir.file(name);
    writeFile(path, text);
    // The last argument makes setenv replace a value left by an earlier test in the same process.
    // The setting is not put back afterwards, so a test that looks products up has to name its own
    // table first.
    setenv("KELMORA_PRODUCT_TABLE", path.c_str(), 1);
    return path;
}

// Records are the caller's once handed out; the tests release theirs.
struct Record {
    // The record is released with std::free, so it has to come from the C allocator. The texts its
    // pointers refer to are not released here. A copied Record would free the same pointer twice,
    // so keep one in the scope that creates it.
    productInfo *p = allocateProductInfo();
    ~Record() { std::free(p); }
};

TEST(Catalog, AllocatedRecordIsZeroFilled) {
    Record record;
    const productInfo *p = record.p;
    // An assertion rather than an expectation, because the lines below dereference the pointer.
    ASSERT_NE(p, nullptr);
    EXPECT_EQ(p->longName, nullptr);
    EXPECT_EQ(p->dataType, nullptr);
    EXPECT_EQ(p->comment, nullptr);
    EXPECT_EQ(p->rank, 0);
    EXPECT_EQ(p->scaleFactor, 0.0);
}

TEST(Catalog, FieldsAndDefaults) {
    TempDir dir;
    // The first product gives every field, including an escaped ampersand, an exponent and a
    // number with blanks around it. The second gives its name and data type alone, which leaves
    // the rest to the defaults checked at the end.
    useTable(dir, "t.xml", table(R"(<product name="full" id="17">
  <dataType>ushort</dataType> <rank>3</rank> <longName>Full &amp; long</longName>
  <standardName>sn</standardName> <units>K</units> <flagValues>1,2</flagValues>
  <flagMeanings>A B</flagMeanings> <reference>ref</reference> <comment>c</comment>
  <fillValue>-1.5</fillValue> <validMin>-2</validMin> <validMax>1e3</validMax>
  <scaleFactor>0.25</scaleFactor> <addOffset> -4 </addOffset>
</product>
<product name="bare"><dataType>float</dataType></product>
)"));
    Record record;
    productInfo *p = record.p;
    ASSERT_EQ(findProductInfo("full", 0, p), 1);
    EXPECT_STREQ(p->productName, "full");
    EXPECT_EQ(p->productId, 17);
    EXPECT_STREQ(p->dataType, "ushort");
    EXPECT_EQ(p->rank, 3);
    EXPECT_STREQ(p->longName, "Full & long");
    EXPECT_STREQ(p->standardName, "sn");
    EXPECT_STREQ(p->units, "K");
    EXPECT_STREQ(p->flagValues, "1,2");
    EXPECT_STREQ(p->flagMeanings, "A B");
    EXPECT_STREQ(p->reference, "ref");
    EXPECT_STREQ(p->comment, "c");
    // These numbers are exact in binary (-1.5, 0.25, 1000), so plain equality is enough and no
    // tolerance is needed.
    EXPECT_EQ(p->fillValue, -1.5);
    EXPECT_EQ(p->validMin, -2.0);
    EXPECT_EQ(p->validMax, 1000.0);
    EXPECT_EQ(p->scaleFactor, 0.25);
    EXPECT_EQ(p->addOffset, -4.0);

    // The record still holds the values of "full" at this point, so the checks below also show
    // that defaults overwrite old contents: units must go from "K" back to null rather than stay.
    ASSERT_EQ(findProductInfo("bare", 0, p), 1);  // the same record, refilled
    EXPECT_STREQ(p->productName, "bare");
    EXPECT_EQ(p->productId, 0);
    EXPECT_EQ(p->rank, 2);
    // A missing long name becomes an empty text, while the other optional texts below become null.
    // A caller can print the one without a check but not the others.
    EXPECT_STREQ(p->longName, "");
    EXPECT_EQ(p->units, nullptr);
    EXPECT_EQ(p->standardName, nullptr);
    EXPECT_EQ(p->flagValues, nullptr);
    EXPECT_EQ(p->flagMeanings, nullptr);
    EXPECT_EQ(p->reference, nullptr);
    EXPECT_EQ(p->comment, nullptr);
    EXPECT_EQ(p->fillValue, -32767.0);
    // The default range spans all finite single-precision values: these are the lowest and the
    // largest float, written as doubles.
    EXPECT_EQ(p->validMin, -3.4028234663852886e38);
    EXPECT_EQ(p->validMax, 3.4028234663852886e38);
    EXPECT_EQ(p->scaleFactor, 1.0);
    EXPECT_EQ(p->addOffset, 0.0);
}

TEST(Catalog, KeyedProductWinsForItsKeyOnly) {
    TempDir dir;
    useTable(dir, "t.xml", table(R"(<product name="p" id="1"><dataType>short</dataType></product>
<product name="p" id="2" key="7"><dataType>byte</dataType></product>
<product name="only7" id="3" key="7"><dataType>int</dataType></product>
)"));
    Record record;
    productInfo *p = record.p;
    struct Case {
        const char *name;
        int32_t key;
        int32_t found;
        int32_t id;
    };
    // Key 7 of "p" picks the keyed entry (id 2), while key 8 has no entry and falls back to the
    // one without a key (id 1). "only7" has no such entry to fall back to, so key 0 finds nothing.
    // Names are compared with regard to case, hence "P" is not found.
    const Case cases[] = {
        {"p", 0, 1, 1},     {"p", 7, 1, 2}, {"p", 8, 1, 1},       {"only7", 7, 1, 3},
        {"only7", 0, 0, 0}, {"P", 0, 0, 0}, {"missing", 7, 0, 0},
    };
    for (const Case &c : cases) {
        // One record serves all the cases. Clearing the id first means that a lookup without a
        // result must leave it at 0, and that an id from the case before cannot pass for a new
        // one.
        p->productId = 0;
        EXPECT_EQ(findProductInfo(c.name, c.key, p), c.found) << c.name << " key " << c.key;
        EXPECT_EQ(p->productId, c.id) << c.name << " key " << c.key;
    }
}

TEST(Catalog, TableIsKeptUntilTheSettingNamesAnotherFile) {
    TempDir dir;
    const std::string first = useTable(
        dir, "a.xml", table(R"(<product name="x" id="1"><dataType>short</dataType></product>
)"));
    Record record;
    productInfo *p = record.p;
    ASSERT_EQ(findProductInfo("x", 0, p), 1);
    // Keeps the pointer itself, not a copy of the text, so that the last check can tell whether
    // loading another table invalidates it.
    const char *kept = p->dataType;
    // Changing the file itself changes nothing: it is not read again.
    writeFile(first, table(R"(<product name="x" id="2"><dataType>byte</dataType></product>)"));
    ASSERT_EQ(findProductInfo("x", 0, p), 1);
    EXPECT_EQ(p->productId, 1);
    // A different path is what triggers a new load; the same path with new contents did not, as
    // the id of 1 above shows.
    useTable(dir, "b.xml", table(R"(<product name="x" id="3"><dataType>int</dataType></product>)"));
    ASSERT_EQ(findProductInfo("x", 0, p), 1);
    EXPECT_EQ(p->productId, 3);
    EXPECT_STREQ(kept, "short");  // texts handed out earlier stay valid
}

TEST(Catalog, BundledTableHasEveryStorageTypeAndTheFlagProduct) {
    // The path comes from a macro, not from a temporary file, so changes to that table's names or
    // types must be matched by the arrays below.
    setenv("KELMORA_PRODUCT_TABLE", KELMORA_SOURCE_TABLE, 1);
    Record record;
    productInfo *p = record.p;
    ASSERT_EQ(findProductInfo("l2_flags", 0, p), 1);
    EXPECT_NE(p->flagValues, nullptr);
    EXPECT_NE(p->flagMeanings, nullptr);
    // This array and the one below run in parallel: the product at index i must have the storage
    // type at index i. The loop's bound of 8 is the length of both, so an entry added to one needs
    // a partner in the other and a new bound.
    const char *products[] = {"angstrom_exponent",         "cloud_fraction", "surface_temperature",
                              "aerosol_optical_thickness", "pixel_count",    "scan_number",
                              "chlorophyll_concentration", "scan_time"};
    const char *types[] = {"byte", "ubyte", "short", "ushort", "int", "uint", "float", "double"};
    for (int i = 0; i < 8; ++i) {
        ASSERT_EQ(findProductInfo(products[i], 0, p), 1) << products[i];
        EXPECT_STREQ(p->dataType, types[i]);
    }
}

TEST(Catalog, AFieldIsItsElementsWholeText) {
    TempDir dir;
    useTable(dir, "whole.xml", kmtest::splitFieldsTable());
    Record record;
    productInfo *p = record.p;
    ASSERT_EQ(findProductInfo("split", 0, p), 1);
    EXPECT_STREQ(p->dataType, "short");
    EXPECT_EQ(p->fillValue, 1234.0);
    EXPECT_EQ(p->scaleFactor, 0.005);
    EXPECT_STREQ(p->longName, "Sea Surface <b> Temperature");
    EXPECT_STREQ(p->units, "");
    // Values this small make the C conversion functions report a range error although the result
    // is usable. They must be accepted, whereas 1e309, which overflows, is refused in the test of
    // bad tables.
    EXPECT_EQ(p->validMin, 1e-310);  // denormals
    EXPECT_EQ(p->validMax, 4.9e-324);
    EXPECT_EQ(p->addOffset, -2.2250738585072014e-308);
    // References to other characters that merely contain zeros are not NULs.
    ASSERT_EQ(findProductInfo("nul 1\n", 0, p), 1);
    // The field holds these four characters as ordinary text, which has to be told apart from a
    // reference to the character zero.
    EXPECT_STREQ(p->comment, "&#0;");
}

TEST(Catalog, ANullNameIsNotFound) {
    TempDir dir;
    useTable(dir, "t.xml", table("<product name=\"a\"><dataType>short</dataType></product>"));
    Record record;
    EXPECT_EQ(findProductInfo(nullptr, 0, record.p), 0);
    EXPECT_EQ(record.p->dataType, nullptr);  // left as it was
}

TEST(Catalog, BadTablesEndTheProcessWithTheirReason) {
    TempDir dir;
    // The external entity case below points at this file. Its contents must not turn up in any
    // message, which would show that the parser had followed the entity.
    const std::string secret = dir.file("secret.txt");
    writeFile(secret, "TOP-SECRET");
    struct Case {
        const char *name;
        std::string text;
        std::string expected;  // a regular expression the message must contain
    };
    const Case cases[] = {
        {"unreadable", "", "cannot be read"},
        {"malformed", "<productTable><product name=\"a\">", "line 1, column"},
        {"not a table", "<other/>", "no <productTable>"},
        {"number",
         table(
             "<product name=\"a\"><dataType>short</dataType>\n<validMin>1.5x</validMin></product>"),
         "product \"a\", field validMin: \"1.5x\" is not a number at line 4"},
        {"integer", table("<product name=\"a\" id=\"1.5\"><dataType>short</dataType></product>"),
         "product \"a\", field id: \"1.5\" is not a 32-bit integer"},
        {"rank high",
         table("<product name=\"a\"><dataType>short</dataType><rank>4</rank></product>"),
         "product \"a\", field rank: rank 4 is outside 0 to 3"},
        {"rank low",
         table("<product name=\"a\"><dataType>short</dataType><rank>-1</rank></product>"),
         "field rank: rank -1 is outside 0 to 3"},
        {"no dataType", table("<product name=\"a\"><rank>1</rank></product>"),
         "product \"a\", field dataType: the required field is missing"},
        {"unknown field",
         table("<product "
               "name=\"a\"><dataType>short</dataType><scalefactor>2</scalefactor></product>"),
         "field scalefactor: unknown field"},
        {"no name", table("<product><dataType>short</dataType></product>"), "without a name"},
        {"element in a number",
         table("<product name=\"a\"><dataType>short</dataType>"
               "<scaleFactor>0.<b/>005</scaleFactor></product>"),
         "product \"a\", field scaleFactor: an element <b> inside the field at line 3"},
        {"element in a text",
         table("<product name=\"a\"><dataType>short</dataType>"
               "<longName>Sea <b>Surface</b> Temperature</longName></product>"),
         "product \"a\", field longName: an element <b> inside the field"},
        {"element before the text",
         table("<product name=\"a\"><dataType><x>float</x>short</dataType></product>"),
         "product \"a\", field dataType: an element <x> inside the field"},
        {"processing instruction",
         table("<product name=\"a\"><dataType>sh<?p x?>ort</dataType></product>"),
         "product \"a\", field dataType: a processing instruction inside the field"},
        {"NUL reference", table("<product name=\"a\"><dataType>short&#0;junk</dataType></product>"),
         "a NUL character at line 3, column 34"},
        {"hexadecimal NUL reference in an XML attribute",
         table("<product name=\"a&#x00;b\"><dataType>short</dataType></product>"),
         "a NUL character at line 3"},
        {"literal NUL",
         table(std::string("<product name=\"a\"><dataType>short") + '\0' +
               "junk</dataType></product>"),
         "a NUL character at line 3, column 34"},
        {"second root",
         table("<product name=\"a\"><dataType>short</dataType></product>") + "<productTable/>",
         "a second root element <productTable> at line 4, column 2"},
        {"text before the root", "junk<productTable/>", "text outside the root element"},
        {"text after the root", table("") + "trailing", "text outside the root element"},
        {"CDATA after the root", table("") + "<![CDATA[x]]>", "text outside the root element"},
        {"XML attribute twice",
         table("<product name=\"a\" name=\"b\"><dataType>short</dataType></product>"),
         "the XML attribute name given twice at line 3, column 2"},
        {"number not the whole text",
         table("<product name=\"a\"><dataType>short</dataType>"
               "<fillValue>12<!-- c --> 34</fillValue></product>"),
         "field fillValue: \"12 34\" is not a number"},
        {"overflow",
         table("<product name=\"a\"><dataType>short</dataType>"
               "<validMax>1e309</validMax></product>"),
         "field validMax: \"1e309\" is not a number"},
        {"external entity",
         "<?xml version=\"1.0\"?>\n<!DOCTYPE productTable [<!ENTITY x SYSTEM \"file://" + secret +
             "\">]>\n<productTable><product name=\"a\"><dataType>&x;</dataType>"
             "<validMin>&x;</validMin></product></productTable>",
         "field validMin: \"&x;\" is not a number"},
    };
    for (const Case &c : cases) {
        const std::string path = dir.file(std::string(c.name) + ".xml");
        // This file is deliberately not created, so opening it fails.
        if (std::string(c.name) != "unreadable") {
            writeFile(path, c.text);
        }
        // A bad table ends the process, so the lookup runs in a child. The setting is changed
        // there as well, which leaves this process's own table choice alone.
        const auto r = runInChild([&] {
            setenv("KELMORA_PRODUCT_TABLE", path.c_str(), 1);
            productInfo *p = allocateProductInfo();
            findProductInfo("a", 0, p);
        });
        EXPECT_TRUE(r.exited) << c.name;
        EXPECT_EQ(r.status, 1) << c.name;
        // The message belongs on the error stream; standard output has to stay empty.
        EXPECT_EQ(r.out, "") << c.name;
        EXPECT_TRUE(std::regex_search(r.err, std::regex("^-E- product table " + path)))
            << c.name << ": " << r.err;
        // The expected text is searched for literally, so brackets, dots and question marks in it
        // stand for themselves. Only the fixed start of the message above goes through a regular
        // expression.
        EXPECT_NE(r.err.find(c.expected), std::string::npos) << c.name << ": " << r.err;
        EXPECT_EQ(r.err.find("TOP-SECRET"), std::string::npos) << c.name;
    }
}

}  // namespace
