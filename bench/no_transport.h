#pragma once

#include "cloud/client/cloud_transport.h"

namespace orv::bench {

// For benchmarks of local cloud state: every request fails at once, nothing leaves the process.
class NoTransport : public CloudTransport {
public:
    void request(HttpMethod, const QUrl&, const QString&, const QByteArray&, const QJsonObject&,
                 Completion done) override {
        done(Error{"network", "Cloud connection failed"});
    }
    void postUpdateStatus(const QUrl&, const QByteArray&, const QJsonObject&, const QString&,
                          Completion done) override {
        done(Error{"network", "Cloud connection failed"});
    }
    void cancelSupportRequest(const QString&) override {}
    void postBytes(const QUrl&, const QString&, const QByteArray&, const QByteArray&,
                   Completion done) override {
        done(Error{"network", "Cloud connection failed"});
    }
};

}  // namespace orv::bench
