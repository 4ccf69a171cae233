#include "storage/repository.h"

#include <stdexcept>

#include "storage/printers_schema.h"
#include "storage/repository_impl.h"

namespace orv {
Repository::Repository(const QString& path) {
    auto state = std::make_unique<Impl>();
    state->path = path;
    state->connection = openDatabase(path, false);
    const std::int64_t version = queryInt64(state->db(), "PRAGMA user_version");
    if (version > kPrintersSchemaVersion) {
        throwError("schema-version", "Database is newer than this application");
    }
    // Only the legacy import may turn an earlier layout into the current one.
    if (version == 1) {
        throwError("migration-required", "Import a copy of the legacy database first");
    }
    applyPrintersSchema(state->db());
    executeSql(state->db(), credentialCleanupSchemaScript().constData());
    d = std::move(state);
}

Repository::~Repository() = default;
Repository::Repository(Repository&&) noexcept = default;
Repository& Repository::operator=(Repository&&) noexcept = default;

const QString& Repository::path() const {
    static const QString none;
    return d ? d->path : none;
}

Repository::Impl& Repository::impl() const {
    // A moved-from repository has no connection; its operations fail under the guard.
    if (!d) throw std::logic_error("repository was moved from");
    return *d;
}

}  // namespace orv
