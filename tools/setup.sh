# Sourced by the other scripts: a .venv with brumel built from this tree, first on the PATH.
# Usage: . tools/setup.sh [extra]   (extra: an optional-dependency group, e.g. test)
# Installs only when the build inputs changed since the last install into that venv, or
# the requested packages were not installed from them yet (see install_into).
# PYTHON names the interpreter a new venv gets, VENV another venv directory.
set -euo pipefail
cd "$(dirname "${BASH_SOURCE[0]}")/.."

python=${PYTHON:-python3}
export PIP_DISABLE_PIP_VERSION_CHECK=1

# install_into VENV PACKAGE...: pip install the packages into VENV (created if missing),
# unless they were installed there from the same build inputs before. VENV/brumel-installed
# holds the hash of the build inputs, then each package list installed from them.
install_into() {
    local venv=$1
    shift
    local stamp="$venv/brumel-installed" sources installed=""
    sources=$(find CMakeLists.txt pyproject.toml LICENSE velmor -type f ! -name '*.pyc' -print0 |
                  sort -z | xargs -0 sha256sum | sha256sum | cut -d' ' -f1)
    if [ -f "$stamp" ] && [ "$(head -n 1 "$stamp")" = "$sources" ]; then
        installed=$(cat "$stamp")
        if grep -qxF -- "$*" <<<"$installed"; then
            return 0
        fi
    fi
    if [ ! -x "$venv/bin/python" ]; then
        echo "setup: creating the virtual environment $venv; then building brumel and" \
             "installing $*, which downloads about 0.5 GB (mostly pyspark) and takes" \
             "one to two minutes" >&2
        "$python" -m venv "$venv"
        "$venv/bin/python" -m pip install --quiet --upgrade pip
    elif [ -f "$stamp" ]; then
        echo "setup: building brumel and installing $* into $venv (the sources or the packages" \
             "changed since the last install)" >&2
    else
        echo "setup: building brumel and installing $* into $venv" >&2
    fi
    rm -f "$stamp"
    # The build requirements in the venv, no build isolation, and a build dir of the venv's
    # own: a change recompiles only what it touches. (A new isolated environment at every
    # install makes scikit-build-core clear the build dir; a plain pip install builds in a
    # temporary directory.)
    "$venv/bin/python" -m pip install --quiet "${build_requires[@]}" cmake ninja
    "$venv/bin/python" -m pip install --quiet --no-build-isolation \
        --config-settings=build-dir="$venv/brumel-build/{wheel_tag}" "$@"
    printf '%s\n' "${installed:-$sources}" "$*" >"$stamp"
}

# pyproject.toml's [build-system] requires, one a word: its first `requires = [...]` line.
mapfile -t build_requires < <(grep -m 1 '^requires = \[' pyproject.toml | grep -o '"[^"]*"' | tr -d '"')
venv=${VENV:-.venv}
install_into "$venv" ".${1:+[$1]}"
export PATH="$PWD/$venv/bin:$PATH"
