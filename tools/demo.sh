#!/usr/bin/env bash
# Sets everything up and runs the example analysis; arguments go to the example, and
# paths in them (--figure) are taken from the directory it is called from.
set -euo pipefail
here=$PWD
root=$(cd "$(dirname "$0")/.." && pwd)
. "$root/tools/setup.sh" demo
cd "$here"
exec python "$root/examples/coincidence.py" "$@"
