#!/bin/sh
# Builds Vellumark and runs every test: once in a release build, once more
# in a build with AddressSanitizer and UndefinedBehaviorSanitizer, the unit
# and end-to-end tests once more with ThreadSanitizer, then a short run of
# each fuzz target (scripts/fuzz.sh).
set -eu
cd "$(dirname "$0")/.."
sh scripts/setup.sh --tests

# One seed for the shuffled unit tests of both builds, printed so that a
# failing order can be run again: GTEST_RANDOM_SEED=<seed> sh scripts/test.sh
GTEST_RANDOM_SEED=${GTEST_RANDOM_SEED:-$(($(date +%s) % 99999 + 1))}
export GTEST_RANDOM_SEED
echo "unit tests shuffled with seed $GTEST_RANDOM_SEED"

# Warnings fail the release build, tests and all.
cmake -S . -B build -G Ninja -DCMAKE_BUILD_TYPE=Release -DVELLUMARK_WERROR=ON >/dev/null
cmake --build build
(cd build && ctest --output-on-failure -j2)
# The serial mode of machines without network namespaces, for two
# end-to-end programs one after the other; all in one namespace of its own,
# so that it meets no other server on this machine.
tests/run_isolated.sh env VELLUMARK_NO_NAMESPACE=1 \
  ctest --test-dir build --output-on-failure -j1 -R '^e2e_(bundle|server)_test$'

# The macOS branches of platform/, compiled here with clang and the LLVM C++
# library against POSIX headers (see platform/os.h): the library's objects
# only, since platform/macos_only.cpp cannot compile here. Debian's Boost
# 1.74 still asks that library for std::result_of, gone from its C++20.
cmake -S . -B build-macos-check -G Ninja -DCMAKE_CXX_COMPILER=clang++ \
  "-DCMAKE_CXX_FLAGS=-stdlib=libc++ -D_LIBCPP_ENABLE_CXX20_REMOVED_TYPE_TRAITS -Werror" \
  -DVELLUMARK_PRETEND_MACOS=ON -DBUILD_TESTING=OFF >/dev/null
cmake --build build-macos-check --target vellumark_core

# What runs only elsewhere at least parses: the CI workflow (every job with a
# runner and steps, each step a command or an action) and the Homebrew formula.
python3 - .github/workflows/ci.yml <<'PY'
import sys, yaml
workflow = yaml.safe_load(open(sys.argv[1]))
for name, job in workflow["jobs"].items():
    assert job["runs-on"] and job["steps"], name
    for step in job["steps"]:
        assert ("run" in step) != ("uses" in step), (name, step)
PY
ruby -c packaging/vellumark.rb >/dev/null

cmake -S . -B build-sanitize -G Ninja -DCMAKE_BUILD_TYPE=RelWithDebInfo -DVELLUMARK_SANITIZE=ON >/dev/null
cmake --build build-sanitize
(cd build-sanitize && ASAN_OPTIONS=detect_leaks=1 ctest --output-on-failure -j2)

# The page's browser test gains nothing from a race detector in the server.
cmake -S . -B build-tsan -G Ninja -DCMAKE_BUILD_TYPE=RelWithDebInfo -DVELLUMARK_TSAN=ON >/dev/null
cmake --build build-tsan
(cd build-tsan && TSAN_OPTIONS=halt_on_error=1 ctest --output-on-failure -j2 -E '^browser$')

sh scripts/fuzz.sh
