#!/usr/bin/env bash
# ECHO round trips per second, vorn-smb-testd beside smbd: smbtorture's smb2.bench.echo at SMB 3.1.1
# with signing required, against each server in turn, both serving the same folder on loopback.
# The echo cases of tools/smb/bench_peer.sh (see there for the set-up and the password's path).
#
#   tools/smb/bench_echo.sh [--testd PATH] [--time SECONDS] [--runs N] [SHAPE ...]   (SHAPE: 1x1, 4x16)
set -euo pipefail
args=()
shapes=()
while [ $# -gt 0 ]; do
  case "$1" in
    --testd | --time | --runs) args+=("$1" "$2"); shift 2 ;;
    -h | --help) sed -n 2,6p "$0"; exit 0 ;;
    *) shapes+=("echo/$1"); shift ;;
  esac
done
[ ${#shapes[@]} -gt 0 ] || shapes=(echo/1x1 echo/4x16)
exec "$(dirname "$0")/bench_peer.sh" "${args[@]}" "${shapes[@]}"
