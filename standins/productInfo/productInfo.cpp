// The product catalogue: an XML product table read with pugixml.
//
//   <productTable>
//     <product name="NAME" id="N" key="K">   (id and key optional)
//       <dataType>short</dataType>           (required)
//       <rank>2</rank> <longName>..</longName> <standardName>..</standardName>
//       <units>..</units> <flagValues>..</flagValues> <flagMeanings>..</flagMeanings>
//       <reference>..</reference> <comment>..</comment> <fillValue>..</fillValue>
//       <validMin>..</validMin> <validMax>..</validMax>
//       <scaleFactor>..</scaleFactor> <addOffset>..</addOffset>
//     </product>
//   </productTable>
//
// The table is parsed once and kept.  Products live in storage that is never released, so
// that the texts handed out in records stay valid until the process ends, also after a later
// call names another table.
#include "productInfo.h"

#include <dlfcn.h>
#include <sys/stat.h>

#include <cerrno>
#include <cfloat>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <deque>
#include <optional>
#include <pugixml.hpp>
#include <string>
#include <unordered_map>

#include "report.h"

#ifndef KELMORA_DEFAULT_PRODUCT_TABLE
#error "KELMORA_DEFAULT_PRODUCT_TABLE must name the installed product table"
#endif

namespace {

// The bounds of a product that gives none. CreateSDS compares with the same two numbers to
// recognise a missing range.
constexpr double kNoRangeMin = -3.4028234663852886e38;
constexpr double kNoRangeMax = 3.4028234663852886e38;

// A table failure: "-E- <message>" on standard error, and the end of the process (described
// mode) or of the call (error-return mode).
[[noreturn]] void fail(const std::string &message) {
    km::flushCallerOutput();
    km::message(km::Severity::error, km::Stream::err, "-E- %s\n", message.c_str());
    km::endProcess(1);
}

[[noreturn]] void outOfMemory() {
    km::flushCallerOutput();
    km::error(KM_HERE, km::Stream::err, ": Unable to allocate the product catalogue\n");
    km::endProcess(1);
}

// One product of a table; the texts are owned here and handed out by pointer.
struct Product {
    // An unset text reaches the caller as a null pointer, a set but empty one as "".
    std::optional<std::string> longName, units, standardName, dataType, productName, flagValues,
        flagMeanings, reference, comment;
    productInfo values{};  // numeric fields
    std::optional<int32_t> key;
};

struct Table {
    std::string path;
    // The maps below hold indexes into this deque. Appending to a deque leaves its elements in
    // place, so references to earlier products stay valid. A product replaced by a later duplicate
    // remains here, but no index leads to it.
    std::deque<Product> products;
    // name -> index of the product without a key; (name, key) -> index of a keyed product
    std::unordered_map<std::string, size_t> unkeyed;
    std::unordered_map<std::string, std::unordered_map<int32_t, size_t>> keyed;
};

class Parser {
  public:
    // Only references are kept, so path and text must outlive the parser.
    Parser(const std::string &path, const std::string &text) : path_(path), text_(text) {}

    // Offset in the text -> "line L, column C".
    std::string position(ptrdiff_t offset) const {
        size_t line = 1, column = 1;
        for (ptrdiff_t i = 0; i < offset && i < static_cast<ptrdiff_t>(text_.size()); ++i) {
            if (text_[static_cast<size_t>(i)] == '\n') {
                ++line;
                column = 1;
            } else {
                ++column;
            }
        }
        return "line " + std::to_string(line) + ", column " + std::to_string(column);
    }

    std::string where(const pugi::xml_node &node) const { return position(node.offset_debug()); }

    [[noreturn]] void fieldError(const std::string &product, const char *field,
                                 const std::string &reason, const pugi::xml_node &node) const {
        fail("product table " + path_ + ": product \"" + product + "\", field " + field + ": " +
             reason + " at " + where(node));
    }

    static std::string trimmed(const char *text) {
        std::string s(text);
        const char *blanks = " \t\r\n";
        const size_t first = s.find_first_not_of(blanks);
        if (first == std::string::npos) {
            return "";
        }
        return s.substr(first, s.find_last_not_of(blanks) - first + 1);
    }

    double number(const std::string &product, const char *field, const pugi::xml_node &node,
                  const char *text) const {
        const std::string s = trimmed(text);
        char *end = nullptr;
        errno = 0;
        const double v = std::strtod(s.c_str(), &end);
        // ERANGE on underflow still gives the nearest double (a denormal, or zero): only an
        // overflow is refused.
        const bool overflow = errno == ERANGE && std::fabs(v) > DBL_MIN;
        if (s.empty() || *end != '\0' || overflow) {
            fieldError(product, field, "\"" + s + "\" is not a number", node);
        }
        return v;
    }

