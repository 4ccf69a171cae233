/*
 * Tests the desktop entry that starts the collector at login, both through updateAutostartEntry
 * and through the desktop shell that uses it. The fixture points the configuration and home
 * variables into a fresh temporary directory, so the user's real autostart directory is not
 * touched. Entries are judged by running them through the desktop tools and by listing what is
 * left in the directory.
 */
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <QCoreApplication>
#include <QDir>
#include <QFile>
#include <QFileInfo>
#include <QProcess>
#include <QTemporaryDir>

#include "service/platform/autostart_entry.h"
#include "service/platform/desktop_shell.h"
#include "tests/support/desktop_fake.h"
#include "tests/support/peer_env.h"

namespace {

// The two expected failures: the first when the autostart directory cannot be reached, the second
// when the entry itself cannot be written or removed. Tests compare whole errors, so the message
// text counts as well.
const orv::Error cannotOpen{"startup", "Cannot open current-user login registration"};
const orv::Error cannotUpdate{"startup", "Cannot update current-user login registration"};

QByteArray readAll(const QString& path) {
    QFile file(path);
    return file.open(QIODevice::ReadOnly) ? file.readAll() : QByteArray();
}

// Environment variables belong to the process, not to a test. SetUp sets both again each time,
// which is why a test may change or unset them without restoring them.
class AutostartTest : public ::testing::Test {
public:
    void SetUp() override {
        ASSERT_TRUE(temp_.isValid());
        // Resolves symbolic links in the temporary path, so that paths built from it have one
        // spelling.
        root_ = QDir(temp_.path()).canonicalPath();
        // Only the name is formed here. The directory does not exist yet, so the code under test
        // has to create the missing levels itself.
        autostart_ = root_ + "/config/autostart";
        qputenv("XDG_CONFIG_HOME", QFile::encodeName(root_ + "/config"));
        qputenv("HOME", QFile::encodeName(root_ + "/home"));
    }

    QString entryPath(const QString& dataDirectory) const {
        return autostart_ + "/" + orv::loginRegistrationName(dataDirectory) + ".desktop";
    }

    // Hidden and system entries are included so that a leftover temporary file shows up under any
    // name.
    static QStringList entryNames(const QString& directory) {
        return QDir(directory).entryList(QDir::AllEntries | QDir::Hidden | QDir::System |
                                         QDir::NoDotAndDotDot);
    }

