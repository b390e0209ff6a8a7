#!/usr/bin/env bash
# Installs what the tests need, builds the module and the sanitizer tree, and
# runs every C++ test (under AddressSanitizer and UBSan) and every Python test.
set -euo pipefail
cd "$(dirname "$0")/.."

packages="libicu-dev g++ libgtest-dev libgmock-dev ccache"
if ! dpkg -s $packages >/dev/null 2>&1; then
  apt-get update
  DEBIAN_FRONTEND=noninteractive apt-get install -y $packages
fi
[ -x .venv/bin/python ] || python3 -m venv .venv
.venv/bin/pip install --quiet --upgrade pip
.venv/bin/pip install --quiet "cmake>=3.24" ninja
# The module and its dependencies, pyarrow among them: the sanitizer tree
# builds against that pyarrow.
.venv/bin/pip install --quiet ".[test]"

export PATH="$PWD/.venv/bin:$PATH"
cmake -S . -B build/asan -G Ninja -DCMAKE_BUILD_TYPE=Debug \
  -DVOVOVIVI_SANITIZE=ON -DVOVOVIVI_BUILD_TESTS=ON -DVOVOVIVI_BUILD_MODULE=OFF -DPython_EXECUTABLE="$PWD/.venv/bin/python"
cmake --build build/asan

status=0
ctest --test-dir build/asan --output-on-failure -j "$(nproc)" || status=1
VOVOVIVI_TEST_TOOLS="$PWD/build/asan/tools" .venv/bin/python -m pytest tests/python -q || status=1
exit $status
