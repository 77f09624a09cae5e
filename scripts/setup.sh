#!/usr/bin/env bash
# Installs what Purgewell builds and tests with, from Debian 12's packages. Does nothing when all are there.
set -euo pipefail

packages=(
  build-essential cmake ninja-build pkg-config clang
  qt6-base-dev libsqlcipher-dev sqlcipher qtkeychain-qt6-dev
  libgtest-dev fonts-dejavu-core
  # The window's icon is an SVG; the commands' JSON is checked against its schemas.
  libqt6svg6 python3-jsonschema
  # The gates: Clang's sanitizer and libFuzzer run-times, and the static analysis.
  libclang-rt-14-dev clang-tidy
  # The task bar state is set and checked through X11, on a display and window manager of the test's own.
  libxcb1-dev xvfb openbox
  # The package: built with dpkg's tools, checked with Debian's and the desktop's.
  dpkg-dev lintian desktop-file-utils appstream man-db
  # The commands' completion is tried through bash-completion's own functions.
  bash-completion
  # The server engine: its client library, and a server the tests start and remove on their own.
  postgresql-15 postgresql-client-15 libpq-dev
  # A connection pooler the tests start beside their server, as production servers have one.
  pgbouncer
  # The test server's wrapper stops what it started by its pid files, and by its folder's name.
  procps
)

missing=()
for p in "${packages[@]}"; do
  if ! dpkg-query -W -f='${Status}' "$p" 2>/dev/null | grep -q "install ok installed"; then
    missing+=("$p")
  fi
done
[ ${#missing[@]} -eq 0 ] && exit 0

sudo=""
if [ "$(id -u)" -ne 0 ]; then
  sudo="sudo"
fi
echo "setup: installing ${missing[*]}"
# The tests start servers of their own (tests/support/with_postgres.sh) and never use the default
# cluster the server package would make and start on localhost:5432, so keep it from being made.
# Only on a first install: an administrator's own setting is left as it is. The package puts its copy
# of the file in place through ucf; UCF_FORCE_CONFFOLD (and --force-confold for dpkg's own
# configuration files) keep ours.
if ! dpkg-query -W -f='${Status}' postgresql-common 2>/dev/null | grep -q "install ok installed"; then
  $sudo mkdir -p /etc/postgresql-common
  echo "create_main_cluster = false" | $sudo tee /etc/postgresql-common/createcluster.conf >/dev/null
fi
$sudo env DEBIAN_FRONTEND=noninteractive apt-get update -qq
$sudo env DEBIAN_FRONTEND=noninteractive UCF_FORCE_CONFFOLD=1 apt-get install -y -qq --no-install-recommends \
  -o Dpkg::Options::=--force-confold "${missing[@]}"
