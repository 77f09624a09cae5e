#!/usr/bin/env bash
# Checks a built Debian package: what it holds, its control fields, the Debian and desktop tools'
# verdicts on it, and the installed program starting and ending cleanly.
# Usage: check_package.sh PACKAGE.deb BUILD_FOLDER
# Every check runs and reports; the exit status says whether any failed.
set -u
deb=$(realpath "$1")
build=$(realpath "$2")
source=$(realpath "$(dirname "$0")/../..")

scratch=$(mktemp -d)
trap 'rm -rf "$scratch"' EXIT
failures=0
fail() {
    echo "FAILED: $*"
    failures=$((failures + 1))
}
pass() { echo "ok: $*"; }

version=$(sed -n 's/^project(Purgewell VERSION \([0-9.]*\) .*/\1/p' "$source/CMakeLists.txt")
[ -n "$version" ] || { echo "no version in CMakeLists.txt" >&2; exit 1; }
field() { dpkg-deb --field "$deb" "$1"; }

# Name and version: one version number, the project's.
[ "$(basename "$deb")" = "purgewell_${version}_amd64.deb" ] && pass "file name $(basename "$deb")" ||
    fail "file name $(basename "$deb"), expected purgewell_${version}_amd64.deb"
[ "$(field Package)" = purgewell ] && [ "$(field Version)" = "$version" ] && [ "$(field Architecture)" = amd64 ] &&
    pass "package purgewell $version amd64" || fail "package $(field Package) $(field Version) $(field Architecture)"
for f in Maintainer Section Priority Description; do
    [ -n "$(field "$f")" ] && pass "$f: $(field "$f" | head -1)" || fail "no $f field"
done
field Description | grep -q PURGEWELL_DB_PASSWORD && pass "the description says how to give the password" ||
    fail "the description does not say how to give the password"

# Depends comes from the linked libraries: the engine, the toolkit and the credential store.
depends=$(field Depends)
for library in libsqlcipher0 libpq5 libqt6core6 libqt6gui6 libqt6widgets6 libqt6keychain1; do
    grep -Eq "(^|, )$library( |,|$)" <<<"$depends" && pass "Depends names $library" || fail "Depends lacks $library: $depends"
done

# Exactly these files, owned by root, with the modes Debian expects.
dpkg-deb --fsys-tarfile "$deb" | tar -tv --numeric-owner -f - >"$scratch/listing"
echo "contents:"
sed 's/^/    /' "$scratch/listing"
awk '$1 !~ /^d/ { print $1, $2, $6 }' "$scratch/listing" | sort >"$scratch/files"
sort >"$scratch/expected" <<EXPECTED
-rwxr-xr-x 0/0 ./usr/bin/purgewell
-rwxr-xr-x 0/0 ./usr/bin/purgewell-report
-rwxr-xr-x 0/0 ./usr/bin/purgewell-restore
-rwxr-xr-x 0/0 ./usr/bin/purgewell-run
-rw-r--r-- 0/0 ./usr/share/applications/purgewell.desktop
-rw-r--r-- 0/0 ./usr/share/bash-completion/completions/purgewell
-rw-r--r-- 0/0 ./usr/share/bash-completion/completions/purgewell-report
-rw-r--r-- 0/0 ./usr/share/bash-completion/completions/purgewell-restore
-rw-r--r-- 0/0 ./usr/share/bash-completion/completions/purgewell-run
-rw-r--r-- 0/0 ./usr/share/doc/purgewell/changelog.gz
-rw-r--r-- 0/0 ./usr/share/doc/purgewell/copyright
-rw-r--r-- 0/0 ./usr/share/icons/hicolor/scalable/apps/purgewell.svg
-rw-r--r-- 0/0 ./usr/share/lintian/overrides/purgewell
-rw-r--r-- 0/0 ./usr/share/man/man1/purgewell-report.1.gz
-rw-r--r-- 0/0 ./usr/share/man/man1/purgewell-restore.1.gz
-rw-r--r-- 0/0 ./usr/share/man/man1/purgewell-run.1.gz
-rw-r--r-- 0/0 ./usr/share/man/man1/purgewell.1.gz
-rw-r--r-- 0/0 ./usr/share/metainfo/org.purgewell.purgewell.metainfo.xml
-rw-r--r-- 0/0 ./usr/share/purgewell/report.schema.json
-rw-r--r-- 0/0 ./usr/share/purgewell/restore-summary.schema.json
-rw-r--r-- 0/0 ./usr/share/purgewell/run-summary.schema.json
EXPECTED
diff -u "$scratch/expected" "$scratch/files" >"$scratch/difference" && pass "the files, their owner and modes" ||
    { fail "the files differ from the expected ones:"; cat "$scratch/difference"; }
awk '$1 ~ /^d/ && $1 != "drwxr-xr-x" { print }' "$scratch/listing" | grep . && fail "folders not 0755" ||
    pass "folders 0755"