    int32_t integer(const std::string &product, const char *field, const pugi::xml_node &node,
                    const char *text) const {
        const std::string s = trimmed(text);
        char *end = nullptr;
        errno = 0;
        const long long v = std::strtoll(s.c_str(), &end, 10);
        // A long long takes 2147483648 without ERANGE, so the 32-bit limits are compared
        // separately. "2.0" stops at the point and is refused.
        if (s.empty() || *end != '\0' || errno == ERANGE || v < INT32_MIN || v > INT32_MAX) {
            fieldError(product, field, "\"" + s + "\" is not a 32-bit integer", node);
        }
        return static_cast<int32_t>(v);
    }

    Table parse() const {
        // pugixml ends its strings at a NUL and drops text outside the root element: both are
        // looked for in the text itself (NULs first, since pugixml reads a literal one as the
        // end of the text), and the document is read a second time keeping everything that
        // the checks of its form need to see.
        checkNoNul();
        pugi::xml_document doc;
        // No DOCTYPE processing beyond skipping it: pugixml expands only the predefined
        // entities and character references, and never reads an external file.
        const pugi::xml_parse_result result =
            doc.load_buffer(text_.data(), text_.size(), pugi::parse_default);
        if (!result) {
            fail("product table " + path_ + ": " + result.description() + " at " +
                 position(result.offset));
        }
        const pugi::xml_parse_result full = doc.load_buffer(
            text_.data(), text_.size(),
            pugi::parse_default | pugi::parse_pi | pugi::parse_ws_pcdata | pugi::parse_fragment);
        if (!full) {
            fail("product table " + path_ + ": " + full.description() + " at " +
                 position(full.offset));
        }
        checkDocument(doc);
        const pugi::xml_node root = doc.child("productTable");
        if (!root) {
            fail("product table " + path_ + ": no <productTable> root element");
        }
        Table table;
        table.path = path_;
        for (const pugi::xml_node node : root.children("product")) {
            table.products.push_back(product(node));
            const Product &p = table.products.back();
            const size_t index = table.products.size() - 1;
            if (p.key) {
                table.keyed[*p.productName].insert_or_assign(*p.key, index);
            } else {
                table.unkeyed.insert_or_assign(*p.productName, index);
            }
        }
        return table;
    }

  private:
    [[noreturn]] void tableError(const std::string &reason, ptrdiff_t offset) const {
        fail("product table " + path_ + ": " + reason + " at " + position(offset));
    }

    // A NUL character, literal or as a character reference, outside comments, CDATA
    // sections and processing instructions (where a reference is not expanded).
    void checkNoNul() const {
        const std::string &t = text_;
        if (const size_t at = t.find('\0'); at != std::string::npos) {
            tableError("a NUL character", static_cast<ptrdiff_t>(at));
        }
        size_t i = 0;
        auto skipTo = [&](size_t from, const char *end) {
            const size_t at = t.find(end, from);
            return at == std::string::npos ? t.size() : at + std::strlen(end);
        };
        while (i < t.size()) {
            const ptrdiff_t offset = static_cast<ptrdiff_t>(i);
            if (t.compare(i, 4, "<!--") == 0) {
                i = skipTo(i + 4, "-->");
            } else if (t.compare(i, 9, "<![CDATA[") == 0) {
                i = skipTo(i + 9, "]]>");
            } else if (t.compare(i, 2, "<?") == 0) {
                i = skipTo(i + 2, "?>");
            } else if (t.compare(i, 2, "&#") == 0) {
                size_t j = i + 2;
                const bool hex = j < t.size() && (t[j] == 'x' || t[j] == 'X');
                j += hex ? 1 : 0;
                const size_t digits = j;
                while (j < t.size() && t[j] == '0') {
                    ++j;
                }
                if (j > digits && j < t.size() && t[j] == ';') {
                    tableError("a NUL character", offset);
                }
                i = j;
            } else {
                ++i;
            }
        }
    }

    static bool blank(const char *text) { return text[std::strspn(text, " \t\r\n")] == '\0'; }

    // One root element, nothing but white space, comments and processing instructions
    // around it, and no element with an XML attribute given twice.
    void checkDocument(const pugi::xml_document &doc) const {
        pugi::xml_node root;
        for (const pugi::xml_node node : doc.children()) {
            if (node.type() == pugi::node_element) {
                if (root) {
                    tableError("a second root element <" + std::string(node.name()) + ">",
                               node.offset_debug());
                }
                root = node;
            } else if ((node.type() == pugi::node_pcdata && !blank(node.value())) ||
                       node.type() == pugi::node_cdata) {
                tableError("text outside the root element", node.offset_debug());
            }
        }
        checkAttributes(root);
    }

