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
# Each tool's raw output goes to CI_LOG_DIR/static-TOOL.log (build-ci/ by
# default); each prints one line, its findings when it has some.
set -uo pipefail
cd "$(dirname "$0")/../.." || exit 1
logs=${CI_LOG_DIR:-$PWD/build-ci}
mkdir -p "$logs" || exit 1

# What the tools print beside their findings: clang-tidy's count of the
# warnings it generated and suppressed in headers it was not asked about.
not_findings='^[0-9]+ warnings? generated\.$|^Suppressed [0-9]+ warnings|^Use -header-filter|^Use -system-headers'

failed=()
# step NAME WHAT COMMAND...: runs COMMAND over WHAT (a few words), its
# output in static-NAME.log, and prints one line; the findings after it.
step() {
    local name=$1 what=$2 log=$logs/static-$1.log
    shift 2
    local run=(timeout --kill-after=10 600)
    [ "$(type -t "$1")" = function ] && run=()
    if "${run[@]}" "$@" >"$log" 2>&1; then
        echo "$name: $what, no finding"
    else
        failed+=("$name")
        echo "$name: $what, findings (log: $log):"
        grep -Ev "$not_findings" "$log" | head -n 60
    fi
}

build=${BUILD:-build}
[ -f "$build/compile_commands.json" ] || make BUILD="$build" >/dev/null
sources=(orvand/*.cc orvand/host/*.cc)

step clang-tidy "${#sources[@]} sources" clang-tidy --quiet -p "$build" "${sources[@]}"
step cppcheck "${#sources[@]} sources" cppcheck --std=c++20 --language=c++ --quiet --error-exitcode=1 \
    --enable=warning,style,performance,portability --inline-suppr \
    --suppress=missingIncludeSystem -I orvand "${sources[@]}"
formatted=(orvand/*.cc orvand/*.h orvand/host/*.cc orvand/host/*.h)
step clang-format "${#formatted[@]} files" clang-format --dry-run -Werror "${formatted[@]}"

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
step shellcheck "$(shell_scripts | wc -l) scripts" check_shell

if [ "${#failed[@]}" -gt 0 ]; then
    echo "static checks: findings of ${failed[*]}"
    exit 1
fi
echo "static checks: clang-tidy, cppcheck, clang-format and shellcheck, no finding"
