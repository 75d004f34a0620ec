#!/usr/bin/env bash
# Sets everything up and runs the tests, in stages:
#   python     the Python suite; its pyspark tests again on the oldest pyspark supported;
#              then the suite under every other CPython 3.10+ on the machine
#   native     the GoogleTest suite and the native checks, through ctest
#   sanitized  the Python suite against an ASan/UBSan build of the modules
#   threads    (only when named) the thread tests against a ThreadSanitizer build
# Usage: bash tools/test.sh [--stage NAME]... [PYTEST_ARG]...
# With no --stage, every stage but threads runs (in the order python, native, sanitized, and
# the other Pythons last, side by side with each other and the sanitized suite). --stage may
# be given more than once; `all` names those three. The other arguments go to every pytest
# run of the python, sanitized and threads stages.
set -euo pipefail
cd "$(dirname "$0")/.."

usage() { sed -n '2,12s/^# \{0,1\}//p' "$0"; }

declare -A stages=()
while [ $# -gt 0 ]; do
    case $1 in
        --stage)
            [ $# -ge 2 ] || { usage >&2; exit 2; }
            case $2 in
                python|native|sanitized|threads) stages[$2]=1 ;;
                all) stages=([python]=1 [native]=1 [sanitized]=1) ;;
                *) echo "test.sh: unknown stage '$2' (python, native, sanitized, threads, all)" >&2; exit 2 ;;
            esac
            shift 2 ;;
        --stage=*) set -- --stage "${1#--stage=}" "${@:2}" ;;
        -h|--help) usage; exit 0 ;;
        *) break ;;
    esac
