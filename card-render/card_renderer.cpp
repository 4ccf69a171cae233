/*
 * Turns a card's JSON into PNG bytes. renderCard runs encodeCard inside a guard; encodeCard checks
 * the card, loads the embedded font, paints and compresses, and throws an Error at the first step
 * that fails. The order matters: the layout divides by the line count, and the fonts are chosen by
 * a family name that must already be registered. The line count alone sets the image height, and
 * the text is fitted into boxes derived from it.
 */
#include "card-render/card_renderer.h"

#include <QBuffer>
#include <QColor>
#include <QFont>
#include <QFontDatabase>
#include <QFontMetrics>
#include <QImage>
#include <QJsonArray>
#include <QPainter>
#include <QStringList>
#include <algorithm>
#include <mutex>

#include "core/headers/error.h"
#include "core/headers/guard.h"

// Declared outside any namespace, as the resource initialiser requires.
static void registerCardResources() { Q_INIT_RESOURCE(card_fonts); }

namespace orv {

namespace {

constexpr int kWidth = 1000;
constexpr int kMinHeight = 640;
constexpr int kMaxHeight = 2400;
constexpr int kMaxLines = 64;
// Counted in UTF-16 code units, as QString::size() does, so a character outside the basic plane
// uses up two.
constexpr qsizetype kMaxText = 512;
constexpr qsizetype kMaxPngBytes = 2'097'152;
constexpr int kTextLeft = 52;
constexpr int kTextWidth = 896;

const char* const kFontPath = ":/email/NotoSans-Regular.ttf";
const char* const kFontFamily = "Noto Sans";

Error renderError(const char* message) { return {"render", QString::fromLatin1(message)}; }

// A member that is missing or not a string draws as empty text.
QString memberText(const QJsonObject& card, const char* name) {
    const QJsonValue value = card.value(QLatin1String(name));
    return value.isString() ? value.toString() : QString();
}

// The line count must be at least 1, because encodeCard divides by it. A title or severity that is
// not text passes as empty, but a line that is not text makes the card invalid.
bool validCard(const QJsonObject& card) {
    const QJsonValue lines = card.value(QLatin1String("lines"));
    if (!lines.isArray()) return false;
    const QJsonArray array = lines.toArray();
    if (array.isEmpty() || array.size() > kMaxLines) return false;
    if (memberText(card, "title").size() > kMaxText) return false;
    if (memberText(card, "severity").size() > kMaxText) return false;
    return std::all_of(array.begin(), array.end(), [](const QJsonValue& line) {
        return line.isString() && line.toString().size() <= kMaxText;
    });
}

bool loadFontOnce() {
    static std::once_flag once;
    static bool loaded = false;
    std::call_once(once, [] {
        registerCardResources();
        const int id = QFontDatabase::addApplicationFont(QString::fromLatin1(kFontPath));
        // cardFont asks for the family by name and Qt would quietly substitute another font for an
        // unknown one, so the loaded file must really provide that name.
        loaded = id >= 0 &&
                 QFontDatabase::applicationFontFamilies(id).contains(QLatin1String(kFontFamily));
    });
    return loaded;
}

QFont cardFont(int pixelSize) {
    QFont font(QStringList{QString::fromLatin1(kFontFamily)});
    font.setPixelSize(pixelSize);
    return font;
}

QByteArray encodeCard(const QJsonObject& card) {
    if (!validCard(card)) throw renderError("Invalid card");
    if (!loadFontOnce()) throw renderError("Notification font unavailable");

    const QJsonArray lines = card.value(QLatin1String("lines")).toArray();
    const int n = static_cast<int>(lines.size());
    const int height = cardHeight(n);
    // The 220 px are the 154 above the first line and 66 below the last. Eight lines give a height
    // of 754 and boxes of 534 / 8 = 66 px, ending at 682, above the footer at 696.
    const int lineBox = (height - 220) / n;

    QImage image(kWidth, height, QImage::Format_RGB32);
    if (image.isNull()) throw renderError("Notification image exceeds limit");
    {
        // The new image holds undefined pixels until the background fill covers it. The inner
        // scope ends the painter before the image is saved.
        QPainter painter(&image);
        painter.setRenderHint(QPainter::Antialiasing, true);
        painter.fillRect(image.rect(), QColor(0xee, 0xf3, 0xfa));

        painter.setPen(Qt::NoPen);
        painter.setBrush(Qt::white);
        painter.drawRoundedRect(QRect(20, 20, 960, height - 40), 18, 18, Qt::AbsoluteSize);
        painter.fillRect(QRect(20, 20, 960, 8), QColor(0x28, 0x62, 0xbd));

        QFont titleFont = cardFont(28);
        titleFont.setWeight(QFont::Bold);
        painter.setFont(titleFont);
        painter.setPen(QColor(0x17, 0x34, 0x57));
        painter.drawText(QRect(kTextLeft, 48, kTextWidth, 48),
                         Qt::AlignLeft | Qt::AlignVCenter | Qt::TextSingleLine,
                         memberText(card, "title"));

        constexpr int defaultOptions = Qt::AlignLeft | Qt::AlignTop | Qt::TextWordWrap;
        QFont textFont = cardFont(20);
        painter.setFont(textFont);
        painter.setPen(QColor(0x97, 0x53, 0x18));
        painter.drawText(QRect(kTextLeft, 98, kTextWidth, 38), defaultOptions,
                         memberText(card, "severity"));

        // 48 lines give boxes of 45 px and keep the larger font; 49 lines give 44 px and take the
        // smaller one.
        textFont.setPixelSize(lineBox < 45 ? 16 : 19);
        painter.setFont(textFont);
        painter.setPen(QColor(0x25, 0x39, 0x4e));
        const QFontMetrics metrics = painter.fontMetrics();
        // elidedText measures text as a single row, so it is given the width of all the rows that
        // fit, less 30 px. A 34 px box holds one row of the small font and cuts the text at 896 -
        // 30 = 866 px.
        const int rows = std::max(1, (lineBox - 8) / metrics.height());
        for (int i = 0; i < n; ++i) {
            const QString text =
                metrics.elidedText(lines.at(i).toString(), Qt::ElideRight, rows * kTextWidth - 30);
            painter.drawText(QRect(kTextLeft, 154 + i * lineBox, kTextWidth, lineBox - 6),
                             Qt::AlignLeft | Qt::AlignVCenter | Qt::TextWordWrap, text);
        }

        textFont.setPixelSize(14);
        painter.setFont(textFont);
        painter.setPen(QColor(0x61, 0x76, 0x8d));
        painter.drawText(QRect(kTextLeft, height - 58, kTextWidth, 22), defaultOptions,
                         QStringLiteral("Harborlamp Collector \u00b7 Observed printer status"));
    }

    QByteArray png;
    QBuffer buffer(&png);
    if (!buffer.open(QIODevice::WriteOnly) || !image.save(&buffer, "PNG") ||
        png.size() > kMaxPngBytes) {
        throw renderError("Notification image exceeds limit");
    }
    return png;
}

}  // namespace

// Six lines give 618, raised to 640; eight give 754; 33 give 2454, lowered to 2400, and from there
// on the line boxes shrink instead.
int cardHeight(int lineCount) { return std::clamp(210 + 68 * lineCount, kMinHeight, kMaxHeight); }

Result<QByteArray> renderCard(const QJsonObject& card) {
    return guardWith(renderError("Notification image exceeds limit"),
                     [&card] { return encodeCard(card); });
}

}  // namespace orv
