/*
 * Extracts a Pantum model name from a printer's description, which may be an IEEE 1284 device ID
 * or plain text, and gives an empty string for other makers.
 */
#include "monitoring/pantum_model.h"

#include <QRegularExpression>

namespace orv {

namespace {

QRegularExpression caseless(const char* pattern) {
    QRegularExpression expression(QString::fromLatin1(pattern),
                                  QRegularExpression::CaseInsensitiveOption);
    expression.optimize();
    return expression;
}

}  // namespace

QString pantumModelName(const QString& description) {
    static const QRegularExpression manufacturer = caseless("(?:^|;)MFG:([^;]+);");
    static const QRegularExpression model = caseless("(?:^|;)MDL:([^;]+);");
    static const QRegularExpression makerPrefix = caseless("^Pantum\\s+");
    static const QRegularExpression plainName = caseless("^Pantum\\s+(.+)$");

    // IEEE 1284 device ID form.
    const QRegularExpressionMatch maker = manufacturer.match(description);
    if (maker.hasMatch()) {
        // A device ID naming another maker ends here; the plain-text form is not tried.
        if (maker.captured(1).trimmed().compare(QLatin1String("Pantum"), Qt::CaseInsensitive) != 0)
            return {};
        const QRegularExpressionMatch name = model.match(description);
        if (!name.hasMatch()) return {};
        // MDL may repeat the maker: "MFG:Pantum;MDL:Pantum BM5220ADW;" gives "BM5220ADW".
        return name.captured(1).trimmed().remove(makerPrefix);
    }
    const QRegularExpressionMatch name = plainName.match(description.trimmed());
    return name.hasMatch() ? name.captured(1).trimmed() : QString();
}

}  // namespace orv
