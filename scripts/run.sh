#!/usr/bin/env bash
# Sets up Zelto (packages, llama.cpp, build) and starts the server in the foreground.
set -euo pipefail
root=$(cd "$(dirname "$0")/.." && pwd)
"$root/scripts/setup.sh"
exec "$root/build/bin/zelto"
