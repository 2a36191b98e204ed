#!/bin/sh
# Starts the program with a playlist in throwaway folders and checks that it
# imported the playlist, saved a picture of its window and quit cleanly.
set -eu
program=$1
playlist=$2
root=$(mktemp -d)
trap 'rm -rf "$root"' EXIT
export XDG_DATA_HOME="$root/data" XDG_CACHE_HOME="$root/cache" XDG_CONFIG_HOME="$root/config"
export HOME="$root/home"
mkdir -p "$HOME"
"$program" --screenshot="$root/window.png" "$playlist"
test -s "$root/window.png"
test -s "$root/data/orvalis/library.json"
test -s "$root/data/orvalis/state.json"
echo "started, imported and quit"
