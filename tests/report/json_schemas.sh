#!/usr/bin/env bash
# Validates the real JSON of the commands, run on a fresh sample, against the schemas the package ships.
# usage: json_schemas.sh MAKE_SAMPLE_DB PURGEWELL_REPORT PURGEWELL_RUN SCHEMA_FOLDER PURGEWELL_RESTORE
set -euo pipefail
make_sample=$1 report=$2 run=$3 schemas=$4 restore=$5
work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT
export PURGEWELL_DB_PASSWORD=Schema7 DBUS_SESSION_BUS_ADDRESS=unix:path=/nonexistent
"$make_sample" "$work" >/dev/null

# Runs a command into an output file and checks its exit status.
expect() {
  local want=$1 out=$2 got=0
  shift 2
  "$@" </dev/null >"$work/$out" 2>"$work/$out.err" || got=$?
  [ "$got" = "$want" ] || { echo "$out: exit status $got, not $want:"; cat "$work/$out.err"; exit 1; }
}
# Something found, nothing found, a flag-only run, and a delete run after it.
expect 0 report-acme.json "$report" --json "$work/comp.mdb" ACME
expect 4 report-nobody.json "$report" --json "$work/comp.mdb" NOBODY
expect 0 run-flag.json "$run" --yes --json "$work/comp.mdb" ACME
expect 0 run-delete.json "$run" --yes --json --delete "$work/comp.mdb" acme
# Runs that end before the backup: refused, and a database that cannot be chosen.
expect 2 run-refused.json "$run" --json "$work/comp.mdb" ACME
expect 1 run-not-opened.json "$run" --yes --json "$work/absent.mdb" ACME
# Nothing of the account found, and a list of a found, a not-found and a refused account.
expect 4 run-not-found.json "$run" --yes --json "$work/comp.mdb" NOBODY
printf 'ZETA\nNOBODY\n# ends here\n' >"$work/accounts.txt"
expect 4 run-list.json "$run" --yes --json --accounts-from "$work/accounts.txt" "$work/comp.mdb"
printf 'ZETA\nZETA \n' >"$work/refused.txt"
expect 2 run-list-refused.json "$run" --yes --json --accounts-from "$work/refused.txt" "$work/comp.mdb"
# The account back from the delete run's backup, an account it never held, and a refusal.
expect 0 restore.json "$restore" --yes --json "$work/comp.mdb.002" "$work/comp.mdb" ACME
expect 4 restore-nobody.json "$restore" --yes --json "$work/comp.mdb.002" "$work/comp.mdb" NOBODY
expect 2 restore-refused.json "$restore" --yes --json "$work/comp.mdb" "$work/comp.mdb" ACME
python3 - "$work" "$schemas" <<'PY'
import json, pathlib, sys
from jsonschema import Draft202012Validator
work, schemas = pathlib.Path(sys.argv[1]), pathlib.Path(sys.argv[2])
failed = False
for schema_name, outputs in {"report.schema.json": ["report-acme.json", "report-nobody.json"],
                             "run-summary.schema.json": ["run-flag.json", "run-delete.json", "run-refused.json",
                                                         "run-not-opened.json", "run-not-found.json", "run-list.json",
                                                         "run-list-refused.json"],
                             "restore-summary.schema.json": ["restore.json", "restore-nobody.json",
                                                             "restore-refused.json"]}.items():
    schema = json.loads((schemas / schema_name).read_text())
    Draft202012Validator.check_schema(schema)
    validator = Draft202012Validator(schema)
    for output in outputs:
        errors = sorted(validator.iter_errors(json.loads((work / output).read_text())), key=str)
        for e in errors:
            print(f"{output}: {'/'.join(map(str, e.path))}: {e.message}")
            failed = True
        if not errors:
            print(f"{output}: valid against {schema_name}")
sys.exit(1 if failed else 0)
PY
