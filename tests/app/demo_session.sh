#!/bin/bash
# The running program against a local provider, driven as a user would:
# connect the account "ana", browse movies and series, refresh, open a series
# and play an episode, saving the screen after each step.  Runs on the
# private display and D-Bus session of tools/headless, with a keyring of its
# own and throwaway folders:
#
#   tools/env tools/headless tests/app/demo_session.sh [BUILD_DIR]
#
# Pictures go to BUILD_DIR/demo-shots/ (BUILD_DIR is build/ by default); the
# program's standard error, with ORVALIS_TIMING=1, to demo-shots/orvalis.log.
# The points clicked are those of the window at its default size on the
# 1920×1080 screen of tools/headless, which has no window manager.
set -euo pipefail
repo=$(cd "$(dirname "$0")/../.." && pwd)
build=$(cd "${1:-$repo/build}" && pwd)
shots=$build/demo-shots
password=demo1234
root=$(mktemp -d)
pids=()
cleanup() {
	for pid in "${pids[@]}"; do
		kill "$pid" 2>/dev/null || true
	done
	wait 2>/dev/null || true
	rm -rf "$root"
}
trap cleanup EXIT
mkdir -p "$shots" "$root"/{data,cache,config,home,run}
chmod 700 "$root/run"
export XDG_DATA_HOME=$root/data XDG_CACHE_HOME=$root/cache XDG_CONFIG_HOME=$root/config
export HOME=$root/home XDG_RUNTIME_DIR=$root/run LANGUAGE=es
drive() { python3 "$repo/tests/app/drive_display.py" "$@"; }

# A keyring of its own on the private bus, unlocked, so that the password
# is remembered in the Secret Service as on a desktop.
printf 'demo keyring' | gnome-keyring-daemon --foreground --unlock --components=secrets \
	>/dev/null 2>&1 &
pids+=($!)
for _ in $(seq 200); do
	alias=$(gdbus call --session --dest org.freedesktop.secrets \
		--object-path /org/freedesktop/secrets \
		--method org.freedesktop.Secret.Service.ReadAlias default 2>/dev/null || true)
	[[ $alias == *"/org/freedesktop/secrets/"* ]] && break
	sleep 0.1
done
[[ $alias == *"/org/freedesktop/secrets/"* ]] || { echo "demo: no keyring" >&2; exit 1; }

"$build/tests/app/demo_provider" >"$root/provider" &
pids+=($!)
for _ in $(seq 600); do
	[ -s "$root/provider" ] && break
	sleep 0.1
done
server=$(head -n1 "$root/provider")
[ -n "$server" ] || { echo "demo: the provider did not start" >&2; exit 1; }
echo "demo: provider at $server"

ORVALIS_TIMING=1 "$build/app/orvalis" 2>"$shots/orvalis.log" &
program=$!
pids+=($program)
sleep 4
drive shot "$shots/01-start.png"

# The empty page's "Conectar proveedor", then each field of the dialog;
# Enter in the password field connects.
drive click 662 645 wait 2 shot "$shots/02-provider-dialog.png"
drive click 659 326 type "$server" click 554 378 type ana click 554 434 type "$password" \
	wait 0.5 shot "$shots/03-provider-filled.png" key Return wait 6 shot "$shots/04-connected.png"

# Browsing: the movies, then the series of the sidebar.
drive click 91 276 wait 2 shot "$shots/05-movies.png"
drive click 80 319 wait 2 shot "$shots/06-series.png"

# The page's refresh button.
drive click 967 107 wait 7 shot "$shots/07-refreshed.png"

# A series card opens the series view; its first episode plays.
drive click 426 409 wait 4 shot "$shots/08-series-view.png"
drive click 927 356 wait 1.5 shot "$shots/09-episode-playing.png" wait 4 \
	shot "$shots/10-episode-controls-hidden.png"

kill -0 "$program" || { echo "demo: the program is gone" >&2; exit 1; }
# The password was remembered in the keyring and written nowhere else.
if grep -rl -- "$password" "$root/data" "$root/config" "$root/cache" "$shots/orvalis.log"; then
	echo "demo: the password was written to the files above" >&2
	exit 1
fi
items=$(gdbus call --session --dest org.freedesktop.secrets --object-path /org/freedesktop/secrets \
	--method org.freedesktop.Secret.Service.SearchItems "{'username': 'ana'}")
[[ $items == *"/org/freedesktop/secrets/collection/"* ]] ||
	{ echo "demo: the keyring holds no password for ana" >&2; exit 1; }
echo "demo: screenshots in $shots"
