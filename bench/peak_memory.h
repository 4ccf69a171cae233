#pragma once

#include <fstream>
#include <string>

namespace orv::bench {

// Resets the process's peak resident size to its current size (Linux 4.0 and later).
inline void resetPeakMemory() { std::ofstream("/proc/self/clear_refs") << "5"; }

// The peak resident size since the last reset, in KiB (VmHWM).
inline double peakMemoryKiB() {
    std::ifstream status("/proc/self/status");
    std::string line;
    while (std::getline(status, line)) {
        if (line.rfind("VmHWM:", 0) == 0) return std::stod(line.substr(6));
    }
    return 0;
}

}  // namespace orv::bench
