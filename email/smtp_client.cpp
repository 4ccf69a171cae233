/*
 * Sends one message to one recipient over SMTP as a state machine driven by socket signals and
 * timers. send() checks its input and connects; readReplies() then assembles complete replies, and
 * handleReply() answers each with the next command for the current state. Credentials and mail
 * commands go out only once the socket is encrypted. A started dialogue reports through finish(),
 * which resets the client before calling back. The dataSent flag decides whether a failure can
 * still be called certain or has to be reported as unconfirmed.
 */
#include "email/smtp_client.h"

#include <QRegularExpression>
#include <QSslConfiguration>
#include <QSslSocket>
#include <QTimer>

#include "email/mail_names.h"

namespace orv::email {
namespace {

constexpr qsizetype kMaxMessageBytes = 4194304;
// Limits both the socket's own read buffer and the reply text held here, so a server that never
// completes a reply cannot make memory grow.
constexpr qsizetype kMaxHeld = 65536;
constexpr qsizetype kMaxLine = 4096;

// Apart from Idle and Handshake, each state names the reply being waited for. The order counts:
// handleRefusal() treats AuthPlain to LoginPassword as one range.
enum State : int {
    Idle = 0,
    Greeting = 1,
    Ehlo = 2,
    StartTls = 3,
    Handshake = 4,
    AuthPlain = 5,
    AuthLogin = 6,
    LoginUser = 7,
    LoginPassword = 8,
    MailFrom = 9,
    RcptTo = 10,
    Data = 11,
    EndOfData = 12,
};

// Expects upper-case text with one reply line per "\n". It accepts both "AUTH PLAIN" and the older
// "AUTH=PLAIN" form, and looks for the mechanism only on the line that has AUTH.
bool offersMechanism(const QString& upperReply, const char* mechanism) {
    const QRegularExpression pattern(
        QStringLiteral("(?:^|[ \\n])AUTH(?:=[ \\t]*|[ \\t]+)[^\\n]*\\b%1\\b")
            .arg(QLatin1String(mechanism)));
    return pattern.match(upperReply).hasMatch();
}

// CR LF line ends, a leading dot doubled, and the terminating dot line.
QByteArray stuffed(const QByteArray& message) {
    // CR LF is replaced before lone CR; the other way round each CR LF would turn into two line
    // breaks.
    QByteArray normalized = message;
    normalized.replace("\r\n", "\n");
    normalized.replace('\r', '\n');
    QByteArray data;
    data.reserve(normalized.size() + normalized.size() / 38 + 8);
    qsizetype start = 0;
    while (start <= normalized.size()) {
        qsizetype end = normalized.indexOf('\n', start);
        if (end < 0) end = normalized.size();
        // A final newline ends the last line and does not open another: "hi\n" gives "hi", CR LF
        // and the dot line, with no blank line between. An empty message does not stop here and
        // yields one empty line before the dot.
        if (end == normalized.size() && start == end && normalized.endsWith('\n')) break;
        // The server takes a line with a single dot as the end of the message, so ".b" is sent as
        // "..b" and the receiver strips the extra dot.
        if (start < normalized.size() && normalized.at(start) == '.') data.append('.');
        data.append(normalized.constData() + start, end - start);
        data.append("\r\n", 2);
        start = end + 1;
    }
    data.append(".\r\n", 3);
    return data;
}

}  // namespace

struct SmtpClient::Impl {
    QSslConfiguration tls;
    std::unique_ptr<QSslSocket> socket;
    QTimer stepTimer;
    QTimer messageTimer;
    int state = Idle;
    Settings settings;
    Delivery delivery;
    SecureBytes password;
    QByteArray message;
    QByteArray readBuffer;
    QString replyText;
    int replyCode = 0;
    bool dataSent = false;
    bool certificateRefused = false;
    quint64 dialogue = 0;  // tells a queued ending which dialogue it belongs to
    PhaseCallback phase;
    ResultCallback done;

