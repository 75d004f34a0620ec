#!/usr/bin/env bash
# Sets everything up and runs every test: the Python suite, then the native one.
set -euo pipefail
cd "$(dirname "$0")/.."

# GoogleTest comes from Debian's libgtest-dev.
if [ ! -f /usr/include/gtest/gtest.h ]; then
    sudo=""
    [ "$(id -u)" -eq 0 ] || sudo=sudo
    $sudo apt-get update -qq
    DEBIAN_FRONTEND=noninteractive $sudo apt-get install -y -qq libgtest-dev >/dev/null
fi

. tools/setup.sh test

status=0
python -m pytest "$@" || status=$?

cmake -S . -B build/native -DBRUMEL_NATIVE_TESTS=ON -DCMAKE_BUILD_TYPE=Release \
    -DPython_EXECUTABLE="$PWD/.venv/bin/python" \
    -Dpybind11_DIR="$(python -m pybind11 --cmakedir)" >/dev/null
# The module itself was just built by pip; build only what the native tests need.
cmake --build build/native --parallel --target records_test brumel_claims_3_5 failing_random_device
ctest --test-dir build/native --output-on-failure || status=$?

exit $status
