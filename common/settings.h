// The library's process-wide settings beside the error mode (report.h), in the same shared
// library: the number of threads of the chunk engine, and the cores it defaults to.
#pragma once

#include <cstdint>

#include "report.h"

namespace km {

// The thread setting: 0 the direct path (no chunk engine), 1 compression on the caller's
// thread, n > 1 a pool of n workers.  Files take part as the setting is when they are opened
// or created.  At first the cores of the process's affinity.
KM_REPORT_API int32_t threadSetting() noexcept;
// Sets it and returns the previous one; a negative n changes nothing and returns -1.
KM_REPORT_API int32_t setThreadSetting(int32_t n) noexcept;
// The cores this process may run on (its CPU affinity), at least 1.
KM_REPORT_API int32_t affinityCores() noexcept;

}  // namespace km
