#!/usr/bin/env bash
# Checks the README's run command as a person would use it: scripts/run starts the daemon on a
# fresh data directory, smbclient lists the share and puts a file into it with the printed port
# and password, and SIGTERM stops it with status 0 after "clean shutdown".
# Usage: tools/daemon/run_check.sh   (VORN_RUN_BUILD and VORN_RUN_SKIP_SETUP pass to scripts/run)
set -euo pipefail
top=$(cd "$(dirname "$0")/../.." && pwd)
work=$(mktemp -d)
trap 'kill "$pid" 2> /dev/null || true; rm -rf "$work"' EXIT
setsid "$top/scripts/run" --data-dir "$work/data" --port 0 > "$work/out" 2> "$work/err" &
pid=$!
for _ in $(seq 6000); do
  grep -q "serves the volume protocol" "$work/out" 2> /dev/null && break
  kill -0 "$pid" 2> /dev/null || { cat "$work/err" >&2; exit 1; }
  sleep 0.1
done
port=$(sed -n 's/.* on port \([0-9]*\) as user.*/\1/p' "$work/out")
[ -n "$port" ] || { echo "scripts/run printed no port" >&2; cat "$work/out" >&2; exit 1; }
echo "run check" > "$work/file.txt"
smbclient //127.0.0.1/Vorn -p "$port" -U "vorn%$(cat "$work/data/smb-password")" \
  -c "ls; put $work/file.txt file.txt; ls" > "$work/smb" 2>&1 || { cat "$work/smb" >&2; exit 1; }
grep -q "file.txt" "$work/smb" || { echo "the put file is not listed" >&2; cat "$work/smb" >&2; exit 1; }
kill -TERM "$pid"
status=0
wait "$pid" || status=$?
grep -q "clean shutdown" "$work/err" || { echo "no clean shutdown" >&2; tail -5 "$work/err" >&2; exit 1; }
[ "$status" -eq 0 ] || { echo "scripts/run ended with $status" >&2; exit 1; }
echo "run check passed (port $port)"
