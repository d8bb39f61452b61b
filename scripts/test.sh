#!/bin/sh
# Builds Vellumark and runs every test: once in a release build, and once
# more in a build with AddressSanitizer and UndefinedBehaviorSanitizer.
set -eu
cd "$(dirname "$0")/.."
sh scripts/setup.sh --tests

# One seed for the shuffled unit tests of both builds, printed so that a
# failing order can be run again: GTEST_RANDOM_SEED=<seed> sh scripts/test.sh
GTEST_RANDOM_SEED=${GTEST_RANDOM_SEED:-$(($(date +%s) % 99999 + 1))}
export GTEST_RANDOM_SEED
echo "unit tests shuffled with seed $GTEST_RANDOM_SEED"

cmake -S . -B build -G Ninja -DCMAKE_BUILD_TYPE=Release >/dev/null
cmake --build build
(cd build && ctest --output-on-failure -j2)

cmake -S . -B build-sanitize -G Ninja -DCMAKE_BUILD_TYPE=RelWithDebInfo -DVELLUMARK_SANITIZE=ON >/dev/null
cmake --build build-sanitize
(cd build-sanitize && ASAN_OPTIONS=detect_leaks=1 ctest --output-on-failure -j2)
