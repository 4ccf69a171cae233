/*
 * Extracts a model name from either of two description forms: a device ID with MFG and MDL fields,
 * or plain text that starts with the maker's name. An MFG field decides the form, and the plain
 * form is then not tried.
 */
#include "monitoring/makers/pantum_model.h"

#include "monitoring/readings/compiled_pattern.h"

namespace orv {

QString pantumModelName(const QString& description) {
    // The leading (?:^|;) ties the key to the start of a field, and the closing semicolon is
    // required, so an unterminated last field does not match.
    static const QRegularExpression manufacturer = caselessPattern("(?:^|;)MFG:([^;]+);");
    static const QRegularExpression model = caselessPattern("(?:^|;)MDL:([^;]+);");
    static const QRegularExpression makerPrefix = caselessPattern("^Pantum\\s+");
    static const QRegularExpression plainName = caselessPattern("^Pantum\\s+(.+)$");

    // IEEE 1284 device ID form.
    const QRegularExpressionMatch maker = manufacturer.match(description);
    if (maker.hasMatch()) {
        if (maker.captured(1).trimmed().compare(QLatin1String("Pantum"), Qt::CaseInsensitive) != 0)
            return {};
        const QRegularExpressionMatch name = model.match(description);
        if (!name.hasMatch()) return {};
        // Some names repeat the maker: "MFG:Pantum;MDL:Pantum X1;" gives "X1", the same as the
        // plain description "Pantum X1".
        return name.captured(1).trimmed().remove(makerPrefix);
    }
    const QRegularExpressionMatch name = plainName.match(description.trimmed());
    return name.hasMatch() ? name.captured(1).trimmed() : QString();
}

}  // namespace orv
