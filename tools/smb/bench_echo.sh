#!/usr/bin/env bash
# ECHO round trips per second, vorn-smb-testd beside smbd: smbtorture's smb2.bench.echo at SMB 3.1.1
# with signing required, against each server in turn, both serving the same folder on loopback.
# Prints both rates and their ratio for each shape (nprocs x qdepth). Takes about 20 s a shape.
#
#   tools/smb/bench_echo.sh [--testd PATH] [--time SECONDS] [SHAPE ...]    (SHAPE: 1x1, 4x16, ...)
#
# Without --testd it builds vorn-smb-testd in build/smb-echo (Release). The password comes from
# VORN_SMB_PASSWORD or is made fresh for the run; it reaches the servers on stdin and in the
# environment and smbtorture through a mode-0600 credentials file, never on a command line.
# smbd runs from a private smb.conf in a temporary folder (ports, state, locks, logs all there); it
# needs root, and maps the SMB user "vorn" onto the current Unix user.
set -euo pipefail
top="$(cd "$(dirname "$0")/../.." && pwd)"

testd=""
seconds=10
shapes=()
while [ $# -gt 0 ]; do
  case "$1" in
    --testd) testd="$2"; shift 2 ;;
    --time) seconds="$2"; shift 2 ;;
    -h|--help) sed -n 2,12p "$0"; exit 0 ;;
    *) shapes+=("$1"); shift ;;
  esac
done
[ ${#shapes[@]} -gt 0 ] || shapes=(1x1 4x16)

for tool in smbtorture smbd smbpasswd; do
  command -v "$tool" > /dev/null || { echo "bench_echo: $tool not found (scripts/setup installs it)" >&2; exit 2; }
done
if [ "$(id -u)" -ne 0 ]; then
  echo "bench_echo: smbd must run as root to serve a share (it switches to the user it maps)" >&2
  exit 2
fi

if [ -z "$testd" ]; then
  cmake -S "$top" -B "$top/build/smb-echo" -G Ninja -DCMAKE_BUILD_TYPE=Release -DVORN_WERROR=ON \
    -DVORN_TESTS=ON -DVORN_BENCH=OFF > /dev/null
  cmake --build "$top/build/smb-echo" -j3 --target vorn-smb-testd > /dev/null
  testd="$top/build/smb-echo/smb-server/vorn-smb-testd"
fi

work="$(mktemp -d /tmp/vorn-bench-echo.XXXXXX)"
chmod 700 "$work"
testd_pid=""
smbd_pid=""
cleanup() {
  for pid in $testd_pid $smbd_pid; do
    kill "$pid" 2> /dev/null || true
    wait "$pid" 2> /dev/null || true
  done
  [ -n "${VORN_BENCH_KEEP:-}" ] && echo "kept $work" >&2 || rm -rf "$work"
}
trap cleanup EXIT

password="${VORN_SMB_PASSWORD:-}"
[ -n "$password" ] || password="Pw-$(od -An -N12 -tx1 /dev/urandom | tr -d ' \n')"
share="$work/share"
mkdir -p "$share" "$work"/{private,lock,state,cache,pid,ncalrpc}
echo hello > "$share/hello.txt"

umask 077
cat > "$work/creds" <<CREDS
username = vorn
password = $password
domain = WORKGROUP
CREDS

# A loopback port nothing listens on now.
free_port() {
  /usr/bin/python3 -c 'import socket; s=socket.socket(); s.bind(("127.0.0.1",0)); print(s.getsockname()[1])'
}

# vorn-smb-testd prints its port on its first line.
VORN_SMB_PASSWORD="$password" "$testd" --dir "$share" > "$work/testd.out" 2> "$work/testd.err" &
testd_pid=$!
for _ in $(seq 100); do [ -s "$work/testd.out" ] && break; sleep 0.05; done
vorn_port="$(head -n 1 "$work/testd.out")"
[ -n "$vorn_port" ] || { echo "bench_echo: vorn-smb-testd did not start" >&2; cat "$work/testd.err" >&2; exit 1; }

smbd_port="$(free_port)"
unix_user="$(id -un)"
echo "$unix_user = vorn" > "$work/users.map"
cat > "$work/smb.conf" <<CONF
[global]
  server role = standalone server
  workgroup = WORKGROUP
  netbios name = VORNBENCH
  smb ports = $smbd_port
  interfaces = 127.0.0.1
  bind interfaces only = yes
  disable netbios = yes
  server min protocol = SMB3_11
  server signing = mandatory
  passdb backend = tdbsam:$work/private/passdb.tdb
  username map = $work/users.map
  map to guest = never
  private dir = $work/private
  lock directory = $work/lock
  state directory = $work/state
  cache directory = $work/cache
  pid directory = $work/pid
  ncalrpc dir = $work/ncalrpc
  log file = $work/smbd.log
  log level = 0
  load printers = no
  printing = bsd
  printcap name = /dev/null
  disable spoolss = yes
[Vorn]
  path = $share
  read only = no
CONF
printf '%s\n%s\n' "$password" "$password" | smbpasswd -c "$work/smb.conf" -a -s "$unix_user" > /dev/null
smbd --foreground --no-process-group -s "$work/smb.conf" > "$work/smbd.out" 2>&1 &
smbd_pid=$!
for _ in $(seq 200); do
  /usr/bin/python3 -c "import socket,sys; socket.create_connection(('127.0.0.1',$smbd_port),0.2)" 2> /dev/null && break
  sleep 0.05
done

# Prints the operations per second of one smb2.bench.echo run.
echo_rate() {
  local port="$1" nprocs="$2" qdepth="$3" log="$work/torture-$1-$2x$3.log"
  if ! smbtorture "//127.0.0.1/Vorn" -p "$port" -A "$work/creds" -m SMB3_11 \
      --option='client signing=required' --option="torture:timelimit=$seconds" \
      --option="torture:nprocs=$nprocs" --option="torture:qdepth=$qdepth" smb2.bench.echo \
      > "$log" 2>&1; then
    echo "bench_echo: smbtorture failed against port $port:" >&2
    tail -n 20 "$log" >&2
    return 1
  fi
  # smbtorture reports each second as "echo[num/s=<n>,...]": the mean of them, the first
  # (connection set-up, warming up) left out when there are more.
  grep -oE 'num/s=[0-9]+' "$log" | cut -d= -f2 |
    awk '{ v[NR] = $1 } END { s = 0; n = 0; for (i = (NR > 2 ? 2 : 1); i <= NR; i++) { s += v[i]; n++ }
          if (n == 0) exit 1; printf "%.0f", s / n }'
}

printf '%-10s %14s %14s %8s\n' shape vorn-smb-testd smbd ratio
for shape in "${shapes[@]}"; do
  nprocs="${shape%x*}"
  qdepth="${shape#*x}"
  vorn_rate="$(echo_rate "$vorn_port" "$nprocs" "$qdepth")"
  smbd_rate="$(echo_rate "$smbd_port" "$nprocs" "$qdepth")"
  ratio="$(awk -v a="$vorn_rate" -v b="$smbd_rate" 'BEGIN { printf "%.2f", (b > 0 ? a / b : 0) }')"
  printf 'peer/echo/%-4s %10s/s %12s/s %7sx\n' "$shape" "$vorn_rate" "$smbd_rate" "$ratio"
done
