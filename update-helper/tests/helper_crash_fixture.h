#pragma once

#include <sqlite3.h>
#include <sys/stat.h>
#include <sys/xattr.h>
#include <unistd.h>

#include <optional>

#include <QHash>
#include <QRegularExpression>
#include <QStandardPaths>

#include "update-helper/tests/helper_release_fixture.h"

namespace orv::test {

// A commit of a state file (operation.json or state.json) in a run traced by strace: the system
// call that renamed the new file into place, how many calls of that name the run had made up to
// and with it, and the file's name.
struct StateCommit {
    QString call;
    int ordinal = 0;
    QString file;

    bool operator==(const StateCommit&) const = default;
};

// Whether the directory is the user's own and no other user may change it or a directory above
// it, as the launcher requires of a helper's path (which also refuses access lists that let
// others write; any extended access list counts as such here).
inline bool othersCannotChange(const QString& directory) {
    if (!directory.startsWith('/')) return false;
    const QString start = QDir::cleanPath(directory);
    for (QString current = start;; current = QFileInfo(current).path()) {
        struct stat status {};
        const QByteArray native = QFile::encodeName(current);
        if (::lstat(native.constData(), &status) != 0 || S_ISLNK(status.st_mode)) return false;
        const bool own = status.st_uid == ::geteuid();
        if (!own && (current == start || status.st_uid != 0)) return false;
        if ((status.st_mode & (S_IWGRP | S_IWOTH)) != 0) return false;
        if (::lgetxattr(native.constData(), "system.posix_acl_access", nullptr, 0) > 0)
            return false;
        if (current == "/") return true;
    }
}

// The launcher refuses a helper below the shared temporary directory, which every user may
// write: while it lives, temporary directories go into the user's home when that one will do.
// Built before the sandbox it is meant for, as the first base of the test.
class HomeTemporaryDirectory {
public:
    HomeTemporaryDirectory()
        : wasSet_(qEnvironmentVariableIsSet("TMPDIR")), before_(qgetenv("TMPDIR")) {
        const QString home = qEnvironmentVariable("HOME");
        if (othersCannotChange(home)) qputenv("TMPDIR", QFile::encodeName(home));
    }
    ~HomeTemporaryDirectory() {
        if (wasSet_) {
            qputenv("TMPDIR", before_);
        } else {
            qunsetenv("TMPDIR");
        }
    }

private:
    bool wasSet_;
    QByteArray before_;
};

// The release road with the real launcher as orv-settings, strace to stop a program at any of its
// commits with SIGKILL, and kept copies of the installation to go back to between the stops.
class HelperCrashTest : private HomeTemporaryDirectory, public HelperReleaseTest {
protected:
    void SetUp() override {
        HelperReleaseTest::SetUp();
        if (IsSkipped() || HasFatalFailure()) return;
        if (!othersCannotChange(helper_)) {
            GTEST_SKIP() << "no directory here that the launcher trusts";
        }
        strace_ = QStandardPaths::findExecutable("strace");
        if (strace_.isEmpty()) GTEST_SKIP() << "strace is missing: scripts/setup.sh installs it";
    }

    // The installed collector saves two printers, approves the release and hands it over to a
    // recording stand-in; then the real helper takes the stand-in's place. The operation's id.
    QString handOver(const Published& published) {
        const QString id = handOverToStandIn(published, [&] {
            for (const int printer : {1, 2}) {
                const QJsonObject saved = request(
                    "printers.save",
                    {{"generation", 0},
                     {"config", QJsonObject{{"id", QString("p%1").arg(printer)},
                                            {"name", QString("Printer %1").arg(printer)},
                                            {"host", QString("127.0.0.%1").arg(printer)},
                                            {"port", 9},
                                            {"version", "2c"}}},
                     {"credentials", QJsonObject{{"version", "2c"}, {"community", "public"}}}});
                EXPECT_TRUE(saved.contains("result")) << compact(saved).toStdString();
            }
        });
        if (id.isEmpty()) return {};
        EXPECT_EQ(operation().value("phase"), "quiescing");
        putRealHelperBack();
        return id;
    }

    // What an update may change beside the state: the application, the profile and their work
    // trees, and the hand-over names beside the profile.
    QStringList installationEntries() const {
        QStringList entries{"app", "data"};
        for (const QString& name :
             QDir(root_).entryList({"app.hlu-*", "data.hlu-*", ".orv-update-lock-*"},
                                   QDir::AllEntries | QDir::Hidden | QDir::System)) {
            entries.append(name);
        }
        return entries;
    }

    // The second names of collector.lock files that hand-overs left beside the profile.
    QStringList handOverNames() const {
        return QDir(root_).entryList({".orv-update-lock-*"}, QDir::AllEntries | QDir::Hidden);
    }

    // Copies of the application, the profile and the update state as they stand.
    void keep(const QString& name) const {
        const QString kept = root_ + "/kept/" + name;
        ASSERT_TRUE(QDir().mkpath(kept));
        ASSERT_EQ(QProcess::execute("cp", {"-a", root_ + "/app", data(), state_, kept}), 0);
    }

    // Puts the kept copies back, once no program of the installation runs any more; whatever
    // later runs left beside them goes.
    void restore(const QString& name) const {
        ASSERT_TRUE(waitUntil([&] { return processesUnder(root_).isEmpty(); }, kStartMs));
        for (const QString& entry : installationEntries()) {
            const QString path = root_ + "/" + entry;
            const QFileInfo info(path);
            if (!info.exists() && !info.isSymLink()) continue;
            if (info.isDir() && !info.isSymLink()) {
                ASSERT_TRUE(QDir(path).removeRecursively()) << qPrintable(path);
            } else {
                ASSERT_TRUE(QFile::remove(path)) << qPrintable(path);
            }
        }
        ASSERT_TRUE(QDir(state_).removeRecursively());
        const QString kept = root_ + "/kept/" + name;
        ASSERT_EQ(QProcess::execute("cp", {"-a", kept + "/app", kept + "/data", root_}), 0);
        ASSERT_EQ(QProcess::execute("cp", {"-a", kept + "/update-state", QFileInfo(state_).path()}),
                  0);
    }

