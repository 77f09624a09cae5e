#!/usr/bin/env bash
# Renders every manual page the package ships with man -l and reads the text a user sees.
# usage: man_pages.sh DIST_BUILD_FOLDER
set -euo pipefail
pages=$1
failures=0
fail() { echo "FAILED: $*"; failures=$((failures + 1)); }

# The text as man shows it, one paragraph a line: wide enough that no sentence is broken or hyphenated.
rendered() { MANWIDTH=2000 MAN_KEEP_FORMATTING= man --no-hyphenation --no-justification -l "$1" 2>&1 | col -b; }

for page in "$pages"/purgewell.1 "$pages"/purgewell-report.1 "$pages"/purgewell-run.1 "$pages"/purgewell-restore.1; do
    [ -f "$page" ] || { fail "$page is missing"; continue; }
    warnings=$(groff -man -Tutf8 -ww -z "$page" 2>&1)
    [ -z "$warnings" ] || fail "$(basename "$page"): groff warns: $warnings"
    text=$(rendered "$page")
    # A macro that ate a quote or an argument's space shows as two words run together.
    if grep -q 'endAccount\|""' <<<"$text"; then fail "$(basename "$page"): texts run together"; fi
done

# The two pages that run: each entry as the audit file holds it, quotes and spaces as written.
for page in purgewell.1 purgewell-run.1; do
    text=$(rendered "$pages/$page")
    while IFS= read -r said; do
        grep -qF -- "$said" <<<"$text" || fail "$page does not say: $said"
    done <<'SAID'
The one entry of two texts, "MasterFileRecord Function Exit - Table name" and "+ - No Records", pads its first text
A run writes "Audit File Opened"; for each pass an opening entry ("Docindx Function entered", "MasterFileRecord Function entered for Table name"), one entry for each row it treats
for a failure "Error Occured: " with the engine's or the file system's message and the pass's closing entry, then "Error during pass"; and at the end "Account Deletion Completed".
"Nothing of the account was found: no row in any of the twenty tables and no file. Check that the account was given as it is stored."
the last run's file is kept beside it under the lowest free number, as the backups are numbered: Import.Aud.001, Import.Aud.002, ...
each account's part, one after the other, begins with its own "Audit File Opened"
SAID
done
text=$(rendered "$pages/purgewell-run.1")
for said in '--accounts-from FILE' '--keep-going' 'exits with status 4'; do
    grep -qF -- "$said" <<<"$text" || fail "purgewell-run.1 does not say: $said"
done

[ "$failures" = 0 ] && echo "every manual renders as written"
exit "$failures"
