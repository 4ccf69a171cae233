/*
 * Judges whether the system is short of memory from the kernel's meminfo, its memory pressure file
 * and the limit of the process's own cgroup. The constructor settles the paths and makes one trial
 * query to decide availability; later queries read the files afresh. The cgroup can only tighten
 * the meminfo figures, and a missing pressure file leaves the decision to free memory alone.
 */
#include "monitoring/platform/memory_probe.h"

#include <algorithm>

#include <QFile>
#include <QStringList>

namespace orv {
namespace {

constexpr qint64 kFloorBytes = 64LL * 1024 * 1024;

// Files under /proc report a size of zero, so the read is bounded by a fixed length and not by the
// file size.
std::optional<QByteArray> readSmallFile(const QString& path) {
    QFile file(path);
    if (!file.open(QIODevice::ReadOnly)) return std::nullopt;
    return file.read(16384);
}

// "MemTotal:  16384 kB" lines, in bytes.
std::optional<qint64> meminfoValue(const QByteArray& text, const QByteArray& name) {
    for (const QByteArray& line : text.split('\n')) {
        if (!line.startsWith(name + ':')) continue;
        const QList<QByteArray> fields = line.mid(name.size() + 1).simplified().split(' ');
        bool ok = false;
        const qint64 kib = fields.value(0).toLongLong(&ok);
        if (ok && kib >= 0) return kib * 1024;
    }
    return std::nullopt;
}

// avg10 of the "some" or "full" line of a pressure file.
std::optional<double> pressureAverage(const QByteArray& text, const QByteArray& kind) {
    for (const QByteArray& line : text.split('\n')) {
        if (!line.startsWith(kind + ' ')) continue;
        for (const QByteArray& field : line.split(' ')) {
            if (!field.startsWith("avg10=")) continue;
            bool ok = false;
            const double value = field.mid(6).toDouble(&ok);
            if (ok) return value;
        }
    }
    return std::nullopt;
}

std::optional<qint64> cgroupNumber(const QString& path) {
    const auto text = readSmallFile(path);
    if (!text) return std::nullopt;
    bool ok = false;
    const qint64 value = text->trimmed().toLongLong(&ok);
    return ok && value >= 0 ? std::optional<qint64>(value) : std::nullopt;
}

class SystemMemoryProbe final : public MemoryProbe {
public:
    SystemMemoryProbe(const QString& procRoot, const QString& cgroupRoot)
        : meminfo_(procRoot + "/meminfo"), pressure_(procRoot + "/pressure/memory") {
        if (const auto membership = readSmallFile(procRoot + "/self/cgroup")) {
            for (const QByteArray& line : membership->split('\n')) {
                // The "0::" entry is the cgroup v2 one; without it cgroup_ stays empty and the
                // limit is ignored.
                if (line.startsWith("0::")) {
                    cgroup_ = cgroupRoot + QString::fromUtf8(line.mid(3).trimmed());
                }
            }
        }
        available_ = query().has_value();
    }

    bool available() const override { return available_; }

    std::optional<MemoryIndication> query() override {
        const auto meminfo = readSmallFile(meminfo_);
        if (!meminfo) return std::nullopt;
        const auto total = meminfoValue(*meminfo, "MemTotal");
        auto free = meminfoValue(*meminfo, "MemAvailable");
        if (!total || !free) return std::nullopt;
        qint64 effectiveTotal = *total;
        if (!cgroup_.isEmpty()) {
            const auto limit = cgroupNumber(cgroup_ + "/memory.max");  // "max" reads as unset
            const auto used = cgroupNumber(cgroup_ + "/memory.current");
            if (limit && used) {
                effectiveTotal = std::min(effectiveTotal, *limit);
                // Room left under the limit: 512 MiB with 500 MiB used leaves 12 MiB, even if the
                // machine has more available. Use above the limit counts as zero room.
                free = std::min(*free, std::max<qint64>(0, *limit - *used));
            }
        }
        // A twentieth of the total, but at least 64 MiB: 4 GiB gives about 205 MiB, so low starts
        // below that and high needs more than about 614 MiB. With 1 GiB a twentieth is about 51
        // MiB and the floor applies.
        const qint64 threshold = std::max(kFloorBytes, effectiveTotal / 20);
        std::optional<double> some;
        std::optional<double> full;
        if (const auto pressure = readSmallFile(pressure_)) {
            some = pressureAverage(*pressure, "some");
            full = pressureAverage(*pressure, "full");
        }
        MemoryIndication indication;
        // Without the pressure file both averages are empty: full then adds no reason for low, and
        // some does not hold back high.
        indication.low = *free < threshold || (full && *full >= 10.0);
        indication.high = *free > 3 * threshold && (!some || *some < 1.0);
        return indication;
    }

private:
    QString meminfo_;
    QString pressure_;
    QString cgroup_;
    bool available_ = false;
};

}  // namespace

std::unique_ptr<MemoryProbe> makeSystemMemoryProbe(const QString& procRoot,
                                                   const QString& cgroupRoot) {
    return std::make_unique<SystemMemoryProbe>(procRoot, cgroupRoot);
}

}  // namespace orv
