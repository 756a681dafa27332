#!/usr/bin/env bash
# The peer cases of the SMB benchmarks: real clients against vorn-smb-testd and against smbd, both
# serving the same folder on loopback, in the same run. Each case runs RUNS times against each
# server, the two interleaved (the order swapped every round, so a drift of the machine's speed
# falls on both), and prints both medians and their ratio (vorn over smbd, so above 1.0 is
# better for rates; for times the ratio is smbd's time over ours).
#
#   tools/smb/bench_peer.sh [--testd PATH | --share-testd PATH] [--runs N] [--time SECONDS] [CASE ...]
#
# CASE (all when none is named):
#   echo/1x1 echo/4x16 ...       smbtorture smb2.bench.echo at 3.1.1, signed, nprocs x qdepth (num/s)
#   get/unsigned-311 get/signed-311 get/signed-210     smbclient get of 256 MiB into /dev/null (MiB/s)
#   put/unsigned-311 put/signed-311 put/signed-210     smbclient put of 256 MiB (MiB/s)
#   ls/10k                       smbclient ls over a folder of 10,000 files, unsigned 3.1.1 (listings/s)
#   path_contention              smbtorture smb2.bench.path-contention-shared, nprocs 4 (opens/s)
#
# --share-testd puts vorn-share-testd (the drive's engine behind the share) in vorn-smb-testd's
# place: its drive root is a folder of its own, so what the cases read is first written into it
# through SMB and the big file read once, so that it sits in the engine's memory and disk caches.
#
# Without --testd it builds vorn-smb-testd as a Release build in build/smb-peer-bench. The
# password comes from VORN_SMB_PASSWORD or is made fresh for the run; it reaches the servers on
# stdin and in the environment and the clients through a mode-0600 credentials file, never on a
# command line. smbd runs from a private smb.conf in a temporary folder (port, state, locks, logs
# all there, removed afterwards unless VORN_BENCH_KEEP=1); it needs root, and maps the SMB user
# "vorn" onto the current Unix user.
set -euo pipefail
shopt -s inherit_errexit
top="$(cd "$(dirname "$0")/../.." && pwd)"

testd=""
over_drive=""
runs=5
seconds=10
cases=()
while [ $# -gt 0 ]; do
  case "$1" in
    --testd) testd="$2"; shift 2 ;;
    --share-testd) testd="$2"; over_drive=1; shift 2 ;;
    --runs) runs="$2"; shift 2 ;;
    --time) seconds="$2"; shift 2 ;;
    -h|--help) sed -n 2,26p "$0"; exit 0 ;;
    *) cases+=("$1"); shift ;;
  esac
done
[ ${#cases[@]} -gt 0 ] || cases=(echo/1x1 echo/4x16 get/unsigned-311 get/signed-311 get/signed-210
                                put/unsigned-311 put/signed-311 put/signed-210 ls/10k path_contention)

for tool in smbtorture smbclient smbd smbpasswd; do
  command -v "$tool" > /dev/null || { echo "bench_peer: $tool not found (scripts/setup installs it)" >&2; exit 2; }
done
if [ "$(id -u)" -ne 0 ]; then
  echo "bench_peer: smbd must run as root to serve a share (it switches to the user it maps)" >&2
  exit 2
fi

if [ -z "$testd" ]; then
  cmake -S "$top" -B "$top/build/smb-peer-bench" -G Ninja -DCMAKE_BUILD_TYPE=Release -DVORN_WERROR=ON \
    -DVORN_TESTS=ON -DVORN_BENCH=OFF > /dev/null
  cmake --build "$top/build/smb-peer-bench" -j4 --target vorn-smb-testd > /dev/null
  testd="$top/build/smb-peer-bench/smb-server/vorn-smb-testd"
fi

work="$(mktemp -d /tmp/vorn-bench-peer.XXXXXX)"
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
trap "exit 143" TERM INT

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
umask 022

# What the cases read: 256 MiB to get (in the share) and to put (outside it), and a folder of
# 10,000 empty files to list. Written once; the page cache holds them for both servers alike.
needs() { local c; for c in "${cases[@]}"; do case "$c" in $1) return 0 ;; esac; done; return 1; }
if needs 'get/*'; then head -c 268435456 /dev/urandom > "$share/big"; fi
if needs 'put/*'; then head -c 268435456 /dev/urandom > "$work/big.src"; fi
if needs 'ls/*'; then
  mkdir "$share/many"
  (cd "$share/many" && seq -f 'file-%05.0f.txt' 0 9999 | xargs touch)
