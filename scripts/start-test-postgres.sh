#!/usr/bin/env bash
# A throwaway PostgreSQL server for the tests, on 127.0.0.1 and a free port, in a new temporary
# folder: a role with a random password, a database it owns, a second role that owns nothing (a
# team member), and a .pgpass (mode 600) that holds the passwords, so that no connection string
# needs them.
#
#   start-test-postgres.sh [--pooler] [--max-connections N]
#                                   starts it (with max_connections N, else PostgreSQL's 100);
#                                   prints the path of an env file to source, which
#                                   exports KORVANE_TEST_PG (the connection string of the owner),
#                                   KORVANE_TEST_PG_MEMBER (that of the member), PGPASSFILE,
#                                   KORVANE_TEST_PG_PASSWORD (for the tests of passwords),
#                                   KORVANE_TEST_PG_PORT (the server's port) and
#                                   KORVANE_TEST_PG_ENV (the env file itself); with --pooler also
#                                   a PgBouncer in transaction mode in front of it (Debian's
#                                   pgbouncer), as a team puts one in front of its database:
#                                   KORVANE_TEST_PG_POOLED and KORVANE_TEST_PG_MEMBER_POOLED are
#                                   the two connection strings through it
#   start-test-postgres.sh stop ENV removes the server of that env file, its poolers and its
#                                   folder
#   start-test-postgres.sh pooler ENV MODE SIZE
#                                   starts one more PgBouncer in front of the server, in MODE
#                                   (session or transaction) with SIZE server connections for
#                                   each role; prints its port
#
#   start-test-postgres.sh standby ENV
#                                   starts a standby of the server of that env file in a folder
#                                   of its own, on a port of its own: a copy that streams its
#                                   write-ahead log (streaming replication), read-only until it is
#                                   promoted; prints its env file, of the same variables (the same
#                                   roles, passwords and PGPASSFILE)
#
# Faults for the tests, on the server of an env file (its folder stays):
#   start-test-postgres.sh halt ENV     stops the server (as an administrator would)
#   start-test-postgres.sh resume ENV   starts it again on the same port
#   start-test-postgres.sh freeze ENV   stops the postmaster and every backend with SIGSTOP
#   start-test-postgres.sh thaw ENV     lets the frozen processes go on with SIGCONT
#   start-test-postgres.sh promote ENV  makes a standby the primary (its primary is stopped
#                                       first, with halt, as a fail-over does)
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

start_server() {  # DIR PORT
    local more=
    [ -f "$1/max_connections" ] && more=" -c max_connections=$(cat "$1/max_connections")"
    "${as_owner[@]}" "$bin/pg_ctl" -D "$1/data" -l "$1/data/server.log" -w -t 60 \
        -o "-c listen_addresses=127.0.0.1 -c port=$2 -c unix_socket_directories=$1/socket$more" \
        start >/dev/null 2>&1
}

pgbouncer=$(command -v pgbouncer || echo /usr/sbin/pgbouncer)

