// kelmora._core: the Python extension over the library's public C interface.
//
// Everything here goes through kelmora.h and nothing else; the Pythonic layer (File, Dataset,
// attributes, batches) is written in Python on top of these functions, in the kelmora package.
//
// Failures become exceptions of the classes defined in kelmora._errors.  The library's
// error-return mode is switched on at import, so that no call can end the interpreter: the
// library's message of a failed call is the exception's text and its warnings reach Python's
// warnings.  Where this module checks arguments itself (unknown data types, products, missing
// dimensions), it does so before the library is called, for a clearer exception.
//
// Every function that calls the library holds one process-wide lock while it does (see
// LibraryLock), so that Python threads (Dask's threaded scheduler) can share the library.
#include <kelmora.h>
#include <pybind11/numpy.h>
#include <pybind11/pybind11.h>
#include <pybind11/stl.h>

#include <algorithm>
#include <array>
#include <cmath>
#include <cstdint>
#include <cstring>
#include <exception>
#include <limits>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <type_traits>
#include <vector>

namespace py = pybind11;

namespace {

// ------------------------------------------------------------------ errors and warnings ---

// Kept for the life of the process (never released: the interpreter may be gone when static
// objects are destroyed).
py::handle errorsModule() {
    // The import runs on the first call. If it throws, the static stays uninitialised and the next
    // call imports again, so a failed import is not remembered.
    static py::handle m = py::module_::import("kelmora._errors").release();
    return m;
}

// Builds an instance of the Python class named kind, makes it the interpreter's current error and
// throws error_already_set, which picks that error up and carries it back to Python. kind must
// therefore be an attribute of kelmora._errors, and the GIL must be held.
[[noreturn]] void raise(const char *kind, const std::string &message, int32_t status = -1) {
    py::object cls = errorsModule().attr(kind);
    py::object exc = cls(message);
    // The status is set as an attribute after construction, so the exception classes need to
    // accept nothing but the message.
    exc.attr("status") = status;
    PyErr_SetObject(cls.ptr(), exc.ptr());
    throw py::error_already_set();
}

// Warnings the library handed over during the current call; they are raised as Python
// warnings once the call is back and the library lock is released (a warning filter may turn
// them into exceptions, or run Python code that calls the library again).
std::vector<std::string> &pendingWarnings() {
    // One queue serves the whole process: onMessage fills it while a library call runs and
    // flushWarnings empties it afterwards. A library call that is not followed by check or
    // flushWarnings leaves its warnings to be reported by the next call that is.
    static std::vector<std::string> w;
    return w;
}

// Runs inside a library call, so it touches no Python object and just copies the text into the
// queue. Messages of another severity are dropped here; the text of a failure is fetched through
// kelmoraLastError instead.
void onMessage(int32_t severity, const char *text, void *) {
    if (severity == 'W' && text != nullptr) pendingWarnings().emplace_back(text);
}

// Raises warnings as KelmoraWarning.
void raiseWarnings(const std::vector<std::string> &w) {
    if (w.empty()) return;
    py::object cls = errorsModule().attr("KelmoraWarning");
    for (const std::string &text : w) {
        if (PyErr_WarnEx(cls.ptr(), text.c_str(), 2) != 0) throw py::error_already_set();
    }
}

// -------------------------------------------------------------------- the library lock ---

// The library is used from one thread at a time, and its last failure and this module's
// pending warnings are process-wide: every function of this module that calls the library
// holds this lock from before its first call until it has read the last one's outcome.  The
// long calls (readDS, writeDS) release the interpreter lock meanwhile, so that other Python
// threads (Dask's, decoding what was read before) go on.
std::mutex &libraryMutex() {
    static std::mutex m;
    return m;
}

// Taken with the interpreter lock released: a thread that holds the library lock may need
// the interpreter lock back, and must never wait for a thread that waits here holding it.
class LibraryLock {
  public:
    LibraryLock() {
        py::gil_scoped_release released;
        libraryMutex().lock();
    }
    ~LibraryLock() { libraryMutex().unlock(); }
    LibraryLock(const LibraryLock &) = delete;
    LibraryLock &operator=(const LibraryLock &) = delete;
};

// Function f as a Python function: called under the library lock; then, with the lock
// released, the warnings of its calls are raised, and its exception (if any) rethrown.  A
// warning that a filter turns into an exception takes the place of the result.
template <class R, class... A>
auto guarded(R (*f)(A...)) {
    return [f](A... args) -> R {
        std::vector<std::string> warnings;
        std::exception_ptr failure;
        std::optional<std::conditional_t<std::is_void_v<R>, bool, R>> result;
        {
            const LibraryLock lock;
            try {
                if constexpr (std::is_void_v<R>) {
                    f(std::forward<A>(args)...);
                } else {
                    result.emplace(f(std::forward<A>(args)...));
                }
            } catch (...) {
                failure = std::current_exception();
            }
            warnings.swap(pendingWarnings());
        }
        raiseWarnings(warnings);
        if (failure) std::rethrow_exception(failure);
        if constexpr (!std::is_void_v<R>) return std::move(*result);
    };
}

// The library's message of the call just made, or "" when it did not fail.
std::string lastError() {
    // The text is copied at once, so it no longer depends on the library's storage when later
    // calls are made. The empty string doubles as the sign of success that check and productList
    // test for.
    const char *e = kelmoraLastError();
    return e != nullptr ? std::string(e) : std::string();
}

int32_t lastStatus() { return kelmoraLastStatus(); }

// After every library call: when it failed (by the library's last error,
// or by failed == true), an exception of class kind.  The library's message is preferred to
// the fallback text.
void check(const char *kind, bool failed, const std::string &fallback, int32_t status = -1) {
    const std::string message = lastError();
    const int32_t libraryStatus = lastStatus();
    if (!message.empty()) raise(kind, message, libraryStatus != -1 ? libraryStatus : status);
    if (failed) raise(kind, fallback, status);
}

// For library functions that return 0 on success. Any other value counts as failure even if the
// library left no message, and then appears both in the fallback text and as the exception's
// status.
void checkStatus(const char *kind, int32_t status, const std::string &what) {
    check(kind, status != 0, what + " failed (status " + std::to_string(status) + ")", status);
}

// ---------------------------------------------------------------------- product records ---

// ------------------------------------------------------------------------ storage types ---
// What the module knows of a storage type comes from the library: its code, its size and the
// kind of its values (typeCodeDS, typeSizeDS, typeKindDS); the names are the library's too.

struct StorageFacts {
    char kind = 0;  // 'i', 'u', 'f', 'c' (text); 0: not a storage type
    int32_t size = 0;
};

StorageFacts factsOf(const std::string &name) {
    const int32_t code = typeCodeDS(FF_NCDF4, name.c_str());
    return {typeKindDS(FF_NCDF4, code), typeSizeDS(FF_NCDF4, code)};
}

// A product's storage type: one of the library's, text excepted.
bool knownDataType(const std::string &t) {
    const char kind = factsOf(t).kind;
    return kind != 0 && kind != 'c';
}

// numpy's type string of a storage type's elements ("i2", "f4", "S1" for text), or "".
std::string numpyTypestr(const std::string &name) {
    const StorageFacts f = factsOf(name);
    if (f.kind == 0) return "";
    return f.kind == 'c' ? "S1" : std::string(1, f.kind) + std::to_string(f.size);
}

// Calls f(T{}) with the C type of a storage type's elements (int8_t .. double), or returns
// otherwise() for text and names the library does not know.
template <class F, class Otherwise>
auto withElementType(const std::string &name, F &&f, Otherwise &&otherwise) {
    const StorageFacts t = factsOf(name);
    switch (t.kind) {
        case 'i':
            if (t.size == 1) return f(int8_t{});
            if (t.size == 2) return f(int16_t{});
            if (t.size == 4) return f(int32_t{});
            break;
        case 'u':
            if (t.size == 1) return f(uint8_t{});
            if (t.size == 2) return f(uint16_t{});
            if (t.size == 4) return f(uint32_t{});
            break;
        case 'f':
            if (t.size == 4) return f(float{});
            if (t.size == 8) return f(double{});
            break;
        default:
            break;
    }
    return otherwise();
}

// Every storage type the library names, with numpy's type string of its elements.
std::vector<std::pair<std::string, std::string>> storageTypes() {
    std::vector<std::pair<std::string, std::string>> all;
    for (int32_t code = 0; code < 64; ++code) {
        if (const char *name = typeNameDS(FF_NCDF4, code))
            all.emplace_back(name, numpyTypestr(name));
    }
    return all;
}

// Whether C type T is one a packer writes (an integer of at most two bytes).
template <class T>
constexpr bool kPackedCode = std::is_integral_v<T> && sizeof(T) <= 2;

// The suite's marker of a missing value among floats, which the packers turn into their fill
// code; the fill value of a record made without one.
constexpr double kMissingMarker = -32767.0;

// A catalogue record owned by Python: its texts are copies, so it outlives the catalogue's
// own record and travels between processes (pickle).
struct Product {
    std::string name;
    std::string dataType;
    std::string longName;
    std::optional<std::string> units, standardName, flagValues, flagMeanings, reference, comment;
    int32_t productId = 0;
    int32_t rank = 2;
    double fillValue = kMissingMarker;
    double validMin = -3.4028234663852886e38;
    double validMax = 3.4028234663852886e38;
    double scaleFactor = 1.0;
    double addOffset = 0.0;

