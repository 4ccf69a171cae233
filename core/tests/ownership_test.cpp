/*
 * Checks on real files which directories and files count as private to the current user, and that
 * refused ones give one and the same error. Each test gets a fresh temporary directory through the
 * fixture. The case tables hold functions that build a place only when the loop reaches it, and
 * the path they return goes to the function under test. The access-list cases need the setfacl
 * program and a file system that supports access lists.
 */
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <functional>

#include <QDir>
#include <QFile>
#include <QProcess>
#include <QTemporaryDir>

#include "core/platform/ownership.h"

namespace {

// Runs as the unprivileged test user: root would pass every check.
class OwnershipTest : public ::testing::Test {
public:
    void SetUp() override {
        ASSERT_NE(::geteuid(), 0u) << "ownership checks must run as the unprivileged test user";
        ASSERT_TRUE(temp_.isValid());
        // Canonical, so that expected paths equal the ones the code under test returns even when
        // the temporary directory lies behind a symbolic link.
        base_ = QDir(temp_.path()).canonicalPath();
    }

    QString path(const QString& relative) const { return base_ + "/" + relative; }

    QString makeDirectory(const QString& relative, mode_t mode = 0700) const {
        const QString full = path(relative);
        EXPECT_EQ(::mkdir(QFile::encodeName(full).constData(), mode), 0) << qPrintable(full);
        // mkdir applies the umask, chmod does not: with umask 022 the wanted 0770 would come out
        // as 0750.
        EXPECT_EQ(::chmod(QFile::encodeName(full).constData(), mode), 0);
        return full;
    }

    QString makeFile(const QString& relative, mode_t mode = 0600) const {
        const QString full = path(relative);
        QFile file(full);
        EXPECT_TRUE(file.open(QIODevice::WriteOnly));
        file.write("x");
        file.close();
        EXPECT_EQ(::chmod(QFile::encodeName(full).constData(), mode), 0);
        return full;
    }

    static void run(const QString& program, const QStringList& arguments) {
        QProcess process;
        process.start(program, arguments);
        // A failed assertion leaves only this function; the calling test goes on, already marked
        // as failed.
        ASSERT_TRUE(process.waitForFinished(10000)) << qPrintable(program);
        ASSERT_EQ(process.exitCode(), 0)
            << qPrintable(program) << " " << process.readAllStandardError().constData();
    }

    static mode_t modeOf(const QString& full) {
        struct stat status {};
        // lstat reports on a link itself, not its target; 07777 keeps the set-ID and sticky bits
        // beside the permissions.
        EXPECT_EQ(::lstat(QFile::encodeName(full).constData(), &status), 0);
        return status.st_mode & 07777;
    }

    static bool isLocalOwnership(const orv::Result<QJsonObject>& result) {
        return !result.ok() && result.error() == orv::localOwnershipError();
    }

