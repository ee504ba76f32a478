#!/usr/bin/env bash
# Sets up the machine, builds with the test options (warnings as errors), and runs every test.
set -euo pipefail
cd "$(dirname "$0")/.."
bash scripts/setup.sh
BUILD_DIR=build-test bash scripts/build.sh -DZARVO_TEST_AUTOMATION=ON -DZARVO_WERROR=ON
cd build-test
ctest --output-on-failure -j "$(nproc)" "$@"
