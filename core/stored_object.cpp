/*
 * Parses stored bytes as JSON and accepts just an object at the top; broken text, empty input or
 * an array throws "corrupt-data".
 */
#include "core/stored_object.h"

#include <QJsonDocument>
#include <QJsonParseError>

#include "core/headers/error.h"

namespace orv {

QJsonObject parseStoredObject(const QByteArray& bytes) {
    QJsonParseError error{};
    const QJsonDocument document = QJsonDocument::fromJson(bytes, &error);
    if (error.error != QJsonParseError::NoError || !document.isObject()) {
        throwError("corrupt-data", "Invalid stored record");
    }
    return document.object();
}

}  // namespace orv
