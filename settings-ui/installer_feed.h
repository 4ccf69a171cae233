#pragma once

#include <QByteArray>
#include <QString>
#include <QUrl>

#include "core/headers/result.h"

namespace orv {

// The latest installer as the download server's feed names it.
struct InstallerFeed {
    QString version;
    QString fileName;
    QString sha256;
    qint64 size = 0;
    QUrl url;
};

// Feeds larger than this are refused unread.
inline constexpr qsizetype kInstallerFeedMaxBytes = 65536;
// The largest installer accepted (512 MiB).
inline constexpr qint64 kInstallerMaxBytes = qint64(1) << 29;

// The feed body read from feedUrl, checked strictly: an installer for this build's platform, its
// size and lower-case SHA-256, and the installer's address beside the feed. Errors have the code
// "manifest".
Result<InstallerFeed> parseInstallerFeed(const QByteArray& body, const QUrl& feedUrl);

}  // namespace orv
