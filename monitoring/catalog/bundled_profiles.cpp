#include "monitoring/catalog/bundled_profiles.h"

#include <mutex>

#include <QFile>
#include <QJsonDocument>
#include <QtGlobal>

// The resource initialiser of a static library has to be named outside any namespace.
static void initPrinterSupportResource() { Q_INIT_RESOURCE(printer_support); }

namespace orv {

void registerSupportResources() {
    static std::once_flag once;
    std::call_once(once, initPrinterSupportResource);
}

namespace {

QJsonObject readBundledProfiles() {
    registerSupportResources();
    QFile file(QStringLiteral(":/printer-support/bundled_profiles.json"));
    if (!file.open(QIODevice::ReadOnly)) return {};
    const QJsonDocument document = QJsonDocument::fromJson(file.readAll());
    return document.isObject() ? document.object() : QJsonObject();
}

}  // namespace

QJsonObject loadBundledProfiles() {
    // Compiled in, so it never changes: parsed once, and every caller gets a copy sharing the
    // one parsed object, which also makes its remembered validation cheap to find.
    static const QJsonObject shipped = readBundledProfiles();
    return shipped;
}

}  // namespace orv
