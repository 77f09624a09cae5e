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
echo "try: choose $(pwd)/sample/comp.mdb with Find DB File, then pick an account such as ACME"
exec build/app/purgewell