    // The result callback doubles as the busy flag: it is set by send() and emptied by finish() or
    // the destructor.
    bool running() const { return static_cast<bool>(done); }

    // Later calls for the same dialogue do nothing, so several signals may report one failure.
    // Once the message is on its way, a permanent failure no longer proves that it was not
    // delivered, and so becomes Unconfirmed.
    void finish(SmtpKind kind, const QString& code) {
        if (!running()) return;
        if (dataSent && kind == SmtpKind::Permanent) kind = SmtpKind::Unconfirmed;
        ResultCallback callback = std::move(done);
        // A moved-from std::function need not be empty, and running() depends on it. It must also
        // be empty before abort(), whose disconnected signal leads back into finish().
        done = nullptr;
        state = Idle;
        stepTimer.stop();
        messageTimer.stop();
        password.clear();
        readBuffer.clear();
        replyText.clear();
        replyCode = 0;
        message.clear();
        phase = nullptr;
        socket->abort();
        // Called last, with all state reset, so the callback may start the next send() directly.
        callback({kind, code});
    }

    void fail(const QString& code) { finish(SmtpKind::Permanent, code); }

    // For connection losses and timeouts, which a later attempt may get past. After a refused
    // certificate the socket reports a connection error as well; the flag makes sure that
    // "certificate" is what the caller sees.
    void failSoftly(const QString& code) {
        if (certificateRefused) return fail(QStringLiteral("certificate"));
        finish(dataSent ? SmtpKind::Unconfirmed : SmtpKind::Transient, code);
    }

    // The state is set before the write so that the reply meets the right case, and the step timer
    // starts anew for each command. The line can carry encoded credentials, hence the wipe.
    void command(QByteArray line, int next) {
        if (!running()) return;
        state = next;
        stepTimer.start();
        line.append("\r\n", 2);
        socket->write(line);
        wipeByteArray(line);
    }

    void mailFrom() {
        // Authentication is over or was not needed, so the password is not kept for the rest of
        // the dialogue.
        password.clear();
        command("MAIL FROM:<" + settings.senderEmail.toUtf8() + ">", MailFrom);
    }

    void authenticate() {
        if (settings.username.isEmpty()) return mailFrom();
        if (password.empty()) return fail(QStringLiteral("authentication"));
        // replyText still holds the EHLO reply here, because readReplies() clears it only after
        // handleReply() returns. PLAIN is preferred as it takes one round trip, where LOGIN takes
        // three.
        const QString upper = replyText.toUpper();
        if (offersMechanism(upper, "PLAIN")) {
            SecureBytes credentials;
            const QByteArray user = settings.username.toUtf8();
            // PLAIN sends a zero byte, the user name, a zero byte and the password, all in Base64.
            // The explicit length is needed because a zero byte taken as a C string would count as
            // empty.
            credentials.append("\0", 1);
            credentials.append(user);
            credentials.append("\0", 1);
            credentials.append(password.data(), password.size());
            QByteArray plain = credentials.toByteArray();
            QByteArray encoded = plain.toBase64();
            wipeByteArray(plain);
            command("AUTH PLAIN " + encoded, AuthPlain);
            wipeByteArray(encoded);
            return;
        }
        if (offersMechanism(upper, "LOGIN")) return command("AUTH LOGIN", AuthLogin);
        fail(QStringLiteral("authentication"));
    }

    void sendData() {
        // The phase is recorded before the first message byte leaves. If that fails nothing has
        // been sent yet, so the attempt ends as Transient and can be repeated without a duplicate.
        const Result<bool> recorded = phase(Phase::DataSending);
        if (!recorded.ok() || !recorded.value())
            return finish(SmtpKind::Transient, QStringLiteral("storage"));
        dataSent = true;
        state = EndOfData;
        // The timer is not restarted while bytes flow, so the upload and the server's final reply
        // share one step limit.
        stepTimer.start();
        socket->write(stuffed(message));
    }

