#!/bin/sh
# Builds Vellumark and runs every test: once in a release build, once more
# in a build with AddressSanitizer and UndefinedBehaviorSanitizer, the unit
# and end-to-end tests once more with ThreadSanitizer, then a short run of
# each fuzz target (scripts/fuzz.sh).
set -eu
cd "$(dirname "$0")/.."
sh scripts/setup.sh --tests

cmake -S . -B build -G Ninja -DCMAKE_BUILD_TYPE=Release >/dev/null
cmake --build build
(cd build && ctest --output-on-failure -j2)

cmake -S . -B build-sanitize -G Ninja -DCMAKE_BUILD_TYPE=RelWithDebInfo -DVELLUMARK_SANITIZE=ON >/dev/null
cmake --build build-sanitize
(cd build-sanitize && ASAN_OPTIONS=detect_leaks=1 ctest --output-on-failure -j2)

# The page's browser test gains nothing from a race detector in the server.
cmake -S . -B build-tsan -G Ninja -DCMAKE_BUILD_TYPE=RelWithDebInfo -DVELLUMARK_TSAN=ON >/dev/null
cmake --build build-tsan
(cd build-tsan && TSAN_OPTIONS=halt_on_error=1 ctest --output-on-failure -j2 -E '^browser$')

sh scripts/fuzz.sh
