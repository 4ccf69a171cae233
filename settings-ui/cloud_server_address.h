#pragma once

#include <QString>
#include <QWidget>

class QLabel;
class QLineEdit;

namespace orv {

// The cloud page's address rules and its server field; internal to the page (and its tests).

// One DNS label: 1 to 63 letters, digits or hyphens, no hyphen at either end.
bool isValidServerName(const QString& text);
// "https://host[:port]" of an https address without user information, path, query or fragment;
// empty for anything else.
QString normalizeServerUrl(const QString& text);
// Whether the page's URL names the server the collector stored, compared in the collector's own
// form (an https address without its default port).
bool isStoredServer(const QString& url, const QString& stored);

// "https://" [server name] ".<cloud domain>": a bare server name, or a full https address.
class CloudServerAddress : public QWidget {
    Q_OBJECT

public:
    explicit CloudServerAddress(QWidget* parent = nullptr);

    // The URL the page signs in to; empty when the field holds nothing usable.
    QString url() const;
    // Shows a pasted cloud address as its server name; the prefix and suffix only for names.
    void normalizeInput();
    QLineEdit* field() const { return field_; }

private:
    QLabel* prefix_;
    QLineEdit* field_;
    QLabel* suffix_;
};

}  // namespace orv
