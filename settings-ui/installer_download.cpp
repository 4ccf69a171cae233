/*
 * Fetches a feed describing an installer, then streams that installer to disk and publishes it
 * once its size and hash match. checkLatest() and download() both go through startRequest(), whose
 * flag picks the feed or the installer path in readAvailable() and finishRequest(). A non-null
 * reply means a request is running: it blocks a second start and, once cleared, tells the
 * callbacks to stop. download() needs the fields that a successful check filled in. Failures meet
 * in fail(), which cleans up before it announces the state.
 */
#include "settings-ui/installer_download.h"

#include <QCryptographicHash>
#include <QDir>
#include <QNetworkAccessManager>
#include <QNetworkReply>
#include <QNetworkRequest>
#include <QPointer>

#include "core/platform/atomic_file.h"
#include "settings-ui/installer_feed.h"

namespace orv {
namespace {

constexpr qint64 kChunkBytes = 65536;

}  // namespace

class InstallerDownload::Impl {
public:
    Impl(InstallerDownload* model, QNetworkAccessManager* manager, const QUrl& feed,
         const QString& folder, int timeoutMs)
        : owner(model),
          network(manager),
          feedUrl(feed),
          downloadFolder(folder),
          transferTimeoutMs(timeoutMs) {}

    void fail(const QString& message);
    void startRequest(bool installer);
    void readAvailable(bool installer);
    void finishRequest(bool installer);
    void discardSaveFile();
    // Takes the request in flight out, so that nothing of it reaches the model again.
    void dropReply();
    void setState(const QString& next);

