// Built into the command only under the sanitizers: a granule that crashes a format library
// in a child is to end that child with its signal, as in a plain build, so that the parent
// reports the crash as such (AddressSanitizer would otherwise turn it into exit status 1).
extern "C" __attribute__((visibility("default"))) const char *__asan_default_options() {
    return "handle_segv=0:handle_sigbus=0:handle_sigfpe=0";
}
