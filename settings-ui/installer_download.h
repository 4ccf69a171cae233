#pragma once

#include <memory>

#include <QObject>
#include <QString>
#include <QUrl>

class QNetworkAccessManager;

namespace orv {

// The latest installer fetched by hand: the feed read over HTTPS, then the installer streamed
// into an atomic file in the download folder while its size and SHA-256 are checked. One request
// at a time; every failure discards the request and the partial file and keeps the accepted
// feed. States: "idle", "checking", "available", "downloading", "ready", "error".
class InstallerDownload : public QObject {
    Q_OBJECT

public:
    InstallerDownload(QNetworkAccessManager* network, const QUrl& feedUrl,
                      const QString& downloadFolder, int transferTimeoutMs,
                      QObject* parent = nullptr);
    ~InstallerDownload() override;

    void checkLatest();
    void download();
    void cancel();

    QString state() const;
    QString errorText() const;
    // The verified installer's path; set only in "ready".
    QString savedPath() const;
    QString downloadFolder() const;
    // Of the last accepted feed: empty and 0 until one was accepted.
    QString latestVersion() const;
    QString digest() const;
    qint64 size() const;
    // Installer bytes written so far.
    qint64 received() const;

signals:
    // After every state change and every batch of bytes read.
    void changed();

private:
    class Impl;
    std::unique_ptr<Impl> impl_;
};

}  // namespace orv
