/*
 * Limits error codes to a fixed set of words by exact, case-sensitive comparison; an empty code
 * matches none and also becomes "send-failed".
 */
#include "email/delivery.h"

namespace orv::email {

QString errorName(const QString& code) {
    static const char* const kWords[] = {"connection", "timeout",  "authentication", "certificate",
                                         "recipient",  "protocol", "render",         "storage",
                                         "cancelled",  "restart",  "configuration"};
    for (const char* word : kWords) {
        if (code == QLatin1String(word)) return code;
    }
    return QStringLiteral("send-failed");
}

}  // namespace orv::email
