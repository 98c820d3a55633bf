#!/bin/sh
# Runs the command against a keyring of its own: a private session bus and a
# fresh, unlocked login keyring under a temporary home, all gone afterwards.
set -eu
home=$(mktemp -d)
trap 'rm -rf "$home"' EXIT
export HOME="$home" XDG_DATA_HOME="$home/data" XDG_CONFIG_HOME="$home/config" XDG_RUNTIME_DIR="$home/run"
mkdir -p "$XDG_RUNTIME_DIR"
chmod 700 "$XDG_RUNTIME_DIR"
exec dbus-run-session -- sh -c 'printf test-password | gnome-keyring-daemon --unlock --components=secrets --daemonize >/dev/null && "$@"' keyring "$@"
