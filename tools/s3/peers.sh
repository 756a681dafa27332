#!/usr/bin/env bash
# Starts or stops the S3 servers of the store's peer tests and benchmarks, on 127.0.0.1 at free
# ports: moto with its IAM checks on (a user, a policy, a role and a session made by
# moto_setup.py), s3rver (installed under tools/s3/node by scripts/setup), and fault_s3.py, our
# fake for checksum refusals, scripted slow-downs, lost answers and slow bodies.
#
#   tools/s3/peers.sh start DIR   starts both, writes DIR/s3-peers.env (variables to export) and
#                                 DIR/s3-peers.pids
#   tools/s3/peers.sh stop DIR    stops the servers it started, by their process ids
set -euo pipefail
here="$(cd "$(dirname "$0")" && pwd)"
cmd=${1:?start or stop}
dir=${2:?a folder for the state}
mkdir -p "$dir"
env_file="$dir/s3-peers.env"
pid_file="$dir/s3-peers.pids"

free_port() {
  /usr/bin/python3 -c 'import socket; s = socket.socket(); s.bind(("127.0.0.1", 0)); print(s.getsockname()[1])'
}

wait_port() {
  for _ in $(seq 150); do
    if /usr/bin/python3 -c "import socket,sys; socket.create_connection(('127.0.0.1', $1), 0.2)" 2>/dev/null; then
      return 0
    fi
    sleep 0.1
  done
  echo "nothing listens on 127.0.0.1:$1" >&2
  return 1
}

# The Python that has moto (the image's own, not Debian's).
moto_python() {
  for p in python3 /usr/bin/python3; do
    if "$p" -c 'import moto.server, boto3' 2>/dev/null; then
      echo "$p"
      return 0
    fi
  done
  return 1
}

# The Python whose boto3 plays the independent client: Debian's when it has one.
boto3_python() {
  for p in /usr/bin/python3 python3; do
    if "$p" -c 'import boto3' 2>/dev/null; then
      command -v "$p"
      return 0
    fi
  done
  return 1
}

case "$cmd" in
  start)
    : > "$pid_file"
    : > "$env_file"
    bucket=vorn-test
    if py=$(moto_python); then
      port=$(free_port)
      INITIAL_NO_AUTH_ACTION_COUNT=6 "$py" -m moto.server -H 127.0.0.1 -p "$port" > "$dir/moto.log" 2>&1 &
      echo $! >> "$pid_file"
      wait_port "$port"
      url="http://127.0.0.1:$port"
      {
        echo "VORN_TEST_MOTO_URL='$url'"
        echo "VORN_TEST_MOTO_BUCKET='$bucket'"
        "$py" "$here/moto_setup.py" "$url" "$bucket"
      } >> "$env_file"
    else
      echo "moto is not installed: the moto peer tests will fail" >&2
    fi
    s3rver="$here/node/node_modules/.bin/s3rver"
    if [ -x "$s3rver" ]; then
      port=$(free_port)
      data="$dir/s3rver-data"
      rm -rf "$data"
      mkdir -p "$data"
      node "$s3rver" --directory "$data" --address 127.0.0.1 --port "$port" --configure-bucket "$bucket" \
        --silent > "$dir/s3rver.log" 2>&1 &
      echo $! >> "$pid_file"
      wait_port "$port"
      echo "VORN_TEST_S3RVER_URL='http://127.0.0.1:$port'" >> "$env_file"
      echo "VORN_TEST_S3RVER_BUCKET='$bucket'" >> "$env_file"
    else
      echo "s3rver is not installed: the s3rver peer tests will fail" >&2
    fi
    # Our own fake for faults no real server makes on request.
    rm -f "$dir/fault-s3.port"
    /usr/bin/python3 "$here/fault_s3.py" --port-file "$dir/fault-s3.port" > "$dir/fault-s3.log" 2>&1 &
    echo $! >> "$pid_file"
    for _ in $(seq 100); do [ -s "$dir/fault-s3.port" ] && break; sleep 0.1; done
    echo "VORN_TEST_FAULT_S3_URL='http://127.0.0.1:$(cat "$dir/fault-s3.port")'" >> "$env_file"
    if py=$(boto3_python); then
      echo "VORN_TEST_BOTO3_PYTHON='$py'" >> "$env_file"
    fi
    echo "VORN_TEST_TOOLS_DIR='$(cd "$here/.." && pwd)'" >> "$env_file"
    ;;
  stop)
    if [ -f "$pid_file" ]; then
      while read -r pid; do
        [ -n "$pid" ] && kill "$pid" 2>/dev/null || true
      done < "$pid_file"
      rm -f "$pid_file"
    fi
    ;;
  *)
    echo "usage: $0 start|stop DIR" >&2
    exit 2
    ;;
esac
