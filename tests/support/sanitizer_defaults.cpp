// Built into every test program: what LeakSanitizer is not to report.  The format libraries
// keep a few small allocations of their own for the life of the process (HDF4's SDcreate, for
// one); they are not ours to release.
extern "C" __attribute__((visibility("default"))) const char *__lsan_default_suppressions() {
    return "leak:libmfhdfalt.so\n"
           "leak:libdfalt.so\n";
}

// Keep standard error of child processes free of the list of suppressions used.
extern "C" __attribute__((visibility("default"))) const char *__lsan_default_options() {
    return "print_suppressions=0";
}
