#pragma once

#include <functional>
#include <memory>

#include <QJsonObject>
#include <QString>

#include "core/headers/result.h"

class QIODevice;

namespace orv {

class Repository;

// The portable configuration backup: writes the printer list and settings as one JSON file,
// checks and holds one uploaded backup under review, and restores the reviewed printers.
class ConfigurationBackup {
public:
    // Asked about every printer a restore would add; may be empty.
    using PrinterGuard = std::function<Result<QJsonObject>(const QJsonObject& printer)>;

    ConfigurationBackup(Repository& repository, PrinterGuard guard);
    ~ConfigurationBackup();
    ConfigurationBackup(const ConfigurationBackup&) = delete;
    ConfigurationBackup& operator=(const ConfigurationBackup&) = delete;

    // {printers, bytes}.
    Result<QJsonObject> exportTo(QIODevice& device);
    // {previewId, count, names, shown, sha256, credentialsIncluded}.
    Result<QJsonObject> preview(QIODevice& device);
    // {names, count, offset, nextOffset}.
    Result<QJsonObject> previewPage(const QString& previewId, qint64 offset);
    // The params carry `previewId` and `preferences`; {added, skipped}.
    Result<QJsonObject> restore(const QJsonObject& params);

private:
    struct Impl;
    std::unique_ptr<Impl> d;
};

}  // namespace orv
