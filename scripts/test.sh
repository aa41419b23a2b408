#!/usr/bin/env bash
# Builds libtarvik with a CMake preset and runs its tests:
#   bash scripts/test.sh [default|asan|tsan]
set -euo pipefail

preset=${1:-default}
cd "$(dirname "${BASH_SOURCE[0]}")/.."

bash scripts/install-deps.sh
cmake --preset "$preset"
cmake --build --preset "$preset" -j"$(nproc)"
exec ctest --preset "$preset" -j"$(nproc)" --no-tests=error
