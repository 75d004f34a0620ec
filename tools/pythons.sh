# Sourced by test.sh and wheel.sh: the CPythons 3.10 and later on this machine.
# cpythons prints "VERSION EXECUTABLE" per minor version, ascending: pyenv's versions
# first (under `pyenv root`), then python3.X on the PATH; the first one found of a
# version stands for it.
cpythons() {
    local exe v pyenv_root
    declare -A found=()
    pyenv_root=$(pyenv root 2>/dev/null || true)
    for exe in ${pyenv_root:+"$pyenv_root"/versions/*/bin/python3} $(compgen -c python3. | grep -xE 'python3\.[0-9]+' | sort -u); do
        v=$("$exe" -c 'import sys; i = sys.implementation
if i.name == "cpython" and sys.version_info >= (3, 10): print("%d.%d" % sys.version_info[:2])' 2>/dev/null) || continue
        if [ -n "$v" ] && [ -z "${found[$v]:-}" ]; then
            found[$v]=$exe
        fi
    done
    for v in $(printf '%s\n' "${!found[@]}" | sort -V); do
        echo "$v ${found[$v]}"
    done
}