    // What a desktop would start for the entry: gio parses and launches it.
    static QStringList launch(const QString& entry, const QString& record) {
        // A record from an earlier launch would satisfy the wait below at once and hide a program
        // that never started.
        QFile::remove(record);
        QProcess gio;
        QProcessEnvironment environment = QProcessEnvironment::systemEnvironment();
        environment.insert("ORV_ARGV_RECORD", record);
        gio.setProcessEnvironment(environment);
        gio.start("gio", {"launch", entry});
        // EXPECT is used because ASSERT returns without a value and cannot stand in a function
        // that returns a list.
        EXPECT_TRUE(gio.waitForFinished(10000));
        EXPECT_EQ(gio.exitCode(), 0) << gio.readAllStandardError().constData();
        if (gio.exitCode() != 0) return {};
        // gio can finish before the program it launched has written its arguments, so the record
        // is awaited separately. An empty list is returned on a timeout and fails the caller's
        // comparison.
        if (!orv::test::waitUntil([&] { return QFile::exists(record); }, 10000)) return {};
        QStringList arguments;
        for (const QByteArray& argument : readAll(record).split('\0')) {
            arguments.append(QString::fromUtf8(argument));
        }
        // Every argument is followed by a null byte, so the split yields an empty piece at the
        // end: "a\0b\0" gives "a", "b" and "".
        arguments.removeLast();
        return arguments;
    }

protected:
    QTemporaryDir temp_;
    QString root_;
    QString autostart_;
};

TEST_F(AutostartTest, NameIsTheDigestOfTheExactDirectoryText) {
    // Fixed expected names guard against a change of the digest: with another name, an entry
    // written earlier would no longer be found for removal.
    EXPECT_EQ(orv::loginRegistrationName("/srv/orv"), "ORVHarborlampNative-c86481c1f20bffd5");
    EXPECT_EQ(orv::loginRegistrationName("/srv/ORV"), "ORVHarborlampNative-a9191b6cfde222d6");
    // A trailing slash gives another name, so callers must always pass the directory in the same
    // spelling.
    EXPECT_NE(orv::loginRegistrationName("/srv/orv/"), orv::loginRegistrationName("/srv/orv"));
}

// Hostile names may neither break the entry nor change the command it starts.
TEST_F(AutostartTest, EntryStartsExactlyTheProgramWithItsDataDirectory) {
    // No '%' in the program's own path: GLib's loader looks for the program before it undoes
    // "%%", so it would refuse such an entry.
    const QString hostileBin = root_ + "/bin $`\"f\\ 'x'";
    ASSERT_TRUE(QDir().mkpath(hostileBin));
    const QString plainProgram = orv::test::sourcePath("tests/peers/record-argv.sh");
    const QString hostileProgram = hostileBin + "/record u";
    ASSERT_TRUE(QFile::copy(plainProgram, hostileProgram));
    // The copy is a script, which its interpreter must be able to read as well as execute.
    ASSERT_TRUE(QFile::setPermissions(hostileProgram, QFile::ReadOwner | QFile::ExeOwner));

    // Each case aims at one layer of quoting: quotes and backslashes for the entry's string rules,
    // dollar signs and backquotes for shell expansion, and percent signs for field codes. An
    // unescaped "%f" would vanish or become a file name, and "$HOME" must arrive as those five
    // characters.
    const struct {
        QString program;
        QString dataDirectory;
    } cases[] = {
        {plainProgram, root_ + "/ORV Harborlamp Native"},
        {plainProgram, "/tmp/it's \"quoted\" and 'single'"},
        {plainProgram, "/tmp/$HOME and ${PATH} and $(id)"},
        {plainProgram, "/tmp/`id` and ``"},
        {plainProgram, "/tmp/100% %f %U %% %"},
        {plainProgram, "/tmp/back\\slash\\\\twice and trailing\\"},
        {plainProgram, "C:\\Users\\x\\\"q\\\""},
        {plainProgram, "/tmp/jos\u00e9 \u2713 ;&|<>*?#~=[]{}"},
        {hostileProgram, "/tmp/a \"b\" $c `d` %e \\f"},
    };
    const QString record = root_ + "/argv";
    for (const auto& entry : cases) {
        SCOPED_TRACE(entry.dataDirectory.toStdString());
        const auto result =
            orv::updateAutostartEntry(autostart_, entry.program, entry.dataDirectory, true);
        ASSERT_TRUE(result.ok()) << qPrintable(result.error().message);
        const QString path = entryPath(entry.dataDirectory);

        QProcess validate;
        validate.setProcessChannelMode(QProcess::MergedChannels);
        validate.start("desktop-file-validate", {path});
        ASSERT_TRUE(validate.waitForFinished(10000));
        // A zero exit status alone is not enough, since the validator can print warnings or hints
        // and still succeed; hence the check for empty output.
        EXPECT_EQ(validate.exitCode(), 0);
        EXPECT_EQ(validate.readAll(), QByteArray()) << readAll(path).constData();

        // Compared as one joined text, so a failure prints both command lines in full. A data
        // directory split at a space would give more than three lines.
        EXPECT_EQ(launch(path, record).join('\n').toStdString(),
                  QStringList({entry.program, "--data-dir", entry.dataDirectory})
                      .join('\n')
                      .toStdString())
            << readAll(path).constData();
        // Removing the entry also proves that it was a plain file at the expected path, and each
        // case starts with none.
        ASSERT_TRUE(QFile::remove(path));
    }
}

TEST_F(AutostartTest, ShellWritesItsOwnEntryAndRemovesIt) {
    const QString dataDirectory = root_ + "/data";
    auto shell = orv::createDesktopShell(dataDirectory, false);
    const QString path = entryPath(dataDirectory);

    ASSERT_TRUE(shell->setStartAtLogin(true).ok());
    const QByteArray content = readAll(path);
    EXPECT_TRUE(content.startsWith("[Desktop Entry]\n")) << content.constData();
    // The temporary path needs no escaping, so the expected line is simply both paths in double
    // quotes.
    EXPECT_TRUE(content.contains("\nExec=\"" + QCoreApplication::applicationFilePath().toUtf8() +
                                 "\" --data-dir \"" + dataDirectory.toUtf8() + "\"\n"))
        << content.constData();
    // Neither the group nor others may read the entry, which reveals the data directory.
    EXPECT_EQ(QFileInfo(path).permissions() & (QFile::ReadGroup | QFile::ReadOther), 0);
    // Exactly one name is left, so a write through a temporary file must not leave that file
    // behind.
    EXPECT_EQ(entryNames(autostart_), QStringList({QFileInfo(path).fileName()}));

    // Enabled twice is still one whole entry.
    ASSERT_TRUE(shell->setStartAtLogin(true).ok());
    EXPECT_EQ(readAll(path), content);
    EXPECT_EQ(entryNames(autostart_).size(), 1);

    ASSERT_TRUE(shell->setStartAtLogin(false).ok());
    EXPECT_FALSE(QFile::exists(path));
    // Nothing to remove is no failure.
    EXPECT_TRUE(shell->setStartAtLogin(false).ok());
}

TEST_F(AutostartTest, RelativeConfigHomeFallsBackToTheHomeDirectory) {
    // A relative value is to be ignored, as if the variable were not set, so the entry belongs
    // under .config in HOME.
    qputenv("XDG_CONFIG_HOME", "relative/config");
    const QString dataDirectory = root_ + "/data";
    ASSERT_TRUE(orv::createDesktopShell(dataDirectory, false)->setStartAtLogin(true).ok());
    EXPECT_TRUE(QFile::exists(root_ + "/home/.config/autostart/" +
                              orv::loginRegistrationName(dataDirectory) + ".desktop"));
}

// A line break inside a value would end the Exec line and let the rest pass as a key of its own,
// as the first case tries with a second Exec. The other cases cover tab, delete, a control
// character above ASCII and carriage return.
TEST_F(AutostartTest, ControlCharactersAreRefusedBeforeAnythingChanges) {
    const QString program = orv::test::sourcePath("tests/peers/record-argv.sh");
    for (const QString& dataDirectory :
         {QString("/tmp/a\nExec=/bin/evil"), QString("/tmp/tab\there"), QString("/tmp/del\x7f"),
          QString("/tmp/c1\u0085"), QString("/tmp/cr\r")}) {
        // Removal must refuse the same names as writing does, although it writes no entry text.
        for (const bool enable : {true, false}) {
            const auto result =
                orv::updateAutostartEntry(autostart_, program, dataDirectory, enable);
            ASSERT_FALSE(result.ok());
            EXPECT_EQ(result.error(), cannotUpdate);
        }
    }
    // The program path is held to the same rule as the data directory.
    const auto program_result =
        orv::updateAutostartEntry(autostart_, "/opt/orv\n/orv-collector", root_ + "/data", true);
    ASSERT_FALSE(program_result.ok());
    EXPECT_EQ(program_result.error(), cannotUpdate);
    // An absent directory also lists as empty, so this holds whether or not the directory was
    // created.
    EXPECT_EQ(entryNames(autostart_), QStringList());
}

TEST_F(AutostartTest, FailuresAreReportedAndLeaveNoPartialFiles) {
    const QString program = orv::test::sourcePath("tests/peers/record-argv.sh");
    const QString dataDirectory = root_ + "/data";

    // The autostart place is taken by a file.
    ASSERT_TRUE(QDir().mkpath(root_ + "/blocked"));
    // A plain file where the directory should be makes it impossible to open or create, for
    // removal as well as for writing.
    QFile blocker(root_ + "/blocked/autostart");
    ASSERT_TRUE(blocker.open(QIODevice::WriteOnly));
    blocker.close();
    for (const bool enable : {true, false}) {
        const auto result =
            orv::updateAutostartEntry(root_ + "/blocked/autostart", program, dataDirectory, enable);
        ASSERT_FALSE(result.ok());
        EXPECT_EQ(result.error(), cannotOpen);
    }
    // With both variables gone there is no base for the autostart directory, and the shell must
    // report that instead of choosing some other place.
    qunsetenv("XDG_CONFIG_HOME");
    qunsetenv("HOME");
    const auto homeless = orv::createDesktopShell(dataDirectory, false)->setStartAtLogin(true);
    ASSERT_FALSE(homeless.ok());
    EXPECT_EQ(homeless.error(), cannotOpen);

    // The entry's own name is taken by a directory that is not empty: neither a write nor a
    // removal can replace it, even for root.
    const QString occupied = entryPath(dataDirectory);
    ASSERT_TRUE(QDir().mkpath(occupied + "/inside"));
    for (const bool enable : {true, false}) {
        // The directory is passed explicitly, so the variables unset above play no part here.
        const auto result = orv::updateAutostartEntry(autostart_, program, dataDirectory, enable);
        ASSERT_FALSE(result.ok());
        EXPECT_EQ(result.error(), cannotUpdate);
    }
    // Only the occupying directory remains, so the failed write has cleaned up whatever it created
    // beside it.
    EXPECT_EQ(entryNames(autostart_), QStringList({QFileInfo(occupied).fileName()}));
}

}  // namespace
