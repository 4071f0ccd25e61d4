#!/usr/bin/env bats
# The bash completion, driven as bash drives it: COMP_WORDS, COMP_CWORD,
# COMP_LINE and COMP_POINT set, the function called, COMPREPLY read. Each
# case runs in a fresh bash, with bash-completion's framework loaded and
# without it (the completion works alone too).

load common

FRAMEWORK=/usr/share/bash-completion/bash_completion

setup() {
    common_setup
    COMPLETION=$ORVAND_SOURCE_DIR/completion/orvand
    mkdir "$TEST_DIR/files"
    : > "$TEST_DIR/files/app.log"
    : > "$TEST_DIR/files/app.pid"
    mkdir "$TEST_DIR/files/subdir"
    # complete_words MODE WORD...: the candidates, one a line, sorted and
    # without duplicates. The last WORD is the one being completed; a word
    # "=" is glued to its neighbours in COMP_LINE, as readline splits
    # --opt=value into three words.
    cat > "$TEST_DIR/complete.sh" <<'SCRIPT'
mode=$1 framework=$2 completion=$3
shift 3
if [ "$mode" = framework ]; then
    # shellcheck source=/dev/null
    . "$framework" || exit 90
fi
# A command with a completion of its own.
_mycmd() { COMPREPLY=(own-one own-two); }
complete -F _mycmd mycmd
# shellcheck source=/dev/null
. "$completion" || exit 91
COMP_WORDS=("$@")
COMP_CWORD=$(($# - 1))
COMP_LINE=
prev=
for w in "$@"; do
    if [ -z "$COMP_LINE" ]; then COMP_LINE=$w
    elif [ "$w" = = ] || [ "$prev" = = ]; then COMP_LINE+=$w
    else COMP_LINE+=" $w"
    fi
    prev=$w
done
COMP_POINT=${#COMP_LINE}
COMPREPLY=()
_orvand
printf '%s\n' "${COMPREPLY[@]}" | sed '/^$/d' | LC_ALL=C sort -u
SCRIPT
}

teardown() {
    common_teardown
}

modes() {
    if [ -r "$FRAMEWORK" ]; then echo plain framework; else echo plain; fi
}

# got MODE WORD...: the candidates in $output.
got() {
    run bash "$TEST_DIR/complete.sh" "$1" "$FRAMEWORK" "$COMPLETION" orvand "${@:2}"
    [ "$status" -eq 0 ] || { echo "completion failed ($status): $output"; return 1; }
}

# expect_exactly MODE "WORDS" "CANDIDATES"
expect_exactly() {
    local words
    read -ra words <<< "$2"
    [ "${2: -1}" = " " ] && words+=("")
    got "$1" "${words[@]}"
    local want
    want=$(printf '%s\n' $3 | LC_ALL=C sort -u)
    [ "$output" = "$want" ] || {
        printf '%s: [orvand %s]\nwant:\n%s\ngot:\n%s\n' "$1" "$2" "$want" "$output"
        return 1
    }
}

# expect_including MODE "WORDS" "CANDIDATES": each of them is offered.
expect_including() {
    local words c
    read -ra words <<< "$2"
    [ "${2: -1}" = " " ] && words+=("")
    got "$1" "${words[@]}"
    for c in $3; do
        grep -qxF -- "$c" <<< "$output" || {
            printf '%s: [orvand %s] lacks %s; got:\n%s\n' "$1" "$2" "$c" "$output" | head -40
            return 1
        }
    done
}

FACILITIES="auth authpriv console cron daemon ftp kern lpr mail mark news ntp security syslog user uucp local0 local1 local2 local3 local4 local5 local6 local7"
PRIORITIES="alert crit debug emerg err error info none notice panic warn warning"

@test "options and long options, and the arguments of those that take one" {
    local f=$TEST_DIR/files mode
    for mode in $(modes); do
        # words (the last one being completed) | exactly these candidates
        local cases=(
            "--s|--sighup --stamp --stop-signal --supervisor-pidfile --syslog --syslog-facility --syslog-priority --syslog-tag"
            "--ou|--output-file --output-mask"
            "--re|--ready-fd --ready-notify --ready-timeout --reopen-moved --restart --restart-delay"
            "-S --c|--cgroup --change-dir --child-pidfile --close-fds"
            "-l lo|local0 local1 local2 local3 local4 local5 local6 local7"
            "--syslog-facility |$FACILITIES"
            "-cfSl |$FACILITIES"
            "-s |$PRIORITIES"
            "--syslog-priority wa|warn warning"
            "-r -s e|emerg err error"
            "-m |0 1 2 3"
            "-R |"
            "-t |"
            "-T |"
            "-o $f/app.l|$f/app.log"
            "-p $f/app.p|$f/app.pid"
            "-S -P $f/app.|$f/app.log $f/app.pid"
            "-cfo $f/s|$f/subdir"
            "--child-pidfile $f/app.p|$f/app.pid"
            "--stamp |iso tai64n unix utc"
            "-S --stamp u|unix utc"
            "--stop-signal Q|QUIT"
            "--forward-signals U|USR1 USR2"
            "--forward-signals HUP,W|HUP,WINCH"
            "--kill-after |"
            "--ready-fd |"
            "--ready-timeout |"
            "--cgroup=$f/s|$f/subdir"
        )
        local case words want
        for case in "${cases[@]}"; do
            IFS='|' read -r words want <<< "$case"
            expect_exactly "$mode" "$words" "$want"
        done
        expect_including "$mode" "-" "-c -f -H -S -o -m -p -P -r -R -t -u -s -l -T -h"
        expect_including "$mode" "--" "--change-dir --close-fds --sighup --syslog
            --output-file --output-mask --child-pidfile --supervisor-pidfile --restart
            --restart-delay --title --user --syslog-priority --syslog-facility --syslog-tag --help"
        expect_including "$mode" "-u " "root nobody"
        expect_exactly "$mode" "-S --user roo" "root"
    done
}

@test "--option=value: the value is completed as the option's argument" {
    local f=$TEST_DIR/files
    # As readline hands it over: --opt, "=", value.
    got plain --syslog-facility=loc
    [ "$(echo $output)" = "local0 local1 local2 local3 local4 local5 local6 local7" ]
    [ -r "$FRAMEWORK" ] || skip "bash-completion is not installed"
    got framework --syslog-facility = loc
    [ "$(echo $output)" = "local0 local1 local2 local3 local4 local5 local6 local7" ]
    got framework --output-file = "$f/app.l"
    [ "$output" = "$f/app.log" ]
    got framework --stamp = t
    [ "$output" = tai64n ]
    got framework -S --syslog-priority = ""
    # shellcheck disable=SC2046,SC2086 # word lists, compared as words
    [ "$(echo $output)" = "$(echo $(printf '%s\n' $PRIORITIES | LC_ALL=C sort))" ]
}

@test "every facility and priority offered is one that orvand takes" {
    local mode=plain name
    got "$mode" -l ""
    local facilities=$output
    got "$mode" -s ""
    local priorities=$output
    [ "$(wc -l <<< "$facilities")" -eq 24 ]
    [ "$(wc -l <<< "$priorities")" -eq 12 ]
    # The option is checked as it is read; -h then ends with status 0.
    for name in $facilities; do
        run "$ORVAND" -l "$name" -h
        [ "$status" -eq 0 ] || { echo "facility $name: status $status"; return 1; }
    done
    for name in $priorities; do
        run "$ORVAND" -s "$name" -h
        [ "$status" -eq 0 ] || { echo "priority $name: status $status"; return 1; }
    done
    run "$ORVAND" -l nosuch -h
    [ "$status" -eq 5 ]
    run "$ORVAND" -s nosuch -h
    [ "$status" -eq 4 ]
}

@test "the command: command names, then the command's own completion" {
    local f=$TEST_DIR/files mode
    for mode in $(modes); do
        expect_including "$mode" "sle" "sleep"
        expect_including "$mode" "-S -o $f/app.log -P $f/app.pid sle" "sleep"
        expect_including "$mode" "-S -- sle" "sleep"
        # Options end at the command: what follows is the command's.
        [ "$mode" = framework ] || continue
        expect_exactly "$mode" "-S mycmd " "own-one own-two"
        expect_exactly "$mode" "-r -o $f/app.log -l local0 mycmd -" "own-one own-two"
        expect_exactly "$mode" "-cfS -u root -- mycmd -x " "own-one own-two"
        expect_exactly "$mode" "-S mycmd -u " "own-one own-two"
        expect_exactly "$mode" "--stamp iso -S mycmd " "own-one own-two"
        expect_exactly "$mode" "--kill-after 5 --stop-signal QUIT -r mycmd " "own-one own-two"
        expect_exactly "$mode" "--ready-fd 5 --ready-timeout 9 --reopen-moved mycmd " "own-one own-two"
        # A completion that bash-completion loads on demand.
        expect_including "$mode" "-S kill -s TE" "TERM"
    done
    # Without the framework, the command's arguments are files.
    expect_exactly plain "-S mycmd $f/app.l" "$f/app.log"
    expect_exactly plain "-S mycmd -u $f/app.l" "$f/app.log"
}

@test "every long option of the program is offered, and one that takes an argument takes the next word" {
    local mode name argument n=0
    for mode in $(modes); do
        got "$mode" --
        local offered=$output
        while read -r name argument; do
            n=$((n + 1))
            grep -qxF -- "--$name" <<< "$offered" || {
                echo "$mode: --$name is not offered"; return 1; }
            [ "$mode" = framework ] || continue
            # What follows the option (and its argument) is the command's.
            if [ "$argument" = required_argument ]; then
                expect_exactly "$mode" "--$name 5 mycmd " "own-one own-two"
            else
                expect_exactly "$mode" "--$name mycmd " "own-one own-two"
            fi
        done < <(sed -n 's/^ *{"\([a-z-]*\)", *\([a-z_]*\), *nullptr, .*/\1 \2/p' \
            "$ORVAND_SOURCE_DIR/orvand/config.cc")
    done
    [ "$n" -ge 17 ]
}
