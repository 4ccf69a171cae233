#pragma once

#include <memory>

#include <QWidget>

namespace orv {

class IpcClient;

// The Reports page: usage figures per printer and period, CSV and backup exports streamed from
// the collector's report jobs into a chosen file that is replaced only once its size and SHA-256
// match, and a configuration backup imported after the user has reviewed it.
class ReportsPanel : public QWidget {
    Q_OBJECT

public:
    explicit ReportsPanel(IpcClient& client, QWidget* parent = nullptr);
    // Releases the collector's job and upload while the client is still there.
    ~ReportsPanel() override;

    // The cloud-connection generation; -1 while there is none. A change ends a review.
    void setGeneration(qint64 generation);
    // One tick of the status poll; the timer calls it, tests may call it.
    void pollTick();

    class Impl;

private:
    std::unique_ptr<Impl> impl_;
};

}  // namespace orv
