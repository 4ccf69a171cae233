/*
 * Unpacks a local update archive into a new directory, or compares an existing directory with it.
 * Both entry points open the archive and run readArchive, which fills one Archive with the file
 * size, the members, a case-folded name index and the manifest; the directory is looked at only
 * afterwards. Both then walk the members from index 1, because index 0 is the manifest itself.
 * Helpers throw Error, and the two public functions turn it into a Result. Steps that read the
 * archive share one descriptor and its position, so the order of seeks and reads matters.
 */
#include "update-helper/update_archive.h"

#include <algorithm>
#include <array>
#include <limits>

#include <QByteArray>
#include <QHash>
#include <QJsonDocument>
#include <QJsonValue>
#include <QList>
#include <QSet>

#include "core/headers/platform/unique_fd.h"
#include "core/platform/ownership.h"
#include "update-helper/file_tree.h"
#include "update-helper/platform/tree_files.h"
#include "updates/client/running_sha256.h"
#include "updates/installation/installer_config.h"
#include "updates/installation/local_ownership.h"
#include "updates/metadata/field_rules.h"

namespace orv::updates {
namespace {

// The unit of the tar layout: a header fills one block, and member data is padded to whole blocks.
constexpr qint64 kBlock = 512;
// File data passes through a buffer of this size, so memory use does not grow with the size of a
// member.
constexpr qint64 kPiece = 65536;
constexpr qint64 kMaxArchiveBytes = 1073741824;
constexpr qint64 kMaxMemberBytes = 1073741824;
// The manifest is the one member read into memory whole, hence its much lower limit.
constexpr qint64 kMaxManifestBytes = 1048576;
// The manifest counts too. The test follows the append, so 50000 members pass and the next one
// throws.
constexpr qsizetype kMaxMembers = 50000;

Error archiveFailed(const char* code) { return {code, "Local update archive operation failed"}; }
// For content that breaks a rule. During verification it also covers an installed file that cannot
// be opened or a directory that cannot be listed.
Error invalid() { return archiveFailed("verification-failed"); }
// For an operation that did not complete, such as a read, seek or write; it says nothing about the
// archive's content.
Error failed() { return archiveFailed("install-failed"); }

using Header = std::array<unsigned char, kBlock>;

// Reads up to `size` bytes, fewer only at the end of the file; -1 when a read fails.
qint64 readFully(int fd, char* buffer, qint64 size) {
    qint64 done = 0;
    while (done < size) {
        // One call may deliver less than was asked for: after 200 of 512 bytes, the next call asks
        // for 312 at buffer + 200.
        const qint64 count = readSome(fd, buffer + done, size - done);
        if (count < 0) return -1;
        if (count == 0) break;
        done += count;
    }
    return done;
}

// The bytes of a header field up to its first NUL, which must be valid UTF-8.
QString textField(const Header& header, int offset, int width) {
    const char* start = reinterpret_cast<const char*>(header.data()) + offset;
    // A value that fills its field has no NUL, so the search for one must stop at the field's
    // width.
    const QByteArray bytes(start, qstrnlen(start, static_cast<uint>(width)));
    const QString text = QString::fromUtf8(bytes);
    // Decoding replaces malformed bytes instead of failing, so the text is encoded again and
    // compared: a lone 0xFF would come back as the three bytes of U+FFFD.
    if (text.toUtf8() != bytes) throw invalid();
    return text;
}

// Reads octal digits with surrounding whitespace dropped; a blank field is an error, not zero.
// "0000644" gives 6 * 64 + 4 * 8 + 4 = 420.
qint64 octalField(const Header& header, int offset, int width) {
    const QByteArray digits = textField(header, offset, width).toLatin1().trimmed();
    if (digits.isEmpty()) throw invalid();
    qint64 value = 0;
    for (const char digit : digits) {
        // The bound is tested before multiplying: the largest value let through, 2^60 - 1, times 8
        // plus 7 is exactly the qint64 maximum.
        if (digit < '0' || digit > '7' || value > (std::numeric_limits<qint64>::max() >> 3)) {
            throw invalid();
        }
        value = value * 8 + (digit - '0');
    }
    return value;
}

// The sum of the header's bytes with the checksum field counted as spaces.
qint64 headerSum(const Header& header) {
    qint64 sum = 0;
    // The stored checksum cannot cover itself, so bytes 148 to 155 add 8 * 32 = 256 whatever they
    // hold. The elements are unsigned, so bytes above 127 add to the sum instead of lowering it.
    for (int i = 0; i < kBlock; ++i) sum += (i >= 148 && i < 156) ? 32 : header[i];
    return sum;
}

bool allZero(const char* bytes, qint64 size) {
    return std::all_of(bytes, bytes + size, [](char byte) { return byte == 0; });
}

// Every proper ancestor of a member name: a and a/b for a/b/c.
QStringList ancestorsOf(const QString& name) {
    QStringList ancestors;
    // Shortest first, which extract relies on to make each parent before its child. A name without
    // a slash gives an empty list.
    for (qsizetype slash = name.indexOf(u'/'); slash >= 0; slash = name.indexOf(u'/', slash + 1)) {
        ancestors.append(name.left(slash));
    }
    return ancestors;
}

QString parentOf(const QString& path) {
    const qsizetype slash = path.lastIndexOf(u'/');
    // For "/a" the slash is at 0, and the root is returned instead of an empty string.
    return slash <= 0 ? QStringLiteral("/") : path.left(slash);
}

// What the common pass learns about one archive.
struct Archive {
    explicit Archive(int descriptor) : fd(descriptor) {}
    // Owns the descriptor. It may be negative until readArchive has tested it.
    UniqueFd fd;
    // Taken from the open file's status by readArchive; header offsets are checked against it.
    qint64 size = 0;
    QList<ArchiveEntry> entries;
    // Case-folded member name to its index in entries.
    QHash<QString, qsizetype> byFoldedName;
    QHash<QString, QJsonObject> manifest;  // entries by exact path
};

// Turns one header block into an entry or throws; offset is where that header starts. It records
// the name in byFoldedName but leaves the append to the caller, who must do it before the next
// call or the recorded indexes go wrong.
ArchiveEntry readMember(const Header& header, qint64 offset, Archive& archive) {
    // The text ends at the NUL, so "ustar" followed by NUL passes, while the GNU form, followed by
    // a space, does not.
    if (textField(header, 257, 6) != u"ustar") throw invalid();
    if (octalField(header, 148, 8) != headerSum(header)) throw invalid();
    ArchiveEntry entry;
    entry.name = textField(header, 0, 100);
    const QString prefix = textField(header, 345, 155);
    // The format splits a long name over two fields: prefix "a/b" and name "c" mean "a/b/c".
    if (!prefix.isEmpty()) entry.name = prefix + u'/' + entry.name;
    entry.type = textField(header, 156, 1);
    // A NUL type byte is the older mark of a regular file. Storing it as "0" leaves later code one
    // value to test.
    if (entry.type.isEmpty()) entry.type = QStringLiteral("0");
    if (entry.type == u"2") {
        throw Error{"verification-failed", "Update archives cannot contain symbolic links"};
    }
    // Must come before the name is checked and indexed, so that directory "lib/" and a member
    // "lib" count as the same name.
    if (entry.type == u"5" && entry.name.endsWith(u'/')) entry.name.chop(1);
    if (!isSafeRelativePath(entry.name)) throw invalid();
    // On a volume that ignores case, "App" and "app" would be one file, so names that differ only
    // in case are refused as duplicates.
    const QString folded = entry.name.toCaseFolded();
    if (archive.byFoldedName.contains(folded)) throw invalid();
    if (entry.type != u"0" && entry.type != u"5") throw invalid();
    entry.size = octalField(header, 124, 12);
    // A directory has no data, so a size other than zero is refused for it.
    if (entry.size > kMaxMemberBytes || (entry.type != u"0" && entry.size != 0)) throw invalid();
    // Rounds up to whole blocks: 0 stays 0, 512 stays 512 and 513 becomes 1024.
    const qint64 padded = (entry.size + kBlock - 1) / kBlock * kBlock;
    entry.dataOffset = offset + kBlock;
    // The padding must lie inside the file too, not just the data.
    if (entry.dataOffset + padded > archive.size) throw invalid();
    const qint64 mode = octalField(header, 100, 8);
    // Refuses the set-user-ID, set-group-ID and sticky bits, which lie above 0777.
    if (mode > 0777) throw invalid();
    entry.mode = static_cast<quint32>(mode);
    // The link name is not kept; the call is made for its check, which throws when the field is
    // not valid UTF-8.
    textField(header, 157, 100);
    // The index this entry gets once the caller appends it.
    archive.byFoldedName.insert(folded, archive.entries.size());
    return entry;
}

// Goes from header to header and seeks past the data in between, until a block of zeros ends the
// list.
void readHeaders(Archive& archive) {
    qint64 offset = 0;
    for (;;) {
        Header header;
        const qint64 count =
            readFully(archive.fd.get(), reinterpret_cast<char*>(header.data()), kBlock);
        if (count < 0) throw failed();
        // The file ended before any zero block, so the end marker is missing.
        if (count < kBlock) throw invalid();
        if (allZero(reinterpret_cast<const char*>(header.data()), kBlock)) break;
        ArchiveEntry entry = readMember(header, offset, archive);
        // The same rounding as in readMember, which has already shown that this offset lies within
        // the file.
        offset = entry.dataOffset + (entry.size + kBlock - 1) / kBlock * kBlock;
        archive.entries.append(std::move(entry));
        if (archive.entries.size() > kMaxMembers) throw invalid();
        if (!seekTo(archive.fd.get(), offset)) throw failed();
        if (archive.size - offset < kBlock) throw invalid();
    }
    // The end marker: at least one more block, and nothing but zeros to the end of the file.
    offset += kBlock;
    // If the members end at 2048, the zero block just read is there and a second must follow at
    // 2560, so the file needs at least 3072 bytes.
    if (archive.size - offset < kBlock) throw invalid();
    QByteArray buffer(kPiece, Qt::Uninitialized);
    // No seek is needed: reading the zero block left the descriptor at this offset.
    while (offset < archive.size) {
        const qint64 count =
            readSome(archive.fd.get(), buffer.data(), std::min(kPiece, archive.size - offset));
        // Zero is a failure here as well, since the recorded size says that bytes remain.
        if (count <= 0) throw failed();
        if (!allZero(buffer.constData(), count)) throw invalid();
        offset += count;
    }
}

bool sameValue(const QJsonObject& manifestBuild, const QJsonObject& expectedBuild,
               const char* key) {
    const QJsonValue value = manifestBuild.value(QLatin1String(key));
    // A key missing from both objects would compare as equal, so the manifest's value must exist.
    return !value.isUndefined() && value == expectedBuild.value(QLatin1String(key));
}

void readManifest(Archive& archive, const QJsonObject& expectedBuild) {
    if (archive.entries.isEmpty()) throw invalid();
    const ArchiveEntry& first = archive.entries.first();
    // The size is bounded here, before a buffer of that size is allocated.
    if (first.name != u"update-manifest.json" || first.type != u"0" ||
        first.size > kMaxManifestBytes) {
        throw invalid();
    }
    // readHeaders left the descriptor at the end of the file.
    if (!seekTo(archive.fd.get(), first.dataOffset)) throw failed();
    QByteArray bytes(first.size, Qt::Uninitialized);
    if (readFully(archive.fd.get(), bytes.data(), first.size) != first.size) throw failed();
    QJsonParseError error{};
    const QJsonDocument document = QJsonDocument::fromJson(bytes, &error);
    if (error.error != QJsonParseError::NoError || !document.isObject()) throw invalid();
    const QJsonObject build = document.object().value("build").toObject();
    for (const char* key : {"version", "sourceCommit", "target"}) {
        if (!sameValue(build, expectedBuild, key)) throw invalid();
    }
    const QJsonValue entries = document.object().value("entries");
    if (!entries.isArray()) throw invalid();
    for (const QJsonValue& element : entries.toArray()) {
        const QJsonObject entry = element.toObject();
        const QString path = entry.value("path").toString();
        // Inserting a repeated path would silently replace the earlier entry, and the later count
        // of files against entries needs distinct paths.
        if (!isSafeRelativePath(path) || archive.manifest.contains(path)) throw invalid();
        archive.manifest.insert(path, entry);
    }
}

// A directory that is a member's ancestor and a member itself must be a directory member.
void checkStructure(const Archive& archive) {
    // Runs once all headers are indexed, because a parent may be listed after its children: a file
    // "a" next to "a/b" is refused in either order.
    for (const ArchiveEntry& entry : archive.entries) {
        for (const QString& ancestor : ancestorsOf(entry.name)) {
            // An ancestor that is no member gives -1 and is accepted; extract makes such
            // directories itself.
            const qsizetype index = archive.byFoldedName.value(ancestor.toCaseFolded(), -1);
            if (index >= 0 && archive.entries[index].type != u"5") throw invalid();
        }
    }
}

// The archive file, opened only after its ownership check.
Archive openArchive(const QString& archivePath) {
    requireLocalOwnership(archivePath, false, false);
    // A failed open is not noticed here; readArchive tests the descriptor first.
    return Archive(openForReading(archivePath));
}

// The steps depend on each other: headers need the size, the manifest needs the first entry, and
// the structure check needs the full name index.
void readArchive(Archive& archive, const QJsonObject& expectedBuild) {
    if (archive.fd.get() < 0) throw failed();
    NodeStatus status;
    // Asks about the open descriptor, so the answer concerns the very file that is read from here
    // on.
    if (!isOwnedRegularFile(archive.fd.get(), status)) throw localOwnershipUnavailable();
    archive.size = status.size;
    if (archive.size > kMaxArchiveBytes || archive.size < kBlock) throw invalid();
    readHeaders(archive);
    readManifest(archive, expectedBuild);
    checkStructure(archive);
}

// The manifest's entry for a regular-file member, with the member's size and type "file".
const QJsonObject& manifestEntry(const Archive& archive, const ArchiveEntry& member) {
    const auto found = archive.manifest.constFind(member.name);
    // A missing or non-integer size becomes -1, which no member has. The lookup uses the exact
    // name, not the folded one.
    if (found == archive.manifest.constEnd() || found->value("size").toInteger(-1) != member.size ||
        found->value("type").toString() != u"file") {
        throw invalid();
    }
    // The reference points into archive.manifest, so the archive must stay unchanged while it is
    // in use.
    return *found;
}

// Compares the installed file with the manifest's digest and the archive's mode; the member's data
// in the archive is not read.
void verifyFile(const Archive& archive, const ArchiveEntry& member, const QString& installed) {
    const QJsonObject& expected = manifestEntry(archive, member);
    requireLocalOwnership(installed, false, false);
    const UniqueFd input(openForReading(installed));
    NodeStatus status;
    if (input.get() < 0) throw invalid();
    if (!isOwnedRegularFile(input.get(), status)) throw localOwnershipUnavailable();
    if (status.size != member.size) throw invalid();
    // Only one permission is compared: bit 4096 of ownerBits against 0100 of the archive's mode,
    // the pairing extractFile sets. Modes 0755 and 0700 therefore expect the same.
    if (((status.ownerBits & 4096) != 0) != ((member.mode & 0100) != 0)) {
        throw Error{"verification-failed",
                    "Extracted file executable permission differs from archive mode"};
    }
    RunningSha256 digest;
    QByteArray buffer(kPiece, Qt::Uninitialized);
    for (qint64 done = 0; done < member.size;) {
        const qint64 count =
            readSome(input.get(), buffer.data(), std::min(kPiece, member.size - done));
        // The size matched a moment ago, so an early end of the file counts as a failed read.
        if (count <= 0) throw failed();
        digest.addData(QByteArrayView(buffer.constData(), count));
        done += count;
    }
    if (QString::fromLatin1(digest.hex()) != expected.value("sha256").toString()) throw invalid();
}

// Every item below the directory, never following a link, must be one the archive accounts for.
void checkNothingElse(const QString& directory, const QString& relative,
                      const QSet<QString>& expected) {
    const std::optional<QStringList> names = directoryNames(directory);
    if (!names) throw invalid();
    for (const QString& name : *names) {
        const QString item = relative.isEmpty() ? name : relative + u'/' + name;
        // Names are compared exactly, including case, by their path relative to the top directory.
        if (!expected.contains(item)) throw invalid();
        const QString path = directory + u'/' + name;
        if (examineNode(path).kind == NodeKind::Directory) checkNothingElse(path, item, expected);
    }
}

void verify(const QString& archivePath, const QString& directory,
            const QJsonObject& expectedBuild) {
    Archive archive = openArchive(archivePath);
    readArchive(archive, expectedBuild);
    requireLocalOwnership(directory, true, false);
    QSet<QString> expected;
    qsizetype files = 0;
    // The manifest is not installed, so it is not added to expected either, and a copy of it at
    // the top of the directory is refused.
    for (qsizetype i = 1; i < archive.entries.size(); ++i) {
        const ArchiveEntry& member = archive.entries[i];
        const QString installed = directory + u'/' + member.name;
        expected.insert(member.name);
        // An archive may leave out directory members, so the parents implied by a name are
        // expected as well.
        for (const QString& ancestor : ancestorsOf(member.name)) expected.insert(ancestor);
        if (member.type == u"0") {
            ++files;
            verifyFile(archive, member, installed);
        } else {
            unwrap(verifyLocalOwnership(installed, true, false));
        }
    }
    // Each file member matched a manifest entry of its own, so equal counts mean that no entry
    // lacks a file.
    if (files != archive.manifest.size()) throw invalid();
    checkNothingElse(directory, QString(), expected);
}

// Copies and hashes in one pass. The digest is known only after the last write, so a mismatch
// leaves the written file behind.
void extractFile(const Archive& archive, const ArchiveEntry& member, const QString& target) {
    const QJsonObject& expected = manifestEntry(archive, member);
    const QString sha256 = expected.value("sha256").toString();
    if (!isSha256Hex(sha256)) throw invalid();
    {
        // The inner scope closes the new file before requireFlush is called on its path.
        const UniqueFd output(createNewFile(target));
        // Of the archive's mode only 0100 is carried over: the sum is 28672 with it and 24576
        // without.
        const int ownerBits = 16384 + 8192 + ((member.mode & 0100) ? 4096 : 0);
        if (output.get() < 0 || !setOwnerBits(output.get(), ownerBits)) throw failed();
        // Earlier reads left the shared position elsewhere, so each member seeks to its own data.
        if (!seekTo(archive.fd.get(), member.dataOffset)) throw failed();
        RunningSha256 digest;
        QByteArray buffer(kPiece, Qt::Uninitialized);
        for (qint64 done = 0; done < member.size;) {
            // The last piece may be shorter: 100000 bytes are copied as 65536 and then 34464.
            const qint64 piece = std::min(kPiece, member.size - done);
            if (readFully(archive.fd.get(), buffer.data(), piece) != piece) throw failed();
            if (!writeAll(output.get(), buffer.constData(), piece)) throw failed();
            digest.addData(QByteArrayView(buffer.constData(), piece));
            done += piece;
        }
        if (QString::fromLatin1(digest.hex()) != sha256) throw invalid();
        if (!syncDescriptor(output.get())) throw failed();
    }
    requireFlush(target, false);
}

// Directories in the order they were listed, each before what lies below it. Hidden ones are
// listed too: every one of them holds extracted entries that must reach the disk.
void listDirectories(const QString& directory, QStringList& directories) {
    const std::optional<QStringList> names = directoryNames(directory);
    if (!names) throw failed();
    for (const QString& name : *names) {
        const QString path = directory + u'/' + name;
        if (examineNode(path).kind != NodeKind::Directory) continue;
        // Added before the descent, so a parent precedes its children; extract depends on this
        // when it walks the list backwards.
        directories.append(path);
        listDirectories(path, directories);
    }
}

void extract(const QString& archivePath, const QString& destination,
             const QJsonObject& expectedBuild) {
    Archive archive = openArchive(archivePath);
    readArchive(archive, expectedBuild);
    // Comes after the archive has passed its checks, so a refused archive creates nothing. An
    // existing destination makes this throw.
    createNewPrivateDirectory(destination);
    qsizetype files = 0;
    for (qsizetype i = 1; i < archive.entries.size(); ++i) {
        const ArchiveEntry& member = archive.entries[i];
        const QString target = destination + u'/' + member.name;
        // A parent may have no member of its own, or one listed later, so missing parents are made
        // here from the top down.
        for (const QString& ancestor : ancestorsOf(member.name)) {
            const QString component = destination + u'/' + ancestor;
            if (pathPresent(component)) {
                requireLocalOwnership(component, true, false);
            } else {
                createNewPrivateDirectory(component);
            }
        }
        if (member.type == u"0") {
            ++files;
            extractFile(archive, member, target);
        } else if (!pathPresent(target)) {
            // Reached only when no earlier member below this directory has already caused it to be
            // made.
            createNewPrivateDirectory(target);
        }
    }
    if (files != archive.manifest.size()) throw invalid();
    QStringList directories;
    // Directories gained entries after they were made, so they are listed again once everything is
    // in place.
    listDirectories(destination, directories);
    // Backwards means children before parents: a, a/b, c is flushed as c, a/b, a, followed by the
    // destination and its parent.
    for (auto it = directories.crbegin(); it != directories.crend(); ++it) requireFlush(*it, true);
    requireFlush(destination, true);
    requireFlush(parentOf(destination), true);
}

}  // namespace

void createNewPrivateDirectory(const QString& path) {
    requireLocalOwnership(path, true, true);
    // An existing path is a failure, so an extraction never mixes with earlier content.
    if (pathPresent(path)) throw failed();
    unwrap(ensurePrivateDirectory(path, true));
    requireFlush(parentOf(path), true);
}

Result<QJsonObject> extractUpdateArchive(const QString& archivePath,
                                         const QString& destinationDirectory,
                                         const QJsonObject& expectedBuild) {
    // Only Error is turned into a result; any other exception passes to the caller.
    try {
        extract(archivePath, destinationDirectory, expectedBuild);
        return QJsonObject{};
    } catch (const Error& error) {
        return error;
    }
}

Result<QJsonObject> verifyUpdateArchive(const QString& archivePath, const QString& directory,
                                        const QJsonObject& expectedBuild) {
    try {
        verify(archivePath, directory, expectedBuild);
        // Success carries no data, so the object is empty.
        return QJsonObject{};
    } catch (const Error& error) {
        return error;
    }
}

}  // namespace orv::updates