    QTemporaryDir temp_;
    QString base_;
};

TEST_F(OwnershipTest, RefusesDirectoriesThatAreNotPrivate) {
    struct Case {
        const char* name;
        std::function<QString(OwnershipTest&)> prepare;
    };
    const Case cases[] = {
        {"group-readable", [](OwnershipTest& t) { return t.makeDirectory("open", 0750); }},
        {"symbolic link to a private directory",
         [](OwnershipTest& t) {
             const QString real = t.makeDirectory("real");
             EXPECT_TRUE(QFile::link(real, t.path("link")));
             return t.path("link");
         }},
        {"access-list entry for another user",
         [](OwnershipTest& t) {
             const QString full = t.makeDirectory("acl");
             run("setfacl", {"-m", "u:nobody:r", full});
             return full;
         }},
        {"access-list entry hidden by the mask",
         [](OwnershipTest& t) {
             const QString full = t.makeDirectory("masked");
             run("setfacl", {"-m", "u:nobody:rx", full});
             // On a directory with an access list, chmod sets the mask, so the mode reads 0700
             // again while the entry for nobody remains; a look at the mode alone would accept
             // this.
             EXPECT_EQ(::chmod(QFile::encodeName(full).constData(), 0700), 0);
             return full;
         }},
        {"default access list for another user",
         [](OwnershipTest& t) {
             const QString full = t.makeDirectory("inherits");
             // A default list gives nobody no access here, only to entries made inside later, and
             // it leaves the mode at 0700.
             run("setfacl", {"-d", "-m", "u:nobody:rwx", full});
             return full;
         }},
        {"group-writable ancestor",
         [](OwnershipTest& t) {
             // The data directory is itself 0700, but write access to its parent lets the group
             // rename or replace it.
             t.makeDirectory("shared", 0770);
             return t.makeDirectory("shared/data");
         }},
        {"world-writable directory of root", [](OwnershipTest&) { return QStringLiteral("/tmp"); }},
        {"regular file", [](OwnershipTest& t) { return t.makeFile("plain"); }},
        {"relative path", [](OwnershipTest&) { return QStringLiteral("relative/data"); }},
        {"root of the file system", [](OwnershipTest&) { return QStringLiteral("/"); }},
        {"missing parent", [](OwnershipTest& t) { return t.path("missing/data"); }},
    };
    for (const Case& c : cases) {
        // Built once and tried both ways: allowing creation must not turn a refusal into success.
        const QString target = c.prepare(*this);
        EXPECT_TRUE(isLocalOwnership(orv::ensurePrivateDirectory(target, false))) << c.name;
        EXPECT_TRUE(isLocalOwnership(orv::ensurePrivateDirectory(target, true))) << c.name;
    }
    // Refused places are never repaired.
    EXPECT_EQ(modeOf(path("open")), 0750u);
    EXPECT_FALSE(QFileInfo::exists(path("missing")));
}

TEST_F(OwnershipTest, CreatesOnlyTheLastLevelPrivately) {
    const QString target = path("data");
    EXPECT_TRUE(isLocalOwnership(orv::ensurePrivateDirectory(target, false)));
    EXPECT_FALSE(QFileInfo::exists(target));

    const auto created = orv::ensurePrivateDirectory(target, true);
    ASSERT_TRUE(created.ok());
    EXPECT_EQ(created.value().value("directory").toString(), target);
    struct stat status {};
    ASSERT_EQ(::lstat(QFile::encodeName(target).constData(), &status), 0);
    EXPECT_TRUE(S_ISDIR(status.st_mode));
    EXPECT_EQ(status.st_mode & 07777, 0700u);
    EXPECT_EQ(status.st_uid, ::geteuid());

    // An existing private directory passes as it is, with or without create.
    EXPECT_TRUE(orv::ensurePrivateDirectory(target, false).ok());
    EXPECT_TRUE(orv::ensurePrivateDirectory(target + "/", true).ok());

    // This would need two new levels, and the refusal must not leave the first one behind.
    EXPECT_TRUE(isLocalOwnership(orv::ensurePrivateDirectory(path("a/b"), true)));
    EXPECT_FALSE(QFileInfo::exists(path("a")));
}

TEST_F(OwnershipTest, NewDirectoryDropsInheritedAccess) {
    const QString parent = makeDirectory("parent");
    // A directory made in here starts with the entry for nobody, which creation has to take away.
    run("setfacl", {"-d", "-m", "u:nobody:rwx", parent});
    const auto created = orv::ensurePrivateDirectory(parent + "/data", true);
    ASSERT_TRUE(created.ok());
    EXPECT_EQ(modeOf(parent + "/data"), 0700u);
    // The mode is no proof by itself, since a masked entry also shows 0700, so the access is
    // checked as well.
    EXPECT_TRUE(orv::ensureOwnerOnlyAccess(parent + "/data", false));
}

TEST_F(OwnershipTest, CanonicalisesTheParentChainBeforeWalkingIt) {
    makeDirectory("real");
    ASSERT_TRUE(QFile::link(path("real"), path("alias")));
    // x does not exist, so the dots have to be worked out in the text first, giving alias/data;
    // the link then leads to real/data.
    const auto result = orv::ensurePrivateDirectory(path("alias/./x/../data"), true);
    ASSERT_TRUE(result.ok());
    EXPECT_EQ(result.value().value("directory").toString(), path("real/data"));
    EXPECT_TRUE(QFileInfo(path("real/data")).isDir());
}

TEST_F(OwnershipTest, VerifiesPrivateFiles) {
    // A missing file passes, while a link to one, as in the first case below, does not.
    EXPECT_TRUE(orv::verifyPrivateFile(path("missing")).ok());
    EXPECT_EQ(orv::verifyPrivateFile(makeFile("good")).value(), QJsonObject{});

    struct Case {
        const char* name;
        std::function<QString(OwnershipTest&)> prepare;
    };
    const Case cases[] = {
        {"dangling symbolic link",
         [](OwnershipTest& t) {
             EXPECT_TRUE(QFile::link(t.path("nowhere"), t.path("dangling")));
             return t.path("dangling");
         }},
        {"symbolic link to a private file",
         [](OwnershipTest& t) {
             EXPECT_TRUE(QFile::link(t.makeFile("target"), t.path("pointer")));
             return t.path("pointer");
         }},
        {"second hard link",
         [](OwnershipTest& t) {
             const QString full = t.makeFile("twice");
             EXPECT_EQ(::link(QFile::encodeName(full).constData(),
                              QFile::encodeName(t.path("twice-again")).constData()),
                       0);
             return full;
         }},
        {"group-readable", [](OwnershipTest& t) { return t.makeFile("open", 0640); }},
        {"access-list entry for another user",
         [](OwnershipTest& t) {
             const QString full = t.makeFile("acl");
             run("setfacl", {"-m", "u:nobody:r", full});
             return full;
         }},
        {"directory", [](OwnershipTest& t) { return t.makeDirectory("folder"); }},
        {"named pipe",
         [](OwnershipTest& t) {
             // Its mode is right, but it is no regular file, and a plain open for reading would
             // block until a writer came.
             EXPECT_EQ(::mkfifo(QFile::encodeName(t.path("fifo")).constData(), 0600), 0);
             return t.path("fifo");
         }},
    };
    for (const Case& c : cases) {
        EXPECT_TRUE(isLocalOwnership(orv::verifyPrivateFile(c.prepare(*this)))) << c.name;
    }
}

TEST_F(OwnershipTest, ApplyMakesAFileOwnerOnly) {
    const QString full = makeFile("file", 0644);
    run("setfacl", {"-m", "u:nobody:rw", full});
    // The entry for nobody raises the mask, so the mode is 0664 by now. Without the flag the call
    // reports failure; with it the file ends at 0600.
    EXPECT_FALSE(orv::ensureOwnerOnlyAccess(full, false));
    EXPECT_TRUE(orv::ensureOwnerOnlyAccess(full, true));
    EXPECT_EQ(modeOf(full), 0600u);
    EXPECT_TRUE(orv::verifyPrivateFile(full).ok());

    // A missing path and a link both give true, even where the link leads to a good file.
    EXPECT_TRUE(orv::isReparsePointOrMissing(path("none")));
    ASSERT_TRUE(QFile::link(full, path("link")));
    EXPECT_TRUE(orv::isReparsePointOrMissing(path("link")));
    EXPECT_FALSE(orv::isReparsePointOrMissing(full));
    EXPECT_EQ(orv::currentUserSid(0), ::geteuid());
}

}  // namespace