    static std::optional<std::string> text(const char *s) {
        return s != nullptr ? std::optional<std::string>(s) : std::nullopt;
    }

    // Copies every text, so the result holds no pointer into info. The three plain strings cannot
    // express NULL and become "" instead; an empty dataType is then refused by validate.
    static Product from(const productInfo &info) {
        Product p;
        p.name = info.productName != nullptr ? info.productName : "";
        p.dataType = info.dataType != nullptr ? info.dataType : "";
        p.longName = info.longName != nullptr ? info.longName : "";
        p.units = text(info.units);
        p.standardName = text(info.standardName);
        p.flagValues = text(info.flagValues);
        p.flagMeanings = text(info.flagMeanings);
        p.reference = text(info.reference);
        p.comment = text(info.comment);
        p.productId = info.productId;
        p.rank = info.rank;
        p.fillValue = info.fillValue;
        p.validMin = info.validMin;
        p.validMax = info.validMax;
        p.scaleFactor = info.scaleFactor;
        p.addOffset = info.addOffset;
        return p;
    }
};

// The C record of a Product, pointing into a private copy of its texts.
class InfoView {
  public:
    // The pointers are taken from the member copy p_, not from the argument, so the view stays
    // valid when the caller's Product goes away. The copy also supplies the writable char pointers
    // that productInfo declares, which a const Product could not give.
    explicit InfoView(const Product &p) : p_(p) {
        info_.productName = p_.name.data();
        info_.dataType = p_.dataType.data();
        info_.longName = p_.longName.data();
        info_.units = opt(p_.units);
        info_.standardName = opt(p_.standardName);
        info_.flagValues = opt(p_.flagValues);
        info_.flagMeanings = opt(p_.flagMeanings);
        info_.reference = opt(p_.reference);
        info_.comment = opt(p_.comment);
        info_.productId = p_.productId;
        info_.rank = p_.rank;
        info_.fillValue = p_.fillValue;
        info_.validMin = p_.validMin;
        info_.validMax = p_.validMax;
        info_.scaleFactor = p_.scaleFactor;
        info_.addOffset = p_.addOffset;
    }
    // A copied view would hold pointers into the strings of the view it came from, and they would
    // dangle once that one is destroyed. Moving is ruled out as well, since the characters of a
    // short string may lie inside the string object itself.
    InfoView(const InfoView &) = delete;
    InfoView &operator=(const InfoView &) = delete;
    const productInfo *get() const { return &info_; }

