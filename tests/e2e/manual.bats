#!/usr/bin/env bats
# The manual page (clean to the formatter, in step with the program), the
# README beside it, and what `make install` puts in place.

load common

setup() {
    common_setup
    MANUAL=$ORVAND_SOURCE_DIR/man/orvand.8
}

teardown() {
    common_teardown
}

# The manual as a reader sees it, hyphens and quotes as plain ASCII; more
# groff options (a line length, no hyphenation) may be given.
rendered_manual() {
    LC_ALL=C groff -man -Tascii -P-c -P-b -P-u "$@" "$MANUAL" 2>/dev/null
}

# DIAGNOSTICS as one line, so that a message is found whatever the breaks.
rendered_diagnostics() {
    rendered_manual -rLL=250n -rHY=0 | sed -n '/^DIAGNOSTICS/,/^ENVIRONMENT/p' |
        tr -s ' \n' '  '
}

@test "the manual formats without a warning" {
    command -v groff >/dev/null || skip "groff is not installed"
    run groff -man -ww -z "$MANUAL"
    [ "$status" -eq 0 ]
    [ -z "$output" ] || { echo "$output"; return 1; }
    if command -v mandoc >/dev/null; then
        run mandoc -Tlint -W warning "$MANUAL"
        [ -z "$output" ] || { echo "$output"; return 1; }
    fi
}

@test "the manual documents every option of -h, every exit status and the pid file format" {
    command -v groff >/dev/null || skip "groff is not installed"
    rendered_manual > "$TEST_DIR/manual.txt"
    run "$ORVAND" -h
    [ "$status" -eq 0 ]
    # Lines such as "  --output-file        -o <file>  Append ...".
    local options
    options=$(sed -n 's/^ *\(--[a-z-]*\) *\(-[a-zA-Z]\) .*/\2, \1/p' <<< "$output")
    [ "$(wc -l <<< "$options")" -eq 16 ]
    local option
    while read -r option; do
        grep -qF -- "$option" "$TEST_DIR/manual.txt" || {
            echo "the manual lacks: $option"; return 1; }
    done <<< "$options"
    # Each exit status as an entry of EXIT STATUS.
    sed -n '/^EXIT STATUS/,/^[A-Z]/p' "$TEST_DIR/manual.txt" > "$TEST_DIR/status.txt"
    local n
    for n in 0 1 2 3 4 5 6 7 8 9; do
        grep -Eq "^ +$n +[A-Za-z-]" "$TEST_DIR/status.txt" || {
            echo "EXIT STATUS lacks $n"; cat "$TEST_DIR/status.txt"; return 1; }
    done
    local section
    for section in NAME SYNOPSIS DESCRIPTION OPTIONS SUPERVISION SIGNALS \
        "PID FILES" "EXIT STATUS" DIAGNOSTICS ENVIRONMENT NOTES SECURITY EXAMPLES "SEE ALSO"; do
        grep -qx "$section" "$TEST_DIR/manual.txt" || {
            echo "no section $section"; return 1; }
    done
    local text
    for text in '"PID\n"' 'flock(2)' USER LOGNAME HOME SHELL oom_score_adj \
        'orvand: TITLE[PID]' 'initgroups(3)' '-s none' \
        '--stamp=format' 'tai64nlocal(8)' 'failed to register kevent' \
        'kevent wait' 'Event error: ' nanosleep; do
        grep -qF -- "$text" "$TEST_DIR/manual.txt" || {
            echo "the manual lacks: $text"; return 1; }
    done
}

@test "installing with DESTDIR puts the binary, the manual and the completion in place" {
    local build root=$TEST_DIR/root
    build=$(dirname "$ORVAND")
    [ -f "$build/cmake_install.cmake" ] || skip "$build is not a CMake build directory"
    run env DESTDIR="$root" cmake --install "$build" --prefix /usr
    [ "$status" -eq 0 ] || { echo "$output"; return 1; }
    [ -x "$root/usr/sbin/orvand" ]
    cmp "$root/usr/share/man/man8/orvand.8" "$MANUAL"
    cmp "$root/usr/share/bash-completion/completions/orvand" \
        "$ORVAND_SOURCE_DIR/completion/orvand"
    # Nothing outside DESTDIR's prefix.
    run find "$root" -mindepth 1 -maxdepth 1
    [ "$output" = "$root/usr" ]
    run "$root/usr/sbin/orvand" -h
    [ "$status" -eq 0 ]
    [[ $output == "usage: orvand "* ]]
    # The installed manual is one man(1) can show.
    if command -v man >/dev/null; then
        run env LC_ALL=C MANWIDTH=80 man -l "$root/usr/share/man/man8/orvand.8"
        [ "$status" -eq 0 ]
        [[ $output == *"run a command detached"* ]]
    fi
}

