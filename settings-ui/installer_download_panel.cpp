/*
 * Draws the download box over an InstallerDownload and lets the user check, download, cancel and
 * open the folder. Three buttons call the model directly; its changed() signal comes back to
 * render(), which rebuilds the view from the model, so the panel keeps no download state of its
 * own. An "error" state also brings up a message. Before the folder is opened, the saved file is
 * hashed again, since it may have been altered after the download.
 */
#include "settings-ui/installer_download_panel.h"

#include <QCryptographicHash>
#include <QDesktopServices>
#include <QDir>
#include <QFile>
#include <QLabel>
#include <QNetworkAccessManager>
#include <QProgressBar>
#include <QPushButton>
#include <QStandardPaths>
#include <QUrl>
#include <QVBoxLayout>

#include "core/build_info.h"
#include "core/platform/private_file_io.h"
#include "settings-ui/installer_download.h"
#include "settings-ui/installer_source.h"
#include "settings-ui/operation_error.h"

namespace orv {
namespace {

// A limit on silence, not on the whole transfer: Qt aborts after 60 seconds without any bytes
// moving, so a slow but steady download can take longer.
constexpr int kTransferTimeoutMs = 60000;
constexpr qint64 kHashChunkBytes = 65536;
const QString kTitle = QStringLiteral("Installer download");

// Whether the file is still exactly the installer the feed described.
bool stillVerified(const QString& path, qint64 size, const QString& digest) {
    QFile file;
    if (!openRegularFile(file, path) || file.size() != size) return false;
    QCryptographicHash hash(QCryptographicHash::Sha256);
    qint64 total = 0;
    while (!file.atEnd()) {
        const QByteArray chunk = file.read(kHashChunkBytes);
        // An empty chunk before the end means the read failed; without this exit the loop might
        // never finish.
        if (chunk.isEmpty()) return false;
        hash.addData(chunk);
        total += chunk.size();
    }
    // total is counted from the bytes read, so a file that grew or shrank during hashing is
    // refused as well.
    return file.error() == QFileDevice::NoError && total == size &&
           QString::fromLatin1(hash.result().toHex()) == digest;
}

}  // namespace

class InstallerDownloadPanel::Impl {
public:
    void render();

