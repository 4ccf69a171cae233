/*
 * Decides whether a printer message is worth an event, by stripping its decoration and comparing
 * the rest with a list of routine states.
 */
#include "storage/printer_event.h"

#include <QHash>
#include <QRegularExpression>

namespace orv {
namespace {

// The pattern must cover the whole remaining text: "123-456 Ready to print {2}" is cut to "Ready
// to print" and is routine, while "Printing stopped" is not. An empty message matches nothing and
// so counts as reportable.
bool matchesNoRoutineState(const QString& message) {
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

}  // namespace

bool isReportableEvent(const QString& message, const QString& severity) {
    // Answered before the lookup, because the remembered answers are keyed by message alone and
    // must not depend on severity.
    if (severity == QLatin1String("critical")) return true;
    // A printer reports the same few messages at every poll: the answer is remembered, per thread
    // and up to a bound.
    constexpr qsizetype kMaxRemembered = 1024;
    thread_local QHash<QString, bool> known;
    const auto found = known.constFind(message);
    if (found != known.cend()) return found.value();
    const bool reportable = matchesNoRoutineState(message);
    if (known.size() >= kMaxRemembered) known.clear();
    known.insert(message, reportable);
    return reportable;
}

}  // namespace orv
