/*
 * Runs a schema script in a private in-memory database and reads the resulting tables and indexes
 * back from SQLite's own catalogue, so the layout rests on SQLite's parsing rather than on
 * matching SQL text.
 */
#include "storage/schema_layout.h"

#include "core/sqlite.h"

namespace orv {

SchemaLayout schemaLayoutOf(const QByteArray& script) {
    const ConnectionOwner scratch = openDatabase(QStringLiteral(":memory:"), false);
    executeSql(scratch.get(), script.constData());
    SchemaLayout layout;
    // SQLite's own automatic indexes are named sqlite_autoindex_*, its tables sqlite_*.
    StatementOwner objects =
        prepareStatement(scratch.get(),
                         "SELECT type,name FROM sqlite_master WHERE type IN ('table','index') AND "
                         "name NOT LIKE 'sqlite\\_%' ESCAPE '\\'");
    while (stepStatement(objects)) {
        const bool table = columnText(objects, 0) == QLatin1String("table");
        const QString name = columnText(objects, 1);
        // The name comes from the script, not from outside input.
        StatementOwner info = prepareStatement(
            scratch.get(),
            QString("PRAGMA %1(\"%2\")").arg(table ? "table_info" : "index_info", name).toUtf8());
        // The column name is field 1 in a table_info row but field 2 in an index_info row, where
        // field 1 is the column's number in the table.
        QStringList columns;
        while (stepStatement(info)) columns.append(columnText(info, table ? 1 : 2));
        (table ? layout.tables : layout.indexes)[name] = columns;
    }
    return layout;
}

}  // namespace orv
