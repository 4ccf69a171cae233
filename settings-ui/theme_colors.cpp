/*
 * Turns colours written for the light scheme into those of the scheme in use, one at a time or
 * throughout a style sheet. Both ways ask ColorScheme during the call and share one table, so a
 * result already handed out does not follow a later change of scheme.
 */
#include "settings-ui/theme_colors.h"

#include <QRegularExpression>

#include "settings-ui/color_scheme.h"

namespace orv {

const QHash<QString, QString>& darkColorMap() {
    static const QHash<QString, QString> map{
        {"#f6f7f9", "#161b22"}, {"#eef1f5", "#1b222c"}, {"#ffffff", "#222a35"},
        {"#f8fafc", "#1d2530"}, {"#243247", "#e7edf5"}, {"#596574", "#b6c2d1"},
        {"#354356", "#cbd5e2"}, {"#526276", "#b6c2d1"}, {"#47729c", "#9ab4d8"},
        {"#657184", "#a4b1c3"}, {"#dce3ec", "#46546a"}, {"#e0e6ed", "#394658"},
        {"#e3e8ee", "#394658"}, {"#edf0f5", "#303d4f"}, {"#eaf2ff", "#293f5e"},
        {"#184eaa", "#c2d9ff"}, {"#245fcb", "#a6c8ff"}, {"#ad427d", "#e080b8"},
        {"#3e4b5c", "#b4c0cf"}, {"#edf3ff", "#293f5e"}, {"#f0f5fc", "#2d3b4e"},
        {"#aebfd6", "#7188a7"}, {"#e3edfc", "#344a66"}, {"#f2f4f7", "#202833"},
        {"#e4e9ef", "#344152"}, {"#8995a5", "#8592a5"}, {"#8b97a7", "#8592a5"},
        {"#dfe8f8", "#29364b"}, {"#7286a4", "#91a3bd"}, {"#c7d1df", "#526279"},
        {"#9bacc1", "#788da9"}, {"#8190a1", "#a4b1c3"}, {"#a53c32", "#ffaaa1"},
        {"#17664b", "#86d9b3"}, {"#91590c", "#f3c979"}, {"#00899f", "#48c2d7"},
        {"#b48b13", "#e7c354"}, {"#e2e7ed", "#414e61"},
    };
    return map;
}

// A colour without a pair keeps its value in the dark scheme: "#FFFFFF" becomes "#222a35" there,
// while "#123456" stays as it is.
QColor themeColor(const QString& lightColor) {
    QString name = lightColor.toLower();
    if (ColorScheme::instance().isDark()) name = darkColorMap().value(name, name);
    return QColor(name);
}

QString adaptStyleSheet(const QString& text) {
    if (!ColorScheme::instance().isDark()) return text;
    static const QRegularExpression colour(QStringLiteral("#[0-9a-fA-F]{6}"));
    const auto& map = darkColorMap();
    QString adapted;
    adapted.reserve(text.size());
    qsizetype copied = 0;
    // The result is built in a separate string, so a replacement is never looked up again; copied
    // marks where the text not yet taken over begins.
    for (auto it = colour.globalMatch(text); it.hasNext();) {
        const QRegularExpressionMatch match = it.next();
        adapted += QStringView(text).mid(copied, match.capturedStart() - copied);
        const QString light = match.captured().toLower();
        adapted += map.value(light, light);
        copied = match.capturedEnd();
    }
    adapted += QStringView(text).mid(copied);
    // The pattern finds only hex colours, so the named white is replaced here, with the value that
    // "#ffffff" maps to.
    adapted.replace(QLatin1String("background: white"), QLatin1String("background: #222a35"));
    return adapted;
}

}  // namespace orv
