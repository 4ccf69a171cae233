#pragma once

#include <memory>

#include <QWidget>

class QUrl;

namespace orv {

class InstallerDownload;

// The installer download box at the top of the Updates page: checks the download server for the
// latest installer, downloads and verifies it into the user's download folder, and shows that
// folder. It works without the collector and keeps nothing between runs.
class InstallerDownloadPanel : public QWidget {
    Q_OBJECT

public:
    // Over this build's download server and the user's download folder.
    explicit InstallerDownloadPanel(QWidget* parent = nullptr);
    InstallerDownloadPanel(const QUrl& feedUrl, const QString& downloadFolder,
                           int transferTimeoutMs, QWidget* parent = nullptr);
    ~InstallerDownloadPanel() override;

    InstallerDownload* model() const;
    // Hashes the saved installer again and, when it is still the verified one, asks the desktop
    // to show its folder. The file itself is never opened or run here.
    void openInstaller();

    // The feed address and download folder of this build and user.
    static QUrl buildFeedUrl();
    static QString userDownloadFolder();

private:
    class Impl;
    std::unique_ptr<Impl> impl_;
};

}  // namespace orv