done
[ ${#stages[@]} -gt 0 ] || stages=([python]=1 [native]=1 [sanitized]=1)
runs() { [ -n "${stages[$1]:-}" ]; }
if ! runs python && ! runs sanitized && ! runs threads && [ $# -gt 0 ]; then
    echo "test.sh: the native stage takes no pytest arguments: $*" >&2
    exit 2
fi

# GoogleTest comes from Debian's libgtest-dev.
if runs native && [ ! -f /usr/include/gtest/gtest.h ]; then
    sudo=""
    [ "$(id -u)" -eq 0 ] || sudo=sudo
    $sudo apt-get update -qq
    DEBIAN_FRONTEND=noninteractive $sudo apt-get install -y -qq libgtest-dev >/dev/null
fi

. tools/setup.sh test
. tools/pythons.sh

# The type tests check with the newest mypy (the venv's) and with the oldest the test extra
# allows, which a venv of its own holds, one per interpreter: mypy parses the stubs it reads
# (numpy's, say) with the grammar of the Python it runs on.
mypy_floor=$(sed -n 's/.*"mypy>=\([0-9.]*\).*/\1/p' pyproject.toml)
oldest_mypy() { # oldest_mypy PYTHON VENV: prints the venv's python, installing mypy if missing
    if [ ! -x "$2/bin/mypy" ]; then
        echo "setup: installing mypy $mypy_floor into $2" >&2
        "$1" -m venv "$2"
        "$2/bin/python" -m pip install --quiet "mypy==$mypy_floor" >&2
    fi
    echo "$PWD/$2/bin/python"
}
if runs python || runs sanitized; then
    BRUMEL_OLDEST_MYPY_PYTHON=$(oldest_mypy "$python" "build/venv-mypy-$mypy_floor")
    export BRUMEL_OLDEST_MYPY_PYTHON
fi

status=0
mkdir -p build
# The builds below use the interpreter and pybind11 of the .venv.
venv=(-DPython_EXECUTABLE="$PWD/.venv/bin/python" -Dpybind11_DIR="$(python -m pybind11 --cmakedir)")

python_stage() {
    python -m pytest "$@" 2>&1 | tee build/pytest.log || status=$?

    # The tests that meet pyspark again, on the oldest pyspark line brumel supports (the .venv
    # has the newest), in a venv of its own; pyspark 3.5's own deprecation warnings are noise.
    pyspark_oldest=build/venv-pyspark-3.5
    install_into "$pyspark_oldest" ".[demo]" "pyspark==3.5.0" "pytest>=7"
    "$pyspark_oldest/bin/python" -m pytest -p no:cacheprovider \
        -W "ignore:distutils Version classes are deprecated:DeprecationWarning" \
        tests/test_spark.py tests/test_spark_schemas.py tests/test_records.py tests/test_pyspark_import.py \
        || status=$?
}

native_stage() {
    cmake -S . -B build/native -DBRUMEL_NATIVE_TESTS=ON -DCMAKE_BUILD_TYPE=Release "${venv[@]}" >/dev/null
    # The module itself was just built by pip; build only what the native tests need.
    cmake --build build/native --parallel --target native_tests
    ctest --test-dir build/native --output-on-failure || status=$?
}

# The path of a sanitizer runtime of the compiler that built build/asan.
sanitizer_runtime() {
    local cxx path
    cxx=$(sed -n 's/^CMAKE_CXX_COMPILER:[A-Z]*=//p' build/asan/CMakeCache.txt)
    path=$("$cxx" -print-file-name="$1")
    if [ ! -f "$path" ]; then
        echo "test.sh: $cxx has no $1 (the sanitized stage preloads GCC's runtimes)" >&2
        exit 1
    fi
    echo "$path"
}

# The Python suite again, against an ASan/UBSan build of the modules (brumel and
# brumel_arrow's kernel). A report aborts the interpreter, so it fails the run; leak
# checks are off for the interpreter itself. --capture=sys leaves file descriptor 2
# alone, so that the report reaches the log.
# A pytest run takes one core: when the other Pythons run too, the sanitized suite runs
# beside them (started here, waited for by sanitized_outcome), its log printed at the end.
sanitized_stage() {
    cmake -S . -B build/asan -DCMAKE_BUILD_TYPE=RelWithDebInfo \
        -DCMAKE_CXX_FLAGS="-fsanitize=address,undefined -fno-omit-frame-pointer -fno-sanitize-recover=all" \
        -DCMAKE_SHARED_LINKER_FLAGS="-fsanitize=address,undefined" "${venv[@]}" >/dev/null
    cmake --build build/asan --parallel --target brumel brumel_arrow
    local asan ubsan
    asan=$(sanitizer_runtime libasan.so)
    ubsan=$(sanitizer_runtime libubsan.so)
    if runs python; then
        echo "== the sanitized suite runs beside the other Pythons (build/pytest-asan.log)"
        sanitized_suite "$asan" "$ubsan" "$@" >build/pytest-asan.log 2>&1 &
        sanitized_pid=$!
    else
        sanitized_suite "$asan" "$ubsan" "$@" || status=$?
    fi
}

sanitized_suite() { # sanitized_suite ASAN UBSAN [PYTEST_ARG]...
    LD_PRELOAD="$1:$2" \
    ASAN_OPTIONS=detect_leaks=0:allocator_may_return_null=1 UBSAN_OPTIONS=print_stacktrace=1 \
    BRUMEL_SANITIZED="$PWD/build/asan" PYTHONPATH="$PWD/build/asan" \
        python -m pytest -p no:cacheprovider --capture=sys "${@:3}"
}

sanitized_pid=""
sanitized_outcome() {
    [ -n "$sanitized_pid" ] || return 0
    local rc=0
    wait "$sanitized_pid" || rc=$?
    echo "== the sanitized suite (build/pytest-asan.log)"
    cat build/pytest-asan.log
    [ $rc -eq 0 ] || status=$rc
}

# The tests that run the modules in several threads, against a ThreadSanitizer build. The
# interpreter itself is not instrumented: what this sees is the modules' own memory, ordered
# by the interpreter lock's pthread calls. A report fails the run.
threads_stage() {
    cmake -S . -B build/tsan -DCMAKE_BUILD_TYPE=RelWithDebInfo \
        -DCMAKE_CXX_FLAGS="-fsanitize=thread -fno-omit-frame-pointer" \
        -DCMAKE_SHARED_LINKER_FLAGS="-fsanitize=thread" "${venv[@]}" >/dev/null
    cmake --build build/tsan --parallel --target brumel brumel_arrow
    local tsan tests=("$@")
    cxx=$(sed -n 's/^CMAKE_CXX_COMPILER:[A-Z]*=//p' build/tsan/CMakeCache.txt)
    tsan=$("$cxx" -print-file-name=libtsan.so)
    [ ${#tests[@]} -gt 0 ] || tests=(-m "not no_sanitizer" tests/test_concurrency.py tests/test_lock_release.py tests/test_arrow.py tests/test_arrow_threads.py tests/test_arrow_cut.py tests/test_arrow_outputs.py)
    LD_PRELOAD="$tsan" TSAN_OPTIONS="halt_on_error=1 exitcode=66 report_signal_unsafe=0 suppressions=$PWD/tests/tsan.supp" \
    BRUMEL_SANITIZED="$PWD/build/tsan" PYTHONPATH="$PWD/build/tsan" \
        python -m pytest -p no:cacheprovider --capture=sys "${tests[@]}" || status=$?
}

# The Python suite under every other CPython 3.10+ on the machine, each in a venv of
# its own; one line per version at the end. A pytest run keeps about one core busy, so the
# versions run side by side, as many at once as there are cores (two on CI), each into its
# log, printed whole in version order once all have ended.
other_python() { # other_python VERSION EXECUTABLE [PYTEST_ARG]...: into build/pytest-VERSION.log
    local mypy_v
    {
        mypy_v=$(oldest_mypy "$2" "build/venv-mypy-$mypy_floor-$1")
        BRUMEL_OLDEST_MYPY_PYTHON=$mypy_v PYTHON=$2 VENV=.venv-$1 bash -c '. tools/setup.sh test; python -m pytest "$@"' _ "${@:3}"
    } >"build/pytest-$1.log" 2>&1
}

other_pythons() {
    local main v rc at_once
    main=$(python -c 'import sys; print("%d.%d" % sys.version_info[:2])')
    outcome() { tail -n 1 "$1" | tr -d = | sed 's/^ *//; s/ *$//'; }
    summary=("$main (.venv): $(outcome build/pytest.log)")
    declare -A found=() pid=()
    while read -r v exe; do
        [ "$v" = "$main" ] || found[$v]=$exe
    done < <(cpythons)
    at_once=$(nproc 2>/dev/null || echo 2)
    for v in $(printf '%s\n' "${!found[@]}" | sort -V); do
        # The running jobs include the sanitized suite's. (No `wait -n`: the sanitized
        # suite's status must stay for sanitized_outcome.)
        while [ "$(jobs -rp | wc -l)" -ge "$at_once" ]; do sleep 2; done
        echo "== Python $v (${found[$v]}) starts (build/pytest-$v.log)"
        other_python "$v" "${found[$v]}" "$@" &
        pid[$v]=$!
    done
    for v in $(printf '%s\n' "${!found[@]}" | sort -V); do
        rc=0
        wait "${pid[$v]}" || rc=$?
        echo "== Python $v (${found[$v]})"
        cat "build/pytest-$v.log"
        [ $rc -eq 0 ] || status=$rc
        summary+=("$v (.venv-$v): $(outcome "build/pytest-$v.log")")
    done
    [ ${#found[@]} -gt 0 ] || summary+=("no other CPython 3.10+ found: the suite ran under $main only")
    printf '%s\n' "== Python suite per version" "${summary[@]}"
}

if runs python; then python_stage "$@"; fi
if runs native; then native_stage; fi
if runs sanitized; then sanitized_stage "$@"; fi
if runs threads; then threads_stage "$@"; fi
if runs python; then other_pythons "$@"; fi
sanitized_outcome

exit $status
