#!/usr/bin/env bash
# A throwaway PostgreSQL server for the tests, on 127.0.0.1 and a free port, in a new temporary
# folder: a role with a random password, a database it owns, and a .pgpass (mode 600) that holds
# the password, so that no connection string needs it.
#
#   start-test-postgres.sh          starts it; prints the path of an env file to source, which
#                                   exports KORVANE_TEST_PG (the connection string), PGPASSFILE
#                                   and KORVANE_TEST_PG_PASSWORD (for the tests of passwords)
#   start-test-postgres.sh stop ENV stops the server of that env file and removes its folder
#
# PostgreSQL refuses to run as root: as root the cluster belongs to the system user "postgres".
set -euo pipefail

bin=$(ls -d /usr/lib/postgresql/*/bin 2>/dev/null | sort -V | tail -n 1)
if [ -z "$bin" ] || [ ! -x "$bin/initdb" ]; then
    echo "start-test-postgres.sh: no PostgreSQL server under /usr/lib/postgresql (install postgresql)" >&2
    exit 1
fi

as_owner=()
[ "$(id -u)" -eq 0 ] && as_owner=(runuser -u postgres --)

if [ "${1:-}" = stop ]; then
    env_file=${2:?"usage: start-test-postgres.sh stop ENV-FILE"}
    dir=$(dirname "$env_file")
    if [ -f "$dir/data/postmaster.pid" ]; then
        "${as_owner[@]}" "$bin/pg_ctl" -D "$dir/data" -m fast -w stop >/dev/null || true
    fi
    rm -rf "$dir"
    exit 0
fi

dir=$(mktemp -d "${TMPDIR:-/tmp}/korvane-test-pg.XXXXXX")
chmod 711 "$dir"  # the cluster's owner reaches its folders below
mkdir "$dir/data" "$dir/socket"
if [ ${#as_owner[@]} -gt 0 ]; then
    chown postgres: "$dir/data" "$dir/socket"
fi
chmod 700 "$dir/data" "$dir/socket"

# Connections over TCP need the password; only the owner can reach the socket folder, where the
# superuser sets things up.
"${as_owner[@]}" "$bin/initdb" -D "$dir/data" -U postgres --auth-local=trust \
    --auth-host=scram-sha-256 -E UTF8 --locale=C.UTF-8 >"$dir/initdb.log" 2>&1 || {
    cat "$dir/initdb.log" >&2
    exit 1
}

free_port() {
    python3 -c 'import socket; s = socket.socket(); s.bind(("127.0.0.1", 0)); print(s.getsockname()[1])'
}

# Another program may take the port between the probe and the start: try a few.
started=
for _ in 1 2 3 4 5; do
    port=$(free_port)
    if "${as_owner[@]}" "$bin/pg_ctl" -D "$dir/data" -l "$dir/data/server.log" -w -t 60 \
        -o "-c listen_addresses=127.0.0.1 -c port=$port -c unix_socket_directories=$dir/socket" \
        start >/dev/null 2>&1; then
        started=yes
        break
    fi
done
if [ -z "$started" ]; then
    cat "$dir/data/server.log" >&2 || true
    echo "start-test-postgres.sh: the server did not start (log above)" >&2
    exit 1
fi

role=korvane_test
database=korvane_test
password=$(head -c 24 /dev/urandom | base64 | tr -dc 'A-Za-z0-9')
# The password goes through standard input, never a command line that `ps` shows.
"${as_owner[@]}" "$bin/psql" -X -q -v ON_ERROR_STOP=1 -h "$dir/socket" -p "$port" -U postgres \
    -d postgres >/dev/null <<SQL
CREATE ROLE $role LOGIN PASSWORD '$password';
CREATE DATABASE $database OWNER $role;
SQL

umask 077
printf '127.0.0.1:%s:*:%s:%s\n' "$port" "$role" "$password" >"$dir/pgpass"
cat >"$dir/env" <<ENV
export KORVANE_TEST_PG='host=127.0.0.1 port=$port dbname=$database user=$role'
export KORVANE_TEST_PG_PASSWORD='$password'
export PGPASSFILE='$dir/pgpass'
ENV
echo "$dir/env"
