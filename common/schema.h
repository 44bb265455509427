#pragma once
// The tables of the database, as one ordered list of numbered steps: step 1 makes the tables
// of the first version, and each later step adds what a later version needed. A database
// records the steps it has in tbschema; opening it applies the steps it lacks, each in a
// transaction of its own (DataStore::Open).
//
// Both engines are made from the same list. A statement is written once, with the few words
// that differ between the file and a database server as placeholders that SchemaSql fills
// in (the dialect):
//   {int}    integer on the file, bigint on a server
//   {ctext}  text compared byte by byte (date-times, keys): text, or text collate "C"
//   {now}    the program's clock: Now(), or public.now()
//   {rowid}  the rowid the file has by itself; on a server an identity column ", rowid ..."
// A statement marked kServerOnly makes what the file has built in (functions, a collation).

#include <QString>
#include <QStringList>
#include <vector>

namespace kestrins {

enum class SchemaEngine { File, Server };

struct SchemaStatement {
    const char* sql;
    bool serverOnly = false;
};
inline constexpr bool kServerOnly = true;

struct SchemaStep {
    int version;
    // A statement that fails while the step is missing. Databases made before tbschema
    // existed are read with the probes: every step whose probe succeeds is there already.
    const char* probe;
    std::vector<SchemaStatement> statements;
};

// Every step, in order; step N is at index N - 1.
const std::vector<SchemaStep>& SchemaSteps();
// The version of the last step: what a database made by this program holds.
int LatestSchemaVersion();

// A statement of the list for one engine.
QString SchemaSql(const char* sql, SchemaEngine engine);
// The statements of one step for one engine, in order.
QStringList SchemaStepSql(const SchemaStep& step, SchemaEngine engine);

// The ledger of the steps a database has (tbschema): one row per step with the time it was
// applied, null for the steps a database had before it kept the ledger.
QString SchemaLedgerSql(SchemaEngine engine);

// Every table the steps make (and the ledger), in the order they make them, by the name they give
// it; the maintenance (a database server's VACUUM) walks these.
QStringList SchemaTables();

}  // namespace kestrins