fi

# A loopback port nothing listens on now.
free_port() {
  /usr/bin/python3 -c 'import socket; s=socket.socket(); s.bind(("127.0.0.1",0)); print(s.getsockname()[1])'
}

# vorn-smb-testd prints its port on its first line.
vorn_dir="$share"
if [ -n "$over_drive" ]; then vorn_dir="$work/drive"; mkdir "$vorn_dir"; fi
VORN_SMB_PASSWORD="$password" "$testd" --dir "$vorn_dir" > "$work/testd.out" 2> "$work/testd.err" &
testd_pid=$!
for _ in $(seq 100); do [ -s "$work/testd.out" ] && break; sleep 0.05; done
vorn_port="$(head -n 1 "$work/testd.out")"
[ -n "$vorn_port" ] || { echo "bench_peer: vorn-smb-testd did not start" >&2; cat "$work/testd.err" >&2; exit 1; }

# smbd as a client of these benchmarks sees it: every dialect from 2.0.2, signing when the
# client requires it, and the same 1 MiB read, write and transact sizes as vorn-smb-testd.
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
  server min protocol = SMB2_02
  smb2 max read = 1048576
  smb2 max write = 1048576
  smb2 max trans = 1048576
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
# In a session of its own: on SIGTERM smbd signals its whole process group, which would otherwise
# be this script and whatever started it.
setsid smbd --foreground --no-process-group -s "$work/smb.conf" > "$work/smbd.out" 2>&1 &
smbd_pid=$!
for _ in $(seq 200); do
  /usr/bin/python3 -c "import socket,sys; socket.create_connection(('127.0.0.1',$smbd_port),0.2)" 2> /dev/null && break
  sleep 0.05
done

fail() { echo "bench_peer: $1" >&2; [ -n "${2:-}" ] && tail -n 20 "$2" >&2; exit 1; }

# The mean of smbtorture's per-second "<what>[num/s=<n>,...]" figures in a log, the first second
# (connection set-up, warming up) left out when there are more.
per_second_mean() {
  grep -oE "$1\\[num/s=[0-9]+" "$2" | grep -oE '[0-9]+$' |
    awk '{ v[NR] = $1 } END { s = 0; n = 0; for (i = (NR > 2 ? 2 : 1); i <= NR; i++) { s += v[i]; n++ }
          if (n == 0) exit 1; printf "%.0f", s / n }'
}

# Over the drive, what the cases read is written in through SMB once, before the rounds.
if [ -n "$over_drive" ]; then
  seed="$work/smbclient-seed.log"
  seed_client() {
    smbclient "//127.0.0.1/Vorn" -p "$vorn_port" -A "$work/creds" --use-kerberos=off -m SMB3_11 \
      -c "$1" > "$seed" 2>&1 || fail "seeding the drive failed ($1)" "$seed"
    if grep -q NT_STATUS "$seed"; then fail "seeding the drive reported an error ($1)" "$seed"; fi
  }
  if needs 'get/*'; then seed_client "lcd $share; put big big; get big /dev/null"; fi
  if needs 'ls/*'; then seed_client "lcd $share/many; mkdir many; cd many; prompt; mput file-*"; fi
fi

# smbclient's options for a dialect and signing (unsigned-311, signed-311, signed-210), into the
# array `options`.
set_client_options() {
  case "$1" in
    unsigned-311) options=(-m SMB3_11 --option="client min protocol=SMB3_11" --option="client signing=if_required") ;;
    signed-311) options=(-m SMB3_11 --option="client min protocol=SMB3_11" --option="client signing=required") ;;
    signed-210) options=(-m SMB2_10 --option="client min protocol=SMB2_10" --option="client signing=required") ;;
    *) fail "unknown setting $1" ;;
  esac
}

# Seconds one smbclient process takes for its commands (with `options`), its set-up and sign-in
# included.
time_smbclient() {
  local port="$1" commands="$2" log="$work/smbclient-$1.log" start end
  start=$EPOCHREALTIME
  smbclient "//127.0.0.1/Vorn" -p "$port" -A "$work/creds" --use-kerberos=off "${options[@]}" \
    -c "$commands" > "$log" 2>&1 || fail "smbclient failed against port $port ($commands)" "$log"
  end=$EPOCHREALTIME
  if grep -q NT_STATUS "$log"; then fail "smbclient reported an error against port $port ($commands)" "$log"; fi
  awk -v a="$start" -v b="$end" 'BEGIN { printf "%.6f", b - a }'
}

