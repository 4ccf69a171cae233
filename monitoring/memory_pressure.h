#pragma once

#include <functional>
#include <memory>

#include <QObject>

#include "core/clock.h"

#include "monitoring/platform/memory_probe.h"

namespace orv {

// Reports sustained memory pressure: on after 10 s of low memory, off after 60 s without it.
class MemoryPressure : public QObject {
    Q_OBJECT

public:
    explicit MemoryPressure(QObject* parent = nullptr);
    // For tests and other platforms: a probe and monotonic clock of the caller's choosing.
    MemoryPressure(std::unique_ptr<MemoryProbe> probe, MillisecondClock monotonic,
                   QObject* parent = nullptr);
    ~MemoryPressure() override;

    bool watching() const;
    // One observation; the watch timer calls it every second.
    void tick();

signals:
    void sustainedChanged(bool sustained);

private:
    struct Impl;
    std::unique_ptr<Impl> impl_;
};

}  // namespace orv
