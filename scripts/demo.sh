#!/usr/bin/env bash
# The launcher's main job on this machine: set up, build, and run the launcher.
set -euo pipefail
cd "$(dirname "$0")/.."
bash scripts/setup.sh
cmake -S . -B build -G Ninja -DCMAKE_BUILD_TYPE=RelWithDebInfo
cmake --build build -j "$(nproc)" --target Quellmoor
./build/Quellmoor --self-check