  private:
    // Takes the optional by reference because the returned pointer must lead into p_ itself; with
    // a by-value parameter it would point into a temporary.
    static char *opt(std::optional<std::string> &s) { return s ? s->data() : nullptr; }
    // Owns the characters that info_ points to, so it must not be modified after construction: an
    // assignment to one of its strings could move the text away from under the pointer.
    Product p_;
    productInfo info_{};
};

// Checks the data type and nothing else; the range of rank is tested where a Product is
// constructed. The functions that choose code by type name call this first, so that a misspelt
// type gives a ValueError listing the accepted names.
void validate(const Product &p) {
    if (!knownDataType(p.dataType))
        throw py::value_error("data type '" + p.dataType +
                              "' is not one of byte, ubyte, short, ushort, int, uint, float, "
                              "double");
}

Product findProduct(const std::string &name, int32_t key) {
    productInfo info{};
    // The result is held back until check has run: a table that cannot be read must surface as
    // TableError, and not be mistaken for a product that is merely absent.
    const int32_t found = findProductInfo(name.c_str(), key, &info);
    check("TableError", false, "");
    if (found == 0) raise("ProductNotFoundError", name + " not found in XML product table");
    // info still points to texts owned by the catalogue; the conversion copies them before they
    // reach Python.
    return Product::from(info);
}

// -------------------------------------------------------------------- pack and unpack ----

// The values a call of the library handles at once.  The library writes into its own buffer,
// which is then copied into the result: runs of 2 Mi values keep that buffer in the last-level
// cache, and are long enough for the copy to use streaming stores (measured on 32 Mi values:
// runs of 32 Ki, which stay in the core's own cache, were slower by a half; runs of 1 Mi and
// 4 Mi by up to a third).
constexpr int64_t kChunk = 1 << 21;

// Moves a typed pointer by a number of bytes, which is how numpy expresses strides; for a float
// pointer, 8 bytes are two elements. Negative distances work too. The byte type follows T's
// constness, so a const pointer stays const.
template <class T>
T *offset(T *base, int64_t bytes) {
    using Byte = std::conditional_t<std::is_const_v<T>, const char, char>;
    return reinterpret_cast<T *>(reinterpret_cast<Byte *>(base) + bytes);
}

// Visits every innermost row of array a (shape, byte strides): f(pointer to the row's first
// element, element stride in elements, length).  A C-contiguous array is one row, in chunks.
template <class Elem, class F>
void forEachRun(const Elem *base, const std::vector<int64_t> &shape,
                const std::vector<int64_t> &strides, bool contiguous, F &&f) {
    // Multiplies the lengths into the number of elements. An empty shape, that of a
    // zero-dimensional array, leaves 1 and is handled as a single run of one element.
    int64_t total = 1;
    for (int64_t n : shape) total *= n;
    // An array with a zero-length dimension has nothing to visit, so f is not called. Leaving here
    // also guarantees that rowLen is nonzero in the division that counts the rows.
    if (total == 0) return;
    // Splits one row into pieces of at most kChunk elements and passes each with its place in the
    // output, which is filled densely whatever the input's stride. A row of 5,000,000 elements
    // gives pieces of 2,097,152, 2,097,152 and 805,696 at output offsets 0, 2,097,152 and
    // 4,194,304. The limit also keeps each length within the library's 32-bit count.
    auto chunked = [&](const Elem *p, int64_t stride, int64_t n, int64_t outAt) {
        for (int64_t i = 0; i < n; i += kChunk) {
            const int64_t m = std::min(kChunk, n - i);
            f(offset(p, i * stride * static_cast<int64_t>(sizeof(Elem))), stride, m, outAt + i);
        }
    };
    // A contiguous array of any rank is walked as one long row with stride 1, so many short rows
    // do not cost one library call each.
    if (contiguous || shape.empty()) {
        chunked(base, 1, total, 0);
        return;
    }
    const size_t rank = shape.size();
    const int64_t rowLen = shape[rank - 1];
    // The division is exact because the callers pass either an array that addressable has accepted
    // or a freshly made C-contiguous one.
    const int64_t rowStride = strides[rank - 1] / static_cast<int64_t>(sizeof(Elem));
    std::vector<int64_t> index(rank - 1, 0);
    // Rows are visited in C order, so row * rowLen is the place of a row in the dense output. Take
    // floats of shape {2, 3} with byte strides {4, 8}, a column-major layout: rowLen is 3 and
    // rowStride 2, row 0 starts at byte 0 and row 1 at byte 4, and their output offsets are 0 and
    // 3.
    for (int64_t row = 0, rows = total / rowLen; row < rows; ++row) {
        int64_t bytes = 0;
        for (size_t d = 0; d + 1 < rank; ++d) bytes += index[d] * strides[d];
        chunked(offset(base, bytes), rowStride, rowLen, row * rowLen);
        // Advances the outer indices like an odometer, the last one fastest: for shape {2, 2, 5}
        // they run 00, 01, 10, 11. Testing d before decrementing it lets the unsigned counter stop
        // at 0 without wrapping, and makes the loop a no-op for a strided array of one dimension.
        for (size_t d = rank - 1; d-- > 0;) {
            if (++index[d] < shape[d]) break;
            index[d] = 0;
        }
    }
}

// Whether the library's stride argument can address array a directly: element-aligned data,
// byte strides that are whole elements, and element strides that fit its 32-bit argument.
bool addressable(const py::array &a, size_t elem) {
    // The library reads through typed pointers, so the first element must lie on a multiple of the
    // element size.
    if (reinterpret_cast<uintptr_t>(a.data()) % elem != 0) return false;
    for (py::ssize_t d = 0; d < a.ndim(); ++d) {
        const int64_t s = a.strides(d);
        // Applies to the outer dimensions too, since their strides place the start of each row. A
        // float field inside 6-byte records fails because 6 % 4 is 2, and its array is then copied
        // by the caller. A reversed array with stride -4 passes.
        if (s % static_cast<int64_t>(elem) != 0) return false;
        const int64_t e = s / static_cast<int64_t>(elem);
        if (e > INT32_MAX || e < -INT32_MAX) return false;
    }
    return true;
}

std::vector<int64_t> shapeOf(const py::array &a) {
    return std::vector<int64_t>(a.shape(), a.shape() + a.ndim());
}
// The strides stay in bytes, as numpy gives them; forEachRun converts the innermost one to
// elements.
std::vector<int64_t> stridesOf(const py::array &a) {
    return std::vector<int64_t>(a.strides(), a.strides() + a.ndim());
}

// The shape shared by the four float2... functions. They are called with the data, a start of 0,
// the count, the element stride, the scale and the offset, and return a pointer to the codes, or
// null on failure.
template <class Code>
using Packer = Code *(*)(const float *, int32_t, int32_t, int32_t, float, float);

template <class Code>
constexpr Packer<Code> packerOf() {
    if constexpr (std::is_same_v<Code, int8_t>) return float2int8;
    if constexpr (std::is_same_v<Code, uint8_t>) return float2uint8;
    if constexpr (std::is_same_v<Code, int16_t>) return float2int16;
    if constexpr (std::is_same_v<Code, uint16_t>) return float2uint16;
}

// Converts values run by run into a new C-contiguous array of the same shape. The input must
// already be addressable by the library; pack sees to that before it chooses Code and packer.
template <class Code>
py::array packInto(const py::array_t<float> &values, Packer<Code> packer, float scale,
                   float offsetValue) {
    py::array_t<Code> out(std::vector<py::ssize_t>(values.shape(), values.shape() + values.ndim()));
    Code *dst = out.mutable_data();
    const bool contiguous = (values.flags() & py::array::c_style) != 0;
    forEachRun<float>(values.data(), shapeOf(values), stridesOf(values), contiguous,
                      [&](const float *p, int64_t stride, int64_t n, int64_t at) {
                          // Both narrowing casts hold: n is at most kChunk, and the stride was
                          // either bounded by addressable or is that of a contiguous copy.
                          const Code *codes =
                              packer(p, 0, static_cast<int32_t>(n), static_cast<int32_t>(stride),
                                     scale, offsetValue);
                          // Must come before the copy, since codes may be null. The exception
                          // passes through forEachRun and discards the partly filled result.
                          check("Error", codes == nullptr, "packing failed");
                          // The codes lie in the library's own buffer, so each run is copied out
                          // before the next call reuses it.
                          std::memcpy(dst + at, codes, static_cast<size_t>(n) * sizeof(Code));
                      });
    return out;
}

py::array pack(const py::object &object, const Product &product) {
    validate(product);
    const py::array input = py::array::ensure(object);
    if (!input) throw py::error_already_set();
    // Any float32 array the library can address is read where it lies; anything else is first
    // made a contiguous float32 array (a copy).
    py::array_t<float> values;
    if (py::isinstance<py::array_t<float>>(input) && addressable(input, sizeof(float)) &&
        py::dtype::of<float>().equal(input.dtype()) && input.dtype().byteorder() != '>') {
        values = py::reinterpret_borrow<py::array_t<float>>(input);
    } else {
        values = py::array_t<float, py::array::c_style | py::array::forcecast>::ensure(input);
        if (!values) throw py::error_already_set();
    }
    const float scale = static_cast<float>(product.scaleFactor);
    const float off = static_cast<float>(product.addOffset);
    const std::optional<py::array> packed = withElementType(
        product.dataType,
        [&](auto code) -> std::optional<py::array> {
            using Code = decltype(code);
            if constexpr (kPackedCode<Code>) {
                return packInto<Code>(values, packerOf<Code>(), scale, off);
            } else {
                return std::nullopt;
            }
        },
        []() -> std::optional<py::array> { return std::nullopt; });
    if (packed) return *packed;
    // Products stored unscaled: the library says so (a warning) and the values stay as they are.
    InfoView info(product);
    float dummy = 0.0f;
    scale_sds(&dummy, info.get(), 0);
    check("Error", false, "");
    return values;
}

// The stored value that marks product's missing pixels: its fill value when the stored type
// holds it; otherwise, for codes, the code the packers give the missing-value marker.
template <class Stored>
std::optional<Stored> fillCode(const Product &product) {
    const double f = product.fillValue;
    if constexpr (std::is_floating_point_v<Stored>) {
        if (std::isnan(f) || static_cast<double>(static_cast<Stored>(f)) != f) return std::nullopt;
        return static_cast<Stored>(f);
    } else {
        if (f >= static_cast<double>(std::numeric_limits<Stored>::lowest()) &&
            f <= static_cast<double>(std::numeric_limits<Stored>::max()) && f == std::trunc(f))
            return static_cast<Stored>(f);
        const float marker = static_cast<float>(kMissingMarker);
        const Stored *code = packerOf<Stored>()(&marker, 0, 1, 1, 1.0f, 0.0f);
        check("Error", code == nullptr, "packing failed");
        return *code;
    }
}

// Puts missing at every position of values[0, n) whose stored value (p, element stride) is
// fill.  Done in the library's buffer, still in the cache, before it is copied out.
template <class Stored>
void markMissing(const Stored *p, int64_t stride, int64_t n, Stored fill, float missing,
                 float *values) {
    if (stride == 1) {
        for (int64_t i = 0; i < n; ++i) values[i] = p[i] == fill ? missing : values[i];
        return;
    }
    for (int64_t i = 0; i < n; ++i)
        if (p[i * stride] == fill) values[i] = missing;
}

template <class Stored>
py::array unpackFrom(const py::array &input, const Product &product, std::optional<float> missing) {
    py::array_t<Stored> codes;
    if (py::dtype::of<Stored>().equal(input.dtype()) && addressable(input, sizeof(Stored)) &&
        input.dtype().byteorder() != '>') {
        codes = py::reinterpret_borrow<py::array_t<Stored>>(input);
    } else {
        codes = py::array_t<Stored, py::array::c_style | py::array::forcecast>::ensure(input);
        if (!codes) throw py::error_already_set();
    }
    InfoView info(product);
    const std::optional<Stored> fill = missing ? fillCode<Stored>(product) : std::nullopt;
    py::array_t<float> out(std::vector<py::ssize_t>(codes.shape(), codes.shape() + codes.ndim()));
    float *dst = out.mutable_data();
    const bool contiguous = (codes.flags() & py::array::c_style) != 0;
    forEachRun<Stored>(codes.data(), shapeOf(codes), stridesOf(codes), contiguous,
                       [&](const Stored *p, int64_t stride, int64_t n, int64_t at) {
                           float *v = unscale_sds(p, info.get(), 0, static_cast<int32_t>(n),
                                                  static_cast<int32_t>(stride));
                           check("Error", v == nullptr, "unpacking failed");
                           if (fill) markMissing(p, stride, n, *fill, *missing, v);
                           std::memcpy(dst + at, v, static_cast<size_t>(n) * sizeof(float));
                       });
    return out;
}

py::array unpack(const py::object &object, const Product &product, std::optional<float> missing) {
    validate(product);
    const py::array codes = py::array::ensure(object);
    if (!codes) throw py::error_already_set();
    const std::string &t = product.dataType;
    const py::dtype want = py::dtype(numpyTypestr(t));
    if (!codes.dtype().equal(want) && t != "float")
        throw py::type_error("unpack: codes of dtype " +
                             codes.dtype().attr("name").cast<std::string>() + " for a '" + t +
                             "' product (dtype " + want.attr("name").cast<std::string>() + ")");
    // Codes of the packed types, and floats (unscaled as the library unscales them).
    return withElementType(
        t,
        [&](auto stored) -> py::array {
            using Stored = decltype(stored);
            if constexpr (kPackedCode<Stored> || std::is_same_v<Stored, float>) {
                return unpackFrom<Stored>(codes, product, missing);
            } else {
                throw py::type_error("unpack: '" + t + "' products are stored unscaled");
            }
        },
        [&]() -> py::array {
            throw py::type_error("unpack: '" + t + "' products are stored unscaled");
        });
}

// ---------------------------------------------------------------------- file handles ----

std::string nameAt(int32_t (*list)(dsHandle, int32_t, char *, int32_t), dsHandle h, int32_t index,
                   bool &end) {
    std::array<char, KELMORA_MAX_NAME> name{};
    const int32_t r = list(h, index, name.data(), static_cast<int32_t>(name.size()));
    // Must run before r is interpreted: a nonzero r means the end of the list, and a library
    // failure would otherwise look like a list that is merely shorter.
    check("Error", false, "");
    end = r != 0;
    return std::string(name.data());
}

// Collects names by asking for index 0, 1, 2 and so on until the library reports the end, so no
// count is needed beforehand. Groups, datasets and attributes share this loop because their three
// library functions have the same signature.
py::list names(int32_t (*list)(dsHandle, int32_t, char *, int32_t), dsHandle h) {
    py::list out;
    for (int32_t i = 0;; ++i) {
        bool end = false;
        std::string n = nameAt(list, h, i, end);
        if (end) break;
        out.append(n);
    }
    return out;
}

// Handles signal failure by a fid of -1 and not by a status, so this plays the part of checkStatus
// for the functions that open something. what is the text used when the library gives no message.
dsHandle checkedHandle(dsHandle h, const char *kind, const std::string &what) {
    check(kind, h.fid == -1, what);
    return h;
}

int32_t rankOf(dsHandle h, const std::string &name) {
    int32_t rank = 0;
    checkStatus("DatasetError", getRankDS(h, name.c_str(), &rank), "rank of " + name);
    return rank;
}

py::tuple shape(dsHandle h, const std::string &name) {
    const int32_t rank = rankOf(h, name);
    // Leaves room for at least three lengths, however small the rank, and for more if the rank is
    // higher. Just the first rank entries reach Python: a dataset of rank 2 with dims {10, 20, 0}
    // gives (10, 20).
    std::vector<int32_t> dims(static_cast<size_t>(std::max(rank, 3)), 0);
    checkStatus("DatasetError", getDimsDS(h, name.c_str(), dims.data()), "shape of " + name);
    py::tuple t(static_cast<size_t>(rank));
    for (int32_t i = 0; i < rank; ++i) t[static_cast<size_t>(i)] = dims[static_cast<size_t>(i)];
    return t;
}

py::tuple dimNames(dsHandle h, const std::string &name) {
    const int32_t rank = rankOf(h, name);
    char dn[3][80] = {};
    checkStatus("DatasetError", getDimNamesDS(h, name.c_str(), dn), "dimension names of " + name);
    // Bounded by the three rows of dn, so the loop cannot read past them. Within a row, strnlen
    // stops at 80 characters even if a name fills the row and leaves no room for a terminator.
    const int32_t n = std::min(rank, 3);
    py::tuple t(static_cast<size_t>(n));
    for (int32_t i = 0; i < n; ++i)
        t[static_cast<size_t>(i)] = std::string(dn[i], strnlen(dn[i], sizeof dn[i]));
    return t;
}

// The sizes and the dimension-name slots of defineDS and createDS (at most three, checked by
// the caller), each name within its slot.
struct Slots {
    int32_t sizes[3] = {0, 0, 0};
    char names[3][80] = {};

