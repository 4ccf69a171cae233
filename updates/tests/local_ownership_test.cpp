/*
 * Builds real files, directories, links and access lists in a temporary tree and checks which of
 * them verifyLocalOwnership accepts and which readCheckedFile will read. The fixture's helpers
 * create entries below root_ with exact modes, and each table row uses them to prepare one path.
 * The loop moves root_ to a new directory before it prepares a row, so equal names in different
 * rows don't collide. A row also states whether a directory is expected and whether the check
 * should pass.
 */
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <functional>

#include <QDir>
#include <QFile>
#include <QProcess>
#include <QTemporaryDir>

#include "updates/installation/local_ownership.h"

namespace {

using orv::updates::readCheckedFile;
using orv::updates::verifyLocalOwnership;

// Runs as the unprivileged test user: root would pass every check.
class LocalOwnershipTest : public ::testing::Test {
public:
    void SetUp() override {
        ASSERT_NE(::geteuid(), 0u) << "ownership checks must run as the unprivileged test user";
        ASSERT_TRUE(temp_.isValid());
        // A symbolic-link ancestor is refused by the code under test, so links in the temporary
        // path must be resolved first; otherwise the rows that should pass would fail wherever the
        // temporary directory is reached through a link.
        base_ = QDir(temp_.path()).canonicalPath();
        root_ = base_;
    }

    QString path(const QString& relative) const { return root_ + "/" + relative; }

    // The mode is set in a second step because mkdir filters its mode through the umask: with a
    // umask of 022, asking for 0777 would give 0755 and the world-writable rows would test
    // nothing.
    QString directory(const QString& relative, mode_t mode = 0700) const {
        const QString full = path(relative);
        EXPECT_EQ(::mkdir(QFile::encodeName(full).constData(), 0700), 0) << qPrintable(full);
        EXPECT_EQ(::chmod(QFile::encodeName(full).constData(), mode), 0);
        return full;
    }

    QString file(const QString& relative, mode_t mode = 0600) const {
        const QString full = path(relative);
        QFile out(full);
        EXPECT_TRUE(out.open(QIODevice::WriteOnly));
        out.write("content");
        out.close();
        EXPECT_EQ(::chmod(QFile::encodeName(full).constData(), mode), 0);
        return full;
    }

    static void setAcl(const QString& entry, const QString& target) {
        QProcess process;
        process.start("setfacl", {"-m", entry, target});
        ASSERT_TRUE(process.waitForFinished(10000));
        ASSERT_EQ(process.exitCode(), 0) << process.readAllStandardError().constData();
    }

