#!/usr/bin/env bash
# Runs a command beside a throwaway PostgreSQL server of its own, stopped and removed however the run ends.
#
#   with_postgres.sh CMD...                       runs CMD with PURGEWELL_TEST_PGHOST (the socket folder),
#                                                 PURGEWELL_TEST_PGPORT, PURGEWELL_TEST_PGUSER and
#                                                 PURGEWELL_TEST_PGPASSWORD (the superuser) set; exits
#                                                 with CMD's status
#   with_postgres.sh --standby-of FOLDER CMD...   the same, but the server is a streaming standby of the
#                                                 one made here in FOLDER (pg_basebackup -R), whose
#                                                 superuser and password it shares
#
# Beside a server that is not a standby, two connection poolers (PgBouncer) pass its databases on,
# each with a pool of two server sessions, through sockets in FOLDER/pooler only: on port 6432 in
# transaction pooling, on 6433 in session pooling. A client logs in through them as it would to
# the server itself.
#   with_postgres.sh --pg-ctl FOLDER start|stop|promote
#                                                 starts again, stops at once, or promotes (a standby) a
#                                                 server made here
#
# PURGEWELL_PG_BINDIR names the folder of the server's programs (default: PostgreSQL 15's).
# The server lives in one temporary folder: its data, its socket folder (the only way in: no TCP),
# its log and the superuser's password (0600, never printed). A supervisor in a session of its own
# holds the read end of a pipe that only this script holds open for writing: however this script
# ends, even by SIGKILL, the supervisor reads end-of-file, ends what is left of the command, stops
# the server and removes the folder.
set -euo pipefail

script=$(readlink -f "${BASH_SOURCE[0]}")
bindir=${PURGEWELL_PG_BINDIR:-/usr/lib/postgresql/15/bin}
superuser=postgres
# Alone in its own socket folder, the server cannot clash with any other on this port.
port=5432

fail() {
  echo "with_postgres.sh: $*" >&2
  exit 1
}

# The server refuses to run as root, and the tests run as root in CI. It gets no descriptor we
# inherited beyond the standard three: a pipe end it held would keep a reader of that pipe waiting
# for an end-of-file, for as long as the server runs.
as_server_user() {
  (
    for fd in /proc/$BASHPID/fd/*; do
      fd=${fd##*/}
      if [ "$fd" -gt 2 ]; then
        eval "exec $fd>&-"
      fi
    done
    cd /
    if [ "$(id -u)" -eq 0 ]; then
      exec runuser -u postgres -- "$@"
    fi
    exec "$@"
  )
}

pg_ctl_in() {
  local folder=$1
  case $2 in
    start) as_server_user "$bindir/pg_ctl" -D "$folder/data" -l "$folder/server.log" -w -t 120 -s start </dev/null >&2 ;;
    stop) as_server_user "$bindir/pg_ctl" -D "$folder/data" -m immediate -w -t 120 -s stop </dev/null >&2 ;;
    promote) as_server_user "$bindir/pg_ctl" -D "$folder/data" -w -t 120 -s promote </dev/null >&2 ;;
    *) fail "--pg-ctl takes start, stop or promote, not '$2'" ;;
  esac
}

