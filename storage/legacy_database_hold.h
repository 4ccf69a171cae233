#pragma once

#include <memory>

#include <QString>

struct sqlite3;

namespace orv {

// An open write transaction on a legacy database: no other connection (the legacy collector above
// all) can write the file while it is held; reading stays possible. Nothing is written through it,
// and closing it never checkpoints into the legacy files. Released with ROLLBACK.
class LegacyDatabaseHold {
public:
    // Fails at once with "legacy-busy" when the file cannot be opened or is being written.
    static LegacyDatabaseHold take(const QString& path);

    LegacyDatabaseHold(LegacyDatabaseHold&&) noexcept;
    LegacyDatabaseHold& operator=(LegacyDatabaseHold&&) noexcept;
    ~LegacyDatabaseHold();

private:
    struct Release {
        void operator()(sqlite3* connection) const;
    };
    explicit LegacyDatabaseHold(std::unique_ptr<sqlite3, Release> connection);

    std::unique_ptr<sqlite3, Release> connection_;
};

}  // namespace orv
