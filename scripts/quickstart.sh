#!/usr/bin/env bash
# Installs vovovivi into ./.venv on a fresh Debian machine and runs the quickstart example.
set -euo pipefail
cd "$(dirname "$0")/.."

if ! dpkg -s libicu-dev g++ >/dev/null 2>&1; then
  apt-get update
  DEBIAN_FRONTEND=noninteractive apt-get install -y libicu-dev g++
fi
[ -x .venv/bin/python ] || python3 -m venv .venv
.venv/bin/pip install --quiet --upgrade pip
.venv/bin/pip install --quiet . pandas
.venv/bin/python examples/quickstart.py
