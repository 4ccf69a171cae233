/*
 * Checks the path from a snapshot to a finished mail: evaluateConditions finds what opened and
 * resolved, buildCard turns a delivery into short text lines, and buildMessage wraps the card and
 * its image in a MIME message. The helpers at the top build snapshots and conditions with fixed
 * times, so freshness can be tested to the millisecond. Limits are tried on both sides, often with
 * an emoji placed across the cut. The last test runs the real renderer and a Python mail parser as
 * child processes and needs both to be present.
 */
#include <gtest/gtest.h>

#include <QImage>
#include <QJsonArray>
#include <QJsonDocument>
#include <QProcess>
#include <QTemporaryDir>

#include "email/condition.h"
#include "email/message.h"
#include "email/notification_card.h"
#include "email/text_cut.h"
#include "storage/latest_snapshot.h"
#include "storage/tests/repository_fixture.h"

namespace orv::email {
namespace {

using test::available;
using test::errorEntry;

// The attempt time of the snapshots below. A section stamped with exactly this time counts as
// fresh; kEarlier is one minute older and does not.
const QString kAttempt = "2026-03-02T09:00:00.000Z";
const QString kEarlier = "2026-03-02T08:59:00.000Z";
// It is also four UTF-8 bytes, which the header word test counts on.
const QString kEmoji = QString::fromUtf8("\xF0\x9F\x96\xA8");  // two UTF-16 code units

// Keeps the order of the list, so comparisons with it check the order of the conditions as well as
// their keys.
QStringList keys(const QList<Condition>& conditions) {
    QStringList list;
    for (const Condition& c : conditions) list.append(c.key);
    return list;
}

// All three sections are stamped with the attempt time and so are fresh. Alerts left out are an
// available empty list, not a missing section.
QJsonObject snapshotWith(const QJsonArray& bits, const QJsonArray& supplies,
                         const QJsonArray& alerts = {}) {
    QJsonObject snapshot = test::sampleSnapshot("p1", kAttempt);
    snapshot.insert("errors", QJsonObject{{"bits", available(bits, kAttempt)},
                                          {"alerts", available(alerts, kAttempt)}});
    snapshot.insert("supplies", available(supplies, kAttempt));
    return snapshot;
}

// Index and percent are QJsonValue so that a test can pass a string, a fraction or a value of the
// wrong type.
QJsonObject toner(const QJsonValue& index, const QJsonValue& percent, int type = 3) {
    return {{"index", index}, {"description", "Black"}, {"type", type}, {"percent", percent}};
}

// The "old " message shows later whether a condition was kept as it stood or built anew. The event
// is OtherFault whatever the key says, and the time is invalid.
Condition condition(const QString& key, const QString& source, const QString& supplyId = {}) {
    return {key, EventKind::OtherFault, "old " + key, source, supplyId, {}};
}

TEST(EvaluateConditions, OpensAndResolvesFromFreshSections) {
    // With a limit of 20, toner 1 at exactly 20 is low and toner 2 at 20.1 is not. Percentages of
    // -2, 101 and the string "7" are no usable readings, an empty index gives no key, and supply
    // type 9 is ignored while 3 and 21 count. The entry bits:1 opens nothing.
    const QJsonObject snapshot = snapshotWith(
        {errorEntry("bits:13", "Tray empty", "warning"), errorEntry("bits:4", "Door", "warning"),
         errorEntry("bits:5", "Jam", "critical"), errorEntry("bits:7", "Odd", "warning"),
         errorEntry("bits:x", "Letter", "warning"), errorEntry("bits:1", "Idle", "warning")},
        {toner(1, 20), toner("2", 20.1), toner(3, -2), toner(4, 101), toner(5, "7"), toner("", 1),
         toner(6, 5, 9), toner(7, 12.5, 21)},
        {errorEntry("bits:5", "Jam alert", "warning")});
    // One old condition for each outcome: the printer answers again, the error is gone from a
    // fresh list, toner 2 is back above the limit, toner 3 has an unusable reading and toner 9 is
    // not listed at all.
    const QList<Condition> previous = {
        condition("offline", "reachability"), condition("error:bits:old:warning", "bits"),
        condition("toner:2", "supplies", "2"), condition("toner:3", "supplies", "3"),
        condition("toner:9", "supplies", "9")};
    const ConditionUpdate update = evaluateConditions(previous, snapshot, 20);

    EXPECT_EQ(keys(update.resolved), (QStringList{"offline", "error:bits:old:warning", "toner:2"}));
    // An error key joins the section, the entry's code and its severity. The code bits:5 therefore
    // opens two separate conditions, one from alerts as a warning and one from bits as critical.
    EXPECT_EQ(keys(update.opened),
              (QStringList{"error:alerts:bits:5:warning", "error:bits:bits:13:warning",
                           "error:bits:bits:4:warning", "error:bits:bits:5:critical",
                           "error:bits:bits:7:warning", "error:bits:bits:x:warning", "toner:1",
                           "toner:7"}));
    // The out-of-range toner 3 and the unreported 9 keep their conditions.
    EXPECT_EQ(update.active.size(), update.opened.size() + 2);
    QMap<QString, EventKind> events;
    QMap<QString, QString> messages;
    for (const Condition& c : update.active) {
        events.insert(c.key, c.event);
        messages.insert(c.key, c.message);
    }
    EXPECT_EQ(events["error:bits:bits:13:warning"], EventKind::PaperEmpty);
    EXPECT_EQ(events["error:bits:bits:4:warning"], EventKind::CoverOpen);
    EXPECT_EQ(events["error:bits:bits:5:critical"], EventKind::PaperJam);
    EXPECT_EQ(events["error:bits:bits:7:warning"], EventKind::OtherFault);
    EXPECT_EQ(events["error:bits:bits:x:warning"], EventKind::OtherFault);
    // The same code is a paper jam when it comes from bits; codes in the alerts section are not
    // mapped that way.
    EXPECT_EQ(events["error:alerts:bits:5:warning"], EventKind::OtherFault);
    EXPECT_EQ(events["toner:1"], EventKind::LowToner);
    // A whole percentage prints without decimals, while 12.5 below keeps its fraction.
    EXPECT_EQ(messages["toner:1"], "Black: 20% remaining");
    EXPECT_EQ(messages["toner:7"], "Black: 12.5% remaining");
    // The unusable reading of -2 must not rewrite the message of the condition it leaves open.
    EXPECT_EQ(messages["toner:3"], "old toner:3");
    EXPECT_EQ(update.active.last().key, "toner:9");
}

// An unreachable printer gives no evidence that a fault has ended, so earlier conditions stay and
// only the offline one is added.
TEST(EvaluateConditions, UnreachableKeepsEverythingAndAddsOffline) {
    QJsonObject snapshot = test::sampleSnapshot("p1", kAttempt);
    snapshot.insert("reachable", false);
    const QList<Condition> previous = {condition("toner:1", "supplies", "1"),
                                       condition("error:bits:a:b", "bits")};
    const ConditionUpdate update = evaluateConditions(previous, snapshot, 20);
    // The result is sorted by key: the error comes first although the toner condition led the
    // previous list.
    EXPECT_EQ(keys(update.active), (QStringList{"error:bits:a:b", "offline", "toner:1"}));
    EXPECT_EQ(keys(update.opened), QStringList{"offline"});
    EXPECT_TRUE(update.resolved.isEmpty());
    EXPECT_EQ(update.opened.first().message, "Printer is unreachable through SNMP");
    EXPECT_EQ(update.opened.first().observedAt, QDateTime::fromString(kAttempt, Qt::ISODateWithMs));
    // Feeding the active list back opens nothing, so a lasting outage is reported once and not at
    // each poll.
    EXPECT_TRUE(evaluateConditions(update.active, snapshot, 20).opened.isEmpty());
}

// The monitor hands on the merged latest snapshot: a section that failed in this poll keeps
// the value it had, which must neither open nor resolve anything.
TEST(EvaluateConditions, SectionsFromEarlierPollsAreNotFresh) {
    const QJsonObject earlier =
        snapshotWith({errorEntry("bits:5", "Jam", "warning")}, {toner(1, 50)});
    QJsonObject current = test::sampleSnapshot("p1", kAttempt);
    current.insert("supplies",
                   QJsonObject{{"availability", "failed"}, {"value", QJsonValue::Null}});
    // The supplies failed in the current poll, so the merge supplies the earlier 50%. Taken as
    // fresh, that reading would resolve toner:1, being above the limit of 20.
    const QJsonObject merged = mergeLatestSnapshot(current, earlier);
    const QList<Condition> previous = {condition("toner:1", "supplies", "1")};
    EXPECT_TRUE(evaluateConditions(previous, merged, 20).resolved.isEmpty());

    // Here the times are set by hand: bits lies one millisecond after the attempt and supplies one
    // minute before it. Neither matches exactly, so bits:5 must not open, and neither the old
    // error nor toner:1 may resolve.
    QJsonObject stale = snapshotWith({errorEntry("bits:5", "Jam", "warning")}, {toner(1, 50)});
    QJsonObject bits =
        available(QJsonArray{errorEntry("bits:5", "Jam", "warning")}, "2026-03-02T09:00:00.001Z");
    // QJsonObject::value returns a copy, so the edited errors object has to be inserted again to
    // take effect.
    QJsonObject errors = stale.value("errors").toObject();
    errors.insert("bits", bits);
    stale.insert("errors", errors);
    stale.insert("supplies", available(QJsonArray{toner(1, 50)}, kEarlier));
    const ConditionUpdate update = evaluateConditions(
        {condition("error:bits:old:warning", "bits"), condition("toner:1", "supplies", "1")}, stale,
        20);
    EXPECT_TRUE(update.opened.isEmpty());
    EXPECT_TRUE(update.resolved.isEmpty());
}

TEST(EvaluateConditions, ConditionsRoundTripThroughJson) {
    // The second condition has empty texts and an invalid time, which must survive the trip as
    // well as filled fields do.
    const QList<Condition> conditions = {{"toner:1", EventKind::LowToner, "m", "supplies", "1",
                                          QDateTime::fromString(kAttempt, Qt::ISODateWithMs)},
                                         {"k", EventKind::Recovery, "", "", "", {}}};
    EXPECT_EQ(conditionsFromJson(conditionsToJson(conditions)), conditions);
    // An object with only a key still loads: the missing event becomes Unreachable and the missing
    // time stays invalid.
    const QList<Condition> sparse = conditionsFromJson({QJsonObject{{"key", "x"}}});
    EXPECT_EQ(sparse.first().event, EventKind::Unreachable);
    EXPECT_FALSE(sparse.first().observedAt.isValid());
}

QStringList cardLines(const QJsonObject& card) {
    QStringList lines;
    for (const QJsonValue& line : card.value("lines").toArray()) lines.append(line.toString());
    return lines;
}

TEST(BuildCard, SampleCardHasItsEightLines) {
    const QDateTime now = QDateTime::fromString(kAttempt, Qt::ISODateWithMs);
    const QJsonObject card = buildCard(sampleDelivery(now));
    EXPECT_EQ(card.value("title").toString(),
              QString::fromUtf8("Harborlamp \u00b7 Sample notification"));
    EXPECT_EQ(card.value("severity").toString(), "Warning");
    EXPECT_EQ(cardLines(card),
              (QStringList{"Printer: Sample office printer", "Model: Sample laser printer",
                           "Address: 192.0.2.10", "Serial: SAMPLE-001",
                           "Observed: 2026-03-02T09:00:00Z UTC",
                           "Sample event: Black toner is low (15% remaining)",
                           "Counter Total: 12345 impressions", "Black toner: 15%"}));
    // Qt keeps object keys sorted, so "lines" comes ahead of "severity" and "title" in the compact
    // text.
    EXPECT_EQ(QJsonDocument(card).toJson(QJsonDocument::Compact).left(10), "{\"lines\":[");
}

// Feeds buildCard damaged and oversized values; each must end as a bounded, readable line rather
// than an error.
TEST(BuildCard, LinesAreSanitisedAndBounded) {
    Delivery delivery;
    delivery.printerId = "p-7";
    delivery.createdAt = QDateTime::fromString(kEarlier, Qt::ISODateWithMs);
    // The attempt time cannot be parsed, so the Observed line falls back to createdAt, 08:59:00. A
    // numeric model is printed in plain digits: 1.5e3 becomes 1500.
    delivery.snapshot = {{"attemptedAt", "not a time"},
                         {"model", QJsonObject{{"availability", "available"}, {"value", 1.5e3}}},
                         {"counters", QJsonObject{{"availability", "failed"}}}};
    QJsonArray supplies;
    // The first of nine supplies reads -1, which shows as Unavailable; the others read 1 to 8.
    for (int i = 0; i < 9; ++i) supplies.append(QJsonObject{{"percent", i == 0 ? -1 : i}});
    delivery.snapshot.insert("supplies", available(supplies, kAttempt));
    delivery.conditions.append({"a", EventKind::Recovery, QString(600, 'x'), "", "", {}});
    delivery.conditions.append({"b", EventKind::Recovery, "one\r\ntwo\tthree", "", "", {}});
    // 510 + 2 + 1 makes 513 code units, one more than a line may hold. Keeping 511 and adding the
    // ellipsis would cut the emoji in two.
    delivery.conditions.append(
        {"c", EventKind::Recovery, QString(510, 'y') + kEmoji + "z", "", "", {}});
    const QJsonObject card = buildCard(delivery);
    const QStringList lines = cardLines(card);
    // The severity is Recovered because every condition here is a recovery.
    EXPECT_EQ(card.value("severity").toString(), "Recovered");
    EXPECT_EQ(card.value("title").toString(),
              QString::fromUtf8("Harborlamp \u00b7 Printer notification"));
    EXPECT_EQ(lines.mid(0, 5),
              (QStringList{"Printer: p-7", "Model: 1500", "Address: Unavailable",
                           "Serial: Unavailable", "Observed: 2026-03-02T08:59:00Z UTC"}));
    // The limit is 512 code units with the ellipsis included: 511 letters and one mark.
    EXPECT_EQ(lines.at(5), QString(511, 'x') + QChar(0x2026));
    // Each control character becomes one space, so the CR and LF pair leaves two.
    EXPECT_EQ(lines.at(6), "one  two three");
    // The emoji would straddle the cut: it goes whole, never by half.
    EXPECT_EQ(lines.at(7), QString(510, 'y') + QChar(0x2026));
    EXPECT_EQ(lines.at(8), "Counters: Unavailable");
    EXPECT_EQ(lines.mid(9, 2), (QStringList{"Toner: Unavailable", "Toner: 1%"}));
    // Five fixed lines, three conditions and the counters take indexes 0 to 8. Seven of the nine
    // supplies then take 9 to 15, and this note stands for the rest.
    EXPECT_EQ(lines.at(16), "Supplies: additional readings omitted");
    EXPECT_EQ(lines.size(), 17);

    delivery.conditions.clear();
    // Of 40 conditions 32 are printed after the five fixed lines, so the line at index 37 accounts
    // for the other 8.
    for (int i = 0; i < 40; ++i)
        delivery.conditions.append({QString::number(i), EventKind::PaperJam, "m", "", "", {}});
    const QJsonObject many = buildCard(delivery);
    EXPECT_EQ(many.value("severity").toString(), "Attention required");
    EXPECT_EQ(cardLines(many).at(5 + 32), "8 additional events");
    delivery.conditions.clear();
    // With no conditions at all the severity is Warning, not Recovered.
    EXPECT_EQ(buildCard(delivery).value("severity").toString(), "Warning");
}

TEST(Encoders, Base64LinesAndHeaderWords) {
    EXPECT_EQ(base64Lines(QByteArray()), QByteArray());
    // 57 bytes encode to 76 characters, a full line, and CRLF makes 78. The 58th byte starts a
    // second line.
    EXPECT_EQ(base64Lines(QByteArray(57, 'a')).size(), 78);
    const QByteArray two = base64Lines(QByteArray(58, 'a'));
    EXPECT_EQ(two.count("\r\n"), 2);
    EXPECT_EQ(two.indexOf("\r\n"), 76);

    EXPECT_EQ(encodeHeaderWords(""), QByteArray());
    // One encoded word carries at most 36 bytes here, so 40 letters split into 36 and 4. The next
    // word follows on a folded line that starts with a space.
    EXPECT_EQ(encodeHeaderWords(QString(40, 'a')), "=?UTF-8?B?" + QByteArray(36, 'a').toBase64() +
                                                       "?=\r\n =?UTF-8?B?" +
                                                       QByteArray(4, 'a').toBase64() + "?=");
    // Each euro sign takes three bytes: twelve fill the 36 exactly and the thirteenth moves to the
    // next word.
    const QString euro = QString(13, QChar(0x20AC));
    const QList<QByteArray> words = encodeHeaderWords(euro).split('\n');
    ASSERT_EQ(words.size(), 2);
    EXPECT_EQ(words.at(0), "=?UTF-8?B?" + QString(12, QChar(0x20AC)).toUtf8().toBase64() + "?=\r");
    const QList<QByteArray> emoji = encodeHeaderWords("a" + kEmoji.repeated(9)).split('\n');
    ASSERT_EQ(emoji.size(), 2);  // 1 + 9 x 4 bytes: the ninth emoji moves whole to the second word
    // Skips the folding space and the ten characters of the word's prefix, 11 in all; the 13 taken
    // off the size also covers the closing "?=".
    EXPECT_EQ(QByteArray::fromBase64(emoji.at(1).mid(11, emoji.at(1).size() - 13)),
              kEmoji.toUtf8());
    // A limit of 4 falls inside the emoji, so it is dropped whole; with 5 the text fits unchanged.
    EXPECT_EQ(cutText(QString(3, 'a') + kEmoji, 4), "aaa");
    EXPECT_EQ(cutText(QString(3, 'a') + kEmoji, 5), "aaa" + kEmoji);
}

// Only the eight signature bytes are real PNG data; buildMessage accepts the rest, so it does not
// decode the image. The size must be at least 8.
QByteArray pngOfSize(qsizetype size) {
    QByteArray png("\x89PNG\r\n\x1a\n", 8);
    png.append(QByteArray(size - 8, 'x'));
    return png;
}

// The accented letter makes the display name one that has to be encoded in the From header.
Settings sender() {
    Settings settings;
    settings.senderEmail = "alerts@example.com";
    settings.senderName = QString::fromUtf8("Fleet \u00e9 desk");
    return settings;
}

TEST(BuildMessage, RefusesBadImagesAndUncleanEnvelopes) {
    Delivery delivery = sampleDelivery(QDateTime::currentDateTimeUtc());
    delivery.recipient = "ops@example.com";
    // An image of exactly kMaxImageBytes is accepted; one byte more is refused below with the same
    // error as data lacking the PNG signature.
    EXPECT_TRUE(buildMessage(delivery, sender(), pngOfSize(kMaxImageBytes)).ok());
    const Error render{"render", "Notification image is unavailable"};
    EXPECT_EQ(buildMessage(delivery, sender(), pngOfSize(kMaxImageBytes + 1)).error(), render);
    EXPECT_EQ(buildMessage(delivery, sender(), QByteArray("\xff\xd8\xff\xe0rest", 8)).error(),
              render);
    const Error envelope{"configuration", "Invalid email envelope"};
    // A line break inside an address could start a header of its own, like the Bcc here, so even a
    // trailing newline is refused. A missing @ and an empty recipient fail the same way.
    for (const QString& recipient :
         {QString("ops@example.com\n"), QString("ops@example.com\r\nBcc: x@y"),
          QString("ops example.com"), QString()}) {
        // Starts from the good delivery each time, so the recipient is the only thing that can
        // cause the error.
        Delivery bad = delivery;
        bad.recipient = recipient;
        EXPECT_EQ(buildMessage(bad, sender(), pngOfSize(100)).error(), envelope);
    }
    Delivery badId = delivery;
    badId.messageId = "<a@b>\n";
    EXPECT_EQ(buildMessage(badId, sender(), pngOfSize(100)).error(), envelope);
    Settings badSender = sender();
    badSender.senderEmail = "a@b\r";
    EXPECT_EQ(buildMessage(delivery, badSender, pngOfSize(100)).error(), envelope);
}

// What a real mail reader makes of the message, with the card drawn by the real renderer.
TEST(BuildMessage, MailReaderSeesTheRenderedCard) {
    QTemporaryDir dir;
    const QDateTime now = QDateTime::fromString("2026-03-02T09:00:00.000Z", Qt::ISODateWithMs);
    Delivery delivery = sampleDelivery(now);
    delivery.recipient = "ops@example.com";
    // 99 letters and the emoji make 101 code units, one above the subject's limit for the name.
    delivery.snapshot.insert("name", QString(99, 'n') + kEmoji);

    QFile cardFile(dir.filePath("card.json"));
    ASSERT_TRUE(cardFile.open(QIODevice::WriteOnly));
    // The card comes from a fresh sample delivery, so the long name above does not affect the
    // image.
    cardFile.write(QJsonDocument(buildCard(sampleDelivery(now))).toJson(QJsonDocument::Compact));
    // Closing flushes the card to disk before the child process reads it.
    cardFile.close();
    QProcess render;
    render.start(ORV_EMAIL_RENDER, {cardFile.fileName(), dir.filePath("card.png")});
    ASSERT_TRUE(render.waitForFinished(30000));
    ASSERT_EQ(render.exitCode(), 0);
    const QImage image(dir.filePath("card.png"));
    EXPECT_EQ(image.size(), QSize(1000, 754));
    QFile pngFile(dir.filePath("card.png"));
    ASSERT_TRUE(pngFile.open(QIODevice::ReadOnly));
    const QByteArray png = pngFile.readAll();

    const Result<QByteArray> message = buildMessage(delivery, sender(), png);
    ASSERT_TRUE(message.ok());
    // A bare line feed would make the two counts below differ: each LF in the message must belong
    // to a CRLF pair.
    EXPECT_FALSE(message.value().contains("\n\n"));
    EXPECT_EQ(message.value().count('\n'), message.value().count("\r\n"));
    QFile messageFile(dir.filePath("message.eml"));
    ASSERT_TRUE(messageFile.open(QIODevice::WriteOnly));
    messageFile.write(message.value());
    messageFile.close();
    QProcess python;
    python.start("/usr/bin/python3",
                 {QString(ORV_TEST_SCRIPTS) + "/parse_message.py", messageFile.fileName()});
    ASSERT_TRUE(python.waitForFinished(30000));
    ASSERT_EQ(python.exitCode(), 0) << python.readAllStandardError().constData();
    const QJsonObject parsed = QJsonDocument::fromJson(python.readAllStandardOutput()).object();

    EXPECT_EQ(parsed.value("defects").toInt(), 0);
    EXPECT_EQ(parsed.value("from").toString(),
              QString::fromUtf8("Fleet \u00e9 desk <alerts@example.com>"));
    EXPECT_EQ(parsed.value("to").toString(), "ops@example.com");
    // The name is cut at 100 code units, which would split the emoji: it goes whole.
    EXPECT_EQ(parsed.value("subject").toString(), "Harborlamp: Warning - " + QString(99, 'n'));
    EXPECT_EQ(parsed.value("messageId").toString(), delivery.messageId);
    // The date is the time given to sampleDelivery, not the moment the message was built.
    EXPECT_EQ(parsed.value("date").toString(), "Mon, 02 Mar 2026 09:00:00 +0000");
    const QJsonObject body = parsed.value("body").toObject();
    EXPECT_EQ(body.value("type").toString(), "multipart/alternative");
    // The parts of multipart/alternative go from plainest to richest, since a reader shows the
    // last one it supports. Text must therefore precede the HTML with its image.
    const QJsonArray outer = body.value("parts").toArray();
    ASSERT_EQ(outer.size(), 2);
    const QString text = outer.at(0).toObject().value("content").toString();
    // The body keeps the whole name with its emoji; only the subject is cut.
    EXPECT_TRUE(text.startsWith(
        QString::fromUtf8("Harborlamp \u00b7 Sample notification\nWarning\n\nPrinter: ") +
        QString(99, 'n') + kEmoji + "\n"));
    const QJsonObject related = outer.at(1).toObject();
    EXPECT_EQ(related.value("type").toString(), "multipart/related");
    const QJsonArray inner = related.value("parts").toArray();
    ASSERT_EQ(inner.size(), 2);
    EXPECT_EQ(inner.at(0).toObject().value("type").toString(), "text/html");
    // The cid link must equal the image's Content-ID without its angle brackets, or the reader
    // cannot place the picture.
    EXPECT_TRUE(inner.at(0).toObject().value("content").toString().contains(
        "src=\"cid:notification-image\""));
    EXPECT_EQ(inner.at(1).toObject().value("type").toString(), "image/png");
    EXPECT_EQ(inner.at(1).toObject().value("contentId").toString(), "<notification-image>");
    // For the image the script's content is a number, compared with the PNG's length to show that
    // no bytes were lost in base64.
    EXPECT_EQ(inner.at(1).toObject().value("content").toInt(), png.size());
}

}  // namespace
}  // namespace orv::email
