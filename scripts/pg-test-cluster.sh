#!/bin/sh
# Starts a PostgreSQL cluster on loopback for the tests and prints the settings that point
# the tests at it, as shell assignments:
#
#   eval "$(scripts/pg-test-cluster.sh)"
#
# Idempotent: an existing cluster is reused and started when it is down; the role and the
# database are created once. Runs as root (CI) or as a user who may sudo to postgres.
#   KESTRINS_TEST_PG_PASSWORD  the role's password (default: a random one, made on the first
#                              run and kept in a file only the postgres user can read, so that
#                              test runs side by side agree on it)
#   KESTRINS_TEST_PG_ROLE      role and database name (default: kestrins_test)
set -eu

ROLE=${KESTRINS_TEST_PG_ROLE:-kestrins_test}
case "$ROLE" in
    *[!a-z0-9_]* | "") echo "pg-test-cluster: invalid role name '$ROLE'" >&2; exit 2 ;;
esac

if ! command -v pg_lsclusters >/dev/null 2>&1; then
    echo "pg-test-cluster: PostgreSQL is not installed (run scripts/install-deps.sh)" >&2
    exit 1
fi

as_postgres() {
    if [ "$(id -u)" -eq 0 ]; then
        runuser -u postgres -- "$@"
    else
        sudo -u postgres -- "$@"
    fi
}
as_root() {
    if [ "$(id -u)" -eq 0 ]; then "$@"; else sudo -- "$@"; fi
}

# The first cluster there is; Debian's package makes one (e.g. 15/main) when it is installed.
line=$(pg_lsclusters -h | head -n 1)
if [ -z "$line" ]; then
    version=$(ls /usr/lib/postgresql | sort -n | tail -n 1)
    as_root pg_createcluster "$version" main >&2
    line=$(pg_lsclusters -h | head -n 1)
fi
version=$(echo "$line" | awk '{print $1}')
cluster=$(echo "$line" | awk '{print $2}')
port=$(echo "$line" | awk '{print $3}')
status=$(echo "$line" | awk '{print $4}')

# Loopback only: nothing outside this machine reaches the test cluster.
conf="/etc/postgresql/$version/$cluster/postgresql.conf"
if [ -f "$conf" ] && ! grep -Eq "^listen_addresses *= *'(localhost|127\.0\.0\.1)'" "$conf"; then
    echo "listen_addresses = 'localhost'" | as_root tee -a "$conf" >/dev/null
    [ "$status" = online ] && as_root pg_ctlcluster "$version" "$cluster" restart >&2
fi
if [ "$status" != online ]; then
    as_root pg_ctlcluster "$version" "$cluster" start >&2
fi

i=0
until pg_isready -q -h 127.0.0.1 -p "$port"; do
    i=$((i + 1))
    if [ "$i" -gt 60 ]; then
        echo "pg-test-cluster: the cluster on port $port did not come up" >&2
        exit 1
    fi
    sleep 0.5
done

if [ -n "${KESTRINS_TEST_PG_PASSWORD:-}" ]; then
    PASSWORD=$KESTRINS_TEST_PG_PASSWORD
else
    secret=/var/lib/postgresql/.kestrins-test-password
    PASSWORD=$(as_postgres sh -c "cat '$secret' 2>/dev/null" || true)
    if [ -z "$PASSWORD" ]; then
        PASSWORD=$(od -An -N16 -tx1 /dev/urandom | tr -d ' \n')
        printf "%s" "$PASSWORD" | as_postgres sh -c "umask 077; cat > '$secret'"
    fi
fi

# The password goes in through standard input, never on a command line.
quoted=$(printf "%s" "$PASSWORD" | sed "s/'/''/g")
as_postgres psql -q -X -v ON_ERROR_STOP=1 -p "$port" -d postgres >&2 <<SQL
select format('create role %I login createdb', '$ROLE')
 where not exists (select 1 from pg_roles where rolname = '$ROLE') \gexec
alter role $ROLE with login createdb password '$quoted';
grant pg_signal_backend to $ROLE;
select format('create database %I owner %I', '$ROLE', '$ROLE')
 where not exists (select 1 from pg_database where datname = '$ROLE') \gexec
SQL

shell_quoted=$(printf "%s" "$PASSWORD" | sed "s/'/'\\\\''/g")
echo "KESTRINS_TEST_PG='postgresql://127.0.0.1:$port/$ROLE?user=$ROLE'"
echo "KESTRINS_TEST_PG_PASSWORD='$shell_quoted'"
echo "export KESTRINS_TEST_PG KESTRINS_TEST_PG_PASSWORD"
