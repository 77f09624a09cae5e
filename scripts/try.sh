#!/usr/bin/env bash
# Sets up, builds, writes the sample database into ./sample and opens the window on it.
set -euo pipefail
cd "$(dirname "$0")/.."

scripts/setup.sh
cmake -S . -B build -G Ninja -DCMAKE_BUILD_TYPE=RelWithDebInfo
cmake --build build
# The sample's own password, for trying the utility only; real databases have their own.
export PURGEWELL_DB_PASSWORD="${PURGEWELL_DB_PASSWORD:-Sample7}"
rm -rf sample
build/tools/make_sample_db sample
if [ -x build/app/purgewell ]; then
  exec build/app/purgewell
fi
echo "try: the sample is in ./sample; the window is not built yet"