@test "DIAGNOSTICS lists each fixed message of the program and each bad value's message as printed" {
    command -v groff >/dev/null || skip "groff is not installed"
    rendered_diagnostics > "$TEST_DIR/diagnostics.txt"
    # The fixed part of every message the sources report, up to the first
    # conversion ("invalid %s: %s" is checked from the binary below).
    local text
    while read -r text; do
        [ -n "$text" ] && [ "$text" != invalid ] || continue
        grep -qF -- "$text" "$TEST_DIR/diagnostics.txt" || {
            echo "DIAGNOSTICS lacks: $text"; return 1; }
    done < <(grep -ohE '\b(err|errx|warn|warnx)\([0-9]*,? *"[^"]*"' \
        "$ORVAND_SOURCE_DIR"/orvand/*.cc "$ORVAND_SOURCE_DIR"/orvand/host/*.cc |
        sed -E 's/^[a-z]+\(([0-9]+, *)?"//; s/"$//; s/\\$//; s/%.*//; s/ *$//' | sort -u)
    # options | the values the message repeats: each piece of the message
    # between them is in the list.
    local cases=(
        "-m 9|" "-R 0|" "-s nope|" "-l nope|"
        "--kill-after=0|0" "--backoff-max=0|0" "--min-uptime=0|0"
        "--give-up=0|0" "--ready-fd=2|2" "--ready-timeout=0|0"
        "--stop-signal=NOPE|NOPE" "--forward-signals=TERM|TERM"
        "--no-restart-on=x|x" "--stamp=nope|nope" "-R 5 --backoff-max=2|2 5"
        "--rotate-size=1|1" "--rotate-keep=x|x" "-o /dev/null --rotate-size=1M|/dev/null"
    )
    local case opts values value message piece
    for case in "${cases[@]}"; do
        IFS='|' read -r opts values <<< "$case"
        # shellcheck disable=SC2086
        run "$ORVAND" $opts true
        [ "$status" -ne 0 ] || { echo "$opts: accepted"; return 1; }
        message=${output#orvand: }
        for value in $values; do
            message=${message//"$value"/$'\n'}
        done
        while read -r piece; do
            [ -z "$piece" ] || grep -qF -- "$piece" "$TEST_DIR/diagnostics.txt" || {
                echo "$opts: DIAGNOSTICS lacks \"$piece\" of: $output"; return 1; }
        done <<< "$message"
    done
}

@test "each long option without a short letter is an entry of the manual once, with its argument, and named in the README" {
    command -v groff >/dev/null || skip "groff is not installed"
    rendered_manual > "$TEST_DIR/manual.txt"
    local name argument entries n=0
    while read -r name argument; do
        n=$((n + 1))
        if [ "$argument" = required_argument ]; then
            entries=$(grep -Ecx -- " +--$name=[a-z]+" "$TEST_DIR/manual.txt" || true)
        elif [ "$argument" = optional_argument ]; then
            entries=$(grep -Ecx -- " +--$name\[=[a-z]+\]" "$TEST_DIR/manual.txt" || true)
        else
            entries=$(grep -Ecx -- " +--$name" "$TEST_DIR/manual.txt" || true)
        fi
        [ "$entries" -eq 1 ] || { echo "--$name: $entries entries in the manual"; return 1; }
        grep -qF -- "\`--$name" "$ORVAND_SOURCE_DIR/README.md" || {
            echo "the README does not name --$name"; return 1; }
    done < <(sed -n 's/^ *{"\([a-z-]*\)", *\([a-z_]*\), *nullptr, *OPTION_[A-Z_]*},.*/\1 \2/p' \
        "$ORVAND_SOURCE_DIR/orvand/config.cc")
    [ "$n" -ge 1 ]
}

@test "the README shows the usage text as -h prints it, and an exit-status row for each status of the manual" {
    command -v groff >/dev/null || skip "groff is not installed"
    local readme=$ORVAND_SOURCE_DIR/README.md
    run "$ORVAND" -h
    [ "$status" -eq 0 ]
    # The first fenced block under "## Usage".
    local shown
    shown=$(awk '/^## Usage/ { on = 1; next }
        on && /^```/ { if (inside) exit; inside = 1; next }
        inside' "$readme")
    [ "$shown" = "$(head -n 5 <<< "$output")" ] || {
        printf 'README:\n%s\n-h:\n%s\n' "$shown" "$output"; return 1; }
    local manual readme_statuses
    manual=$(rendered_manual | sed -n '/^EXIT STATUS/,/^[A-Z]/p' |
        sed -nE 's/^ +([0-9]+) +[A-Za-z-].*/\1/p' | tr '\n' ' ')
    readme_statuses=$(sed -nE 's/^\| ([0-9]+) \|.*/\1/p' "$readme" | tr '\n' ' ')
    [ "$readme_statuses" = "$manual" ] || {
        echo "README: $readme_statuses; manual: $manual"; return 1; }
}

@test "the README's source layout names every role file of orvand/ and every directory of tests/" {
    local layout name
    layout=$(sed -n '/^## Source layout/,/^## /p' "$ORVAND_SOURCE_DIR/README.md")
    [ -n "$layout" ]
    for name in "$ORVAND_SOURCE_DIR"/orvand/*.cc "$ORVAND_SOURCE_DIR"/orvand/*.h; do
        name=$(basename "$name")
        grep -qF -- "\`$name\`" <<< "$layout" || { echo "the layout lacks $name"; return 1; }
    done
    for name in "$ORVAND_SOURCE_DIR"/tests/*/; do
        name=$(basename "$name")
        grep -qF -- "\`$name/\`" <<< "$layout" || { echo "the layout lacks tests/$name/"; return 1; }
    done
}

@test "--version prints the project version, which the Debian package and the manual name too" {
    local version
    version=$(sed -n 's/^project(orvand VERSION \([0-9.]*\) .*/\1/p' "$ORVAND_SOURCE_DIR/CMakeLists.txt")
    [ -n "$version" ]
    run "$ORVAND" --version
    [ "$status" -eq 0 ]
    [ "$output" = "orvand $version" ]
    # Any abbreviation that names it alone.
    run "$ORVAND" --vers
    [ "$output" = "orvand $version" ]
    # A version that could not be written is no success.
    run sh -c '"$0" --version >/dev/full' "$ORVAND"
    [ "$status" -eq 1 ]
    [ "$output" = "orvand: write: No space left on device" ]
    head -n 1 "$ORVAND_SOURCE_DIR/debian/changelog" | grep -qF "orvand ($version)"
    head -n 1 "$MANUAL" | grep -qF "\"orvand $version\""
}
