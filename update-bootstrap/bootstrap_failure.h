#pragma once

#include "core/headers/error.h"

namespace orv::updates {

// Every refusal of the bootstrap reads the same to the installer; only its code tells them apart.
[[noreturn]] inline void bootstrapFailed(const char* code = "bootstrap-required") {
    throwError(code, "One-time updater bootstrap prerequisite failed");
}

inline void requireBootstrap(bool condition, const char* code = "bootstrap-required") {
    if (!condition) bootstrapFailed(code);
}

}  // namespace orv::updates
