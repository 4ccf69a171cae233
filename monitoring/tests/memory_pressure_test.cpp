/*
 * Checks the memory pressure state machine against scripted readings and a hand-moved clock, then
 * the system probe against made-up proc and cgroup files. In the first half run() plays a script,
 * one character per second, and returns when the flag changed and to what, so a whole timeline is
 * compared as one list. The second half writes small text files under a temporary root and reads
 * them through a probe built anew for each reading.
 */
#include <gtest/gtest.h>

#include <QDir>
#include <QFile>
#include <QFileInfo>
#include <QTemporaryDir>

#include "monitoring/memory_pressure.h"
#include "tests/support/manual_clock.h"

namespace {

using orv::MemoryIndication;

// Plays one indication per tick: 'L' low, 'H' high, '-' neither, 'x' a failed reading.
class ScriptedProbe final : public orv::MemoryProbe {
public:
    ScriptedProbe(std::string script, bool available)
        : script_(std::move(script)), available_(available) {}
    bool available() const override { return available_; }
    std::optional<MemoryIndication> query() override {
        // Past its end the script repeats its last character, so "L" alone stays low for good. It
        // must hold at least one character.
        const char c = position_ < script_.size() ? script_[position_] : script_.back();
        ++position_;
        if (c == 'x') return std::nullopt;
        return MemoryIndication{c == 'L', c == 'H'};
    }

private:
    std::string script_;
    bool available_;
    std::size_t position_ = 0;
};

// Runs one tick per second from t = 0 and returns the times (in s) of each emission with its value.
std::vector<std::pair<int, bool>> run(const std::string& script, int seconds,
                                      bool available = true) {
    orv::test::ManualClock clock;
    const qint64 start = clock.monotonicMs();
    orv::MemoryPressure pressure(std::make_unique<ScriptedProbe>(script, available),
                                 clock.monotonic());
    std::vector<std::pair<int, bool>> emitted;
    // With no receiver object the lambda runs at the moment of the emission, before the clock
    // moves on, so the noted second is that of the current tick.
    QObject::connect(&pressure, &orv::MemoryPressure::sustainedChanged, [&](bool on) {
        emitted.emplace_back(int((clock.monotonicMs() - start) / 1000), on);
    });
    // The bound is inclusive and the first tick comes before any advance, so character n belongs
    // to second n.
    for (int t = 0; t <= seconds; ++t) {
        if (t > 0) clock.advance(1000);
        pressure.tick();
    }
    return emitted;
}

std::string repeat(char c, int n) { return std::string(std::size_t(n), c); }

TEST(MemoryPressure, SustainedStateMachine) {
    using Emissions = std::vector<std::pair<int, bool>>;
    struct Case {
        const char* name;
        std::string script;
        int seconds;
        Emissions expected;
    };
    // Low must last 10 s and high 60 s. In the interrupted case H at 9 discards the low run, which
    // starts over at 10 and reports at 20. In the blip case high from 11 would release at 71, but
    // L at 41 restarts the count at 42, giving 102.
    const std::vector<Case> cases = {
        {"low then between keeps low", repeat('L', 5) + repeat('-', 20), 20, {{10, true}}},
        {"interrupted low restarts", repeat('L', 9) + "H" + repeat('L', 30), 30, {{20, true}}},
        {"failed readings keep the flag", "L" + repeat('x', 30), 30, {{10, true}}},
        {"blip under pressure restarts the release",
         repeat('L', 11) + repeat('H', 30) + "L" + repeat('H', 80),
         110,
         {{10, true}, {102, false}}},
        {"between thresholds never releases",
         repeat('L', 11) + repeat('-', 100),
         110,
         {{10, true}}},
        {"high memory never reports", repeat('H', 30), 30, {}},
    };
    for (const Case& c : cases) EXPECT_EQ(run(c.script, c.seconds), c.expected) << c.name;
}

TEST(MemoryPressure, UnavailableProbeNeverEmits) {
    EXPECT_TRUE(run(repeat('L', 30), 30, false).empty());
    orv::MemoryPressure pressure(std::make_unique<ScriptedProbe>("L", false), [] { return 0; });
    EXPECT_FALSE(pressure.watching());
}

class SystemProbe : public ::testing::Test {
protected:
    QTemporaryDir root;
    void write(const QString& relative, const QByteArray& text) {
        const QString path = root.filePath(relative);
        QDir().mkpath(QFileInfo(path).path());
        QFile file(path);
        // A failed assertion leaves just this helper, not the calling test. The file is flushed
        // and closed at the end of the scope, before a read() can follow.
        ASSERT_TRUE(file.open(QIODevice::WriteOnly | QIODevice::Truncate));
        file.write(text);
    }
    std::optional<MemoryIndication> read() {
        // Availability is judged again from the files as they are now. An empty result means an
        // unavailable probe or a failed query.
        auto probe = orv::makeSystemMemoryProbe(root.filePath("proc"), root.filePath("cgroup"));
        if (!probe->available()) return std::nullopt;
        return probe->query();
    }
    // MemFree stays at 1 kB, so the "plenty" case can be high only if the probe goes by
    // MemAvailable.
    static QByteArray meminfo(qint64 totalMiB, qint64 availableMiB) {
        return "MemTotal: " + QByteArray::number(totalMiB * 1024) +
               " kB\nMemFree: 1 kB\nMemAvailable: " + QByteArray::number(availableMiB * 1024) +
               " kB\n";
    }
};

TEST_F(SystemProbe, ThresholdsFromMeminfoPressureAndCgroup) {
    EXPECT_FALSE(read().has_value()) << "no meminfo: not watching";

    // Five percent of 512 MiB is 25.6 MiB, so 60 MiB is low only through the floor. With 8000 MiB
    // available, a full avg10 of 12.50 still means low, while a some avg10 of 2.00 only takes high
    // away.
    struct Case {
        const char* name;
        qint64 total, available;
        QByteArray pressure;
        bool low, high;
    };
    // 16 GiB total: threshold is 5 % = 819 MiB.
    const std::vector<Case> cases = {
        {"plenty", 16384, 8000, "", false, true},
        {"below five percent", 16384, 800, "", true, false},
        {"between", 16384, 1500, "", false, false},
        {"small machine uses the 64 MiB floor", 512, 60, "", true, false},
        {"stalls make it low", 16384, 8000,
         "some avg10=40.00 avg60=1 avg300=1 total=1\nfull avg10=12.50 avg60=1 avg300=1 total=1\n",
         true, false},
        {"some pressure is not high", 16384, 8000,
         "some avg10=2.00 avg60=1 avg300=1 total=1\nfull avg10=0.00 avg60=1 avg300=1 total=1\n",
         false, false},
    };
    for (const Case& c : cases) {
        write("proc/meminfo", meminfo(c.total, c.available));
        if (c.pressure.isEmpty()) {
            // Without the removal the stalls of an earlier case would still count.
            QFile::remove(root.filePath("proc/pressure/memory"));
        } else {
            write("proc/pressure/memory", c.pressure);
        }
        const auto indication = read();
        ASSERT_TRUE(indication.has_value()) << c.name;
        EXPECT_EQ(indication->low, c.low) << c.name;
        EXPECT_EQ(indication->high, c.high) << c.name;
    }

    // A 1 GiB cgroup with 1000 MiB in use is low whatever the machine has.
    QFile::remove(root.filePath("proc/pressure/memory"));
    write("proc/meminfo", meminfo(16384, 8000));
    write("proc/self/cgroup", "0::/user.slice/app\n");
    // The limit is 1024 MiB, so 1000 MiB in use leave 24 MiB, too little although the machine has
    // 8000. With "max" the machine's figures decide again.
    write("cgroup/user.slice/app/memory.max", "1073741824\n");
    write("cgroup/user.slice/app/memory.current", QByteArray::number(1000LL * 1024 * 1024) + "\n");
    EXPECT_TRUE(read()->low);
    write("cgroup/user.slice/app/memory.max", "max\n");
    EXPECT_TRUE(read()->high);
}

}  // namespace