    Slots(const std::vector<int32_t> &lengths, const std::vector<std::string> &dims) {
        for (size_t i = 0; i < dims.size(); ++i) {
            if (dims[i].size() >= sizeof names[i])
                throw py::value_error("dimension name too long: " + dims[i]);
            std::memcpy(names[i], dims[i].data(), dims[i].size());
            sizes[i] = lengths[i];
        }
    }
};

py::tuple unlimitedDims(dsHandle h, const std::string &name) {
    const int32_t rank = rankOf(h, name);
    int32_t flags[3] = {0, 0, 0};
    if (rank > 0) {
        checkStatus("DatasetError", getUnlimitedDS(h, name.c_str(), flags),
                    "unlimited dimensions of " + name);
    }
    const int32_t n = std::min(rank, 3);
    py::tuple t(static_cast<size_t>(n));
    for (int32_t i = 0; i < n; ++i) t[static_cast<size_t>(i)] = flags[i] != 0;
    return t;
}

py::tuple chunkLengths(dsHandle h, const std::string &name) {
    const int32_t rank = rankOf(h, name);
    int32_t lengths[3] = {0, 0, 0};
    if (rank > 0) {
        checkStatus("DatasetError", getChunksDS(h, name.c_str(), lengths), "chunks of " + name);
    }
    const int32_t n = std::min(rank, 3);
    py::tuple t(static_cast<size_t>(n));
    for (int32_t i = 0; i < n; ++i) t[static_cast<size_t>(i)] = lengths[i];
    return t;
}

int32_t typeOf(dsHandle h, const std::string &name) {
    int32_t type = 0;
    checkStatus("DatasetError", getTypeDS(h, name.c_str(), &type), "type of " + name);
    return type;
}

std::optional<std::string> typeName(int32_t fftype, int32_t code) {
    const char *n = typeNameDS(fftype, code);
    return n != nullptr ? std::optional<std::string>(n) : std::nullopt;
}

// The reverse of typeName, but strict: a type the format cannot store raises an exception.
// writeAttribute calls it while forming the arguments of setAttr, so nothing is written in that
// case.
int32_t typeCode(int32_t fftype, const std::string &name) {
    const int32_t c = typeCodeDS(fftype, name.c_str());
    check("Error", c == -1, "type '" + name + "' has no code in this format");
    return c;
}

// The numpy dtype of a dataset's or attribute's stored type.
py::dtype dtypeOf(int32_t fftype, int32_t code) {
    const std::optional<std::string> n = typeName(fftype, code);
    const std::string np = n ? numpyTypestr(*n) : "";
    if (np.empty()) raise("Error", "stored type " + std::to_string(code) + " is not supported");
    return py::dtype(np);
}

// Three-value start/count of a hyperslab (0 beyond the rank).
std::array<int32_t, 3> triple(const std::vector<int64_t> &v, const char *what) {
    // The library takes positions and lengths as three 32-bit values. {5, 10} becomes {5, 10, 0};
    // a negative value or one above INT32_MAX is refused before the narrowing cast could change
    // it.
    if (v.size() > 3) throw py::value_error(std::string(what) + ": at most three dimensions");
    std::array<int32_t, 3> t{0, 0, 0};
    for (size_t i = 0; i < v.size(); ++i) {
        if (v[i] < 0 || v[i] > INT32_MAX)
            throw py::value_error(std::string(what) + " out of range");
        t[i] = static_cast<int32_t>(v[i]);
    }
    return t;
}

py::array readSlab(dsHandle h, const std::string &name, const std::vector<int64_t> &start,
                   const std::vector<int64_t> &count) {
    if (start.size() != count.size()) throw py::value_error("start and count differ in length");
    const py::dtype dt = dtypeOf(h.fftype, typeOf(h, name));
    const auto s = triple(start, "start");
    const auto c = triple(count, "count");
    std::vector<py::ssize_t> shp(count.begin(), count.end());
    py::array out(dt, shp);
    if (out.size() == 0 && !count.empty()) return out;
    void *into = out.mutable_data();
    int32_t status = 0;
    {
        const py::gil_scoped_release released;  // the library lock is held
        status = readDS(h, name.c_str(), s.data(), nullptr, c.data(), into);
    }
    checkStatus("DatasetError", status, "reading " + name);
    return out;
}

void writeSlab(dsHandle h, const std::string &name, const std::vector<int64_t> &start,
               const py::array &data) {
    const py::dtype dt = dtypeOf(h.fftype, typeOf(h, name));
    py::array values = py::array::ensure(data, py::array::c_style | py::array::forcecast);
    if (!values) throw py::error_already_set();
    if (!values.dtype().equal(dt)) values = values.attr("astype")(dt);
    values = py::array::ensure(values, py::array::c_style);
    if (static_cast<size_t>(values.ndim()) != start.size())
        throw py::value_error("write: the data's rank differs from the start's");
    std::vector<int64_t> count(values.shape(), values.shape() + values.ndim());
    const auto s = triple(start, "start");
    const auto c = triple(count, "count");
    if (values.size() == 0 && !count.empty()) return;
    const void *from = values.data();
    int32_t status = 0;
    {
        const py::gil_scoped_release released;  // the library lock is held
        status = writeDS(h, name.c_str(), from, s[0], s[1], s[2], c[0], c[1], c[2]);
    }
    checkStatus("DatasetError", status, "writing " + name);
}

// Text of a file as Python text: UTF-8, bytes that are not kept as surrogate escapes (so that
// the text can be written back unchanged).
py::str decoded(const std::string &v) {
    // A lone byte 0xE9, for instance, is not valid UTF-8 and becomes U+DCE9; writeAttribute
    // encodes with the same error handler and gets 0xE9 back.
    PyObject *s =
        PyUnicode_DecodeUTF8(v.data(), static_cast<Py_ssize_t>(v.size()), "surrogateescape");
    if (s == nullptr) throw py::error_already_set();
    return py::reinterpret_steal<py::str>(s);
}

// Attribute value: text as str, one number as a numpy scalar, several as a numpy array.
py::object readAttribute(dsHandle h, const std::string &name) {
    int32_t type = 0, count = 0;
    checkStatus("Error", infoAttr(h, name.c_str(), &type, &count), "attribute " + name);
    const std::optional<std::string> tn = typeName(h.fftype, type);
    if (!tn) {
        // Other types the library reads only as text (netCDF strings).
        char *s = readAttrStr(h, name.c_str());
        check("Error", false, "");
        if (s == nullptr) raise("Error", "attribute " + name + " has an unsupported type");
        std::string v(s);
        std::free(s);
        return decoded(v);
    }
    if (*tn == "char") {
        std::string v(static_cast<size_t>(std::max(count, 0)), '\0');
        if (count > 0)
            checkStatus("Error", readAttr(h, name.c_str(), v.data()), "attribute " + name);
        while (!v.empty() && v.back() == '\0') v.pop_back();
        return decoded(v);
    }
    py::array out(py::dtype(numpyTypestr(*tn)), std::vector<py::ssize_t>{std::max(count, 0)});
    if (count > 0)
        checkStatus("Error", readAttr(h, name.c_str(), out.mutable_data()), "attribute " + name);
    if (count == 1) return out[py::int_(0)];
    return out;
}

void writeAttribute(dsHandle h, const std::string &name, const py::object &value) {
    if (py::isinstance<py::str>(value) || py::isinstance<py::bytes>(value)) {
        const std::string v =
            py::isinstance<py::str>(value)
                ? std::string(py::reinterpret_steal<py::bytes>(
                      PyUnicode_AsEncodedString(value.ptr(), "utf-8", "surrogateescape")))
                : std::string(value.cast<py::bytes>());
        const int32_t status = setAttr(h, name.c_str(), typeCode(h.fftype, "char"),
                                       static_cast<int32_t>(v.size()), v.data());
        checkStatus("Error", status, "writing attribute " + name);
        return;
    }
    py::array a = py::array::ensure(value, py::array::c_style);
    if (!a) throw py::error_already_set();
    if (a.ndim() > 1) throw py::value_error("attribute " + name + ": one-dimensional values only");
    std::string kind = a.dtype().attr("name").cast<std::string>();
    // Python numbers: int as int64 (narrowed below), float as float64, unless the value is a
    // numpy type; the storage type whose numpy name is the values'.
    std::string typeNameFor;
    for (const auto &[tn, typestr] : storageTypes())
        if (typestr != "S1" && py::dtype(typestr).attr("name").cast<std::string>() ==
                                   (kind == "int64" ? "int32" : kind))
            typeNameFor = tn;
    if (typeNameFor.empty())
        throw py::type_error("attribute " + name + ": values of dtype " + kind +
                             " cannot be stored");
    if (kind == "int64") {
        py::array narrowed = a.attr("astype")("int32");
        if (!narrowed.attr("__eq__")(a).attr("all")().cast<bool>())
            throw py::value_error("attribute " + name + ": integer beyond 32 bits");
        a = py::array::ensure(narrowed, py::array::c_style);
    }
    const int32_t status = setAttr(h, name.c_str(), typeCode(h.fftype, typeNameFor),
                                   static_cast<int32_t>(a.size()), a.data());
    checkStatus("Error", status, "writing attribute " + name);
}

py::tuple productList(const std::string &path) {
    char *list = nullptr;
    // Stays -1 unless the library sets a type, and is then returned to Python as None.
    int32_t flagsType = -1;
    const int32_t status = getProdlist(path.c_str(), &list, &flagsType);
    // On failure the list has to be freed before check, because check leaves by an exception and
    // would skip the free at the end. Freeing a null pointer does nothing.
    if (status != 0 || !lastError().empty()) std::free(list);
    check("FileError", status != 0, "listing the products of " + path + " failed", status);
    py::list out;
    // A view into the library's string, not a copy, so list must stay allocated until the loop has
    // finished.
    std::string_view rest(list != nullptr ? list : "");
    // Splits at the commas: "a,b" gives a and b, and a missing or empty list gives no entries.
    // After a trailing comma the rest is empty and the loop ends, so no empty name is added at the
    // end.
    while (!rest.empty()) {
        const size_t comma = rest.find(',');
        out.append(std::string(rest.substr(0, comma)));
        if (comma == std::string_view::npos) break;
        rest.remove_prefix(comma + 1);
    }
    std::free(list);
    return py::make_tuple(out, flagsType == -1 ? py::object(py::none()) : py::int_(flagsType));
}

std::string handleRepr(const dsHandle &h) {
    return "Handle(fid=" + std::to_string(h.fid) + ", sid=" + std::to_string(h.sid) +
           ", fftype=" + std::to_string(h.fftype) + ", deflate=" + std::to_string(h.deflate) + ")";
}

}  // namespace

