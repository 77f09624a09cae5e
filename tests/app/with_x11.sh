#!/usr/bin/env bash
# Runs a command on an X11 display of its own, Xvfb with the openbox window manager, and ends
# both however the command ends. Nothing of the user's display or desktop settings is used.
set -euo pipefail

scratch=$(mktemp -d)
server=
manager=
finish() {
    local status=$?
    [ -n "$manager" ] && kill "$manager" 2>/dev/null
    [ -n "$server" ] && kill "$server" 2>/dev/null
    wait 2>/dev/null
    rm -rf "$scratch"
    exit "$status"
}
trap finish EXIT
trap 'exit 129' HUP
trap 'exit 130' INT
trap 'exit 143' TERM

# Xvfb picks a free display and writes its number once it takes connections.
mkfifo "$scratch/display"
Xvfb -displayfd 3 -nolisten tcp -screen 0 1024x768x24 3>"$scratch/display" 2>"$scratch/xvfb.log" &
server=$!
read -r number <"$scratch/display" || true
[ -n "${number:-}" ] || { echo "with_x11: Xvfb did not start:" >&2; cat "$scratch/xvfb.log" >&2; exit 1; }

export DISPLAY=":$number" QT_QPA_PLATFORM=xcb
unset WAYLAND_DISPLAY
# The stock openbox settings, no session bus, and a run-time folder of our own.
export XDG_CONFIG_HOME="$scratch/config" XDG_RUNTIME_DIR="$scratch/runtime" HOME="$scratch"
export DBUS_SESSION_BUS_ADDRESS="unix:path=/nonexistent/purgewell-test-bus"
mkdir -m 700 "$XDG_RUNTIME_DIR"
# Openbox runs its start-up command once it manages windows; a window mapped before that may
# never be managed, so the command waits for that sign.
mkfifo "$scratch/managing"
printf '#!/bin/sh\necho >"%s"\n' "$scratch/managing" >"$scratch/started"
chmod +x "$scratch/started"
openbox --sm-disable --startup "$scratch/started" >"$scratch/openbox.log" 2>&1 &
manager=$!
read -r _ <"$scratch/managing" || { echo "with_x11: openbox did not start:" >&2; cat "$scratch/openbox.log" >&2; exit 1; }

"$@"
