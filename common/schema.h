#pragma once
// The tables of data.mdb.

namespace kestrins {

// Statements that make every table, index and the two counter rows of a new database.
// The two counters that feed tboutqueue.msgcode start far apart (msgcode at 0, outcode at
// 500,000,000), so that the codes they hand out cannot meet for the life of the system.
extern const char* const kSchemaStatements[];

// The same tables, with the functions and the collation they rely on, for a database server.
extern const char* const kServerSchemaStatements[];

}  // namespace kestrins
