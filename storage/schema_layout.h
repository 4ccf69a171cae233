#pragma once

#include <map>

#include <QByteArray>
#include <QString>
#include <QStringList>

namespace orv {

// Table or index name -> its columns, in their order; ordered by name.
using SchemaColumns = std::map<QString, QStringList>;

// The tables and named indexes a database holds.
struct SchemaLayout {
    SchemaColumns tables;
    SchemaColumns indexes;
};

// What a schema script creates, read back from a scratch in-memory database; throws orv::Error.
SchemaLayout schemaLayoutOf(const QByteArray& script);

}  // namespace orv
