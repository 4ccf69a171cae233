#include "storage/printer_event.h"

#include <QRegularExpression>

namespace orv {

bool isReportableEvent(const QString& message, const QString& severity) {
    if (severity == QLatin1String("critical")) return true;
    static const QRegularExpression leadingCode(QStringLiteral("^\\d{3}-\\d{3}\\s+"));
    static const QRegularExpression trailingCount(QStringLiteral("\\s*\\{\\d+\\}$"));
    static const QRegularExpression routine(
        QStringLiteral("^(?:sleep(?: mode)?|deep sleep(?: mode)?|energy saver(?: mode)?|"
                       "power sav(?:e|ing)(?: mode)?|ready(?: to print)?|idle|online|"
                       "standby(?: mode)?|printing|warming up|warm-up|processing(?: job)?)$"),
        QRegularExpression::CaseInsensitiveOption);
    QString text = message.trimmed();
    text.remove(leadingCode);
    text.remove(trailingCount);
    return !routine.match(text.trimmed()).hasMatch();
}

}  // namespace orv
