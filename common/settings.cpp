// The process-wide thread setting and the cores of the process's affinity.
#include "settings.h"

#include <sched.h>

namespace km {

namespace {
// -1 until set: the default, the affinity's core count, is looked up on first use.
int32_t setting = -1;
}  // namespace

int32_t affinityCores() noexcept {
    cpu_set_t set;
    CPU_ZERO(&set);
    if (sched_getaffinity(0, sizeof set, &set) != 0) {
        return 1;
    }
    const int n = CPU_COUNT(&set);
    return n > 0 ? n : 1;
}

int32_t threadSetting() noexcept {
    if (setting < 0) {
        setting = affinityCores();
    }
    return setting;
}

int32_t setThreadSetting(int32_t n) noexcept {
    if (n < 0) {
        return -1;
    }
    const int32_t previous = threadSetting();
    setting = n;
    return previous;
}

}  // namespace km
