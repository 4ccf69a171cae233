#pragma once

#include <QJsonObject>
#include <QString>

namespace orv {

// The one error value of the system; thrown by value inside implementations, returned in results.
struct Error {
    QString code;
    QString message;

    QJsonObject toJson() const { return {{"code", code}, {"message", message}}; }
    bool operator==(const Error&) const = default;
};

[[noreturn]] inline void throwError(const QString& code, const QString& message) {
    throw Error{code, message};
}

}  // namespace orv
