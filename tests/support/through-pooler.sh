#!/usr/bin/env bash
# through-pooler.sh TEST [ARGUMENTS...]: runs a test of the server's store with the server's
# connections through the PgBouncer in transaction mode that `start-test-postgres.sh --pooler`
# put in front of the tests' PostgreSQL (KORVANE_TEST_PG_POOLED), as a team's members reach
# their database through one, and listening to the store's changes on a connection of its own
# to the database itself (KORVANE_MIRROW_LISTEN_DATABASE). The test's own connections, which
# do what the server never does, go to the database itself. Without a pooler the test is
# skipped, or fails where KORVANE_TEST_PG_REQUIRED says that one must be there.
set -euo pipefail
if [ -z "${KORVANE_TEST_PG_POOLED:-}" ]; then
    why="no PostgreSQL for the tests: no connection pooler in front of it (scripts/start-test-postgres.sh --pooler starts one)"
    if [ -n "${KORVANE_TEST_PG_REQUIRED:-}" ]; then
        echo "a PostgreSQL for the tests is required: $why" >&2
        exit 1
    fi
    echo "$why"
    exit 77
fi
export KORVANE_MIRROW_LISTEN_DATABASE=$KORVANE_TEST_PG
export KORVANE_TEST_PG_DIRECT=$KORVANE_TEST_PG
export KORVANE_TEST_PG_DIRECT_PORT=$KORVANE_TEST_PG_PORT
export KORVANE_TEST_PG=$KORVANE_TEST_PG_POOLED
export KORVANE_TEST_PG_MEMBER=$KORVANE_TEST_PG_MEMBER_POOLED
exec "$@"
