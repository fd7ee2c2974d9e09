// The product list of a Level-2 file, as both halves see it: each format half opens the file and
// walks the entries of its product container; the measuring and filling passes over those entries
// are format-neutral.
#pragma once

#include <cstddef>
#include <cstdint>
#include <memory>

namespace km {

// Size of the buffer every entry name is received into.  Either format limits a name to 256
// characters, so every name fits.
inline constexpr std::size_t kNameBufferSize = 16 * 1024;

// One entry of a product container, valid while it is being visited.
class ContainerEntry {
  public:
    // The entry's name, as the format library delivered it.
    virtual const char *name() const = 0;
    // Writes the entry's storage type (a code of the file's own format) to *type, or leaves
    // *type alone when the format library cannot tell it.
    virtual void storeType(int32_t *type) const = 0;

  protected:
    ~ContainerEntry() = default;
};

// Receives the entries of a container.
class EntryVisitor {
  public:
    virtual void visit(const ContainerEntry &entry) = 0;

  protected:
    ~EntryVisitor() = default;
};

// The product container of an open Level-2 file.  Destroying it closes the file.
class ProductContainer {
  public:
    virtual ~ProductContainer() = default;
    // Visits every entry in container order.  Each walk reads the names from the file anew;
    // a file without the container has no entries.
    virtual void walk(EntryVisitor &visitor) = 0;

  protected:
    char name_[kNameBufferSize] = {};
};

}  // namespace km
