#!/usr/bin/env bash
# Sets up a fresh machine and builds both programs into build/.
set -euo pipefail
root=$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)
"$root/scripts/setup-deps.sh"
cmake -S "$root" -B "$root/build" -DCMAKE_BUILD_TYPE=Release >/dev/null
cmake --build "$root/build" -j"$(nproc)" --target Brambleseal Glimmerhide
echo
echo "Built: build/Brambleseal and build/Glimmerhide"
echo "  build/Brambleseal --help"
echo "  build/Glimmerhide --help"