# A PgBouncer of its own for the server, in folder DIR/pooler-PORT; prints its port.
start_pooler() {  # DIR MODE SIZE
    local dir=$1 mode=$2 size=$3 port pooler
    if [ ! -x "$pgbouncer" ]; then
        echo "start-test-postgres.sh: no pgbouncer (install pgbouncer)" >&2
        return 1
    fi
    for _ in 1 2 3 4 5; do
        port=$(free_port)
        pooler=$dir/pooler-$port
        mkdir "$pooler"
        cp "$dir/userlist.txt" "$pooler/userlist.txt"
        cat >"$pooler/pgbouncer.ini" <<INI
[databases]
* = host=127.0.0.1 port=$(cat "$dir/port")
[pgbouncer]
listen_addr = 127.0.0.1
listen_port = $port
unix_socket_dir =
auth_type = scram-sha-256
auth_file = $pooler/userlist.txt
pool_mode = $mode
default_pool_size = $size
max_client_conn = 2000
server_login_retry = 1
logfile = $pooler/pgbouncer.log
pidfile = $pooler/pgbouncer.pid
INI
        if [ ${#as_owner[@]} -gt 0 ]; then
            chown -R postgres: "$pooler"
        fi
        chmod -R go-rwx "$pooler"
        if "${as_owner[@]}" "$pgbouncer" -d -q "$pooler/pgbouncer.ini" 2>>"$pooler/start.log"; then
            for _ in $(seq 100); do
                [ -s "$pooler/pgbouncer.pid" ] && python3 - "$port" <<'PY' && { echo "$port"; return 0; }
import socket, sys
s = socket.socket()
sys.exit(s.connect_ex(("127.0.0.1", int(sys.argv[1]))))
PY
                sleep 0.05
            done
        fi
        stop_pooler "$pooler"
        rm -rf "$pooler"
    done
    echo "start-test-postgres.sh: PgBouncer did not start" >&2
    return 1
}

stop_pooler() {  # POOLER-DIR
    [ -s "$1/pgbouncer.pid" ] && kill "$(cat "$1/pgbouncer.pid")" 2>/dev/null
    return 0
}

free_port() {
    python3 -c 'import socket; s = socket.socket(); s.bind(("127.0.0.1", 0)); print(s.getsockname()[1])'
}

# A folder for a server: the folder itself reachable by the cluster's owner, its data and socket
# folders its own.
new_server_folder() {
    local dir
    dir=$(mktemp -d "${TMPDIR:-/tmp}/korvane-test-pg.XXXXXX")
    chmod 711 "$dir"  # the cluster's owner reaches its folders below
    mkdir "$dir/data" "$dir/socket"
    if [ ${#as_owner[@]} -gt 0 ]; then
        chown postgres: "$dir/data" "$dir/socket"
    fi
    chmod 700 "$dir/data" "$dir/socket"
    echo "$dir"
}

# Starts the server of DIR on a free port, trying a few (another program may take the port
# between the probe and the start); writes the port to DIR/port.
start_on_free_port() {  # DIR
    local port
    for _ in 1 2 3 4 5; do
        port=$(free_port)
        if start_server "$1" "$port"; then
            echo "$port" >"$1/port"
            return 0
        fi
    done
    cat "$1/data/server.log" >&2 || true
    echo "start-test-postgres.sh: the server did not start (log above)" >&2
    return 1
}

# A standby of the server of DIR, in a folder of its own; prints its env file.
start_standby() {  # DIR
    local primary=$1 standby
    standby=$(new_server_folder)
    # Through the primary's socket as its superuser, whom the socket trusts; -R writes the
    # standby's settings (its primary's connection, standby.signal).
    "${as_owner[@]}" "$bin/pg_basebackup" -h "$primary/socket" -p "$(cat "$primary/port")" \
        -U postgres -D "$standby/data" -R -X stream -c fast >"$standby/basebackup.log" 2>&1 || {
        cat "$standby/basebackup.log" >&2
        rm -rf "$standby"
        return 1
    }
    start_on_free_port "$standby" || {
        rm -rf "$standby"
        return 1
    }
    sed -e "s/port=$(cat "$primary/port") /port=$(cat "$standby/port") /g" \
        -e "s/^export KORVANE_TEST_PG_PORT=.*/export KORVANE_TEST_PG_PORT='$(cat "$standby/port")'/" \
        -e "s|^export KORVANE_TEST_PG_ENV=.*|export KORVANE_TEST_PG_ENV='$standby/env'|" \
        -e "/POOLED=/d" "$primary/env" >"$standby/env"
    echo "$standby/env"
}

postmaster_and_backends() {  # DIR
    local postmaster
    postmaster=$(head -n 1 "$1/data/postmaster.pid")
    echo "$postmaster"
    ps -o pid= --ppid "$postmaster"
}

with_pooler=
max_connections=
while [ $# -gt 0 ]; do
    case $1 in
    --pooler) with_pooler=yes ;;
    --max-connections) max_connections=${2:?"--max-connections N"}; shift ;;
    *) break ;;
    esac
    shift
done

if [ $# -gt 0 ]; then
    command=$1
    env_file=${2:?"usage: start-test-postgres.sh stop|halt|resume|freeze|thaw|standby|promote ENV-FILE"}
    dir=$(dirname "$env_file")
    case $command in
    stop)
        [ -f "$dir/frozen" ] && xargs kill -CONT <"$dir/frozen" 2>/dev/null
        for pooler in "$dir"/pooler-*; do
            [ -d "$pooler" ] && stop_pooler "$pooler"
        done
        if [ -f "$dir/data/postmaster.pid" ]; then
            "${as_owner[@]}" "$bin/pg_ctl" -D "$dir/data" -m fast -w stop >/dev/null || true
        fi
        rm -rf "$dir"
        ;;
    halt) "${as_owner[@]}" "$bin/pg_ctl" -D "$dir/data" -m fast -w stop >/dev/null ;;
    resume) start_server "$dir" "$(cat "$dir/port")" ;;
    freeze)
        postmaster_and_backends "$dir" >"$dir/frozen"
        xargs kill -STOP <"$dir/frozen"
        ;;
    thaw)
        xargs kill -CONT <"$dir/frozen"
        rm -f "$dir/frozen"
        ;;
    pooler) start_pooler "$dir" "${3:?mode}" "${4:?size}" ;;
    standby) start_standby "$dir" ;;
    promote) "${as_owner[@]}" "$bin/pg_ctl" -D "$dir/data" -w -t 60 promote >/dev/null ;;
    *)
        echo "start-test-postgres.sh: unknown command $command" >&2
        exit 2
        ;;
    esac
    exit 0
