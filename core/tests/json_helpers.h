#pragma once

#include <QJsonArray>
#include <QJsonDocument>
#include <QJsonObject>
#include <QString>

namespace orv::test {

// A JSON object written as text, so tables of cases stay readable.
inline QJsonObject object(const char* json) { return QJsonDocument::fromJson(json).object(); }

inline QJsonArray array(const char* json) { return QJsonDocument::fromJson(json).array(); }

// `base` with every top-level key of `patch` set to the patch's value.
inline QJsonObject patched(QJsonObject base, const QJsonObject& patch) {
    for (auto it = patch.begin(); it != patch.end(); ++it) base.insert(it.key(), it.value());
    return base;
}

inline QJsonObject without(QJsonObject base, const char* key) {
    base.remove(QLatin1String(key));
    return base;
}

inline QString repeated(char c, int count) { return QString(count, QLatin1Char(c)); }

}  // namespace orv::test
