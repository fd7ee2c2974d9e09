/* The public headers alone, compiled in each language mode the header promises. */
#include <kelmora.h>

int main(void) {
    const char *(*version)(void) = kelmoraVersion;
    return version == 0 && KELMORA_VERSION_MAJOR != 1;
}