    void checkAttributes(const pugi::xml_node &node) const {
        for (pugi::xml_attribute a = node.first_attribute(); a; a = a.next_attribute()) {
            for (pugi::xml_attribute b = a.next_attribute(); b; b = b.next_attribute()) {
                if (std::strcmp(a.name(), b.name()) == 0) {
                    tableError("the XML attribute " + std::string(a.name()) + " given twice",
                               node.offset_debug());
                }
            }
        }
        for (const pugi::xml_node child : node.children()) {
            if (child.type() == pugi::node_element) {
                checkAttributes(child);
            }
        }
    }

    // A field is its element's whole text: pieces split by comments or CDATA sections are
    // joined; an element or a processing instruction inside it is an error.  A field of
    // white space alone (outside CDATA) is empty.
    std::string fieldText(const std::string &product, const pugi::xml_node &field) const {
        std::string text;
        bool content = false;
        for (const pugi::xml_node piece : field.children()) {
            switch (piece.type()) {
                case pugi::node_pcdata:
                    content = content || !blank(piece.value());
                    text += piece.value();
                    break;
                case pugi::node_cdata:
                    content = true;
                    text += piece.value();
                    break;
                case pugi::node_element:
                    fieldError(product, field.name(),
                               "an element <" + std::string(piece.name()) + "> inside the field",
                               piece);
                case pugi::node_pi:
                    fieldError(product, field.name(), "a processing instruction inside the field",
                               piece);
                default:
                    break;
            }
        }
        return content ? text : std::string();
    }

    Product product(const pugi::xml_node &node) const {
        Product p;
        const pugi::xml_attribute name = node.attribute("name");
        if (!name || name.value()[0] == '\0') {
            fail("product table " + path_ + ": a product without a name at " + where(node));
        }
        p.productName = name.value();
        const std::string &product = *p.productName;
        productInfo &v = p.values;
        v.productId = 0;
        v.rank = 2;
        v.fillValue = -32767;
        v.validMin = kNoRangeMin;
        v.validMax = kNoRangeMax;
        v.scaleFactor = 1;
        v.addOffset = 0;
        p.longName = "";
        if (const pugi::xml_attribute id = node.attribute("id")) {
            v.productId = integer(product, "id", node, id.value());
        }
        if (const pugi::xml_attribute key = node.attribute("key")) {
            p.key = integer(product, "key", node, key.value());
        }

        struct Text {
            const char *field;
            std::optional<std::string> Product::*member;
        };
        static constexpr Text texts[] = {
            {"dataType", &Product::dataType},         {"longName", &Product::longName},
            {"standardName", &Product::standardName}, {"units", &Product::units},
            {"flagValues", &Product::flagValues},     {"flagMeanings", &Product::flagMeanings},
            {"reference", &Product::reference},       {"comment", &Product::comment},
        };
        struct Number {
            const char *field;
            double productInfo::*member;
        };
        static constexpr Number numbers[] = {
            {"fillValue", &productInfo::fillValue}, {"validMin", &productInfo::validMin},
            {"validMax", &productInfo::validMax},   {"scaleFactor", &productInfo::scaleFactor},
            {"addOffset", &productInfo::addOffset},
        };

        for (const pugi::xml_node field : node.children()) {
            if (field.type() != pugi::node_element) {
                continue;
            }
            const char *fieldName = field.name();
            const std::string whole = fieldText(product, field);
            const char *text = whole.c_str();
            bool known = false;
            for (const Text &t : texts) {
                if (std::strcmp(fieldName, t.field) == 0) {
                    p.*t.member = std::string(text);
                    known = true;
                }
            }
            for (const Number &n : numbers) {
                if (std::strcmp(fieldName, n.field) == 0) {
                    v.*n.member = number(product, n.field, field, text);
                    known = true;
                }
            }
            if (std::strcmp(fieldName, "rank") == 0) {
                v.rank = integer(product, "rank", field, text);
                if (v.rank < 0 || v.rank > 3) {
                    fieldError(product, "rank",
                               "rank " + std::to_string(v.rank) + " is outside 0 to 3", field);
                }
                known = true;
            }
            if (!known) {
                fieldError(product, fieldName, "unknown field", field);
            }
        }
        if (!p.dataType) {
            fieldError(product, "dataType", "the required field is missing", node);
        }
        return p;
    }

