/*
 * Turns the text of the cloud page's server field into an https URL. Text containing "://" is read
 * as a full address by normalizeServerUrl, anything else as a server name under cloudDomain(), and
 * an empty string means unusable. normalizeInput goes the other way: it folds a full cloud address
 * back into its name and shows the two labels only around a name.
 */
#include "settings-ui/cloud_server_address.h"

#include <QHBoxLayout>
#include <QLabel>
#include <QLineEdit>
#include <QRegularExpression>
#include <QUrl>

#include "core/server_url.h"
#include "settings-ui/cloud_domain.h"

namespace orv {

bool isValidServerName(const QString& text) {
    // The outer characters are matched apart from up to 61 inner ones, so 1 + 61 + 1 gives the
    // limit of 63; the optional group lets a single character pass.
    static const QRegularExpression name(
        QStringLiteral("^[a-zA-Z0-9](?:[a-zA-Z0-9-]{0,61}[a-zA-Z0-9])?$"));
    return name.match(text).hasMatch();
}

QString normalizeServerUrl(const QString& text) {
    const QUrl url(text.trimmed(), QUrl::TolerantMode);
    if (!url.isValid() || url.scheme() != QLatin1String("https") || url.host().isEmpty() ||
        !url.userInfo().isEmpty() || url.hasQuery() || url.hasFragment() ||
        (!url.path().isEmpty() && url.path() != QLatin1String("/"))) {
        return {};
    }
    // Rebuilt from its parts: the parser's host (names in lower case, IPv6 in brackets) and a
    // port only when one was given.
    QUrl normalized;
    normalized.setScheme(QStringLiteral("https"));
    normalized.setHost(url.host());
    // port() is -1 when the address names none, and setPort(-1) leaves it unset. An explicit 443
    // stays in the result.
    normalized.setPort(url.port());
    return normalized.toString();
}

bool isStoredServer(const QString& url, const QString& stored) {
    const auto collectorForm = [](const QString& text) {
        const Result<QUrl> parsed = validateServerUrl(text, false);
        // Text that validateServerUrl refuses is compared as it stands.
        return parsed.ok() ? parsed.value().toString() : text;
    };
    return collectorForm(url) == collectorForm(stored);
}

CloudServerAddress::CloudServerAddress(QWidget* parent) : QWidget(parent) {
    setObjectName(QStringLiteral("serverAddress"));
    auto* layout = new QHBoxLayout(this);
    layout->setContentsMargins(0, 0, 0, 0);
    layout->setSpacing(6);
    prefix_ = new QLabel(QStringLiteral("https://"), this);
    prefix_->setObjectName(QStringLiteral("serverUrlPrefix"));
    field_ = new QLineEdit(this);
    field_->setObjectName(QStringLiteral("serverUrl"));
    field_->setMaxLength(2048);
    field_->setMinimumWidth(100);
    field_->setPlaceholderText(QStringLiteral("server-name"));
    field_->setAccessibleName(QStringLiteral("Cloud server name"));
    field_->setAccessibleDescription(QStringLiteral("Enter the server name in https://<name>.") +
                                     cloudDomain());
    suffix_ = new QLabel('.' + cloudDomain(), this);
    suffix_->setObjectName(QStringLiteral("serverUrlSuffix"));
    layout->addWidget(prefix_);
    layout->addWidget(field_, 1);
    layout->addWidget(suffix_);
    setFocusProxy(field_);
}

QString CloudServerAddress::url() const {
    const QString text = field_->text().trimmed();
    if (text.contains(QLatin1String("://"))) return normalizeServerUrl(text);
    if (isValidServerName(text)) {
        return QStringLiteral("https://") + text.toLower() + '.' + cloudDomain();
    }
    return {};
}

void CloudServerAddress::normalizeInput() {
    const QString text = field_->text().trimmed();
    // Bare text gets a scheme so that "name.<cloud domain>" pasted without one is folded too.
    const QString normalized = normalizeServerUrl(
        text.contains(QLatin1String("://")) ? text : QStringLiteral("https://") + text);
    if (!normalized.isEmpty()) {
        const QUrl url(normalized);
        const QString host = url.host(QUrl::FullyDecoded);
        const QString suffix = '.' + cloudDomain();
        // url() rebuilds the address from the name without a port, so any port other than 443
        // would be lost by folding.
        if (host.endsWith(suffix) && (url.port() == -1 || url.port() == 443)) {
            const QString name = host.chopped(suffix.size());
            if (isValidServerName(name)) {
                // Without the block, this rewrite would emit textChanged and count as an edit by
                // the user.
                const bool blocked = field_->blockSignals(true);
                field_->setText(name);
                field_->blockSignals(blocked);
            }
        }
    }
    const bool address = field_->text().contains(QLatin1String("://"));
    prefix_->setVisible(!address);
    suffix_->setVisible(!address);
}

}  // namespace orv