PYBIND11_MODULE(_core, m) {
    m.doc() = "Low-level bindings of libkelmora's C interface (use the kelmora package).";

    kelmoraSetErrorMode(KELMORA_ERRORS_RETURN);
    kelmoraSetMessageHandler(onMessage, nullptr);
    m.attr("FF_HDF4") = FF_HDF4;
    m.attr("FF_NCDF4") = FF_NCDF4;
    m.attr("PRODUCTS_NCDF4") = KELMORA_PRODUCTS_NCDF4;
    m.attr("PRODUCTS_HDF4") = KELMORA_PRODUCTS_HDF4;

    py::class_<dsHandle>(m, "Handle", "A file, group or dataset handle (dsHandle).")
        .def(py::init([](int32_t fid, int32_t sid, int32_t fftype, int32_t deflate) {
                 return dsHandle{fid, sid, fftype, deflate};
             }),
             py::arg("fid"), py::arg("sid"), py::arg("fftype"), py::arg("deflate") = 0)
        .def_readonly("fid", &dsHandle::fid)
        .def_readonly("sid", &dsHandle::sid)
        .def_readonly("fftype", &dsHandle::fftype)
        .def_readonly("deflate", &dsHandle::deflate)
        .def("__repr__", &handleRepr);

    py::class_<Product>(m, "Product",
                        "A product record of the catalogue (or made by hand): how the product "
                        "is stored, scaled and described.")
        .def(py::init([](std::string name, std::string dataType, double scaleFactor,
                         double addOffset, double fillValue, double validMin, double validMax,
                         std::string longName, std::optional<std::string> units,
                         std::optional<std::string> standardName, int32_t rank, int32_t productId,
                         std::optional<std::string> flagValues,
                         std::optional<std::string> flagMeanings,
                         std::optional<std::string> reference, std::optional<std::string> comment) {
                 Product p;
                 p.name = std::move(name);
                 p.dataType = std::move(dataType);
                 validate(p);
                 if (rank < 0 || rank > 3) throw py::value_error("rank must be 0 to 3");
                 p.scaleFactor = scaleFactor;
                 p.addOffset = addOffset;
                 p.fillValue = fillValue;
                 p.validMin = validMin;
                 p.validMax = validMax;
                 p.longName = std::move(longName);
                 p.units = std::move(units);
                 p.standardName = std::move(standardName);
                 p.rank = rank;
                 p.productId = productId;
                 p.flagValues = std::move(flagValues);
                 p.flagMeanings = std::move(flagMeanings);
                 p.reference = std::move(reference);
                 p.comment = std::move(comment);
                 return p;
             }),
             py::arg("name"), py::arg("data_type"), py::arg("scale_factor") = 1.0,
             py::arg("add_offset") = 0.0, py::arg("fill_value") = kMissingMarker,
             py::arg("valid_min") = -3.4028234663852886e38,
             py::arg("valid_max") = 3.4028234663852886e38, py::arg("long_name") = "",
             py::arg("units") = py::none(), py::arg("standard_name") = py::none(),
             py::arg("rank") = 2, py::arg("product_id") = 0, py::arg("flag_values") = py::none(),
             py::arg("flag_meanings") = py::none(), py::arg("reference") = py::none(),
             py::arg("comment") = py::none())
        .def_readonly("name", &Product::name)
        .def_readonly("data_type", &Product::dataType)
        .def_readonly("long_name", &Product::longName)
        .def_readonly("units", &Product::units)
        .def_readonly("standard_name", &Product::standardName)
        .def_readonly("flag_values", &Product::flagValues)
        .def_readonly("flag_meanings", &Product::flagMeanings)
        .def_readonly("reference", &Product::reference)
        .def_readonly("comment", &Product::comment)
        .def_readonly("product_id", &Product::productId)
        .def_readonly("rank", &Product::rank)
        .def_readonly("fill_value", &Product::fillValue)
        .def_readonly("valid_min", &Product::validMin)
        .def_readonly("valid_max", &Product::validMax)
        .def_readonly("scale_factor", &Product::scaleFactor)
        .def_readonly("add_offset", &Product::addOffset)
        .def_property_readonly(
            "dtype", [](const Product &p) { return py::dtype(numpyTypestr(p.dataType)); },
            "The numpy dtype of the stored values.")
        .def("__repr__",
             [](const Product &p) {
                 return "Product(" + py::repr(py::str(p.name)).cast<std::string>() + ", " +
                        py::repr(py::str(p.dataType)).cast<std::string>() + ", scale_factor=" +
                        py::repr(py::float_(p.scaleFactor)).cast<std::string>() +
                        ", add_offset=" + py::repr(py::float_(p.addOffset)).cast<std::string>() +
                        ")";
             })
        .def(py::pickle(
            [](const Product &p) {
                return py::make_tuple(p.name, p.dataType, p.scaleFactor, p.addOffset, p.fillValue,
                                      p.validMin, p.validMax, p.longName, p.units, p.standardName,
                                      p.rank, p.productId, p.flagValues, p.flagMeanings,
                                      p.reference, p.comment);
            },
            [](const py::tuple &t) {
                Product p;
                p.name = t[0].cast<std::string>();
                p.dataType = t[1].cast<std::string>();
                p.scaleFactor = t[2].cast<double>();
                p.addOffset = t[3].cast<double>();
                p.fillValue = t[4].cast<double>();
                p.validMin = t[5].cast<double>();
                p.validMax = t[6].cast<double>();
                p.longName = t[7].cast<std::string>();
                p.units = t[8].cast<std::optional<std::string>>();
                p.standardName = t[9].cast<std::optional<std::string>>();
                p.rank = t[10].cast<int32_t>();
                p.productId = t[11].cast<int32_t>();
                p.flagValues = t[12].cast<std::optional<std::string>>();
                p.flagMeanings = t[13].cast<std::optional<std::string>>();
                p.reference = t[14].cast<std::optional<std::string>>();
                p.comment = t[15].cast<std::optional<std::string>>();
                return p;
            }));

    m.def("storage_types", &storageTypes,
          "The library's storage types: (name, numpy type string of the elements) pairs.");
    m.def("product", guarded(&findProduct), py::arg("name"), py::arg("key") = 0,
          "The catalogue's record of product name for catalogue key key (findProductInfo).");
    m.def("pack", guarded(&pack), py::arg("values"), py::arg("product"),
          "Packs float values into the product's stored codes (float2int8 ... float2uint16).");
    m.def("unpack", guarded(&unpack), py::arg("codes"), py::arg("product"),
          py::arg("missing") = std::numeric_limits<float>::quiet_NaN(),
          "Turns stored values into geophysical float32 values (unscale_sds); missing where "
          "the stored value is the product's fill value (None: unscale_sds's value there).");

    m.def("start",
          guarded(+[](const std::string &path, int32_t fftype, int32_t access, int32_t deflate) {
              return checkedHandle(
                  startDS(path.c_str(), fftype, access, deflate), "FileError",
                  (access == ACCESS_READ ? "cannot open " : "cannot create ") + path);
          }),
          py::arg("path"), py::arg("fftype"), py::arg("access"), py::arg("deflate") = 0);
    m.def("open", guarded(+[](const std::string &path) {
              return checkedHandle(openDS(path.c_str()), "FileError", "cannot open " + path);
          }),
          py::arg("path"));
    m.def("end",
          guarded(+[](dsHandle h) { checkStatus("FileError", endDS(h), "closing the file"); }));
    m.def("open_group", guarded(+[](dsHandle h, const std::string &name) {
              return checkedHandle(openGroupDS(h, name.c_str()), "Error",
                                   "cannot open group " + name);
          }),
          py::arg("h"), py::arg("name"));
    m.def("open_products", guarded(+[](dsHandle h) {
              return checkedHandle(openProductsDS(h), "Error", "cannot open the product container");
          }));
    m.def("close_group",
          guarded(+[](dsHandle g) { checkStatus("Error", closeGroupDS(g), "closing a group"); }));
    m.def("group_names", guarded(+[](dsHandle h) { return names(groupNameDS, h); }));
    m.def("dataset_names", guarded(+[](dsHandle h) { return names(datasetNameDS, h); }));
    m.def("attr_names", guarded(+[](dsHandle h) { return names(attrNameDS, h); }));
    m.def("check", guarded(+[](dsHandle h, const std::string &name) {
              const int32_t r = checkDS(h, name.c_str());
              check("Error", false, "");
              return r;
          }),
          "checkDS: -1 when the dataset does not exist.");
    m.def("select", guarded(+[](dsHandle h, const std::string &name) {
              const int32_t r = selectDS(h, name.c_str());
              check("DatasetError", r == -1, "no dataset " + name);
              return r;
          }));
    m.def("endaccess", guarded(+[](dsHandle h) {
              checkStatus("Error", endaccessDS(h), "releasing a dataset");
          }));
    m.def("shape", guarded(&shape));
    m.def("dim_names", guarded(&dimNames));
    m.def("unlimited", guarded(&unlimitedDims));
    m.def("chunks", guarded(&chunkLengths));
    m.def("type_of", guarded(&typeOf));
    m.def("type_name", guarded(&typeName));
    m.def("type_code", guarded(&typeCode));
    m.def("dtype_of", guarded(&dtypeOf));
    m.def("read", guarded(&readSlab), py::arg("h"), py::arg("name"), py::arg("start"),
          py::arg("count"));
    m.def("write", guarded(&writeSlab), py::arg("h"), py::arg("name"), py::arg("start"),
          py::arg("data"));
    m.def("find_attr", guarded(+[](dsHandle h, const std::string &name) {
              const int32_t r = findAttr(h, name.c_str());
              check("Error", false, "");
              return r;
          }));
    m.def("read_attr", guarded(&readAttribute));
    m.def("write_attr", guarded(&writeAttribute));
    m.def("define_dim", guarded(+[](dsHandle h, const std::string &name, int32_t length) {
              checkStatus("Error", defineDimDS(h, name.c_str(), length),
                          "defining dimension " + name);
          }));
    m.def("define",
          guarded(+[](dsHandle h, const std::string &name, int32_t type,
                      const std::vector<int32_t> &sizes, const std::vector<std::string> &dims) {
              if (sizes.size() != dims.size() || dims.size() > 3)
                  throw py::value_error("define: up to three dimensions, each with a length");
              const Slots slots(sizes, dims);
              checkStatus("Error",
                          defineDS(h, name.c_str(), type, static_cast<int32_t>(dims.size()),
                                   slots.sizes, slots.names),
                          "defining " + name);
          }),
          py::arg("h"), py::arg("name"), py::arg("type"), py::arg("sizes"), py::arg("dims"));
    m.def("create_product",
          guarded(+[](dsHandle h, int32_t key, const std::string &name,
                      const std::vector<int32_t> &sizes, const std::vector<std::string> &dims) {
              // The catalogue is asked first: createDS ends the process for a product it lacks.
              const Product p = findProduct(name, key);
              validate(p);
              if (dims.size() > 3 || sizes.size() != dims.size())
                  throw py::value_error("create: up to three dimensions, each with a length");
              if (static_cast<int32_t>(dims.size()) != p.rank)
                  throw py::value_error(name + " has rank " + std::to_string(p.rank) + ", not " +
                                        std::to_string(dims.size()));
              const Slots slots(sizes, dims);
              const int32_t r = createDS(h, key, name.c_str(), slots.sizes, slots.names);
              check("Error", r != 0,
                    "creating " + name + " failed (status " + std::to_string(r) + ")", r);
          }),
          py::arg("h"), py::arg("key"), py::arg("name"), py::arg("sizes"), py::arg("dims"));
    m.def("set_threads", guarded(+[](int32_t n) {
              if (n < 0) throw py::value_error("set_threads: a number of threads, 0 or more");
              return kelmoraSetThreads(n);
          }),
          py::arg("n"), "kelmoraSetThreads: the previous setting.");
    m.def("version", guarded(+[]() { return std::string(kelmoraVersion()); }),
          "kelmoraVersion: the version of the library loaded.");
    m.def("product_list", guarded(&productList), py::arg("path"),
          "getProdlist: (the products of a Level-2 file, the l2_flags type or None).");
}
