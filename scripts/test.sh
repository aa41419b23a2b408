#!/usr/bin/env bash
# Builds libtarvik with a CMake preset and runs its tests:
#   bash scripts/test.sh [default|asan|tsan|quick] [CTEST-ARGUMENT...]
# quick builds the default preset and runs the tests of the quick preset (all
# but the soak and slow suites); the arguments after the preset go to ctest
# (-L 'soak|slow' runs only what quick leaves out).
# It installs the test suite's packages and the browser test's
# (scripts/install-deps.sh test browser), asks for the tests and the manual
# pages with ON so that a missing dependency fails the configuration rather
# than leaving tests out, and keeps the configuration's and the build's
# output in build/logs/PRESET/, shown when a step fails; ctest's is shown.
set -euo pipefail

preset=${1:-default}
shift || true
build_preset=$preset
if [ "$preset" = quick ]; then
    build_preset=default
fi
root=$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)
cd "$root"
# shellcheck source=scripts/steps.sh
source scripts/steps.sh

steps_begin test "$root/build/logs/$preset"
bash scripts/install-deps.sh test browser
step "configuring build/$build_preset (cmake --preset $build_preset)" \
    cmake --preset "$build_preset" -DTARVIK_BUILD_TESTS=ON -DTARVIK_BUILD_MANUALS=ON
step "building build/$build_preset" cmake --build --preset "$build_preset" -j"$(nproc)"
step_shown "running the tests of build/$build_preset (ctest --preset $preset $*)" \
    ctest --preset "$preset" -j"$(nproc)" --no-tests=error "$@"
steps_end "built and tested $preset"
