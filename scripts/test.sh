#!/usr/bin/env bash
# Sets up everything the tests need, builds, and runs every test. Fails on any failure.
set -euo pipefail
root=$(cd "$(dirname "$0")/.." && pwd)
"$root/scripts/setup.sh" --tests
cd "$root/build"
ctest --output-on-failure --timeout 600 -j2
