/*
 * Sorts error entries into sleep states, benign states and alerts worth raising. Severity is
 * tested first, so a critical entry is actionable whatever its key or message says. After that the
 * key decides, and last the normalised message, which has to match a listed phrase as a whole.
 */
#include "monitoring/alert_classification.h"

#include "monitoring/readings/compiled_pattern.h"

namespace orv {

namespace {

bool isCritical(const QJsonObject& entry) {
    return entry.value("severity") == QJsonValue("critical");
}

// Alert code 23 is a subunit's power saver: some printers report their sleep that way, with a
// message of their own.
bool isPowerSaverRow(const QJsonObject& entry) {
    // The dot-and-digit part may be any length, but the code must end the key: "alert:1.4:23"
    // matches, "alert:1.4:230" does not.
    static const QRegularExpression powerSaverRow = compiledPattern("^alert:[0-9.]+:23\\z");
    return powerSaverRow.match(entry.value("key").toString()).hasMatch();
}

bool isSleepMessage(const QString& normalized) {
    static const QRegularExpression sleepState = compiledPattern(
        "^(?:sleep(?: mode)?|deep sleep(?: mode)?|energy saver(?: mode)?|power "
        "sav(?:e|ing)(?: mode)?)$",
        QRegularExpression::CaseInsensitiveOption);
    return sleepState.match(normalized).hasMatch();
}

}  // namespace

QString normalizedAlertMessage(const QJsonObject& entry) {
    static const QRegularExpression makerCode = compiledPattern("^\\d{3}-\\d{3}\\s+");
    static const QRegularExpression trailingCounter = compiledPattern("\\s*\\{\\d+\\}$");
    QString message = entry.value("message").toString().trimmed();
    // Trimming beforehand lets both anchors reach the text: "123-456 Sleep mode {7}" becomes
    // "Sleep mode". A message that is only "123-456" stays, as the pattern needs white space after
    // the code.
    message.remove(makerCode);
    message.remove(trailingCounter);
    return message.trimmed();
}

bool isSleepStateAlert(const QJsonObject& entry) {
    if (isCritical(entry)) return false;
    return isPowerSaverRow(entry) || isSleepMessage(normalizedAlertMessage(entry));
}

bool isActionableAlert(const QJsonObject& entry) {
    static const QRegularExpression benignState = compiledPattern(
        "^(?:ready(?: to print)?|idle|online|standby(?: mode)?|printing|warming "
        "up|warm-up|processing(?: job)?)$",
        QRegularExpression::CaseInsensitiveOption);
    if (isCritical(entry)) return true;
    if (isPowerSaverRow(entry)) return false;
    // Normalised once for both lists.
    const QString normalized = normalizedAlertMessage(entry);
    // An empty or unknown message matches neither list and so counts as actionable.
    return !isSleepMessage(normalized) && !benignState.match(normalized).hasMatch();
}

}  // namespace orv
