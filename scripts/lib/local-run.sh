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

# ---- the profiling listener a service bound --------------------------------

# A host as it stands in a URL.
url_host() { if [[ "$1" == *:* ]]; then echo "[$1]"; else echo "$1"; fi; }

# The pid that the profiling page at HOST PORT says it belongs to ("pid: N"
# on /debug/pprof/status); nothing when none answers so. Bounded in time and
# size: whatever listens there may be anything.
status_pid() {
  curl -sS --noproxy '*' --connect-timeout 2 --max-time 3 --max-filesize 65536 \
    "http://$(url_host "$1"):$2/debug/pprof/status" 2>/dev/null |
    head -c 65536 | sed -n 's/^pid: \([0-9][0-9]*\)\r\{0,1\}$/\1/p' | head -n 1
}

# The TCP sockets listening now, as "INODE HOST PORT" a line, from
# /proc/net/tcp and tcp6 (state 0A). A wildcard address is given as the
# loopback addresses to ask it on: IPv6's any as 127.0.0.1 (most such
# sockets take IPv4 too), then ::1.
listening_tcp() {
  awk '
    function hex(s,   i, n) {
      n = 0
      for (i = 1; i <= length(s); i++) n = n * 16 + index("0123456789ABCDEF", toupper(substr(s, i, 1))) - 1
      return n
    }
    # One 32-bit word of the kernel dump, in network order: its bytes reversed.
    function word(s) { return substr(s, 7, 2) substr(s, 5, 2) substr(s, 3, 2) substr(s, 1, 2) }
    function v4(s,   w) {
      w = word(s)
      return hex(substr(w, 1, 2)) "." hex(substr(w, 3, 2)) "." hex(substr(w, 5, 2)) "." hex(substr(w, 7, 2))
    }
    FNR > 1 && $4 == "0A" {
      split($2, a, ":")
      port = hex(a[2])
      if (length(a[1]) == 8) {
        host = v4(a[1])
        if (host == "0.0.0.0") host = "127.0.0.1"
      } else {
        w = ""
        for (i = 0; i < 4; i++) w = w word(substr(a[1], i * 8 + 1, 8))
        if (w == "00000000000000000000000000000000") {
          print $10, "127.0.0.1", port
          host = "::1"
        }
        else if (substr(w, 1, 24) == "00000000000000000000FFFF") host = v4(substr(a[1], 25, 8))
        else {
          host = ""
          for (i = 0; i < 8; i++) host = host (i ? ":" : "") tolower(substr(w, i * 4 + 1, 4))
        }
      }
      print $10, host, port
    }' /proc/net/tcp /proc/net/tcp6 2>/dev/null
}

# The socket inodes of process PID, one a line.
socket_inodes() {
  find "/proc/$1/fd" -mindepth 1 -maxdepth 1 -lname 'socket:*' -printf '%l\n' 2>/dev/null |
    sed -n 's/^socket:\[\([0-9]*\)\]$/\1/p'
}

# The address ("HOST:PORT") of the profiling listener of process PID, found
# from the process itself: the page at HOST:PORT must say it is PID's; with
# port 0 (a free port), each TCP port PID listens on (SKIP-PORT aside) is
# asked. Status 1 when PID has none.
#
#   profiling_address PID HOST PORT [SKIP-PORT]
profiling_address() {
  local pid=$1 host=$2 port=$3 skip=${4:-} inode h p
  if ((port != 0)); then
    [ "$(status_pid "$host" "$port")" = "$pid" ] || return 1
    echo "$(url_host "$host"):$port"
    return 0
  fi
  local mine
  mine=" $(socket_inodes "$pid" | tr '\n' ' ') "
  while read -r inode h p; do
    [[ "$mine" == *" $inode "* ]] || continue
    [ "$p" != "$skip" ] || continue
    if [ "$(status_pid "$h" "$p")" = "$pid" ]; then
      echo "$(url_host "$h"):$p"
      return 0
    fi
  done < <(listening_tcp)
  return 1
}

# Who listens on TCP port PORT: "process N (NAME)", or "another process"
# when /proc does not tell (another user's, unreadable); status 1 when no
# one does.
port_holder() {
  local port=$1 inode h p fd pid found=""
  while read -r inode h p; do
    [ "$p" = "$port" ] || continue
    found=1
    fd=$(find /proc/[0-9]*/fd -mindepth 1 -maxdepth 1 -lname "socket:\[$inode\]" -print -quit 2>/dev/null)
    if [ -n "$fd" ]; then
      pid=${fd#/proc/}
      pid=${pid%%/*}
      echo "process $pid ($(cat "/proc/$pid/comm" 2>/dev/null || echo '?'))"
      return 0
    fi
  done < <(listening_tcp)
  [ -n "$found" ] || return 1
  echo "another process"
}
