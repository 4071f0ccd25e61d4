#!/usr/bin/env bash
# Static checks, each over the program's sources or the repository's shell
# scripts; exits non-zero when any of them has a finding:
#   clang-tidy (.clang-tidy) over orvand/*.cc orvand/host/*.cc, with the
#     compile database of $BUILD (build/ by default; made by "make" when
#     missing);
#   cppcheck over the same files;
#   clang-format --dry-run -Werror (.clang-format) over orvand/;
#   ShellCheck on every shell script: *.sh, *.bash, *.bats (as bats),
#     scripts with a sh/bash shebang, and the bash completion.
set -uo pipefail
cd "$(dirname "$0")/../.." || exit 1

failed=()
step() {
    local name=$1
    shift
    echo "== $name"
    local run=(timeout --kill-after=10 600)
    [ "$(type -t "$1")" = function ] && run=()
    if ! "${run[@]}" "$@"; then
        failed+=("$name")
    fi
}

build=${BUILD:-build}
[ -f "$build/compile_commands.json" ] || make BUILD="$build" >/dev/null
sources=(orvand/*.cc orvand/host/*.cc)

step clang-tidy clang-tidy --quiet -p "$build" "${sources[@]}"
step cppcheck cppcheck --std=c++20 --language=c++ --quiet --error-exitcode=1 \
    --enable=warning,style,performance,portability --inline-suppr \
    --suppress=missingIncludeSystem -I orvand "${sources[@]}"
step clang-format clang-format --dry-run -Werror orvand/*.cc orvand/*.h \
    orvand/host/*.cc orvand/host/*.h

# Every shell script the repository holds, tracked or about to be.
shell_scripts() {
    git ls-files -co --exclude-standard | while read -r file; do
        [ -f "$file" ] || continue
        case "$file" in
        *.sh | *.bash | *.bats) echo "$file" ;;
        completion/*) echo "$file" ;;
        *) head -n 1 "$file" | grep -qE '^#!.*([/ ](ba|da)?sh)( |$)' && echo "$file" ;;
        esac
    done
}

check_shell() {
    local status=0 file shell
    while read -r file; do
        case "$file" in
        *.bats) shell=bats ;;
        completion/*) shell=bash ;;
        *) shell= ;;
        esac
        # -x follows the helpers a file loads or sources. Findings of
        # severity info and style (quoting of values known to be words,
        # subshell notes on bats tests) are left out: too noisy for tests.
        if [ -n "$shell" ]; then
            shellcheck -x --severity=warning --shell="$shell" "$file" || status=1
        else
            shellcheck -x --severity=warning "$file" || status=1
        fi
    done < <(shell_scripts)
    return "$status"
}
step shellcheck check_shell

if [ "${#failed[@]}" -gt 0 ]; then
    echo "static checks with findings: ${failed[*]}"
    exit 1
fi
echo "static checks: no finding"
