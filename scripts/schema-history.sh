#!/bin/sh
# Writes tests/common/schema_history/: the tables every earlier version of this program made,
# taken from the repository's history. For each commit that changed common/schema.cpp before
# the schema kept a ledger (tbschema), the schema of that commit is compiled with a small
# printer and its statements written out as that version's database had them once opened:
# the first tables, then every upgrade step it knew. One file per engine it supported:
#   <n>-<commit>.file.sql, <n>-<commit>.server.sql
# n counts the commits in order; statements are separated by lines holding only "--;". Steps
# were once inserted in the middle of the list, so a database's schema version is not its
# number of steps: the upgrade tests name the version each one has.
#
# Run by hand from a full clone (it needs the history); the output is committed.
set -eu
cd "$(dirname "$0")/.."
out=tests/common/schema_history
work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT

# The last commit before the ledger: every commit up to it that touched the schema.
last=4f5048e
commits=$(git log --format=%h --follow "$last" -- common/schema.cpp | tac)

cat > "$work/print.cpp" <<'CPP'
#include <cstdio>
#include <cstring>
#include "schema.h"
using namespace kestrins;
static void Print(const char* statement) { std::printf("%s\n--;\n", statement); }
int main(int argc, char** argv) {
    const bool server = argc > 1 && std::strcmp(argv[1], "server") == 0;
#ifdef HAS_SERVER
    const char* const* base = server ? kServerSchemaStatements : kSchemaStatements;
#else
    if (server) return 1;
    const char* const* base = kSchemaStatements;
#endif
    for (const char* const* s = base; *s; ++s) Print(*s);
#ifdef HAS_UPGRADES
    for (const SchemaUpgrade& step : SchemaUpgrades()) {
        for (const char* s : server ? step.server : step.file) Print(s);
    }
#endif
    return 0;
}
CPP

rm -f "$out"/*.sql
n=0
for commit in $commits; do
    n=$((n + 1))
    dir="$work/$commit"
    mkdir -p "$dir"
    git show "$commit:common/schema.cpp" > "$dir/schema.cpp"
    git show "$commit:common/schema.h" > "$dir/schema.h"
    defines=""
    grep -q kServerSchemaStatements "$dir/schema.h" && defines="$defines -DHAS_SERVER"
    grep -q SchemaUpgrades "$dir/schema.h" && defines="$defines -DHAS_UPGRADES"
    # shellcheck disable=SC2086
    c++ -std=c++17 $defines -I"$dir" "$work/print.cpp" "$dir/schema.cpp" -o "$dir/print"
    for engine in file server; do
        if "$dir/print" "$engine" > "$dir/$engine.sql" 2>/dev/null; then
            # A commit that changed only comments (or the other engine) adds nothing new.
            same=no
            for earlier in "$out"/*."$engine".sql; do
                [ -f "$earlier" ] && cmp -s "$earlier" "$dir/$engine.sql" && same=yes
            done
            [ "$same" = no ] && cp "$dir/$engine.sql" "$out/$(printf %02d "$n")-$commit.$engine.sql"
        fi
    done
done

# Versions that keep the ledger: every step of that commit's list, the ledger and its rows, as
# a database that commit made holds them. Named ledger-<commit>, after the earlier files.
cat > "$work/print-ledger.cpp" <<'CPP'
#include <cstdio>
#include <cstring>
#include "schema.h"
using namespace kestrins;
static void Print(const QString& statement) {
    std::printf("%s\n--;\n", statement.toUtf8().constData());
}
int main(int argc, char** argv) {
    const SchemaEngine engine = argc > 1 && std::strcmp(argv[1], "server") == 0
                                    ? SchemaEngine::Server
                                    : SchemaEngine::File;
    for (const SchemaStep& step : SchemaSteps())
        for (const QString& s : SchemaStepSql(step, engine)) Print(s);
    Print(SchemaLedgerSql(engine));
    for (const SchemaStep& step : SchemaSteps())
        Print(QStringLiteral("insert into tbschema (version, applied_at) values (%1, null)")
                  .arg(step.version));
    return 0;
}
CPP
# The ledger's versions up to the last released one (the next step is added after it), as the
# main line had them: a branch's commits are left out (their steps took other numbers when they
# were merged), and of the commits that share a version only the last one stays, since a step
# may be changed until it is released.
ledger_last=${LEDGER_LAST:-daf789a}
for commit in $(git log --first-parent --format=%h "$last..$ledger_last" -- common/schema.cpp \
    common/schema.h | tac); do
    dir="$work/ledger-$commit"
    mkdir -p "$dir"
    git show "$commit:common/schema.cpp" > "$dir/schema.cpp"
    git show "$commit:common/schema.h" > "$dir/schema.h"
    # shellcheck disable=SC2046
    c++ -std=c++20 -fPIC -I"$dir" $(pkg-config --cflags Qt6Core) "$work/print-ledger.cpp" \
        "$dir/schema.cpp" -o "$dir/print" $(pkg-config --libs Qt6Core)
    version=$("$dir/print" file | sed -n 's/^insert into tbschema (version, applied_at) values (\([0-9]*\), null)$/\1/p' | tail -n 1)
    for earlier in "$work"/version-"$version"-*; do
        [ -f "$earlier" ] && rm -f "$out/ledger-${earlier##*-}".*.sql "$earlier"
    done
    touch "$work/version-$version-$commit"
    for engine in file server; do
        "$dir/print" "$engine" > "$out/ledger-$commit.$engine.sql"
    done
done
ls "$out"
