# shellcheck shell=bash
# Finds a live scripts/run of this checkout; sourced by the commands that
# talk to one and by scripts/stack (status). find_run sets RUN_PORT and
# RUN_DIR (.run/<port>), or ends the caller with a message. The port is the
# one given (--port, else DATA_SERVER_PORT); without one, the only live run,
# else 8080. free_port gives a loopback port for a service to start on.
#
#   find_run PROGRAM [PORT]

# A live run holds its folder's lock.
run_is_live() { [ -f "$1/lock" ] && ! flock -n -s "$1/lock" true; }

find_run() {
  local prog=$1 port=${2:-${DATA_SERVER_PORT:-}} root d live=()
  root=$(cd "$(dirname "${BASH_SOURCE[0]}")/../.." && pwd)
  if [ -z "$port" ]; then
    for d in "$root"/.run/*/; do
      d=${d%/}
      [[ "$(basename "$d")" =~ ^[0-9]+$ ]] && run_is_live "$d" && live+=("$(basename "$d")")
    done
    case ${#live[@]} in
      0) port=8080 ;;
      1) port=${live[0]} ;;
      *) echo "$prog: runs on ports ${live[*]}; choose one with --port" >&2; exit 2 ;;
    esac
  fi
  [[ "$port" =~ ^[0-9]+$ ]] || { echo "$prog: not a port: '$port'" >&2; exit 2; }
  # shellcheck disable=SC2034  # read by the callers
  RUN_PORT=$port
  RUN_DIR=$root/.run/$port
  if ! run_is_live "$RUN_DIR"; then
    echo "$prog: no scripts/run is running on port $port in $root (start one with scripts/run)" >&2
    exit 1
  fi
}

# A value of the run's stack env file (read as data, never run as shell);
# ends the caller when it is missing.
run_stack_value() {
  local prog=$1 name=$2 line
  if [ ! -f "$RUN_DIR/stack/env" ]; then
    echo "$prog: the run on port $RUN_PORT has no stack up yet ($RUN_DIR/stack/env): it is still starting;" \
      "wait until it prints that the service is up" >&2
    exit 1
  fi
  line=$(grep -m1 "^$name=" "$RUN_DIR/stack/env") || {
    echo "$prog: the stack of the run on port $RUN_PORT has no $name ($RUN_DIR/stack/env)" >&2
    exit 1
  }
  echo "${line#*=}"
}

# Exports the settings scripts/run gave its service that the tools reading
# the tree and the database need: the tree's address and password, the
# database's address, user and password, and the file-system root. The
# passwords go through the environment, never a command line. The tools run
# in "$RUN_DIR/service", the service's working folder (the tree's
# certificates, the wrapped product key).
#
#   run_service_env PROGRAM
run_service_env() {
  local prog=$1 root pass host port
  root=$(cd "$(dirname "${BASH_SOURCE[0]}")/../.." && pwd)
  ZK_URI=$(run_stack_value "$prog" TEF_ZK_URI) || exit 1
  pass=$root/.run/zk.pass
  [ -s "$pass" ] || { echo "$prog: no tree password at $pass (scripts/run makes it)" >&2; exit 1; }
  ZK_PASS=$(cat "$pass")
  host=$(run_stack_value "$prog" TEF_DB_HOST) || exit 1
  port=$(run_stack_value "$prog" TEF_DB_PORT) || exit 1
  DB_URI=$host:$port
  DB_USER=$(run_stack_value "$prog" TEF_DB_USER) || exit 1
  DB_PASS=$(run_stack_value "$prog" TEF_DB_PASS) || exit 1
  TEF_FS_ROOT=$RUN_DIR/fsroot
  export ZK_URI ZK_PASS DB_URI DB_USER DB_PASS TEF_FS_ROOT
  # The local run's product key comes from the wrapped key file, not from a
  # server id's node.
  unset UUID
}

# A loopback port free now, for a service about to start.
free_port() {
  python3 -c 'import socket
s = socket.socket()
s.bind(("127.0.0.1", 0))
print(s.getsockname()[1])'
}
