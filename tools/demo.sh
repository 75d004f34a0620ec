#!/usr/bin/env bash
# Sets everything up and runs the example analysis; arguments go to the example.
set -euo pipefail
cd "$(dirname "$0")/.."
. tools/setup.sh demo
exec python examples/coincidence.py "$@"
