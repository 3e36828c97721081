# shellcheck shell=bash
# Finds a live scripts/run of this checkout; sourced by the commands that
# talk to one and by scripts/stack (status). find_run sets RUN_PORT and
# RUN_DIR (.run/<port>), or ends the caller with a message. The port is the
# one given (--port, else DATA_SERVER_PORT); without one, the only live run,
# else 8080.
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
