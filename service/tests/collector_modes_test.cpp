// The collector program's modes that need no running service, run as a user runs them.
#include <elf.h>
#include <gtest/gtest.h>
#include <sqlite3.h>

#include <cstring>

#include <QDir>
#include <QFile>
#include <QJsonArray>
#include <QJsonDocument>

#include "tests/support/collector_process.h"

namespace {

using orv::test::collectorProgram;
using orv::test::CollectorSandbox;
using orv::test::onlyLine;

// What elfSection hands back. The default state, found false with no bytes, covers an unreadable
// file, one that is not 64-bit ELF, and a section that is absent or runs past the end of the file.
// found tells those from a section that exists with size zero.
struct Section {
    bool found = false;
    std::uint64_t flags = 0;
    QByteArray bytes;
};

// A section of a 64-bit ELF file, read from the file as the linker laid it out.
Section elfSection(const QString& path, const char* name) {
    QFile file(path);
    if (!file.open(QIODevice::ReadOnly)) return {};
    const QByteArray image = file.readAll();
    // Every read goes through this bounds check. In a file of 1000 bytes, at(990, 10) gives a
    // pointer and at(990, 11) gives null.
    const auto at = [&](std::uint64_t offset, std::uint64_t size) {
        return offset + size <= std::uint64_t(image.size()) ? image.constData() + offset : nullptr;
    };
    // The header is copied out because a byte array promises no alignment for the struct, and
    // reading it through a cast pointer would break the aliasing rules.
    Elf64_Ehdr header;
    if (!at(0, sizeof header)) return {};
    std::memcpy(&header, image.constData(), sizeof header);
    // The class has to be checked before any offset is used: a 32-bit ELF header has narrower
    // fields, so every later member would be read from the wrong place.
    if (std::memcmp(header.e_ident, ELFMAG, SELFMAG) != 0 || header.e_ident[EI_CLASS] != ELFCLASS64)
        return {};
    const auto sectionHeader = [&](unsigned index) {
        Elf64_Shdr section{};
        // The step between entries is the size the file states, not the size of the struct. With a
        // table at 5000 and entries of 64 bytes, index 3 starts at 5192. An entry past the end
        // comes back zeroed.
        const std::uint64_t offset = header.e_shoff + std::uint64_t(index) * header.e_shentsize;
        if (const char* data = at(offset, sizeof section))
            std::memcpy(&section, data, sizeof section);
        return section;
    };
    // Section headers hold their names as offsets into this one string table, so it has to be
    // located before the loop can compare anything.
    const Elf64_Shdr names = sectionHeader(header.e_shstrndx);
    for (unsigned index = 0; index < header.e_shnum; ++index) {
        const Elf64_Shdr section = sectionHeader(index);
        // Checking one byte is enough for the start of the name. QByteArray keeps a terminator
        // after its data, so the comparison stops at the end of the image at the latest.
        const char* sectionName = at(names.sh_offset + section.sh_name, 1);
        if (!sectionName || std::strcmp(sectionName, name) != 0) continue;
        const char* data = at(section.sh_offset, section.sh_size);
        if (!data) return {};
        // The bytes are copied, so the result outlives the file image that is freed on return.
        return {true, section.sh_flags, QByteArray(data, qsizetype(section.sh_size))};
    }
    return {};
}

TEST(CollectorModes, VersionLineOnlyWhenAlone) {
    CollectorSandbox sandbox;
    const auto alone = sandbox.run({"--version"});
    EXPECT_EQ(alone.exitCode, 0);
    // The two outputs differ only in the case of "native" and "Native", which is how the
    // comparisons tell which path answered.
    EXPECT_EQ(alone.out, "ORV Harborlamp native " ORV_VERSION "\n");
    EXPECT_EQ(alone.err, "");

    // With other arguments the parser answers with the application's name and version.
    const auto parsed = sandbox.run({"--headless", "--version"});
    EXPECT_EQ(parsed.exitCode, 0);
    EXPECT_EQ(parsed.out, "ORV Harborlamp Native " ORV_VERSION "\n");
}

TEST(CollectorModes, RuntimeInformationCarriesTheProgramsOwnBuildIdentity) {
    CollectorSandbox sandbox;
    const auto run = sandbox.run({"--runtime-info"});
    ASSERT_EQ(run.exitCode, 0) << run.err.constData();
    const QJsonObject info = onlyLine(run.out);
    ASSERT_FALSE(info.isEmpty()) << run.out.constData();

    EXPECT_FALSE(info.value("platform").toString().isEmpty());
    EXPECT_FALSE(info.value("architecture").toString().isEmpty());
    // The expected value is the Qt version this test process runs on, so the test and the program
    // have to load the same Qt. The SQLite check below relies on the same for its library.
    EXPECT_EQ(info.value("qtVersion").toString(), qVersion());
    EXPECT_EQ(info.value("ipcVersion"), 1);
    EXPECT_EQ(info.value("storageVersion"), 2);
    EXPECT_EQ(info.value("appVersion").toString(), ORV_VERSION);
    const QJsonObject dependencies = info.value("dependencies").toObject();
    EXPECT_EQ(dependencies.value("qt").toString(), qVersion());
    EXPECT_EQ(dependencies.value("sqlite").toString(), sqlite3_libversion());
    for (const char* key : {"openssl", "net-snmp"}) {
        // Only the leading digit is checked: "3.0.13" passes, a word such as "unknown" fails.
        EXPECT_TRUE(dependencies.value(key).toString().front().isDigit()) << key;
    }
    EXPECT_TRUE(info.value("crashReporting").toObject().contains("backend"));

    // The program first, then the shared objects it runs with, all as full paths.
    const QJsonArray modules = info.value("modules").toArray();
    ASSERT_GT(modules.size(), 2);
    // The canonical path has links resolved, so a program reached through a symbolic link still
    // has to report its real file.
    EXPECT_EQ(modules.first().toString(), QFileInfo(collectorProgram()).canonicalFilePath());
    bool sqliteLoaded = false;
    for (const auto& module : modules) {
        EXPECT_TRUE(module.toString().startsWith('/')) << qPrintable(module.toString());
        // A prefix is compared because the loaded file usually carries a version suffix, as in
        // libsqlite3.so.0.
        sqliteLoaded |= QFileInfo(module.toString()).fileName().startsWith("libsqlite3.so");
    }
    EXPECT_TRUE(sqliteLoaded);

    // The record in the program's section, byte for byte, plus the running system's version.
    const Section section = elfSection(collectorProgram(), ".hlu_id");
    ASSERT_TRUE(section.found);
    // SHF_ALLOC means the section is mapped when the program runs, and the missing SHF_WRITE that
    // it is mapped read-only.
    EXPECT_TRUE(section.flags & SHF_ALLOC);
    EXPECT_FALSE(section.flags & SHF_WRITE);
    // No terminator or padding may sit in the section, since its whole length is parsed as JSON
    // and measured below.
    EXPECT_FALSE(section.bytes.contains('\0'));
    const QJsonObject record = QJsonDocument::fromJson(section.bytes).object();
    // Sizes are compared, not bytes, because QJsonObject sorts its keys and so loses the order of
    // the record. Extra blanks or a duplicate key would still change the size.
    EXPECT_EQ(QJsonDocument(record).toJson(QJsonDocument::Compact).size(), section.bytes.size());
    // The literal start and end pin the key order that the parsed object cannot show.
    EXPECT_TRUE(section.bytes.startsWith("{\"product\":\"collector\",\"target\":\"" ORV_BUILD_TARGET
                                         "\",\"architecture\":\"" ORV_BUILD_ARCHITECTURE
                                         "\",\"version\":\"" ORV_VERSION "\","))
        << section.bytes.constData();
    EXPECT_TRUE(
        section.bytes.endsWith(",\"runtimeMajor\":6,\"storageVersion\":2,\"ipcVersion\":1}"));
    // value() returns a copy, so taking osVersion out leaves info as it was. What remains must
    // equal the record exactly, with no further member.
    QJsonObject build = info.value("build").toObject();
    // The anchors allow three numbers and nothing else: 6.8.0 matches, 6.8.0-45-generic does not.
    EXPECT_TRUE(
        build.take("osVersion").toString().contains(QRegularExpression("^\\d+\\.\\d+\\.\\d+$")));
    EXPECT_EQ(build, record);
}

TEST(CollectorModes, ArgumentsTheParserRefuses) {
    CollectorSandbox sandbox;
    // Each is handled alone only, and only first.
    for (const QStringList& arguments :
         {QStringList{"--headless", "--runtime-info"}, QStringList{"--headless", "--settings"},
          QStringList{"--data-dir"}}) {
        const auto run = sandbox.run(arguments);
        EXPECT_TRUE(run.finished);
        EXPECT_EQ(run.exitCode, 1) << qPrintable(arguments.join(' '));
        EXPECT_EQ(run.out, "");
        EXPECT_FALSE(run.err.isEmpty());
        // A refusal has to come before anything is created on disk. The sandbox is shared by the
        // cases, so a directory left by one would also fail the later ones.
        EXPECT_FALSE(QFileInfo::exists(sandbox.dataDirectory()));
    }
}

// One command line with the input it gets and the single error line it must print.
struct ArgumentCase {
    QStringList arguments;
    QByteArray input;
    const char* code;
    const char* message;
    // True in the rows that carry --request: their error goes to standard output, where a caller
    // reads replies. The other rows expect it on standard error.
    bool onStandardOutput;
};

TEST(CollectorModes, ArgumentErrorsFollowTheFailureRule) {
    CollectorSandbox sandbox;
    const QString data = sandbox.dataDirectory();
    const QString legacy = sandbox.root() + "/legacy";
    // The two rows of blanks straddle the input limit: 8193 bytes are refused for their length,
    // while 8192 pass that check and fail on their content, hence the different code.
    const ArgumentCase cases[] = {
        {{"--operation-id", "op"},
         {},
         "health-failed",
         "Restricted arguments require health mode",
         false},
        {{"--health-nonce", "n", "--request", "runtime.info"},
         {},
         "health-failed",
         "Restricted arguments require health mode",
         true},
        {{"--update-health"}, {}, "health-failed", "Invalid health arguments", false},
        {{"--update-health", "--data-dir", data, "--open"},
         {},
         "health-failed",
         "Invalid health arguments",
         false},
        {{"--update-health", "--data-dir", data, "--operation-id", "op", "--health-nonce", "n"},
         QByteArray(8193, ' '),
         "health-failed",
         "Health permission must end within its bound",
         false},
        // Within the bound the check goes on: blanks are no permission.
        {{"--update-health", "--data-dir", data},
         QByteArray(8192, ' '),
         "recovery-required",
         "Update recovery is required before startup",
         false},
        {{"--migration", "--data-dir", data},
         {},
         "migration-arguments",
         "Migration requires explicit legacy and native directories",
         false},
        {{"--migration", "--legacy-dir", legacy},
         {},
         "migration-arguments",
         "Migration requires explicit legacy and native directories",
         false},
        {{"--migration", "--data-dir", data, "--legacy-dir", legacy, "--request", "runtime.info"},
         {},
         "migration-arguments",
         "Migration requires explicit legacy and native directories",
         true},
        {{"--migration", "--data-dir", data, "--legacy-dir", legacy, "--open"},
         {},
         "migration-arguments",
         "Migration requires explicit legacy and native directories",
         false},
    };
    for (const ArgumentCase& c : cases) {
        SCOPED_TRACE(c.arguments.join(' ').toStdString());
        const auto run = sandbox.run(c.arguments, c.input);
        EXPECT_EQ(run.exitCode, 1);
        const QJsonObject line = onlyLine(c.onStandardOutput ? run.out : run.err);
        // Whole objects are compared, so an additional member in the error or beside it fails too.
        EXPECT_EQ(line,
                  QJsonObject({{"error", QJsonObject{{"code", c.code}, {"message", c.message}}}}));
        EXPECT_EQ(c.onStandardOutput ? run.err : run.out, "");
    }
    // Checked once after all rows, several of which name this directory, so none of the failures
    // may create it.
    EXPECT_FALSE(QFileInfo::exists(data));
}

TEST(CollectorModes, MigrationModeRunsWithBothDirectories) {
    CollectorSandbox sandbox;
    const QString legacy = sandbox.root() + "/legacy";
    // The legacy directory exists beforehand, so the run cannot fail for want of it and gets as
    // far as reading the key.
    QDir().mkpath(legacy);
    // The migration mode wants its channel key first; a short line ends it with its own error.
    const auto run = sandbox.run(
        {"--migration", "--data-dir", sandbox.dataDirectory(), "--legacy-dir", legacy}, "short\n");
    EXPECT_EQ(run.exitCode, 1);
    EXPECT_EQ(run.out, "");
    EXPECT_EQ(onlyLine(run.err).value("error").toObject().value("code"), "migration-bootstrap")
        << run.err.constData();
}

}  // namespace