    // The program run by strace, which records every rename in the trace file and, given a
    // commit, kills the program with SIGKILL as it enters the call that would make it.
    ProgramRun traced(const QString& trace, const std::optional<StateCommit>& stop,
                      const QString& program, const QStringList& arguments) const {
        QStringList options{"-qq", "-o", trace, "-e", "trace=rename,renameat,renameat2"};
        if (stop) {
            options << "-e"
                    << QString("inject=%1:signal=KILL:when=%2").arg(stop->call).arg(stop->ordinal);
        }
        // LeakSanitizer stops the world through ptrace, which the tracer already holds.
        QProcessEnvironment environment = sandbox_.environment();
        const QString sanitizer = environment.value("ASAN_OPTIONS");
        environment.insert("ASAN_OPTIONS", sanitizer.isEmpty() ? QString("detect_leaks=0")
                                                               : sanitizer + ":detect_leaks=0");
        return runProgram(strace_, options + QStringList{program} + arguments, environment);
    }

    // The commits of state files in a trace, in order; the last of them did not happen when the
    // program was killed entering it.
    QList<StateCommit> commitsIn(const QString& trace) const {
        static const QRegularExpression call("^(rename|renameat|renameat2)\\(");
        static const QRegularExpression quoted("\"((?:[^\"\\\\]|\\\\.)*)\"");
        QList<StateCommit> commits;
        QHash<QString, int> calls;
        for (const QString& line : QString::fromUtf8(readAll(trace)).split('\n')) {
            const QRegularExpressionMatch named = call.match(line);
            if (!named.hasMatch()) continue;
            const int ordinal = ++calls[named.captured(1)];
            QString target;
            for (const QRegularExpressionMatch& path : quoted.globalMatch(line)) {
                target = path.captured(1);
            }
            for (const char* file : {"operation.json", "state.json"}) {
                if (target == state_ + "/" + file)
                    commits.append({named.captured(1), ordinal, file});
            }
        }
        return commits;
    }

    // How a trace ended: with the program killed entering the commit.
    bool killedAt(const QString& trace, const StateCommit& commit) const {
        const QList<StateCommit> commits = commitsIn(trace);
        return !commits.isEmpty() && commits.last() == commit &&
               readAll(trace).contains("+++ killed by SIGKILL +++");
    }

    // The launcher, as the user opens the settings: it asks the update helper to launch.
    ProgramRun launch() const {
        return runProgram(helper_ + "/orv-settings", {}, sandbox_.environment());
    }

    // The rows of the user's own in a profile: the printers with their configurations and the
    // settings. Read from the files as they are, so that nothing of the profile changes.
    static QStringList profileRows(const QString& profile) {
        QStringList rows;
        sqlite3* db = nullptr;
        const QByteArray uri =
            "file:" + QFile::encodeName(profile) + "/printers.sqlite?immutable=1";
        if (sqlite3_open_v2(uri.constData(), &db, SQLITE_OPEN_READONLY | SQLITE_OPEN_URI,
                            nullptr) == SQLITE_OK) {
            for (const char* query : {"SELECT id || ' ' || config FROM printers ORDER BY id",
                                      "SELECT value FROM settings ORDER BY id"}) {
                sqlite3_stmt* statement = nullptr;
                if (sqlite3_prepare_v2(db, query, -1, &statement, nullptr) != SQLITE_OK) {
                    rows.append(QString("failed: ") + query);
                    continue;
                }
                while (sqlite3_step(statement) == SQLITE_ROW) {
                    rows.append(QString::fromUtf8(
                        reinterpret_cast<const char*>(sqlite3_column_text(statement, 0))));
                }
                sqlite3_finalize(statement);
            }
        }
        sqlite3_close(db);
        return rows;
    }

    // After a launch: one collector answers, running the old build over a rolled-back or intact
    // old pair, or the new build over a completed update; then it is stopped, and the profile
    // holds the rows it held when the update was handed over, its collector.lock under one name.
    // True when it ran the new build.
    bool expectOneEnd(const QString& id, const QStringList& rows) const {
        const QJsonObject settled = operation();
        const QString version =
            runningStatus().value("installed").toObject().value("version").toString();
        const bool updated = version == nextBuild_.value("version").toString();
        EXPECT_TRUE(updated || version == identity_.value("version").toString())
            << "no collector answered; " << compact(settled).toStdString();
        EXPECT_EQ(settled.value("id"), id);
        const QString phase = settled.value("phase").toString();
        if (updated) {
            EXPECT_EQ(phase, "completed") << compact(settled).toStdString();
        } else {
            EXPECT_TRUE(phase == "rolled-back" ||
                        (phase == "failed" && settled.value("helperPhase") == "old-pair-intact"))
                << compact(settled).toStdString();
        }
        EXPECT_EQ(readAll(root_ + "/app/orv-collector"), readAll(updated ? buildB_ : buildA_));
        if (!version.isEmpty()) stopCollector();
        EXPECT_EQ(profileRows(data()), rows);
        EXPECT_EQ(linksOf(data() + "/collector.lock"), 1u);
        return updated;
    }

    QString strace_;
};

}  // namespace orv::test
