#pragma once

#include <functional>
#include <memory>

#include <QCryptographicHash>
#include <QFile>
#include <QJsonObject>
#include <QList>
#include <QString>
#include <QTimer>

#include "core/platform/atomic_file.h"
#include "settings-ui/reports_panel.h"

class QCheckBox;
class QComboBox;
class QDateEdit;
class QLabel;
class QLineEdit;
class QPlainTextEdit;
class QPushButton;
class QTableWidget;

namespace orv {

// The panel's state; the export and usage flows live in reports_panel.cpp, the backup import in
// reports_import.cpp.
class ReportsPanel::Impl {
public:
    Impl(ReportsPanel* owner, IpcClient& ipc);

    void build();
    // One request at a time: while one is out, a later one is dropped unsent.
    void call(const QString& method, const QJsonObject& params,
              std::function<void(const QJsonObject&)> continuation);
    void reset();
    void fail(const QString& message);
    void chooseExport(const QString& kind);
    QJsonObject usageFilters() const;
    void start(const QString& kind, const QString& savePath, const QJsonObject& filters);
    void pollTick();
    void jobChanged(const QJsonObject& job);
    void applyJob(const QJsonObject& job);
    void download();
    void receiveChunk(const QJsonObject& chunk);
    // False when the page was refused (the panel has then failed).
    bool showUsagePage(const QJsonObject& page);
    void nextUsagePage();
    void updateControls();
    void setGeneration(qint64 value);
    void connectionLost();

    // The backup import.
    void chooseImport();
    void importFile(const QString& path);
    void uploadNext();
    void showBackupPreview(const QJsonObject& reply);
    void showBackupNames(const QJsonObject& reply);
    void nextBackupNames();
    void restore();

    ReportsPanel* panel;
    IpcClient& client;
    qint64 generation = -1;
    qint64 uploadGeneration = -1;
    qint64 bytesDone = 0;
    qint64 bytesExpected = 0;
    qint64 resetCounter = 0;
    bool working = false;
    bool inFlight = false;
    QString jobId;
    QString phase;
    QString savePath;
    QString expectedDigest;
    QString usageCursor;
    QString uploadId;
    QString previewId;
    std::unique_ptr<AtomicFile> saveFile;
    std::unique_ptr<QFile> sourceFile;
    QCryptographicHash hash{QCryptographicHash::Sha256};
    QTimer pollTimer;
    int backupNamesOffset = 0;
    // The printers of the backup under review that the collector will leave out: the lines shown
    // under every names page, and their number, skipped in the result.
    QString refusedLines;
    qint64 refusedCount = 0;
    QList<QPushButton*> actionButtons;

    QDateEdit* fromDate = nullptr;
    QDateEdit* toDate = nullptr;
    QComboBox* groupBy = nullptr;
    QLineEdit* timezone = nullptr;
    QPushButton* nextRowsButton = nullptr;
    QTableWidget* usageTable = nullptr;
    QPlainTextEdit* reviewBox = nullptr;
    QPushButton* nextNamesButton = nullptr;
    QCheckBox* preferencesBox = nullptr;
    QPushButton* restoreButton = nullptr;
    QLabel* status = nullptr;
    QPushButton* cancelButton = nullptr;
};

}  // namespace orv
