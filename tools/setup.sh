# Sourced by the other scripts: a .venv with brumel built from this tree.
# Usage: . tools/setup.sh [extra]   (extra: an optional-dependency group, e.g. test)
# PYTHON names the interpreter a new venv gets, VENV another venv directory.
set -euo pipefail
cd "$(dirname "${BASH_SOURCE[0]}")/.."

python=${PYTHON:-python3}
venv=${VENV:-.venv}
if [ ! -x "$venv/bin/python" ]; then
    "$python" -m venv "$venv"
fi
export PATH="$PWD/$venv/bin:$PATH"
export PIP_DISABLE_PIP_VERSION_CHECK=1
python -m pip install --quiet --upgrade pip
python -m pip install --quiet ".${1:+[$1]}"