    InstallerDownload* owner;
    QNetworkAccessManager* network;
    const QUrl feedUrl;
    const QString downloadFolder;
    const int transferTimeoutMs;
    QString state = QStringLiteral("idle");
    QString errorText;
    QString savedPath;
    QString latestVersion;
    QString fileName;
    QString digest;
    qint64 size = 0;
    QUrl installerUrl;
    // Replies belong to the manager, so the QPointer also turns null by itself if the manager is
    // deleted first.
    QPointer<QNetworkReply> reply;
    std::unique_ptr<AtomicFile> saveFile;
    QCryptographicHash hash{QCryptographicHash::Sha256};
    QByteArray feedBuffer;
    qint64 received = 0;
};

void InstallerDownload::Impl::setState(const QString& next) {
    state = next;
    emit owner->changed();
}

void InstallerDownload::Impl::discardSaveFile() {
    if (!saveFile) return;
    saveFile->cancel();
    saveFile.reset();
}

void InstallerDownload::Impl::dropReply() {
    // The member is cleared and the signals are cut before abort(), because abort() emits
    // finished() and finishRequest() would otherwise report the drop as a network error.
    // deleteLater() is needed because this can run inside one of the reply's own signals.
    QNetworkReply* taken = reply.data();
    reply.clear();
    if (taken == nullptr) return;
    QObject::disconnect(taken, nullptr, owner, nullptr);
    if (!taken->isFinished()) taken->abort();
    taken->deleteLater();
}

// The emit comes last, so slots see the cleanup done. The feed fields stay, which lets download()
// be retried without another check.
void InstallerDownload::Impl::fail(const QString& message) {
    discardSaveFile();
    dropReply();
    savedPath.clear();
    errorText = message;
    setState(QStringLiteral("error"));
}

void InstallerDownload::Impl::startRequest(bool installer) {
    QNetworkRequest request(installer ? installerUrl : feedUrl);
    // A redirect is answered as a status other than 200, never followed.
    request.setAttribute(QNetworkRequest::RedirectPolicyAttribute,
                         QNetworkRequest::ManualRedirectPolicy);
    request.setAttribute(QNetworkRequest::CacheLoadControlAttribute,
                         QNetworkRequest::AlwaysNetwork);
    request.setTransferTimeout(transferTimeoutMs);
    dropReply();
    reply = network->get(request);
    // With a bounded buffer the reply stops taking data from the network until readAvailable()
    // empties it, so a slow disk doesn't make bytes pile up in memory.
    reply->setReadBufferSize(kChunkBytes);
    QObject::connect(reply, &QNetworkReply::readyRead, owner,
                     [this, installer] { readAvailable(installer); });
    QObject::connect(reply, &QNetworkReply::finished, owner,
                     [this, installer] { finishRequest(installer); });
}

void InstallerDownload::Impl::readAvailable(bool installer) {
    if (!reply) return;
    // A reply without a status gives 0 here and is refused too. The check precedes reading, so the
    // body of an error page or redirect never reaches the file or the feed buffer.
    if (reply->attribute(QNetworkRequest::HttpStatusCodeAttribute).toInt() != 200) {
        fail(QStringLiteral(
            "Download server did not return HTTP 200. Check your connection and try again."));
        return;
    }
    while (reply && reply->bytesAvailable() > 0) {
        const QByteArray chunk = reply->read(kChunkBytes);
        if (installer) {
            // received never exceeds size, so the subtraction can't go negative. With size 100000
            // and received 65536, 34464 bytes are left: a chunk of 34464 passes, one of 34465
            // fails before it is written.
            if (size - received < chunk.size() || !saveFile->write(chunk)) {
                fail(
                    QStringLiteral("Installer size or disk write failed. The incomplete "
                                   "download was discarded."));
                return;
            }
            hash.addData(chunk);
            received += chunk.size();
        } else {
            if (feedBuffer.size() + chunk.size() > kInstallerFeedMaxBytes) {
                fail(QStringLiteral("Download information is too large."));
                return;
            }
            feedBuffer.append(chunk);
        }
    }
    emit owner->changed();
}

void InstallerDownload::Impl::finishRequest(bool installer) {
    if (!reply) return;
    if (reply->error() != QNetworkReply::NoError) {
        fail(
            QStringLiteral("Unable to reach the download server. Check your connection and try "
                           "again."));
        return;
    }
    // Takes in what arrived since the last readyRead, and applies the status check to a reply with
    // an empty body. It can fail, or a slot on changed() can cancel, and either can leave reply
    // null.
    readAvailable(installer);
    if (!reply) return;
    // The request is released before the final state is announced, so a slot on changed() can then
    // call checkLatest() or download() without being turned away.
    QNetworkReply* done = reply.data();
    reply.clear();
    QObject::disconnect(done, nullptr, owner, nullptr);
    done->deleteLater();

    if (installer) {
        // The size test catches a body that ended early. toHex() writes lower case and the
        // comparison is exact, so the digest has to be lower case as well.
        const bool verified =
            received == size && QString::fromLatin1(hash.result().toHex()) == digest;
        if (!verified) {
            fail(QStringLiteral(
                "Installer verification failed. The incomplete download was discarded."));
            return;
        }
        if (!saveFile->commit()) {
            fail(QStringLiteral("Cannot save the verified installer. Check available disk space."));
            return;
        }
        saveFile.reset();
        savedPath = QDir(downloadFolder).filePath(fileName);
        setState(QStringLiteral("ready"));
        return;
    }
    const Result<InstallerFeed> feed = parseInstallerFeed(feedBuffer, feedUrl);
    if (!feed.ok()) {
        fail(feed.error().message);
        return;
    }
    // Written only after the whole feed parsed, so version, name, digest, size and address belong
    // to one feed.
    latestVersion = feed.value().version;
    fileName = feed.value().fileName;
    digest = feed.value().sha256;
    size = feed.value().size;
    installerUrl = feed.value().url;
    setState(QStringLiteral("available"));
}

InstallerDownload::InstallerDownload(QNetworkAccessManager* network, const QUrl& feedUrl,
                                     const QString& downloadFolder, int transferTimeoutMs,
                                     QObject* parent)
    : QObject(parent),
      impl_(std::make_unique<Impl>(this, network, feedUrl, downloadFolder, transferTimeoutMs)) {}

InstallerDownload::~InstallerDownload() {
    impl_->discardSaveFile();
    impl_->dropReply();
}

void InstallerDownload::checkLatest() {
    Impl& d = *impl_;
    if (d.reply) return;
    d.errorText.clear();
    d.savedPath.clear();
    d.feedBuffer.clear();
    d.setState(QStringLiteral("checking"));
    d.startRequest(false);
}

void InstallerDownload::download() {
    Impl& d = *impl_;
    if (d.reply || d.size <= 0) return;
    if (!QDir().mkpath(d.downloadFolder)) {
        d.fail(QStringLiteral("Cannot create the download folder."));
        return;
    }
    d.discardSaveFile();
    // The installer takes its name only when it is complete and verified.
    d.saveFile = std::make_unique<AtomicFile>(QDir(d.downloadFolder).filePath(d.fileName));
    if (!d.saveFile->open()) {
        d.fail(QStringLiteral("Cannot write the installer to the download folder."));
        return;
    }
    // Progress and hash carry over from the last attempt unless reset, and either would make
    // verification fail.
    d.received = 0;
    d.hash.reset();
    d.savedPath.clear();
    d.errorText.clear();
    d.setState(QStringLiteral("downloading"));
    d.startRequest(true);
}

void InstallerDownload::cancel() {
    Impl& d = *impl_;
    if (!d.reply) return;
    d.dropReply();
    d.discardSaveFile();
    d.savedPath.clear();
    d.errorText.clear();
    // Cancelling a check returns to "available" when an earlier feed was accepted, say with size
    // 5000, and to "idle" while size is still 0.
    d.setState(d.size > 0 ? QStringLiteral("available") : QStringLiteral("idle"));
}

QString InstallerDownload::state() const { return impl_->state; }
QString InstallerDownload::errorText() const { return impl_->errorText; }
QString InstallerDownload::savedPath() const { return impl_->savedPath; }
QString InstallerDownload::downloadFolder() const { return impl_->downloadFolder; }
QString InstallerDownload::latestVersion() const { return impl_->latestVersion; }
QString InstallerDownload::digest() const { return impl_->digest; }
qint64 InstallerDownload::size() const { return impl_->size; }
qint64 InstallerDownload::received() const { return impl_->received; }

}  // namespace orv
