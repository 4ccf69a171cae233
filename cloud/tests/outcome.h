/*
 * Turns the callback of an asynchronous cloud call into results that a test can wait for and then
 * read.
 */
#pragma once

#include <vector>

#include <QJsonObject>

#include "cloud/client/cloud_transport.h"
#include "core/headers/result.h"
#include "tests/support/wait.h"

namespace orv::test {

// Collects the completions of one call.
struct Outcome {
    std::vector<Result<QJsonObject>> results;
    // The callback keeps a pointer to this object, so the object must neither move nor die before
    // the answer arrives.
    CloudTransport::Completion done() {
        return [this](Result<QJsonObject> result) { results.push_back(std::move(result)); };
    }
    bool wait(int timeoutMs = 15000) {
        return waitUntil([this] { return !results.empty(); }, timeoutMs);
    }
    QString code() const {
        // Empty both after success and before an answer.
        return results.empty() || results[0].ok() ? "" : results[0].error().code;
    }
    QString message() const {
        return results.empty() || results[0].ok() ? "" : results[0].error().message;
    }
    QJsonObject value() const {
        return results.empty() || !results[0].ok() ? QJsonObject() : results[0].value();
    }
};

}  // namespace orv::test