remove_server() {
  local folder=$1 pidfile
  for pidfile in "$folder"/pooler/*.pid; do
    [ -e "$pidfile" ] && kill -TERM "$(cat -- "$pidfile")" 2>/dev/null || true
  done
  # A pooler whose pid file was never read (a run cut short while it started) is found by its
  # settings file, which names this run's own folder and no other.
  pkill -TERM -f -- "$folder/pooler/" 2>/dev/null || true
  if [ -e "$folder/data/postmaster.pid" ]; then
    pg_ctl_in "$folder" stop || echo "with_postgres.sh: could not stop the server in $folder" >&2
  fi
  rm -rf -- "$folder"
}

# Stdin is the pipe: first the command's process group, then nothing until end-of-file.
supervise() {
  local folder=$1 group=""
  cd /
  read -r group || true
  cat >/dev/null || true
  if [ -n "$group" ]; then
    kill -TERM -- "-$group" 2>/dev/null || true
  fi
  remove_server "$folder"
}

# Each pooler logs in to the server as the client did (its SCRAM keys passed on), after reading the
# client's stored secret with the superuser's session.
start_poolers() {
  local folder=$1 password=$2 mode listen
  mkdir "$folder/pooler"
  printf '"%s" "%s"\n' "$superuser" "$password" >"$folder/pooler/users.txt"
  for mode in transaction session; do
    listen=6432
    [ "$mode" = session ] && listen=6433
    cat >"$folder/pooler/$mode.ini" <<EOF
[databases]
* = host=$folder/socket port=$port
[pgbouncer]
unix_socket_dir = $folder/pooler
listen_port = $listen
auth_type = scram-sha-256
auth_file = $folder/pooler/users.txt
auth_user = $superuser
pool_mode = $mode
default_pool_size = 2
max_client_conn = 200
; Databases come and go with the tests: a login that failed before one was made is tried again
; soon, and no client waits for a server session longer than a test would.
server_login_retry = 1
query_wait_timeout = 30
pidfile = $folder/pooler/$mode.pid
logfile = $folder/pooler/$mode.log
EOF
  done
  if [ "$(id -u)" -eq 0 ]; then
    chown -R postgres: "$folder/pooler"
  fi
  local tries
  for mode in transaction session; do
    as_server_user "$pooler" -d -q "$folder/pooler/$mode.ini" </dev/null >&2 ||
      { cat "$folder/pooler/$mode.log" >&2 2>/dev/null; fail "the $mode pooler did not start"; }
    # The daemon writes its pid file after the launcher has returned; the stop goes by that file.
    tries=0
    until [ -s "$folder/pooler/$mode.pid" ]; do
      tries=$((tries + 1))
      [ "$tries" -le 100 ] || fail "the $mode pooler wrote no pid file within 10 s"
      sleep 0.1
    done
  done
}

finish() {
  local status=$?
  if [ -n "${supervisor:-}" ]; then
    # Closing our end is the supervisor's cue; waiting for it leaves nothing of the run behind us.
    exec {SUPERVISOR[1]}>&-
    wait "$supervisor" || true
  fi
  exit "$status"
}

forward() {
  if [ -n "${child:-}" ]; then
    kill -s "$1" -- "-$child" 2>/dev/null || true
  else
    exit $((128 + $2))
  fi
}

run() {
  local primary=""
  if [ "${1:-}" = --standby-of ]; then
    [ $# -ge 2 ] && [ -e "$2/data/PG_VERSION" ] || fail "usage: with_postgres.sh --standby-of FOLDER CMD..."
    primary=$(readlink -f "$2")
    shift 2
  fi
  [ $# -gt 0 ] || fail "usage: with_postgres.sh CMD..."
  local p
  for p in initdb pg_ctl postgres pg_basebackup; do
    [ -x "$bindir/$p" ] || fail "$bindir/$p is missing: install postgresql-15 or set PURGEWELL_PG_BINDIR"
  done
  pooler=$(command -v pgbouncer || echo /usr/sbin/pgbouncer)
  [ -n "$primary" ] || [ -x "$pooler" ] || fail "pgbouncer is missing: install pgbouncer"
  if [ "$(id -u)" -eq 0 ]; then
    id postgres >/dev/null 2>&1 || fail "running as root needs the OS user postgres to run the server as"
  fi

  trap finish EXIT
  trap 'forward INT 2' INT
  trap 'forward HUP 1' HUP
  trap 'forward TERM 15' TERM

  folder=$(readlink -f "$(mktemp -d "${TMPDIR:-/tmp}/purgewell-pg-XXXXXX")")
  coproc SUPERVISOR { exec setsid -w "$BASH" "$script" --supervise "$folder" >/dev/null; }
  supervisor=$SUPERVISOR_PID
  exec {SUPERVISOR[0]}<&-

  # The folder goes into the server's settings as it stands, and a socket's path is short.
  case $folder in *[!A-Za-z0-9/._-]*) fail "the temporary folder $folder has characters the server's settings cannot hold" ;; esac
  [ ${#folder} -le 80 ] || fail "the temporary folder $folder is too long for a socket's path"

  # What the server's folder holds is ours alone; the command gets the umask we were given.
  local command_umask
  command_umask=$(umask)
  umask 077
  local password pwfile=$folder/superuser.password
  password=$(head -c 18 /dev/urandom | base64)
  printf '%s\n' "$password" >"$pwfile"
  mkdir "$folder/socket"
  if [ "$(id -u)" -eq 0 ]; then
    chown -R postgres: "$folder"
  fi

  if [ -n "$primary" ]; then
    # The primary's superuser and password: the copy is of its whole cluster, roles included.
    cp -- "$primary/superuser.password" "$pwfile"
    password=$(cat -- "$pwfile")
    printf '*:*:*:%s:%s\n' "$superuser" "$password" >"$folder/primary.pgpass"
    if [ "$(id -u)" -eq 0 ]; then
      chown postgres: "$pwfile" "$folder/primary.pgpass"
    fi
    # -R leaves the standby's settings: its primary's address, with the password of the passfile.
    as_server_user env PGPASSFILE="$folder/primary.pgpass" "$bindir/pg_basebackup" -h "$primary/socket" -p "$port" \
      -U "$superuser" -D "$folder/data" -R -X stream -c fast --no-sync \
      >"$folder/basebackup.log" 2>&1 || { cat "$folder/basebackup.log" >&2; fail "pg_basebackup failed"; }
  else
    # A throwaway cluster need not be synced while it is made; the server itself keeps fsync on.
    as_server_user "$bindir/initdb" -D "$folder/data" -U "$superuser" --pwfile="$pwfile" \
      --auth=scram-sha-256 --encoding=UTF8 --locale=C.UTF-8 --no-sync --no-instructions \
      >"$folder/initdb.log" 2>&1 || { cat "$folder/initdb.log" >&2; fail "initdb failed"; }
  fi
  # The later setting wins: a standby's copy of its primary's own goes unused.
  cat >>"$folder/data/postgresql.conf" <<EOF

# A throwaway server of the tests: reached only through its socket folder, never over TCP.
listen_addresses = ''
unix_socket_directories = '$folder/socket'
port = $port
EOF
  # Replication too, for a standby made from this one.
  printf '%s\n' "local all all scram-sha-256" "local replication all scram-sha-256" >"$folder/data/pg_hba.conf"
  pg_ctl_in "$folder" start || { cat "$folder/server.log" >&2; fail "the server did not start"; }
  [ -n "$primary" ] || start_poolers "$folder" "$password"

  export PURGEWELL_TEST_PGHOST=$folder/socket PURGEWELL_TEST_PGPORT=$port
  export PURGEWELL_TEST_PGUSER=$superuser PURGEWELL_TEST_PGPASSWORD=$password

  # Its own process group, so a signal reaches all of the command and the supervisor can end what
  # is left of it.
  set -m
  umask "$command_umask"
  "$@" &
  child=$!
  printf '%s\n' "$child" >&"${SUPERVISOR[1]}"
  local status
  while :; do
    wait "$child" && status=0 || status=$?
    # A trapped signal cuts the wait short while the command still runs.
    kill -0 "$child" 2>/dev/null || break
  done
  exit "$status"
}

case ${1:-} in
  --supervise)
    supervise "$2"
    ;;
  --pg-ctl)
    [ $# -eq 3 ] && [ -e "$2/data/PG_VERSION" ] || fail "usage: with_postgres.sh --pg-ctl FOLDER start|stop|promote"
    pg_ctl_in "$2" "$3"
    ;;
  *)
    run "$@"
    ;;
esac
