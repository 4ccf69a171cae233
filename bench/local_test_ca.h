#pragma once

#include <memory>

namespace orv::bench {

// The per-run test CA of tests/peers/test-ca.sh for a benchmark's local TLS peers: kept out of the
// system store, trusted by this process only, and removed again on destruction. Peers started
// while it lives find their scripts and the CA.
class LocalTestCa {
public:
    LocalTestCa();
    ~LocalTestCa();
    LocalTestCa(const LocalTestCa&) = delete;
    LocalTestCa& operator=(const LocalTestCa&) = delete;

    // False when the CA could not be made or trusted.
    bool trusted() const;

private:
    struct Impl;
    std::unique_ptr<Impl> impl_;
};

}  // namespace orv::bench