    void startTls() {
        // Bytes already behind the 220 came before encryption and must never pass as the
        // encrypted server's words.
        if (!readBuffer.isEmpty() || socket->bytesAvailable() > 0)
            return fail(QStringLiteral("protocol"));
        readBuffer.clear();
        replyText.clear();
        replyCode = 0;
        // This state waits for the encrypted signal and not for a reply; a reply that did arrive
        // would end in handleReply()'s default case.
        state = Handshake;
        stepTimer.start();
        socket->startClientEncryption();
    }

    void handleRefusal(int code) {
        // A refusal after the message is a definite "not accepted". Recording it and clearing
        // dataSent lets a 550 end as Permanent and a 451 as Transient; otherwise finish() would
        // turn the 550 into Unconfirmed. If it cannot be recorded, the outcome stays Unconfirmed.
        if (state == EndOfData && dataSent) {
            const Result<bool> recorded = phase(Phase::Refused);
            if (!recorded.ok() || !recorded.value())
                return finish(SmtpKind::Unconfirmed, QStringLiteral("storage"));
            dataSent = false;
        }
        const SmtpKind kind = code >= 500 ? SmtpKind::Permanent : SmtpKind::Transient;
        if (state >= AuthPlain && state <= LoginPassword)
            return finish(kind, QStringLiteral("authentication"));
        finish(kind, state == RcptTo ? QStringLiteral("recipient") : QStringLiteral("protocol"));
    }

    // Codes from 400 up are refusals in every state. Below that, each state accepts only the codes
    // it names, so a 250 where 354 is due ends the dialogue.
    void handleReply(int code) {
        if (code >= 400) return handleRefusal(code);
        switch (state) {
            case Greeting:
                if (code != 220) return fail(QStringLiteral("protocol"));
                return command(QByteArray("EHLO ") + kEhloName, Ehlo);
            case Ehlo:
                if (code != 250) return fail(QStringLiteral("protocol"));
                // With STARTTLS this case runs twice: the first EHLO leads to the upgrade, the
                // second, now encrypted, to authentication. A server that does not offer STARTTLS
                // on a plain connection is given up, so no credentials are sent unencrypted.
                if (socket->isEncrypted()) return authenticate();
                if (replyText.toUpper()
                        .split(QLatin1Char('\n'))
                        .contains(QLatin1String("STARTTLS")))
                    return command("STARTTLS", StartTls);
                return fail(QStringLiteral("certificate"));
            case StartTls:
                if (code != 220) return fail(QStringLiteral("certificate"));
                return startTls();
            case AuthPlain:
            case LoginPassword:
                if (code != 235) return fail(QStringLiteral("authentication"));
                return mailFrom();
            case AuthLogin:
                if (code != 334) return fail(QStringLiteral("authentication"));
                return command(settings.username.toUtf8().toBase64(), LoginUser);
            case LoginUser: {
                if (code != 334) return fail(QStringLiteral("authentication"));
                QByteArray plain = password.toByteArray();
                QByteArray encoded = plain.toBase64();
                wipeByteArray(plain);
                command(encoded, LoginPassword);
                wipeByteArray(encoded);
                return;
            }
            case MailFrom:
                if (code != 250) return fail(QStringLiteral("protocol"));
                return command("RCPT TO:<" + delivery.recipient.toUtf8() + ">", RcptTo);
            case RcptTo:
                // 251 means that the server will forward the mail for a user who is not local,
                // which also counts as accepted.
                if (code != 250 && code != 251) return fail(QStringLiteral("recipient"));
                return command("DATA", Data);
            case Data:
                if (code != 354) return fail(QStringLiteral("protocol"));
                return sendData();
            case EndOfData:
                // An unexpected code such as 252 does not settle the delivery; as dataSent is
                // still set, finish() reports this Permanent as Unconfirmed.
                if (code != 250) return fail(QStringLiteral("protocol"));
                socket->write("QUIT\r\n");
                // finish() aborts the socket and drops unsent bytes, so QUIT is pushed out first.
                // Its reply is not awaited, as the 250 has already settled the result.
                socket->flush();
                return finish(SmtpKind::Accepted, QString());
            default:
                return fail(QStringLiteral("protocol"));
        }
    }

