#pragma once
// The tables of data.mdb.

#include <vector>

namespace kestrins {

// Statements that make every table, index and the two counter rows of a new database.
// The two counters that feed tboutqueue.msgcode start far apart (msgcode at 0, outcode at
// 500,000,000), so that the codes they hand out cannot meet for the life of the system.
extern const char* const kSchemaStatements[];

// The same tables, with the functions and the collation they rely on, for a database server.
extern const char* const kServerSchemaStatements[];

// What later versions added to the tables. Each step has a probe, a statement that fails
// while the step is missing, and the statements that add it (for the file, and for a
// database server). A database made by an earlier version gains the missing steps when it is
// opened; nothing in it is changed or lost.
struct SchemaUpgrade {
    const char* probe;
    std::vector<const char*> file;
    std::vector<const char*> server;
};
const std::vector<SchemaUpgrade>& SchemaUpgrades();

}  // namespace kestrins
