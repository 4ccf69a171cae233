/*
 * Builds a test Trust by running generated JSON through readTrust; a refusal fails the test and
 * returns an empty Trust.
 */
#include "updates/tests/metadata_peer.h"

#include <gtest/gtest.h>

namespace orv::test {

updates::Trust trustOf(const QList<PeerKey>& keys, qint64 generation, const QString& origin) {
    auto trust = updates::readTrust(trustJson(keys, generation, origin));
    EXPECT_TRUE(trust.ok());
    return trust.ok() ? trust.value() : updates::Trust{};
}

}  // namespace orv::test