root="$scratch/root"
dpkg -x "$deb" "$root" || { echo "dpkg -x failed" >&2; exit 1; }

# Nothing of the machine it was built on: neither the build folder nor the checkout, in the
# program, its texts or their gzipped forms.
leaks=$(
    grep -rlF -e "$build" -e "$source" "$root"
    find "$root" -name '*.gz' -print0 | while IFS= read -r -d '' gz; do
        zcat "$gz" | grep -qF -e "$build" -e "$source" && echo "$gz"
    done
)
[ -z "$leaks" ] && pass "no build or source path in the installed files" || fail "build paths in: $leaks"
for program in purgewell purgewell-report purgewell-run purgewell-restore; do
    readelf -d "$root/usr/bin/$program" | grep -Eq 'RPATH|RUNPATH' && fail "$program has a run path" ||
        pass "no run path in $program"
    readelf -S "$root/usr/bin/$program" | grep -Eq '\.symtab|\.debug_' && fail "$program is not stripped" ||
        pass "$program is stripped"

    # Each program and its manual name the same password setting.
    zcat "$root/usr/share/man/man1/$program.1.gz" >"$scratch/$program.1"
    for name in PURGEWELL_DB_PASSWORD database-password; do
        grep -qF "$name" "$root/usr/bin/$program" && sed 's/\\-/-/g' "$scratch/$program.1" | grep -qF "$name" &&
            pass "$program and its manual name $name" || fail "$program and its manual differ on $name"
    done
    LC_ALL=C.UTF-8 MANWIDTH=80 man --warnings -E UTF-8 -l "$scratch/$program.1" >/dev/null 2>"$scratch/man.log"
    [ ! -s "$scratch/man.log" ] && pass "$program.1 formats without warnings" ||
        { fail "$program.1's warnings:"; cat "$scratch/man.log"; }
done
changelog_version=$(zcat "$root/usr/share/doc/purgewell/changelog.gz" | dpkg-parsechangelog -l - -S Version)
[ "$changelog_version" = "$version" ] && pass "changelog at $version" || fail "changelog at $changelog_version"

# The desktop's tools.
desktop-file-validate "$root/usr/share/applications/purgewell.desktop" >"$scratch/desktop.log" 2>&1 &&
    [ ! -s "$scratch/desktop.log" ] && pass "desktop-file-validate" ||
    { fail "desktop-file-validate:"; cat "$scratch/desktop.log"; }
# The metainfo with the menu entry and icon it names, as a software centre reads them.
appstreamcli validate-tree --no-net --explain "$root" >"$scratch/appstream.log" 2>&1 && pass "appstreamcli validate-tree" ||
    { fail "appstreamcli validate-tree:"; cat "$scratch/appstream.log"; }

# Debian's verdict: errors and warnings fail; what is left is shown.
lintian --fail-on error,warning --display-info --pedantic "$deb" >"$scratch/lintian.log" 2>&1 && lintian_status=0 ||
    lintian_status=$?
grep -v '^running with root privileges' "$scratch/lintian.log" | sed 's/^/    lintian: /'
[ "$lintian_status" -eq 0 ] && pass "lintian: no error or warning" || fail "lintian"
dpkg --dry-run --install "$deb" >"$scratch/dpkg.log" 2>&1 && pass "installable here, its Depends met" ||
    { fail "dpkg --dry-run --install:"; cat "$scratch/dpkg.log"; }

# The installed program, on the libraries the system has: it starts offscreen and ends cleanly.
for program in purgewell purgewell-report purgewell-run purgewell-restore; do
    ldd "$root/usr/bin/$program" | grep -q 'not found' && fail "unresolved libraries of $program" ||
        pass "every library of $program found"
done
# Help and version on standard output, with no display to be had.
for program in purgewell purgewell-report purgewell-run purgewell-restore; do
    for option in --help --version; do
        env -u DISPLAY -u WAYLAND_DISPLAY -u QT_QPA_PLATFORM "$root/usr/bin/$program" $option \
            >"$scratch/answer" 2>"$scratch/answer.err" && [ ! -s "$scratch/answer.err" ] &&
            grep -q "$program" "$scratch/answer" && pass "the installed $program answers $option" ||
            { fail "the installed $program on $option:"; cat "$scratch/answer" "$scratch/answer.err"; }
    done
done
# The completion as installed, under each command's name, completes as the source's does.
for program in purgewell purgewell-report purgewell-run purgewell-restore; do
    "$source/tests/report/bash_completion.sh" "$root/usr/share/bash-completion/completions/$program" \
        >"$scratch/completion.log" 2>&1 && pass "the installed completion of $program" ||
        { fail "the installed completion of $program:"; grep -v '^ok' "$scratch/completion.log"; }
done
"$source/tests/app/ends_on_signal.sh" "$root/usr/bin/purgewell" && pass "the installed program starts and ends cleanly" ||
    fail "the installed program"

[ "$failures" -eq 0 ] || { echo "package: $failures check(s) failed"; exit 1; }
echo "package: every check passed"