    InstallerDownload* model = nullptr;
    QLabel* status = nullptr;
    QProgressBar* progress = nullptr;
    QPushButton* checkButton = nullptr;
    QPushButton* downloadButton = nullptr;
    QPushButton* cancelButton = nullptr;
    QPushButton* openButton = nullptr;
};

void InstallerDownloadPanel::Impl::render() {
    const QString state = model->state();
    const bool busy = state == QLatin1String("checking") || state == QLatin1String("downloading");
    checkButton->setEnabled(!busy);
    // Also enabled after "error" or "ready" as long as a feed was accepted, so a failed download
    // can be retried without a new check.
    downloadButton->setEnabled(!busy && model->size() > 0);
    cancelButton->setVisible(busy);
    openButton->setEnabled(state == QLatin1String("ready") && !model->savedPath().isEmpty());
    progress->setVisible(state == QLatin1String("downloading"));
    // Multiplying before the integer division keeps the fraction: 3000000 of 4000000 bytes gives
    // 75, where dividing first would give 0. The size test avoids dividing by zero before a feed
    // is accepted.
    progress->setValue(model->size() > 0 ? int(model->received() * 100 / model->size()) : 0);
    QString text = QStringLiteral("Installed: ") + QLatin1String(build_info::version);
    if (!model->latestVersion().isEmpty()) {
        text += QStringLiteral(" | Latest installer: ") + model->latestVersion();
    }
    if (state == QLatin1String("checking")) {
        text += QStringLiteral("\nChecking the download server…");
    } else if (state == QLatin1String("downloading")) {
        text += QStringLiteral("\nDownloading and verifying…");
    } else if (state == QLatin1String("ready")) {
        text += QStringLiteral("\nVerified SHA-256. Saved to: ") + model->savedPath();
    } else if (state == QLatin1String("error")) {
        text += QLatin1Char('\n') + model->errorText();
    }
    status->setText(text);
}

QUrl InstallerDownloadPanel::buildFeedUrl() {
    QUrl url;
    url.setScheme(QStringLiteral("https"));
    url.setHost(QLatin1String(installer_source::host));
    url.setPath(QStringLiteral("/collector/latest.json"));
    return url;
}

QString InstallerDownloadPanel::userDownloadFolder() {
    QString folder = QStandardPaths::writableLocation(QStandardPaths::DownloadLocation);
    // Qt returns an empty string when it can't determine the location. The folder isn't created
    // here; InstallerDownload::download() does that.
    if (folder.isEmpty()) folder = QDir::homePath() + QStringLiteral("/Downloads");
    return folder + QStringLiteral("/Harborlamp");
}

InstallerDownloadPanel::InstallerDownloadPanel(QWidget* parent)
    : InstallerDownloadPanel(buildFeedUrl(), userDownloadFolder(), kTransferTimeoutMs, parent) {}

InstallerDownloadPanel::InstallerDownloadPanel(const QUrl& feedUrl, const QString& downloadFolder,
                                               int transferTimeoutMs, QWidget* parent)
    : QWidget(parent), impl_(std::make_unique<Impl>()) {
    setObjectName(QStringLiteral("installerDownloadPanel"));
    Impl& d = *impl_;
    // The manager and the model are children of the panel, which deletes them, so Impl holds plain
    // pointers.
    auto* network = new QNetworkAccessManager(this);
    d.model = new InstallerDownload(network, feedUrl, downloadFolder, transferTimeoutMs, this);

    auto* layout = new QVBoxLayout(this);
    layout->setContentsMargins(0, 0, 0, 12);
    const auto label = [this](const QString& text, bool wrap) {
        auto* created = new QLabel(text, this);
        // The status text includes the feed's version and error messages; plain text keeps any
        // markup in them from being rendered.
        created->setTextFormat(Qt::PlainText);
        created->setWordWrap(wrap);
        return created;
    };
    auto* title = label(QStringLiteral("Linux installer download"), false);
    QFont heading = title->font();
    heading.setBold(true);
    title->setFont(heading);
    layout->addWidget(title);
    layout->addWidget(label(QStringLiteral("Download the latest installer here. Open its folder "
                                           "when you are ready to install. Existing printers and "
                                           "data are kept."),
                            true));
    d.status = label(QString(), true);
    layout->addWidget(d.status);
    d.progress = new QProgressBar(this);
    d.progress->setRange(0, 100);
    layout->addWidget(d.progress);
    d.checkButton = new QPushButton(QStringLiteral("Check latest installer"), this);
    d.checkButton->setObjectName(QStringLiteral("checkInstallerDownload"));
    d.downloadButton = new QPushButton(QStringLiteral("Download installer"), this);
    d.downloadButton->setObjectName(QStringLiteral("downloadInstaller"));
    d.cancelButton = new QPushButton(QStringLiteral("Cancel download"), this);
    d.openButton = new QPushButton(QStringLiteral("Open downloaded installer"), this);
    d.openButton->setObjectName(QStringLiteral("openDownloadedInstaller"));
    for (QPushButton* button : {d.checkButton, d.downloadButton, d.cancelButton, d.openButton}) {
        layout->addWidget(button, 0, Qt::AlignLeft);
    }

    connect(d.checkButton, &QPushButton::clicked, d.model, &InstallerDownload::checkLatest);
    connect(d.downloadButton, &QPushButton::clicked, d.model, &InstallerDownload::download);
    connect(d.cancelButton, &QPushButton::clicked, d.model, &InstallerDownload::cancel);
    connect(d.openButton, &QPushButton::clicked, this, &InstallerDownloadPanel::openInstaller);
    // Connected before the error handler, and Qt calls slots in connection order, so the box
    // already shows the failure when the message appears.
    connect(d.model, &InstallerDownload::changed, this, [this] { impl_->render(); });
    // The model emits once for a failure and not again while it stays in "error", so one failure
    // brings up one message.
    connect(d.model, &InstallerDownload::changed, this, [this] {
        if (impl_->model->state() == QLatin1String("error")) {
            showOperationError(this, kTitle, impl_->model->errorText());
        }
    });
    // The model emits nothing until it is used, so the first view has to be drawn here.
    d.render();
}

// Defined here because unique_ptr needs the complete Impl to delete it.
InstallerDownloadPanel::~InstallerDownloadPanel() = default;

InstallerDownload* InstallerDownloadPanel::model() const { return impl_->model; }

void InstallerDownloadPanel::openInstaller() {
    const InstallerDownload& model = *impl_->model;
    // The method is public, so it can't count on the button being disabled.
    if (model.state() != QLatin1String("ready") || model.savedPath().isEmpty()) return;
    // size and digest still describe this file: a new check, the only way to replace them, clears
    // savedPath first. On a mismatch the model stays "ready" and keeps the path.
    if (!stillVerified(model.savedPath(), model.size(), model.digest())) {
        showOperationError(
            this, kTitle,
            QStringLiteral("The saved installer changed. Download it again before opening."));
        return;
    }
    // Only the folder is shown: the user runs the installer, this program never does.
    if (!QDesktopServices::openUrl(QUrl::fromLocalFile(model.downloadFolder()))) {
        showOperationError(this, kTitle,
                           QStringLiteral("The desktop could not open the installer's folder. "
                                          "Open the Downloads/Harborlamp folder and run the "
                                          "installer."));
    }
}

}  // namespace orv
