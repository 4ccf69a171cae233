#pragma once

#include <memory>

#include <QString>

#include "core/headers/result.h"

namespace orv::updates {

// Keeps the collector program open for writing, never writing to it: while it is held no process
// can start from that file, and it cannot be taken while any process runs from it.
class ExclusiveExecutable {
public:
    // The file must pass the ownership check (its error passes as is); a file that is running or
    // cannot be opened gives "recovery-required".
    static Result<ExclusiveExecutable> open(const QString& path);

    ExclusiveExecutable(ExclusiveExecutable&&) noexcept;
    ExclusiveExecutable& operator=(ExclusiveExecutable&&) noexcept;
    ~ExclusiveExecutable();

private:
    struct Impl;
    explicit ExclusiveExecutable(std::unique_ptr<Impl> impl);
    std::unique_ptr<Impl> impl_;
};

}  // namespace orv::updates