    QTemporaryDir temp_;
    QString base_;
    QString root_;  // each case works in a fresh private directory of its own
};

TEST_F(LocalOwnershipTest, OwnershipRules) {
    struct Case {
        const char* name;
        // Runs inside the loop rather than when the table is built, since root_ then points to the
        // row's own directory. It returns the path to check.
        std::function<QString(LocalOwnershipTest&)> prepare;
        bool expectDirectory;
        // Excuses just the last component: `missing` may be absent, but `no/missing` and
        // `f/missing` are refused even with this set.
        bool allowMissing;
        bool passes;
    };
    using T = LocalOwnershipTest;
    const Case cases[] = {
        {"private file", [](T& t) { return t.file("f"); }, false, false, true},
        {"readable by others", [](T& t) { return t.file("f", 0644); }, false, false, true},
        {"group-writable file", [](T& t) { return t.file("f", 0620); }, false, false, false},
        {"other-writable directory", [](T& t) { return t.directory("d", 0702); }, true, false,
         false},
        {"private directory", [](T& t) { return t.directory("d"); }, true, false, true},
        {"non-sticky world-writable ancestor",
         [](T& t) {
             t.directory("open", 0777);
             return t.file("open/f");
         },
         false, false, false},
        {"sticky world-writable ancestor",
         [](T& t) {
             // The sticky bit stops other users from renaming or deleting entries they don't own,
             // so a world-writable ancestor is acceptable with it.
             t.directory("open", 01777);
             return t.file("open/f");
         },
         false, false, true},
        {"access-list write entry for another user",
         [](T& t) {
             const QString f = t.file("f");
             // setfacl recalculates the mask, which stat shows as the group bits: 0600 with this
             // entry reads as 0620, and with the read entry of the next row as 0640.
             setAcl("u:nobody:w", f);
             return f;
         },
         false, false, false},
        {"access-list read entry for another user",
         [](T& t) {
             const QString f = t.file("f");
             setAcl("u:nobody:r", f);
             return f;
         },
         false, false, true},
        {"access-list write entry on an ancestor",
         [](T& t) {
             setAcl("u:nobody:rwx", t.directory("d"));
             return t.file("d/f");
         },
         false, false, false},
        {"second hard link",
         [](T& t) {
             const QString f = t.file("f");
             EXPECT_EQ(::link(QFile::encodeName(f).constData(),
                              QFile::encodeName(t.path("g")).constData()),
                       0);
             return f;
         },
         false, false, false},
        {"symbolic-link ancestor",
         [](T& t) {
             t.directory("real");
             t.file("real/f");
             EXPECT_TRUE(QFile::link(t.path("real"), t.path("link")));
             return t.path("link/f");
         },
         false, false, false},
        {"symbolic-link target",
         [](T& t) {
             EXPECT_TRUE(QFile::link(t.file("f"), t.path("link")));
             return t.path("link");
         },
         false, false, false},
        {"missing file, allowed", [](T& t) { return t.path("missing"); }, false, true, true},
        {"missing file, not allowed", [](T& t) { return t.path("missing"); }, false, false, false},
        {"missing directory, allowed", [](T& t) { return t.path("missing"); }, true, true, true},
        {"missing file in a missing directory", [](T& t) { return t.path("no/missing"); }, false,
         true, false},
        {"missing below a file", [](T& t) { return t.file("f") + "/missing"; }, false, true, false},
        {"directory where a file is expected", [](T& t) { return t.directory("d"); }, false, false,
         false},
        {"file where a directory is expected", [](T& t) { return t.file("f"); }, true, false,
         false},
        {"trailing slash", [](T& t) { return t.directory("d") + "/"; }, true, false, false},
        {"dot-dot segment",
         [](T& t) {
             // The directory exists and is private, so the refusal comes from the spelling of the
             // path alone.
             t.directory("d");
             return t.path("d/../d");
         },
         true, false, false},
        {"relative path", [](T&) { return QString("d"); }, true, true, false},
        {"owned by root", [](T&) { return QString("/etc/passwd"); }, false, false, false},
    };
    int index = 0;
    for (const Case& c : cases) {
        // path() builds on root_, so without this reset case1 would be created inside case0 and
        // later rows would nest deeper and deeper.
        root_ = base_;
        root_ = directory(QString("case%1").arg(index++));
        const QString target = c.prepare(*this);
        const auto result = verifyLocalOwnership(target, c.expectDirectory, c.allowMissing);
        EXPECT_EQ(result.ok(), c.passes) << c.name;
        if (!result.ok()) {
            EXPECT_EQ(result.error(),
                      (orv::Error{"local-ownership", "Local installation ownership unavailable"}))
                << c.name;
        }
    }
}

TEST_F(LocalOwnershipTest, CheckedFilesAreReadFromOneDescriptor) {
    // The limit is inclusive: "content" has 7 bytes, so 7 returns it, while 6 yields nothing
    // instead of a shortened text.
    EXPECT_EQ(readCheckedFile(file("f"), 7), QByteArray("content"));
    EXPECT_EQ(readCheckedFile(path("f"), 6), std::nullopt);
    ASSERT_TRUE(QFile::link(path("f"), path("link")));
    EXPECT_EQ(readCheckedFile(path("link"), 100), std::nullopt);
    EXPECT_EQ(readCheckedFile(file("open", 0666), 100), std::nullopt);
}

}  // namespace
