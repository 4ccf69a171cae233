/*
 * Turns a delivery, the sender settings and a PNG into one e-mail as raw bytes. buildMessage
 * checks the image and the envelope, then takes title, severity and lines from buildCard and
 * writes them both as plain text and as the alternative text of the inline image. The sender name
 * and subject reach the headers only through encodeHeaderWords, and the bodies are base64, so the
 * addresses and the Message-ID are the values checked against patterns.
 */
#include "email/message.h"

#include <QJsonArray>
#include <QLocale>
#include <QRegularExpression>

#include "email/notification_card.h"
#include "email/text_cut.h"

namespace orv::email {
namespace {

// The literal also holds a closing zero byte, so the length 8 is passed explicitly where it is
// used.
constexpr char kPngSignature[] = "\x89PNG\r\n\x1a\n";

// ASCII only, without spaces, commas or angle brackets, so an accepted address can stand unencoded
// in a header.
const QRegularExpression& envelopeAddress() {
    static const QRegularExpression pattern(
        QStringLiteral("^[A-Za-z0-9.!#$%&'*+/=?^_`{|}~-]+@[A-Za-z0-9.-]+$"));
    return pattern;
}

// The angle brackets are part of the value, as sampleDelivery builds it. Only ASCII passes, so
// toLatin1 in buildMessage loses nothing.
const QRegularExpression& messageIdPattern() {
    static const QRegularExpression pattern(QStringLiteral("^<[A-Za-z0-9.-]+@[A-Za-z0-9.-]+>$"));
    return pattern;
}

bool hasLineBreak(const QString& text) {
    return text.contains(QLatin1Char('\r')) || text.contains(QLatin1Char('\n'));
}

// QRegularExpression's $ also matches before a final line feed, hence the explicit check.
bool cleanAddress(const QString& text) {
    return !hasLineBreak(text) && envelopeAddress().match(text).hasMatch();
}

// Goes through the text once, so the ampersand of an entity just written is not escaped again.
// Double quotes are covered because the result also goes into the alt attribute.
QString htmlEscaped(const QString& text) {
    QString escaped;
    escaped.reserve(text.size());
    for (const QChar c : text) {
        switch (c.unicode()) {
            case '<':
                escaped += QLatin1String("&lt;");
                break;
            case '>':
                escaped += QLatin1String("&gt;");
                break;
            case '&':
                escaped += QLatin1String("&amp;");
                break;
            case '"':
                escaped += QLatin1String("&quot;");
                break;
            default:
                escaped += c;
        }
    }
    return escaped;
}

// A non-empty body ends in CR LF from base64Lines, which puts the next boundary at the start of a
// line.
QByteArray part(const QByteArray& boundary, const QByteArray& headers, const QByteArray& body) {
    return "--" + boundary + "\r\n" + headers + "Content-Transfer-Encoding: base64\r\n\r\n" +
           base64Lines(body);
}

}  // namespace

QByteArray base64Lines(const QByteArray& bytes) {
    const QByteArray encoded = bytes.toBase64();
    QByteArray lines;
    // Room for the line ends too: 58 bytes encode to 80 characters, which become lines of 76 and
    // 4, and 80 + 2 * 2 = 84 bytes are reserved.
    lines.reserve(encoded.size() + (encoded.size() / 76 + 1) * 2);
    for (qsizetype i = 0; i < encoded.size(); i += 76) {
        lines.append(encoded.constData() + i, std::min<qsizetype>(76, encoded.size() - i));
        lines.append("\r\n", 2);
    }
    return lines;
}

QByteArray encodeHeaderWords(const QString& text) {
    const QByteArray utf8 = text.toUtf8();
    QByteArray words;
    qsizetype start = 0;
    while (start < utf8.size()) {
        // 36 bytes become 48 base64 characters, and the 12 around them make 60, below the 75 that
        // RFC 2047 allows for one word.
        qsizetype length = std::min<qsizetype>(36, utf8.size() - start);
        // Steps back while the next word would begin with a UTF-8 continuation byte. With 35 ASCII
        // letters before a two-byte character, the cut moves from 36 to 35 and the character goes
        // whole into the next word.
        while (length > 0 && start + length < utf8.size() &&
               (static_cast<unsigned char>(utf8.at(start + length)) & 0xC0) == 0x80)
            --length;
        // Keeps the outer loop advancing if no character boundary was found.
        if (length == 0) length = std::min<qsizetype>(36, utf8.size() - start);
        if (!words.isEmpty()) words.append("\r\n ");
        words.append("=?UTF-8?B?" + utf8.mid(start, length).toBase64() + "?=");
        start += length;
    }
    return words;
}

Result<QByteArray> buildMessage(const Delivery& delivery, const Settings& settings,
                                const QByteArray& png) {
    if (png.size() > kMaxImageBytes || !png.startsWith(QByteArray(kPngSignature, 8)))
        return Error{"render", "Notification image is unavailable"};
    if (!cleanAddress(settings.senderEmail) || !cleanAddress(delivery.recipient) ||
        hasLineBreak(delivery.messageId) ||
        !messageIdPattern().match(delivery.messageId).hasMatch())
        return Error{"configuration", "Invalid email envelope"};

    const QJsonObject card = buildCard(delivery);
    const QString severity = card.value("severity").toString();
    QString text = card.value("title").toString() + "\n" + severity + "\n\n";
    for (const QJsonValue& line : card.value("lines").toArray()) text += line.toString() + "\n";

    const QByteArray outer = newUuid().toLatin1();
    const QByteArray inner = outer + "-image";
    // The text is cut before it is escaped, because a cut through escaped text could split an
    // entity.
    const QString html = "<!doctype html><html><body><p>" + htmlEscaped(severity) +
                         "</p><img src=\"cid:notification-image\" alt=\"" +
                         htmlEscaped(cutText(text, 1024)) +
                         "\" style=\"max-width:100%;height:auto\"></body></html>";
    // The C locale gives English day and month names on any computer, and the conversion to UTC is
    // what makes the literal +0000 true.
    const QByteArray date =
        QLocale::c()
            .toString(delivery.createdAt.toUTC(), QStringLiteral("ddd, dd MMM yyyy HH:mm:ss +0000"))
            .toLatin1();
    const QJsonValue name = delivery.snapshot.value("name");
    const QString subject = "Harborlamp: " + severity + " - " +
                            cutText(name.isString() ? name.toString() : delivery.printerId, 100);

    QByteArray message;
    // Base64 adds a third, its line ends about one byte per 28 of the image, and 8192 leaves room
    // for headers and texts. The array still grows if that is too little.
    message.reserve(png.size() * 4 / 3 + png.size() / 28 + 8192);
    message += "From: " + encodeHeaderWords(settings.senderName) + " <" +
               settings.senderEmail.toUtf8() + ">\r\n";
    message += "To: <" + delivery.recipient.toUtf8() + ">\r\n";
    message += "Subject: " + encodeHeaderWords(subject) + "\r\n";
    message += "Message-ID: " + delivery.messageId.toLatin1() + "\r\n";
    message += "Date: " + date + "\r\n";
    message += "MIME-Version: 1.0\r\n";
    message += "Content-Type: multipart/alternative; boundary=\"" + outer + "\"\r\n\r\n";
    // Plain text comes first because mail readers prefer the last alternative they can show.
    message += part(outer, "Content-Type: text/plain; charset=UTF-8\r\n", text.toUtf8());
    message +=
        "--" + outer + "\r\nContent-Type: multipart/related; boundary=\"" + inner + "\"\r\n\r\n";
    message += part(inner, "Content-Type: text/html; charset=UTF-8\r\n", html.toUtf8());
    message += part(inner,
                    "Content-Type: image/png\r\nContent-ID: <notification-image>\r\n"
                    "Content-Disposition: inline; filename=notification.png\r\n",
                    png);
    message += "--" + inner + "--\r\n--" + outer + "--\r\n";
    return message;
}

}  // namespace orv::email
