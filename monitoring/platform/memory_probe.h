#pragma once

#include <memory>
#include <optional>

#include <QString>

namespace orv {

// One reading of the system's memory state: low wins when both hold; neither means "between the
// thresholds", where the last decision stands.
struct MemoryIndication {
    bool low = false;
    bool high = false;
};

class MemoryProbe {
public:
    virtual ~MemoryProbe() = default;
    // False when the indications could not be set up; nothing is ever watched then.
    virtual bool available() const = 0;
    // Empty when this reading failed.
    virtual std::optional<MemoryIndication> query() = 0;
};

// Reads /proc/meminfo, /proc/pressure/memory when present and the cgroup v2 limit when one is set.
// The roots are parameters so tests can point them at files of their own.
std::unique_ptr<MemoryProbe> makeSystemMemoryProbe(const QString& procRoot = "/proc",
                                                   const QString& cgroupRoot = "/sys/fs/cgroup");

}  // namespace orv
