/*
 * Builds an object's compact JSON text one member at a time, so that text made once can be used
 * again. compactMemberTexts makes a table from key to finished member text, and compactObjectText
 * joins members with commas, making only the texts that the table lacks.
 */
#include "storage/compact_members.h"

#include <QJsonArray>
#include <QJsonDocument>
#include <QJsonValue>

namespace orv {
namespace {

// Keys of plain letters, digits and underscores are written as they are.
bool needsNoEscape(const QString& key) {
    for (const QChar c : key) {
        const char16_t u = c.unicode();
        if (!((u >= 'a' && u <= 'z') || (u >= 'A' && u <= 'Z') || (u >= '0' && u <= '9') ||
              u == '_')) {
            return false;
        }
    }
    return true;
}

// A value inside a one-element array is written exactly as it would be inside any container.
QByteArray scalarText(const QJsonValue& value) {
    // QJsonDocument takes only an array or object at the top, so 5 is written as [5] and the
    // brackets are cut off.
    const QByteArray wrapped = QJsonDocument(QJsonArray{value}).toJson(QJsonDocument::Compact);
    return wrapped.mid(1, wrapped.size() - 2);
}

QByteArray valueText(const QJsonValue& value) {
    if (value.isObject()) return QJsonDocument(value.toObject()).toJson(QJsonDocument::Compact);
    if (value.isArray()) return QJsonDocument(value.toArray()).toJson(QJsonDocument::Compact);
    return scalarText(value);
}

QByteArray memberText(const QString& key, const QJsonValue& value) {
    // Latin-1 loses nothing here, since such a key holds only ASCII characters.
    QByteArray text = needsNoEscape(key) ? '"' + key.toLatin1() + '"' : scalarText(key);
    text += ':';
    text += valueText(value);
    return text;
}

}  // namespace

CompactMemberTexts compactMemberTexts(const QJsonObject& object) {
    CompactMemberTexts texts;
    texts.reserve(object.size());
    for (auto it = object.begin(); it != object.end(); ++it) {
        texts.insert(it.key(), memberText(it.key(), it.value()));
    }
    return texts;
}

QByteArray compactObjectText(const QJsonObject& object, const CompactMemberTexts& known) {
    QByteArray text = "{";
    // QJsonObject iterates in its own key order, the order QJsonDocument writes, whatever the
    // order in the hash.
    for (auto it = object.begin(); it != object.end(); ++it) {
        if (it != object.begin()) text += ',';
        const auto found = known.constFind(it.key());
        text += found != known.cend() ? *found : memberText(it.key(), it.value());
    }
    text += '}';
    return text;
}

}  // namespace orv
