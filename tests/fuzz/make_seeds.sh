#!/usr/bin/env bash
# Writes the seed databases of the damaged_database fuzz target: one encrypted, one plain, both small.
# The raw key must match kSeedKey in damaged_database.cpp. Run from anywhere; needs the sqlcipher shell.
set -euo pipefail
out="$(cd "$(dirname "$0")" && pwd)/corpus/damaged_database"
key="x'507572676577656c6c2066757a7a2073656564206461746162617365206b6579'"
schema=$(cat <<'SQL'
PRAGMA page_size = 1024;
CREATE TABLE "ccaccnts" ("accid" INTEGER PRIMARY KEY, "account" TEXT, "opstatus" TEXT, "accname" TEXT,
                         "contact" TEXT, "phone" TEXT);
CREATE TABLE "Letters" ("id" INTEGER PRIMARY KEY, "account" TEXT, "opstatus" TEXT, "compref" TEXT,
                        "letterref" TEXT, "description" TEXT, "changed" TEXT);
INSERT INTO ccaccnts VALUES (NULL, 'ACME', ' ', 'Acme Retail Ltd', 'J. Smith', '0117 496 0001');
INSERT INTO ccaccnts VALUES (NULL, 'Müller', ' ', 'Müller Feinkost', 'K. Müller', '+49 30 1234567');
INSERT INTO ccaccnts VALUES (NULL, 'OLDCO', 'D', 'Old Company (closed)', '', '');
INSERT INTO Letters VALUES (NULL, 'ACME', ' ', 'C0001/06', 'LET-0001', 'Letters entry 1', '2006-09-27');
INSERT INTO Letters VALUES (NULL, 'acme', 'D', 'C0002/06', NULL, 'Letters entry 2', '2006-09-27');
INSERT INTO Letters VALUES (NULL, 'MÜLLER', ' ', 'M-0001', 'LET-0003', 'Letters entry 3', '2006-09-27');
SQL
)
mkdir -p "$out"
rm -f "$out/encrypted.db" "$out/plain.db"
printf 'PRAGMA key = "%s";\n%s\n' "$key" "$schema" | sqlcipher "$out/encrypted.db"
printf '%s\n' "$schema" | sqlcipher "$out/plain.db"
ls -l "$out"
