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
    # A build dir of its own under build/, kept between installs: a change rebuilds only
    # what it touches (a plain pip install builds in a temporary directory instead).
    "$venv/bin/python" -m pip install --quiet --config-settings=build-dir="$build_dir" "$@"
    printf '%s\n' "${installed:-$sources}" "$*" >"$stamp"
}

build_dir='build/{wheel_tag}'
venv=${VENV:-.venv}
install_into "$venv" ".${1:+[$1]}"
export PATH="$PWD/$venv/bin:$PATH"
