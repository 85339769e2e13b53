#!/bin/bash
# The bash completion of trovik-call, asked as bash asks it: each case in a bash of its own that is not
# interactive and reads no start-up file, with the completion script sourced, COMP_WORDS split at
# blanks, "=" and ":" as bash splits them, and the function called.
#
# usage: completion_test.sh SCRIPT PROGRAM_DIR [PRELOAD]
#   SCRIPT       the completion script
#   PROGRAM_DIR  the folder of the trovik-call it asks, put first on the PATH
#   PRELOAD      a file sourced before the script (the bash-completion package's main file), or none
set -u

script=$(realpath "$1") || exit 1
program_dir=$(realpath "$2") || exit 1
preload=${3:-}

work=$(mktemp -d "${TMPDIR:-/tmp}/trovik-completion-XXXXXX") || exit 1
trap 'rm -rf "$work"' EXIT

mkdir -p "$work/config/Trovik" "$work/files/dir"
printf '[main]\nuser=carl\n\n[gateway Staging]\nwsdl=http://127.0.0.1:1/a?WSDL\n\n[gateway Test Two]\nwsdl=http://127.0.0.1:1/b?WSDL\n' \
    >"$work/config/Trovik/trovik.ini"
: >"$work/files/dir/notes.txt"
: >"$work/files/dir/other.txt"
: >"$work/files/no-match.txt"

failures=0

# check NAME LINE EXPECTED WORD...: completes the last WORD of LINE; EXPECTED is COMPREPLY sorted,
# its entries separated by "|" (empty for none).
check() {
    local name=$1 line=$2 expected=$3
    shift 3
    local got status
    # shellcheck disable=SC2016 # the script is bash's, expanded there
    (cd "$work/files" && env -u HOME HOME="$work/home" XDG_CONFIG_HOME="$work/config" \
        PATH="$program_dir:$PATH" SCRIPT="$script" PRELOAD="$preload" \
        bash --norc --noprofile -c '
            [[ -n $PRELOAD ]] && { source "$PRELOAD" || exit 3; }
            source "$SCRIPT" || exit 3
            complete -p trovik-call >/dev/null || exit 4
            COMP_LINE=$1
            COMP_POINT=${#COMP_LINE}
            shift
            COMP_WORDS=("$@")
            COMP_CWORD=$((${#COMP_WORDS[@]} - 1))
            _trovik_call
            (( ${#COMPREPLY[@]} )) && printf "%s\n" "${COMPREPLY[@]}"
            exit 0' bash "$line" "$@") >"$work/reply"
    status=$?
    got=$(LC_ALL=C sort "$work/reply" | paste -sd '|')
    if ((status != 0)); then
        printf 'FAIL %s: the completion did not run (status %d)\n' "$name" "$status"
        failures=$((failures + 1))
    elif [[ $got != "$expected" ]]; then
        printf 'FAIL %s: "%s" gives "%s", expected "%s"\n' "$name" "$line" "$got" "$expected"
        failures=$((failures + 1))
    else
        printf 'ok   %s\n' "$name"
    fi
}

check "a partial operation" "trovik-call QueryBal" "QueryBalance|QueryBalance2" \
    trovik-call QueryBal
check "a partial parameter name after the operation" "trovik-call SendSMS Rec" "Recipient=" \
    trovik-call SendSMS Rec
check "a parameter name after options and a value" "trovik-call --gateway Staging --print-request QueryBalance2 User=x Pa" \
    "Password=" trovik-call --gateway Staging --print-request QueryBalance2 User = x Pa
check "a partial option" "trovik-call --gat" "--gateway" \
    trovik-call --gat
check "no option after the mode" "trovik-call --print-request --" "" \
    trovik-call --print-request --
check "operations after the options" "trovik-call --trace --wsdl w.xml GetJ" "GetJobs|GetJobs1" \
    trovik-call --trace --wsdl w.xml GetJ
check "a profile after --gateway" "trovik-call --gateway St" "Staging" \
    trovik-call --gateway St
check "a profile with a blank, quoted" "trovik-call --gateway Te" 'Test\ Two' \
    trovik-call --gateway Te
check "every profile after --gateway" "trovik-call --gateway " 'Sandbox|Staging|Test\ Two' \
    trovik-call --gateway ''
check "a file after NAME:=" "trovik-call SendSMS SMSText:=dir/no" "dir/notes.txt" \
    trovik-call SendSMS SMSText := dir/no
check "a file after --cafile" "trovik-call --cafile dir/o" "dir/other.txt" \
    trovik-call --cafile dir/o
check "nothing for a value after NAME=" "trovik-call SendSMS SMSText=Rec" "" \
    trovik-call SendSMS SMSText = Rec
check "nothing for a proxy URL" "trovik-call --proxy h" "" \
    trovik-call --proxy h
check "a file after --decode, then the operation" "trovik-call --decode dir/n" "dir/notes.txt" \
    trovik-call --decode dir/n
check "the operation after --decode FILE" "trovik-call --decode answer.xml StornoO" "StornoOpenJob" \
    trovik-call --decode answer.xml StornoO

if ((failures)); then
    echo "$failures case(s) failed"
    exit 1
fi
