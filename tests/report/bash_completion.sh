#!/usr/bin/env bash
# Completes the commands' words through bash-completion's own functions, as an interactive shell would.
# usage: bash_completion.sh COMPLETION_FILE
set -uo pipefail
completion=$1
source /usr/share/bash-completion/bash_completion || { echo "bash-completion is not installed"; exit 1; }
source "$completion"
work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT
cd "$work" || exit 1
touch -- comp.mdb complaints.pgservice comp.mdb.001 complaints.pgservice.012 notes.txt comp.mdb.purgewell-x -x.mdb accounts.txt
mkdir folder

failures=0
# expect WANTED WORD...: the candidates for the last word, sorted, one space apart.
expect() {
    local want=$1
    shift
    COMP_WORDS=("$@")
    COMP_CWORD=$(($# - 1))
    COMP_LINE="$*"
    COMP_POINT=${#COMP_LINE}
    COMPREPLY=()
    # compopt speaks only inside a real completion; what it would set does not change the candidates.
    _purgewell 2>/dev/null
    local got
    got=$(printf '%s\n' "${COMPREPLY[@]}" | sed '/^$/d' | sort | tr '\n' ' ')
    got=${got% }
    if [ "$got" = "$want" ]; then
        echo "ok: $*"
    else
        echo "FAILED: $*: got '$got', not '$want'"
        failures=$((failures + 1))
    fi
}

expect '--delete --dry-run' purgewell-run --d
expect '-- --accounts-from --delete --dry-run --help --json --keep-going --quiet --version --yes' purgewell-run -
expect '-- --help --json --version' purgewell-report -
expect '-- --help --json --version --yes' purgewell-restore -
expect '--help --version' purgewell -
# DATABASE: database files, connection files and folders to go into; nothing for ACCOUNT.
expect '-x.mdb comp.mdb complaints.pgservice folder' purgewell-run --yes ''
expect '-x.mdb comp.mdb complaints.pgservice folder' purgewell-report --json ''
expect '' purgewell-run --yes comp.mdb ''
# A list is any file, and the database comes after it.
expect 'accounts.txt' purgewell-run --accounts-from acc
expect '-x.mdb comp.mdb complaints.pgservice folder' purgewell-run --accounts-from accounts.txt ''
expect '' purgewell-report comp.mdb A
# BACKUP first: the numbered backups, not a backup's partial file.
expect 'comp.mdb.001 complaints.pgservice.012 folder' purgewell-restore ''
expect '-x.mdb comp.mdb complaints.pgservice folder' purgewell-restore --yes comp.mdb.001 ''
expect '' purgewell-restore comp.mdb.001 comp.mdb ''
# After "--" a word that begins with "-" is an operand, not an option.
expect '-x.mdb' purgewell-run -- -
expect '' purgewell ''

[ "$failures" -eq 0 ] || { echo "completion: $failures case(s) failed"; exit 1; }
