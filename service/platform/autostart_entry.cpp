/*
 * Turns start at login on or off by writing or removing a .desktop file in an autostart directory.
 * updateAutostartEntry() creates and opens the directory first, then works relative to that
 * descriptor, so the later steps stay in the same directory even if its path is renamed meanwhile.
 * The file name comes from the data directory, so enabling again replaces the same entry. Failures
 * up to the opening answer cannotOpen(), later ones cannotUpdate().
 */
#include "service/platform/autostart_entry.h"
#include "core/headers/platform/unique_fd.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>

#include <QCryptographicHash>
#include <QDir>
#include <QFile>
#include <QRandomGenerator>

#include "core/value_checks.h"

namespace orv {
namespace {

Error cannotOpen() { return {"startup", "Cannot open current-user login registration"}; }
Error cannotUpdate() { return {"startup", "Cannot update current-user login registration"}; }

// Creates the missing levels owner-only; an existing directory is taken as it is.
bool makeDirectories(const QString& path) {
    const QString clean = QDir::cleanPath(path);
    if (!QDir::isAbsolutePath(clean)) return false;
    // Starts behind the leading slash, so no empty name is tried. For /a/b/c the levels are /a,
    // /a/b and then, when no slash is left, the full path.
    qsizetype next = 1;
    for (;;) {
        const qsizetype slash = clean.indexOf('/', next);
        const QByteArray level = QFile::encodeName(slash < 0 ? clean : clean.left(slash));
        if (::mkdir(level.constData(), 0700) != 0 && errno != EEXIST) return false;
        if (slash < 0) break;
        next = slash + 1;
    }
    struct stat status {};
    // mkdir also reports EEXIST for a plain file, so only this check proves that the path ends in
    // a directory. stat follows links, so a link to a directory is accepted.
    return ::stat(QFile::encodeName(clean).constData(), &status) == 0 && S_ISDIR(status.st_mode);
}

bool writeAll(int fd, const QByteArray& data) {
    qsizetype done = 0;
    while (done < data.size()) {
        // write may take only part of the data; the loop goes on from what was taken. An
        // interrupted call wrote nothing and is repeated from the same offset.
        const ssize_t count = ::write(fd, data.constData() + done, data.size() - done);
        if (count < 0) {
            if (errno == EINTR) continue;
            return false;
        }
        done += count;
    }
    return true;
}

// Until the rename succeeds, an existing entry keeps its old content; a failure after the
// temporary file was created removes that file again.
bool replaceEntry(int directory, const QByteArray& name, const QByteArray& content) {
    for (int attempt = 0; attempt < 8; ++attempt) {
        // Not ending in ".desktop", so a session never starts a half-written entry.
        const QByteArray temporary =
            "." + name + "." + QByteArray::number(QRandomGenerator::system()->generate64(), 16);
        UniqueFd file(::openat(directory, temporary.constData(),
                               O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0600));
        if (file.get() < 0) {
            // Only a name clash is worth another random name, up to eight tries; other errors
            // would come back.
            if (errno == EEXIST) continue;
            return false;
        }
        // The content is synced before the rename, since otherwise a crash could leave the final
        // name on an empty or partial file. The rename swaps the entry in one step.
        if (writeAll(file.get(), content) && ::fsync(file.get()) == 0 &&
            ::renameat(directory, temporary.constData(), directory, name.constData()) == 0) {
            ::fsync(directory);
            return true;
        }
        ::unlinkat(directory, temporary.constData(), 0);
        return false;
    }
    return false;
}

}  // namespace

QString loginRegistrationName(const QString& dataDirectory) {
    const QByteArray digest =
        QCryptographicHash::hash(dataDirectory.toUtf8(), QCryptographicHash::Sha256);
    return QStringLiteral("ORVHarborlampNative-") + QString::fromLatin1(digest.toHex().left(16));
}

QString quoteDesktopExecArgument(const QString& argument) {
    QString quoted = QStringLiteral("\"");
    for (const QChar c : argument) {
        // Two levels of escaping add up: a$b becomes "a\$b" here and "a\\$b" after the final
        // replace, and a single backslash ends up as four.
        if (c == '"' || c == '`' || c == '$' || c == '\\') quoted += '\\';
        if (c == '%') quoted += '%';
        quoted += c;
    }
    quoted += '"';
    // The string-level escaping is undone before the Exec value is split into arguments.
    return quoted.replace('\\', QStringLiteral("\\\\"));
}

QString autostartDirectory() {
    const QString config = qEnvironmentVariable("XDG_CONFIG_HOME");
    // An unset variable is not an absolute path, so it falls through just as a relative one does.
    if (QDir::isAbsolutePath(config)) return QDir::cleanPath(config) + "/autostart";
    const QString home = qEnvironmentVariable("HOME");
    if (QDir::isAbsolutePath(home)) return QDir::cleanPath(home) + "/.config/autostart";
    return {};
}

Result<QJsonObject> updateAutostartEntry(const QString& directory, const QString& executable,
                                         const QString& dataDirectory, bool enable) {
    if (directory.isEmpty() || !makeDirectories(directory)) return cannotOpen();
    UniqueFd handle(
        ::open(QFile::encodeName(directory).constData(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
    if (handle.get() < 0) return cannotOpen();

    // Control characters or broken UTF-16 would let a name change the entry's lines.
    if (!isPlainText(executable) || !isPlainText(dataDirectory)) return cannotUpdate();
    const QString exec = quoteDesktopExecArgument(executable) + " --data-dir " +
                         quoteDesktopExecArgument(dataDirectory);
    const QByteArray name = QFile::encodeName(loginRegistrationName(dataDirectory) + ".desktop");

    if (!enable) {
        if (::unlinkat(handle.get(), name.constData(), 0) != 0) {
            // An entry that is already gone counts as removed, so disabling twice succeeds.
            if (errno == ENOENT) return QJsonObject{};
            return cannotUpdate();
        }
        ::fsync(handle.get());
        return QJsonObject{};
    }
    const QByteArray content =
        "[Desktop Entry]\n"
        "Type=Application\n"
        "Name=ORV Harborlamp\n"
        "Exec=" +
        exec.toUtf8() +
        "\n"
        "Terminal=false\n";
    if (!replaceEntry(handle.get(), name, content)) return cannotUpdate();
    return QJsonObject{};
}

}  // namespace orv
