#!/usr/bin/env bash
# Sets up, builds, writes the sample into a throwaway local database server and opens the window on it.
#
# The server lives only while the window is open (tests/support/with_postgres.sh: an unprivileged
# user, a Unix socket in a temporary folder, no TCP); closing the window or interrupting the script
# stops it and removes its folder. ./sample-server holds the connection file and the sample's files.
set -euo pipefail
cd "$(dirname "$0")/.."

scripts/setup.sh
cmake -S . -B build -G Ninja -DCMAKE_BUILD_TYPE=RelWithDebInfo
cmake --build build
# The sample's own password, for trying the utility only; real databases have their own.
export PURGEWELL_DB_PASSWORD="${PURGEWELL_DB_PASSWORD:-Sample7}"
rm -rf sample-server
mkdir sample-server

# Runs beside the server, with its socket folder, port and superuser in PURGEWELL_TEST_PG*.
# shellcheck disable=SC2016  # expanded by the inner shell
exec tests/support/with_postgres.sh bash -c '
  set -euo pipefail
  # The passwords go through the environment and standard input, never a command line.
  PGPASSWORD=$PURGEWELL_TEST_PGPASSWORD psql -X -q -v ON_ERROR_STOP=1 -h "$PURGEWELL_TEST_PGHOST" \
    -p "$PURGEWELL_TEST_PGPORT" -U "$PURGEWELL_TEST_PGUSER" -d postgres <<"SQL"
\getenv password PURGEWELL_DB_PASSWORD
CREATE ROLE complaints LOGIN PASSWORD :'"'"'password'"'"';
CREATE DATABASE complaints OWNER complaints;
SQL
  cat >sample-server/complaints.pgservice <<EOF
[complaints]
host=$PURGEWELL_TEST_PGHOST
port=$PURGEWELL_TEST_PGPORT
dbname=complaints
user=complaints
sslmode=disable
EOF
  build/tools/make_sample_db sample-server --server sample-server/complaints.pgservice
  echo "try: choose $(pwd)/sample-server/complaints.pgservice with Find DB File (Server connections),"
  echo "     then pick an account such as ACME; closing the window stops the server"
  build/app/purgewell
'