    void readReplies() {
        if (!running()) {
            socket->readAll();
            return;
        }
        readBuffer.append(socket->readAll());
        if (replyText.toUtf8().size() + readBuffer.size() > kMaxHeld)
            return fail(QStringLiteral("protocol"));
        // One read may bring part of a line or several replies. Running is tested again each round
        // because handling a reply can end the dialogue.
        while (running()) {
            const qsizetype end = readBuffer.indexOf('\n');
            if (end < 0) {
                if (readBuffer.size() > kMaxLine) fail(QStringLiteral("protocol"));
                return;
            }
            if (end > kMaxLine) return fail(QStringLiteral("protocol"));
            const QByteArray line = readBuffer.left(end + 1);
            readBuffer.remove(0, end + 1);
            const auto digit = [&](int i, char low) {
                return line.at(i) >= low && line.at(i) <= '9';
            };
            // The length test comes first because the rest index into the line. Six bytes are the
            // least: three digits, a separator, CR and LF. The first digit must be 2 to 5, and a
            // bare line feed without CR is refused.
            if (line.size() < 6 || line.at(line.size() - 2) != '\r' || !digit(0, '2') ||
                line.at(0) > '5' || !digit(1, '0') || !digit(2, '0') ||
                (line.at(3) != ' ' && line.at(3) != '-'))
                return fail(QStringLiteral("protocol"));
            const int code = line.left(3).toInt();
            // All lines of one reply must carry the same code; 0 means that no reply has begun.
            if (replyCode != 0 && code != replyCode) return fail(QStringLiteral("protocol"));
            replyCode = code;
            // Drops the four leading and two trailing bytes. "250-STARTTLS" with CR LF has 14
            // bytes, so 8 are kept, and the trimmed "STARTTLS" can be compared as a whole line
            // later.
            replyText += QString::fromUtf8(line.mid(4, line.size() - 6)).trimmed() + "\n";
            // A hyphen after the code announces more lines, so the reply is handled only at the
            // line with a space.
            if (line.at(3) == '-') continue;
            handleReply(code);
            replyText.clear();
            replyCode = 0;
        }
    }
};

SmtpClient::SmtpClient(QObject* parent) : SmtpClient(Limits{}, parent) {}

SmtpClient::SmtpClient(Limits limits, QObject* parent)
    : QObject(parent), impl_(std::make_unique<Impl>()) {
    Impl& d = *impl_;
    d.tls = QSslConfiguration::defaultConfiguration();
    d.socket = std::make_unique<QSslSocket>();
    d.socket->setReadBufferSize(kMaxHeld);
    // Both timers end the dialogue the same way but measure different spans: the step timer
    // restarts with each command, while the message timer runs from send() to the end, so many
    // slow steps cannot add up without limit.
    for (QTimer* timer : {&d.stepTimer, &d.messageTimer}) {
        timer->setSingleShot(true);
        timer->setTimerType(Qt::PreciseTimer);
        connect(timer, &QTimer::timeout, this, [&d] { d.failSoftly(QStringLiteral("timeout")); });
    }
    d.stepTimer.setInterval(limits.step);
    d.messageTimer.setInterval(limits.message);
    QSslSocket* socket = d.socket.get();
    connect(socket, &QSslSocket::sslErrors, this, [this, &d](const QList<QSslError>&) {
        if (!d.running()) return;
        // The socket refuses the handshake itself once this returns; finish after it has.
        d.certificateRefused = true;
        QMetaObject::invokeMethod(
            this,
            [&d, dialogue = d.dialogue] {
                if (d.dialogue == dialogue) d.fail(QStringLiteral("certificate"));
            },
            Qt::QueuedConnection);
    });
    connect(socket, &QAbstractSocket::errorOccurred, this,
            [&d](QAbstractSocket::SocketError) { d.failSoftly(QStringLiteral("connection")); });
    connect(socket, &QAbstractSocket::disconnected, this,
            [&d] { d.failSoftly(QStringLiteral("connection")); });
    connect(socket, &QSslSocket::encrypted, this, [&d] {
        // Only STARTTLS reaches this in Handshake, and EHLO is repeated because the features
        // offered before encryption no longer count. With TLS from the start the state is still
        // Greeting, and the server has to speak first.
        if (d.running() && d.state == Handshake) d.command(QByteArray("EHLO ") + kEhloName, Ehlo);
    });
    connect(socket, &QIODevice::readyRead, this, [&d] { d.readReplies(); });
}

// Drops the callbacks, so destroying the client during a dialogue reports nothing; an owner that
// needs a result calls cancel() first. Signals are disconnected before abort(), which would
// otherwise run the handlers during destruction.
SmtpClient::~SmtpClient() {
    impl_->done = nullptr;
    impl_->phase = nullptr;
    impl_->password.clear();
    QObject::disconnect(impl_->socket.get(), nullptr, this, nullptr);
    impl_->socket->abort();
}

void SmtpClient::send(const Settings& settings, SecureBytes password, const Delivery& delivery,
                      const QByteArray& message, PhaseCallback phase, ResultCallback done) {
    Impl& d = *impl_;
    // A second send() is turned away through its own callback, before send() returns, and the
    // running dialogue is left alone.
    if (d.running()) {
        password.clear();
        done({SmtpKind::Permanent, QStringLiteral("busy")});
        return;
    }
    // Runs the settings through their JSON form and the normal parser, with this delivery's
    // recipient as the only one, so the addresses placed in commands have passed the same checks
    // as saved settings.
    Settings single = settings;
    single.recipients = {delivery.recipient};
    const Result<Settings> valid = readSettings(settingsJson(single));
    // Host and sender are tested again because the parser lets them be empty while e-mail is
    // disabled.
    if (!valid.ok() || settings.host.isEmpty() || settings.senderEmail.isEmpty() ||
        message.size() > kMaxMessageBytes || !phase || delivery.recipient.isEmpty()) {
        password.clear();
        done({SmtpKind::Permanent, QStringLiteral("configuration")});
        return;
    }
    d.settings = settings;
    d.delivery = delivery;
    d.password = std::move(password);
    d.message = message;
    d.phase = std::move(phase);
    d.done = std::move(done);
    d.readBuffer.clear();
    d.replyText.clear();
    d.replyCode = 0;
    d.dataSent = false;
    d.certificateRefused = false;
    // From here on a certificate ending still queued from an earlier dialogue no longer matches
    // and is ignored.
    ++d.dialogue;
    d.state = Greeting;

    QSslConfiguration tls = d.tls;
    tls.setProtocol(QSsl::TlsV1_2OrLater);
    tls.setPeerVerifyMode(QSslSocket::VerifyPeer);
    d.socket->setSslConfiguration(tls);
    // Sets the name the certificate must match. The STARTTLS path connects without passing a peer
    // name, so it is given here.
    d.socket->setPeerVerifyName(settings.host);
    d.stepTimer.start();
    d.messageTimer.start();
    if (settings.tls) {
        d.socket->connectToHostEncrypted(settings.host, settings.port, settings.host);
    } else {
        d.socket->connectToHost(settings.host, settings.port);
    }
}

void SmtpClient::cancel() {
    Impl& d = *impl_;
    if (!d.running()) return;
    // Once the message has begun to go out, the server may still accept it, so cancelling then
    // reports Unconfirmed and not Cancelled.
    d.finish(d.dataSent ? SmtpKind::Unconfirmed : SmtpKind::Cancelled, QStringLiteral("cancelled"));
}

}  // namespace orv::email
