#!/bin/sh
# Builds Vellumark and runs the server in the foreground; arguments go to
# the program (for instance --open).
set -eu
cd "$(dirname "$0")/.."
sh scripts/setup.sh
cmake -S . -B build -G Ninja -DCMAKE_BUILD_TYPE=Release >/dev/null
cmake --build build --target vellumark
exec build/vellumark "$@"
