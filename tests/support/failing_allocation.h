// Allocation failure on demand, for the one source of a test program that includes this header
// (it defines the program's malloc and calloc): the next malloc or calloc of exactly failBytes
// bytes gives NULL, and while failCallocIn holds a library's load address every calloc called
// from that library gives NULL.  Sanitizer runtimes own the allocator, so there
// KM_FAILING_ALLOCATION is 0 and the cases that need it are skipped.
#pragma once

#include <dlfcn.h>

#include <cstddef>

#if defined(__SANITIZE_ADDRESS__)
#define KM_FAILING_ALLOCATION 0
#else
#define KM_FAILING_ALLOCATION 1
namespace {
size_t failBytes = 0;
const void *failCallocIn = nullptr;  // load address of the library whose callocs fail

bool failNow(size_t bytes) {
    if (failBytes != 0 && bytes == failBytes) {
        failBytes = 0;
        return true;
    }
    return false;
}
}  // namespace

extern "C" void *__libc_malloc(size_t);
extern "C" void *__libc_calloc(size_t, size_t);
extern "C" void *malloc(size_t bytes) { return failNow(bytes) ? nullptr : __libc_malloc(bytes); }
extern "C" void *calloc(size_t n, size_t size) noexcept {
    if (failCallocIn != nullptr) {
        Dl_info info;
        if (dladdr(__builtin_return_address(0), &info) != 0 && info.dli_fbase == failCallocIn) {
            return nullptr;
        }
    }
    return failNow(n * size) ? nullptr : __libc_calloc(n, size);
}
#endif
