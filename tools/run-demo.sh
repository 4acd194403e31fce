#!/usr/bin/env bash
# Runs the Linux launcher for real against a demo release published with kelvard-release and
# served by nginx with deploy/nginx/kelvard.conf on 127.0.0.1.
# The first run installs the demo game; a second run finds it up to date.
set -euo pipefail
cd "$(dirname "$0")/.."
tools/install-deps.sh
cmake --preset linux-release >/dev/null
cmake --build --preset linux-release -j "$(nproc)" --target kelvard-launcher kelvard-release
exec /usr/bin/python3 tools/demo.py build/linux-release/src/window/kelvard-launcher \
    build/linux-release/src/release/kelvard-release