fi

dir=$(new_server_folder)
[ -n "$max_connections" ] && echo "$max_connections" >"$dir/max_connections"

# Connections over TCP need the password; only the owner can reach the socket folder, where the
# superuser sets things up.
"${as_owner[@]}" "$bin/initdb" -D "$dir/data" -U postgres --auth-local=trust \
    --auth-host=scram-sha-256 -E UTF8 --locale=C.UTF-8 >"$dir/initdb.log" 2>&1 || {
    cat "$dir/initdb.log" >&2
    exit 1
}

start_on_free_port "$dir" || exit 1
port=$(cat "$dir/port")

role=korvane_test
member=korvane_member
database=korvane_test
new_password() { head -c 24 /dev/urandom | base64 | tr -dc 'A-Za-z0-9'; }
password=$(new_password)
member_password=$(new_password)
# The passwords go through standard input, never a command line that `ps` shows.
"${as_owner[@]}" "$bin/psql" -X -q -v ON_ERROR_STOP=1 -h "$dir/socket" -p "$port" -U postgres \
    -d postgres >/dev/null <<SQL
CREATE ROLE $role LOGIN PASSWORD '$password';
CREATE ROLE $member LOGIN PASSWORD '$member_password';
CREATE DATABASE $database OWNER $role;
SQL

umask 077
# Any port of 127.0.0.1: the poolers' too.
printf '127.0.0.1:*:*:%s:%s\n' "$role" "$password" "$member" "$member_password" >"$dir/pgpass"
printf '"%s" "%s"\n' "$role" "$password" "$member" "$member_password" >"$dir/userlist.txt"
cat >"$dir/env" <<ENV
export KORVANE_TEST_PG='host=127.0.0.1 port=$port dbname=$database user=$role'
export KORVANE_TEST_PG_MEMBER='host=127.0.0.1 port=$port dbname=$database user=$member'
export KORVANE_TEST_PG_PASSWORD='$password'
export KORVANE_TEST_PG_PORT='$port'
export KORVANE_TEST_PG_ENV='$dir/env'
export PGPASSFILE='$dir/pgpass'
ENV
if [ -n "$with_pooler" ]; then
    pooled=$(start_pooler "$dir" transaction 10) || {
        "$0" stop "$dir/env"
        exit 1
    }
    cat >>"$dir/env" <<ENV
export KORVANE_TEST_PG_POOLED='host=127.0.0.1 port=$pooled dbname=$database user=$role'
export KORVANE_TEST_PG_MEMBER_POOLED='host=127.0.0.1 port=$pooled dbname=$database user=$member'
ENV
fi
echo "$dir/env"