    const std::string &path_;
    const std::string &text_;
};

Table *loadTable(const std::string &path) {
    std::FILE *f = std::fopen(path.c_str(), "rb");
    if (f == nullptr) {
        fail("product table " + path + ": cannot be read: " + std::strerror(errno));
    }
    std::string text;
    char chunk[65536];
    size_t n;
    // fread returns 0 at the end of the file and on an error alike, so ferror has to tell them
    // apart, and before fclose ends the stream.
    while ((n = std::fread(chunk, 1, sizeof chunk, f)) > 0) {
        text.append(chunk, n);
    }
    const bool readError = std::ferror(f) != 0;
    std::fclose(f);
    if (readError) {
        fail("product table " + path + ": read error");
    }
    // The products own copies of their texts, so the table does not depend on text or the parser
    // after this line.
    return new Table(Parser(path, text).parse());
}

// The tables read so far, by path; never released (records point into them).
std::unordered_map<std::string, Table *> *tables = nullptr;
Table *current = nullptr;

// The table installed with the library: beside this library's own file, else at the
// configured prefix.
std::string installedTable() {
    // dladdr names the file that contains findProductInfo. Its directory, with the last slash,
    // goes in front of the relative table path: /opt/lib/libp.so gives /opt/lib/. Without a slash,
    // or when no file is found there, the configured default is used.
    Dl_info self{};
    if (dladdr(reinterpret_cast<void *>(&findProductInfo), &self) != 0 &&
        self.dli_fname != nullptr) {
        std::string dir(self.dli_fname);
        const size_t slash = dir.rfind('/');
        if (slash != std::string::npos) {
            const std::string candidate = dir.substr(0, slash + 1) + KELMORA_TABLE_FROM_LIBDIR;
            struct stat st;
            if (stat(candidate.c_str(), &st) == 0) {
                return candidate;
            }
        }
    }
    return KELMORA_DEFAULT_PRODUCT_TABLE;
}

Table &table() {
    // The environment is read on every call, so a changed setting takes effect at the next lookup.
    // An empty value counts as unset.
    const char *setting = std::getenv("KELMORA_PRODUCT_TABLE");
    const std::string path =
        (setting != nullptr && setting[0] != '\0') ? setting : installedTable();
    // Paths are compared, not file contents, so a table edited during the run is not read again.
    if (current != nullptr && current->path == path) {
        return *current;
    }
    if (tables == nullptr) {
        tables = new std::unordered_map<std::string, Table *>();
    }
    // A new path gets a null slot, which the reference then fills. loadTable ends the process when
    // it fails, so no null table stays behind.
    Table *&slot = (*tables)[path];
    if (slot == nullptr) {
        slot = loadTable(path);
    }
    current = slot;
    return *current;
}

// The pointer leads into the catalogue's own string, so writing through it changes what later
// lookups hand out.
char *text(std::optional<std::string> &s) { return s ? s->data() : nullptr; }

// findProductInfo's lookup: 1 with *info filled, or 0 (a null name is no product's).
int32_t lookUp(const char *productName, int32_t catalogueKey, productInfo *info) {
    Table &t = table();
    if (productName == nullptr) {
        return 0;
    }
    const std::string name(productName);
    size_t index;
    const auto keyed = t.keyed.find(name);
    const auto unkeyed = t.unkeyed.find(name);
    if (keyed != t.keyed.end() && keyed->second.count(catalogueKey) != 0) {
        index = keyed->second.at(catalogueKey);
    } else if (unkeyed != t.unkeyed.end()) {
        index = unkeyed->second;
    } else {
        return 0;
    }
    Product &p = t.products[index];
    *info = p.values;
    info->longName = text(p.longName);
    info->units = text(p.units);
    info->standardName = text(p.standardName);
    info->dataType = text(p.dataType);
    info->productName = text(p.productName);
    info->flagValues = text(p.flagValues);
    info->flagMeanings = text(p.flagMeanings);
    info->reference = text(p.reference);
    info->comment = text(p.comment);
    return 1;
}

}  // namespace

extern "C" {

productInfo *allocateProductInfo(void) noexcept {
    return km::guarded(
        [] {
            auto *info = static_cast<productInfo *>(std::calloc(1, sizeof(productInfo)));
            if (info == nullptr) {
                outOfMemory();
            }
            return info;
        },
        KM_HERE);
}

// A table that fails gives 0 (error-return mode): the record is left as it was.
int32_t findProductInfo(const char *productName, int32_t catalogueKey, productInfo *info) noexcept {
    return km::guarded(
        [&]() -> int32_t {
            try {
                return lookUp(productName, catalogueKey, info);
            } catch (const std::bad_alloc &) {
                outOfMemory();
            }
        },
        KM_HERE, 0);
}

#ifdef KELMORA_CATALOG_HARNESS
// Forgets every table read so far, so that the next lookup reads its table again.  Records
// filled before point into released storage.
void kelmoraCatalogForget(void) noexcept {
    if (tables != nullptr) {
        for (auto &entry : *tables) {
            delete entry.second;
        }
        tables->clear();
    }
    current = nullptr;
}
#endif

}  // extern "C"
