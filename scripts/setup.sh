#!/bin/sh
# Installs what building Vellumark needs on Debian 12, as root (the page's
# libraries come from npm, pinned by web/package-lock.json); with --tests,
# also what its tests need (Chromium and the browser test's npm packages,
# clang and the LLVM C++ library for the macOS check build and the fuzzers).
# Installs only what is missing.
set -eu
cd "$(dirname "$0")/.."

packages="g++ cmake ninja-build pkg-config libboost-dev libsimdjson-dev libpcre2-dev libsqlite3-dev libncurses-dev"
command -v node >/dev/null 2>&1 || packages="$packages nodejs"
command -v npm >/dev/null 2>&1 || packages="$packages npm"
if [ "${1:-}" = "--tests" ]; then
  packages="$packages libgtest-dev iproute2 util-linux dpkg-dev chromium"
  # The macOS check build, the fuzzers, and the syntax of the CI workflow and
  # the formula.
  packages="$packages clang libclang-rt-14-dev libc++-dev libc++abi-dev python3-yaml ruby"
fi

missing=""
for package in $packages; do
  dpkg -s "$package" >/dev/null 2>&1 || missing="$missing $package"
done
if [ -n "$missing" ]; then
  export DEBIAN_FRONTEND=noninteractive
  apt-get update -qq
  # shellcheck disable=SC2086
  apt-get install -y -qq --no-install-recommends $missing
fi

# The page's libraries and the price table the build generates.
if [ ! -d web/node_modules/markdown-it ] || [ ! -d web/node_modules/uplot ] ||
   [ ! -d web/node_modules/@pydantic/genai-prices ]; then
  npm ci --prefix web --no-audit --no-fund
fi

if [ "${1:-}" = "--tests" ] && [ -f tests/browser/package-lock.json ] &&
   { [ ! -d tests/browser/node_modules/playwright-core ] || [ ! -d tests/browser/node_modules/axe-core ]; }; then
  npm ci --prefix tests/browser --no-audit --no-fund
fi
