#!/usr/bin/env bash
# Cross-builds libtarvik for AArch64 Linux with the aarch64 preset, runs its
# tests under qemu-user, and builds and checks the arm64 Debian packages:
# bash scripts/aarch64.sh
#
# Installs what is missing (scripts/install-deps.sh aarch64: Debian's cross
# toolchain, the arm64 libraries beside the machine's own, qemu-user-static,
# and the fleet view's npm packages), then configures, builds and runs ctest,
# then scripts/packages.sh arm64; fails when either failed. Runs as the user
# who owns the tree, apt-get through sudo, without stdin. Each step says what
# it does and how long it took; the configuration's and the build's output go
# to build/logs/, shown when they fail.
set -euo pipefail

root=$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)
cd "$root"
# shellcheck source=scripts/steps.sh
source scripts/steps.sh

steps_begin aarch64 "$root/build/logs"
bash scripts/install-deps.sh aarch64
step "configuring build/aarch64 (cmake --preset aarch64)" cmake --preset aarch64 -DTARVIK_BUILD_TESTS=ON
step "building build/aarch64" cmake --build --preset aarch64 -j"$(nproc)"

status=0
step_shown "running the tests of build/aarch64 under qemu-user" \
    ctest --preset aarch64 -j"$(nproc)" --no-tests=error || status=$?
step_shown "the arm64 packages (scripts/packages.sh arm64)" bash scripts/packages.sh arm64 || status=1
steps_end "exit $status"
exit $status
