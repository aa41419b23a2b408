#!/usr/bin/env bash
# Builds libtarvik with a CMake preset and runs its tests:
#   bash scripts/test.sh [default|asan|tsan]
# It installs the test suite's packages and the browser test's
# (scripts/install-deps.sh test browser), asks for the tests and the manual
# pages with ON so that a missing dependency fails the configuration rather
# than leaving tests out, and keeps the configuration's and the build's
# output in build/logs/, shown when a step fails; ctest's is shown.
set -euo pipefail

preset=${1:-default}
root=$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)
cd "$root"
# shellcheck source=scripts/steps.sh
source scripts/steps.sh

steps_begin test "$root/build/logs"
bash scripts/install-deps.sh test browser
step "configuring build/$preset (cmake --preset $preset)" \
    cmake --preset "$preset" -DTARVIK_BUILD_TESTS=ON -DTARVIK_BUILD_MANUALS=ON
step "building build/$preset" cmake --build --preset "$preset" -j"$(nproc)"
step_shown "running the tests of build/$preset" ctest --preset "$preset" -j"$(nproc)" --no-tests=error
steps_end "built and tested $preset"
