#pragma once

#include <functional>
#include <memory>

#include <QJsonObject>
#include <QString>

#include "core/headers/result.h"

namespace orv {

// Usage figures of the stored snapshots: per printer, period and counter unit, the pages counted
// between consecutive readings, built once per set of options into a scratch database of its own
// and served in pages. Used by one thread at a time.
class Usage {
public:
    // `cancelled` returning true stops a build; it may be empty.
    Usage(const QString& databasePath, std::function<bool()> cancelled);
    ~Usage();
    Usage(const Usage&) = delete;
    Usage& operator=(const Usage&) = delete;

    // {rows, nextCursor, hasMore}; builds first unless the held build has the same options.
    Result<QJsonObject> page(const QJsonObject& options, const QString& cursor, int limit);

private:
    struct Impl;
    std::unique_ptr<Impl> d;
};

}  // namespace orv