# One run of a case against one port; prints its figure (higher is better).
run_case() {
  local case="$1" port="$2" log="$work/torture-$2.log" s
  case "$case" in
    echo/*)
      local shape="${case#echo/}"
      smbtorture "//127.0.0.1/Vorn" -p "$port" -A "$work/creds" -m SMB3_11 \
        --option='client signing=required' --option="torture:timelimit=$seconds" \
        --option="torture:nprocs=${shape%x*}" --option="torture:qdepth=${shape#*x}" smb2.bench.echo \
        > "$log" 2>&1 || fail "smbtorture failed against port $port" "$log"
      per_second_mean echo "$log" ;;
    get/*)
      set_client_options "${case#get/}"
      s="$(time_smbclient "$port" 'get big /dev/null')"
      awk -v s="$s" 'BEGIN { printf "%.1f", 256 / s }' ;;
    put/*)
      set_client_options "${case#put/}"
      s="$(time_smbclient "$port" "put $work/big.src put.big")"
      if [ -n "$over_drive" ] && [ "$port" = "$vorn_port" ]; then
        time_smbclient "$port" 'ls put.big; del put.big' > /dev/null
        grep -qE '^ +put\.big +[A-Z]* +268435456 ' "$work/smbclient-$port.log" || fail "put left a file of the wrong size" "$work/smbclient-$port.log"
      else
        [ "$(stat -c %s "$share/put.big")" -eq 268435456 ] || fail "put left a file of the wrong size"
        rm -f "$share/put.big"
      fi
      awk -v s="$s" 'BEGIN { printf "%.1f", 256 / s }' ;;
    ls/10k)
      set_client_options unsigned-311
      s="$(time_smbclient "$port" 'ls many\*')"
      [ "$(grep -c 'file-' "$work/smbclient-$port.log")" -eq 10000 ] || fail "ls did not list 10,000 files" "$work/smbclient-$port.log"
      awk -v s="$s" 'BEGIN { printf "%.3f", 1 / s }' ;;
    path_contention)
      smbtorture "//127.0.0.1/Vorn" -p "$port" -A "$work/creds" -m SMB3_11 \
        --option="torture:timelimit=$seconds" --option=torture:nprocs=4 \
        smb2.bench.path-contention-shared > "$log" 2>&1 || fail "smbtorture failed against port $port" "$log"
      per_second_mean open "$log" ;;
    *) fail "unknown case $case" ;;
  esac
}

median() { sort -g | awk '{ v[NR] = $1 } END { if (NR % 2) print v[(NR + 1) / 2]; else printf "%g\n", (v[NR / 2] + v[NR / 2 + 1]) / 2 }'; }

declare -A vorn_figures smbd_figures
for round in $(seq "$runs"); do
  for case in "${cases[@]}"; do
    if [ $((round % 2)) -eq 1 ]; then
      v="$(run_case "$case" "$vorn_port")"; s="$(run_case "$case" "$smbd_port")"
    else
      s="$(run_case "$case" "$smbd_port")"; v="$(run_case "$case" "$vorn_port")"
    fi
    vorn_figures[$case]+="$v "
    smbd_figures[$case]+="$s "
    echo "round $round $case: vorn $v smbd $s" >&2
  done
done

unit() {
  case "$1" in
    echo/*) echo "echo/s" ;; get/* | put/*) echo "MiB/s" ;; ls/*) echo "ls/s" ;; path_contention) echo "open/s" ;;
  esac
}
printf '%-22s %14s %14s %7s %8s   %s\n' case "$(basename "$testd")" smbd ratio unit "runs (vorn | smbd)"
for case in "${cases[@]}"; do
  v="$(tr ' ' '\n' <<< "${vorn_figures[$case]}" | grep . | median)"
  s="$(tr ' ' '\n' <<< "${smbd_figures[$case]}" | grep . | median)"
  ratio="$(awk -v a="$v" -v b="$s" 'BEGIN { printf "%.2f", (b > 0 ? a / b : 0) }')"
  printf 'peer/%-17s %14s %14s %6sx %8s   %s| %s\n' "$case" "$v" "$s" "$ratio" "$(unit "$case")" \
    "${vorn_figures[$case]}" "${smbd_figures[$case]}"
done
