// The update state store on a really full volume (a small tmpfs of the test's own): a write that
// does not fit answers "update-state" and leaves the file it would have replaced byte for byte,
// so that operation.json still holds the last good checkpoint; once there is room again the same
// write succeeds.
#include <gtest/gtest.h>

#include <functional>

#include <QDir>
#include <QFile>
#include <QJsonDocument>

#include "tests/support/small_volume.h"
#include "updates/installation/state_store.h"

namespace {

using orv::test::SmallVolume;
using orv::updates::StateStore;

constexpr qint64 kPage = 4096;

std::string readRaw(const QString& path) {
    QFile file(path);
    return file.open(QIODevice::ReadOnly) ? file.readAll().toStdString() : "<missing>";
}

// An object of about `size` bytes as compact JSON.
QJsonObject objectOfSize(const char* phase, qsizetype size) {
    return {{"helperPhase", phase}, {"pad", QString(size, 'p')}};
}

TEST(StateStoreFullDiskTest, AWriteThatDoesNotFitKeepsTheLastGoodFile) {
    if (const QString why = SmallVolume::unavailable(); !why.isEmpty()) {
        GTEST_SKIP() << why.toStdString();
    }
    SmallVolume volume(256 * 1024);
    ASSERT_TRUE(volume.error().isEmpty()) << volume.error().toStdString();
    struct Writer {
        const char* file;
        std::function<orv::Result<QJsonObject>(StateStore&, const QJsonObject&)> write;
    };
    const Writer writers[] = {
        {"operation.json", [](StateStore& s, const QJsonObject& o) { return s.writeOperation(o); }},
        {"state.json", [](StateStore& s, const QJsonObject& o) { return s.writeState(o); }}};
    struct Fill {
        const char* name;
        qint64 room;
        qsizetype size;
    };
    // Below Qt's write buffer of 16 KiB, where a buffered save file reports every write done.
    const Fill fills[] = {{"full to the last block", 0, 3000}, {"room for a page", kPage, 12000}};
    const QString directory = volume.path() + "/update-state";
    StateStore store(directory);
    ASSERT_TRUE(store.lock().ok());
    for (const Fill& fill : fills) {
        for (const Writer& writer : writers) {
            SCOPED_TRACE(std::string(fill.name) + ", " + writer.file);
            ASSERT_TRUE(volume.release());
            ASSERT_TRUE(writer.write(store, objectOfSize("snapshot-ready", 500)).ok());
            const std::string before = readRaw(directory + "/" + writer.file);
            const QStringList names = QDir(directory).entryList(QDir::Files | QDir::Hidden);
            ASSERT_TRUE(volume.fill(fill.room));

            const QJsonObject next = objectOfSize("before-app-rename", fill.size);
            const auto written = writer.write(store, next);
            ASSERT_FALSE(written.ok());
            EXPECT_EQ(written.error().code, "update-state");
            EXPECT_EQ(readRaw(directory + "/" + writer.file), before);
            EXPECT_EQ(QDir(directory).entryList(QDir::Files | QDir::Hidden), names);
            EXPECT_EQ(store.read(writer.file).value(), objectOfSize("snapshot-ready", 500));

            ASSERT_TRUE(volume.release());
            ASSERT_TRUE(writer.write(store, next).ok());
            EXPECT_EQ(store.read(writer.file).value(), next);
            EXPECT_EQ(QDir(directory).entryList(QDir::Files | QDir::Hidden), names);
        }
    }
}

}  // namespace
