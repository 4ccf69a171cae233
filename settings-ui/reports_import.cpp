/*
 * Sends a chosen backup file to the collector in base64 chunks, shows the printers it names, and
 * imports them once the user asks for it. importFile() opens the file and begins the upload;
 * uploadNext() then runs again after each acknowledgement until the file ends, and the preview
 * reply brings the previewId that paging and restore() depend on. The requests go through call(),
 * which drops replies that arrive after a reset. The generation noted at the start goes with the
 * begin, preview and restore requests.
 */
#include <algorithm>

#include <QCheckBox>
#include <QFileDialog>
#include <QJsonArray>
#include <QLabel>
#include <QPlainTextEdit>

#include "core/platform/private_file_io.h"
#include "settings-ui/reports_panel_impl.h"
#include "settings-ui/transfer_chunk.h"

namespace orv {
namespace {

// 1 MiB in bytes. It is tested against the file's size on opening and again with each chunk, since
// the file can grow in between.
constexpr qint64 kBackupLimit = 1048576;
// Where the second names page starts, on the footing that the preview reply carries the first 50
// names.
constexpr int kNamesPage = 50;

QString joinedNames(const QJsonObject& reply) {
    QStringList names;
    for (const QJsonValue& name : reply.value(u"names").toArray()) names.append(name.toString());
    return names.join(QLatin1Char('\n'));
}

// Each refused printer with the collector's reason; empty when it refuses none.
QString refusedPrinters(const QJsonObject& reply, qint64 count) {
    // The count is the collector's total and can exceed the entries sent: 120 refused with 50
    // listed reads "120 printers will not be imported (50 shown):".
    if (count <= 0) return {};
    const QJsonArray refused = reply.value(u"refused").toArray();
    QStringList lines{QStringLiteral("%1 printers will not be imported (%2 shown):")
                          .arg(count)
                          .arg(refused.size())};
    for (const QJsonValue& each : refused) {
        const QJsonObject printer = each.toObject();
        lines.append(printer.value(u"name").toString() + QStringLiteral(": ") +
                     printer.value(u"message").toString());
    }
    return lines.join(QLatin1Char('\n'));
}

// A names page, followed by the printers that will not be imported.
QString reviewText(const QString& names, const QString& refused) {
    if (refused.isEmpty()) return names;
    // With no names the text already ends in the heading's line break, and a second one would
    // leave a blank line.
    return names.endsWith(QLatin1Char('\n')) ? names + refused
                                             : names + QLatin1Char('\n') + refused;
}

}  // namespace

void ReportsPanel::Impl::chooseImport() {
    const QString path =
        QFileDialog::getOpenFileName(panel, QStringLiteral("Import configuration"), QString(),
                                     QStringLiteral("Configuration backup (*.json)"));
    // A cancelled dialog gives an empty path and leaves the present review as it is.
    if (!path.isEmpty()) importFile(path);
}

void ReportsPanel::Impl::importFile(const QString& path) {
    if (working) return;
    reset();
    // reset() keeps previewId and the review text, so they are cleared here. This comes before the
    // file is checked, so a refused file ends the earlier review too.
    previewId.clear();
    reviewBox->clear();
    sourceFile = std::make_unique<QFile>();
    if (!openRegularFile(*sourceFile, path) || sourceFile->size() > kBackupLimit) {
        fail(QStringLiteral("Choose a readable configuration backup of at most 1 MiB"));
        return;
    }
    working = true;
    phase = QStringLiteral("upload");
    uploadGeneration = generation;
    bytesDone = 0;
    updateControls();
    status->setText(QStringLiteral("Reviewing configuration backup…"));
    call(QStringLiteral("backup.begin"), {{"generation", uploadGeneration}},
         [this](const QJsonObject& reply) {
             uploadId = reply.value(u"uploadId").toString();
             if (uploadId.isEmpty()) {
                 fail(QStringLiteral("Invalid upload response"));
                 return;
             }
             uploadNext();
         });
}

void ReportsPanel::Impl::uploadNext() {
    if (!sourceFile) return;
    // An empty file is at its end at once and goes to the preview with no chunk sent.
    if (sourceFile->atEnd()) {
        sourceFile.reset();
        call(QStringLiteral("backup.preview"),
             {{"generation", uploadGeneration}, {"uploadId", uploadId}},
             [this](const QJsonObject& reply) { showBackupPreview(reply); });
        return;
    }
    const QByteArray chunk = sourceFile->read(kTransferChunkBytes);
    // The file is not at its end here, so an empty read means a read error.
    if (chunk.isEmpty() || bytesDone + chunk.size() > kBackupLimit) {
        fail(QStringLiteral("Backup read failed or file exceeds 1 MiB"));
        return;
    }
    const qint64 acknowledged = bytesDone + chunk.size();
    call(QStringLiteral("backup.chunk"),
         {{"uploadId", uploadId},
          {"offset", bytesDone},
          {"data", QString::fromLatin1(chunk.toBase64())}},
         [this, acknowledged](const QJsonObject& reply) {
             // bytesDone moves only when the collector confirms the same position: with 1000 bytes
             // done and a 500-byte chunk, the reply must say 1500. A missing offset becomes -1 and
             // fails.
             if (reply.value(u"offset").toInteger(-1) != acknowledged) {
                 fail(QStringLiteral("Invalid backup upload acknowledgement"));
                 return;
             }
             bytesDone = acknowledged;
             uploadNext();
         });
}

void ReportsPanel::Impl::showBackupPreview(const QJsonObject& reply) {
    // The upload is over; with its id cleared, a later reset() sends no backup.cancel for it.
    uploadId.clear();
    previewId = reply.value(u"previewId").toString();
    const qint64 count = reply.value(u"count").toInteger();
    refusedCount = std::max<qint64>(reply.value(u"refusedCount").toInteger(), 0);
    refusedLines = refusedPrinters(reply, refusedCount);
    reviewBox->setPlainText(reviewText(QStringLiteral("Review %1 printers (%2 names shown):\n")
                                               .arg(count)
                                               .arg(reply.value(u"names").toArray().size()) +
                                           joinedNames(reply),
                                       refusedLines));
    // The next page to ask for: 50 for a backup of 120 printers, but 0 for one of 50, so that the
    // button shows the same names again.
    backupNamesOffset = count <= kNamesPage ? 0 : kNamesPage;
    working = false;
    phase = QStringLiteral("preview");
    status->setText(QStringLiteral("Review the backup before importing."));
    updateControls();
}

// Offset 50 with 50 names of 120 reads "51–100 of 120". A reply without nextOffset sets the offset
// to 0, so the next press starts over at the first page.
void ReportsPanel::Impl::showBackupNames(const QJsonObject& reply) {
    const qint64 offset = reply.value(u"offset").toInteger();
    reviewBox->setPlainText(reviewText(QStringLiteral("Backup names %1–%2 of %3:\n")
                                               .arg(offset + 1)
                                               .arg(offset + reply.value(u"names").toArray().size())
                                               .arg(reply.value(u"count").toInteger()) +
                                           joinedNames(reply),
                                       refusedLines));
    backupNamesOffset = int(reply.value(u"nextOffset").toInteger(0));
}

// Paging leaves working unset, which is why restore() has to look at inFlight as well.
void ReportsPanel::Impl::nextBackupNames() {
    if (previewId.isEmpty()) return;
    call(QStringLiteral("backup.page"), {{"previewId", previewId}, {"offset", backupNamesOffset}},
         [this](const QJsonObject& reply) { showBackupNames(reply); });
}

void ReportsPanel::Impl::restore() {
    // Also while a names page is out: a dropped request would leave the panel working.
    if (previewId.isEmpty() || working || inFlight) return;
    working = true;
    updateControls();
    // If this request fails, fail() clears working but previewId stays, so the import button can
    // be pressed again.
    call(QStringLiteral("backup.restore"),
         {{"generation", uploadGeneration},
          {"previewId", previewId},
          {"preferences", preferencesBox->isChecked()}},
         [this](const QJsonObject& reply) {
             working = false;
             // The review is used up: without a previewId, updateControls() disables import,
             // paging and the preferences box.
             previewId.clear();
             reviewBox->clear();
             // The printers the collector refused at the review are skipped as well.
             status->setText(QStringLiteral("Imported %1 printers; skipped %2 existing addresses. "
                                            "Enter credentials for the imported printers.")
                                 .arg(reply.value(u"added").toInteger())
                                 .arg(reply.value(u"skipped").toInteger() + refusedCount));
             updateControls();
         });
}

}  // namespace orv
