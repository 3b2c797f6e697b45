#!/usr/bin/env bash
# Installs what is missing, makes sure the PC/SC service answers, builds the service and runs it
# in the foreground with the options given. It runs in the WorkPath given (or in ./run without
# one), where a development certificate (scripts/dev-cert.sh) and an empty web folder are made on
# first use. Once it listens, its addresses and how to stop it (Ctrl-C, or from another shell
# --kill, or kill PID where --kill cannot reach it) are printed on standard error.
# TAVOLU_BIN=path runs that binary, already built, instead of building the release one.
set -euo pipefail
top=$(cd "$(dirname "$0")/.." && pwd)

if [ -n "${TAVOLU_BIN:-}" ]; then
  bash "$top/scripts/install-deps.sh" run
  # Absolute: the stop line names it for another shell, which may be in another folder.
  bin=$(realpath -s -- "$TAVOLU_BIN")
else
  bash "$top/scripts/install-deps.sh" build run
fi

sudo=""
[ "$(id -u)" -eq 0 ] || sudo="sudo"

# The service reaches the readers through the system's PC/SC daemon. What counts is that a
# client gets a context from it, as the service will: a pcscd process may well exist in another
# mount namespace and serve nobody here. Installing the package does not start it everywhere (a
# machine or container without a service manager).
pcsc_socket=${PCSCLITE_CSOCK_NAME:-/run/pcscd/pcscd.comm}
pcsc_answers() {
  /usr/bin/python3 - 2>/dev/null <<'EOF'
import ctypes, sys
lib = ctypes.CDLL("libpcsclite.so.1")
lib.SCardEstablishContext.restype = ctypes.c_long
context = ctypes.c_ulong(0)
SCARD_SCOPE_SYSTEM = 2
if lib.SCardEstablishContext(ctypes.c_ulong(SCARD_SCOPE_SYSTEM), None, None, ctypes.byref(context)) != 0:
    sys.exit(1)
lib.SCardReleaseContext(context)
EOF
}
start_pcscd() {
  # sudo is asked on its own first, so that its refusal (a mistyped password, a user it does not
  # let in) is told as what it is rather than as a failure of systemd or of pcscd.
  if [ -n "$sudo" ] && ! sudo -v; then
    echo "run.sh: sudo refused (its message is above), so run.sh cannot start pcscd" >&2
    return 1
  fi
  # Where systemd runs, it starts the daemon; where its manager cannot be reached (a container or
  # chroot that shares the host's /run, a masked unit), the daemon is started directly, and the
  # user is told so in one line rather than with systemctl's own error.
  local without_systemd="" failed
  if ! [ -d /run/systemd/system ] || ! command -v systemctl >/dev/null; then
    without_systemd="systemd does not run here"
  elif ! failed=$($sudo systemctl start pcscd.socket 2>&1); then
    case "$failed" in
      *"connect to bus"* | *"not been booted with systemd"*) without_systemd="systemd cannot be reached" ;;
      *) without_systemd="systemd does not start pcscd.socket" ;;
    esac
  fi
  if [ -n "$without_systemd" ]; then
    echo "run.sh: $without_systemd, so run.sh starts pcscd itself" >&2
    # In a session of its own: the daemon stays when Ctrl-C (or a closed terminal) ends run.sh
    # and every other process of its group, as it does when started by systemd or through sudo.
    # -w: setsid stays until pcscd's first process, already in its own session, has returned.
    # Under a sudo that gives its command a terminal of its own (use_pty, Debian's default), that
    # terminal hangs up when the command ends: a setsid that ended at once could leave its child
    # in the terminal's process group for the moment before the child's own setsid.
    $sudo setsid -w /usr/sbin/pcscd </dev/null >/dev/null 2>&1 || true
  fi
}
if ! pcsc_answers; then
  if start_pcscd; then
    for _ in $(seq 50); do
      pcsc_answers && break
      sleep 0.1
    done
  fi
  if ! pcsc_answers; then
    echo "run.sh: warning: the PC/SC service does not answer on $pcsc_socket, so the card calls will" \
      "answer 7001 (the encryption calls EncryptPwd, GetEncryptBasic, EnCrypt and SecureGetBasicWithParam:" \
      "8013); start pcscd (a socket left by a daemon that ended must be removed first)" >&2
  fi
fi

if [ -z "${TAVOLU_BIN:-}" ]; then
  build="$top/build/release"
  cmake -S "$top" -B "$build" -G Ninja -DCMAKE_BUILD_TYPE=Release
  cmake --build "$build" -j "$(nproc)"
  bin="$build/tavolu"
fi

# The command line as the service reads it: a long option may be shortened to any prefix that
# names one option only, and takes its value after "=" or as the next argument. The names are
# those of core/ProgramOptions.cpp; the first eight are switches without a value.
switches=(install uninstall console start stop status service kill)
options=("${switches[@]}" action ListenerIP ListenerPort MaxThreads WorkPath DocRoot CorsRegex EnableFileLog
  EnableConsoleLog LogLevel LogPath LogFilePattern ServerDomain ServerPort EnableSSL CertFile PrivateFileKey
  ListenerSslPort EnableWebsocket ListenerWebsocketPort KeyFile)
resolve() {
  local o found=""
  for o in "${options[@]}"; do
    [ "$o" = "$1" ] && { echo "$o"; return; }
  done
  for o in "${options[@]}"; do
    case "$o" in
      "$1"*) [ -n "$found" ] && return; found=$o ;;
    esac
  done
  echo "$found"
}
declare -A given=()
args=("$@")
i=0
while [ "$i" -lt "${#args[@]}" ]; do
  arg=${args[$i]}
  i=$((i + 1))
  case "$arg" in --?*) ;; *) continue ;; esac
  name=${arg#--}
  inline=0
  value=""
  if [[ "$name" == *=* ]]; then
    value=${name#*=}
    name=${name%%=*}
    inline=1
  fi
  option=$(resolve "$name")
  [ -n "$option" ] || continue
  if [[ " ${switches[*]} " == *" $option "* ]]; then
    given[$option]=1
    continue
  fi
  if [ "$inline" -eq 0 ] && [ "$i" -lt "${#args[@]}" ]; then
    value=${args[$i]}
    i=$((i + 1))
  fi
  given[$option]=$value
done

# Stopping a running instance, or a switch the service refuses: nothing to set up or announce.
for s in "${switches[@]}"; do
  [ "$s" = console ] || [ -z "${given[$s]+set}" ] || exec "$bin" "$@"
done
case "${given[action]-}" in
  tavolu://kill/ | tavolu://kill | kill) exec "$bin" "$@" ;;
esac

# The first-use set-up, in the WorkPath given or in ./run.
run_args=("$@")
if [ -n "${given[WorkPath]+set}" ]; then
  work=${given[WorkPath]:-.}
else
  work="$top/run"
  run_args=(--WorkPath "$work" "$@")
fi
mkdir -p "$work/web"
bash "$top/scripts/dev-cert.sh" "$work"

enabled() {
  case "${1,,}" in
    "" | 1 | true | yes | on) return 0 ;;
    *) return 1 ;;
  esac
}
ip=${given[ListenerIP]-127.0.0.1}
host=$ip
[[ "$ip" == *:* ]] && host="[$ip]"
urls=("http://$host:${given[ListenerPort]-59001}/")
enabled "${given[EnableSSL]-true}" && urls+=("https://$host:${given[ListenerSslPort]-59002}/")
enabled "${given[EnableWebsocket]-true}" && urls+=("wss://$host:${given[ListenerWebsocketPort]-7777}/")

# The service runs as a child so that its addresses can be printed once it listens. From its start
# on, run.sh ends only with the service's status: Ctrl-C reaches every process of the group,
# those of the loop below too, and their status must not end run.sh first.
set +e
# A stop meant for this script (Ctrl-C, SIGTERM) is passed on to the service as SIGTERM, once and
# only once the service's process holds its stop signals or has a handler for them: before that, a
# background child of a script ignores SIGINT and dies of SIGTERM, and the stop would be lost or
# end it by the signal. The child holds them from env on (a blocked signal stays pending, even one
# that is ignored), and the service keeps them held until its handler takes them: one that came
# during start-up stops it with 0 once it has started.
stop=""
passed=""
takes_stop_signals() {
  local key mask held=0
  # Still the shell's own fork, whose mask is the shell's business until it runs env.
  [ "/proc/$pid/exe" -ef "/proc/$$/exe" ] && return 1
  while read -r key mask; do
    case "$key" in SigBlk: | SigCgt:) held=$((held | 16#$mask)) ;; esac
  done 2>/dev/null <"/proc/$pid/status"
  # SIGINT is signal 2 and SIGTERM 15: bits 0x2 and 0x4000.
  [ $((held & 16#4002)) -eq $((16#4002)) ]
}
pass_stop_on() {
  [ -n "$stop" ] && [ -z "$passed" ] && [ -n "${pid-}" ] || return 0
  if [ -e "/proc/$pid/exe" ]; then
    takes_stop_signals || return 0
    kill -TERM "$pid" 2>/dev/null
  fi
  # Passed on, or the service has ended already: nothing is left to stop.
  passed=1
}
trap 'stop=1; pass_stop_on' INT TERM
env --block-signal=INT,TERM "$bin" "${run_args[@]}" &
pid=$!

# The ports the service's own sockets listen on, as " 59001 7777 ": a port that answers may be
# another program's, which holds it so that the service could not open it.
service_ports() {
  local inodes hex ports=" "
  inodes=$(ls -l "/proc/$pid/fd" 2>/dev/null | sed -n 's/.*socket:\[\([0-9]*\)\]$/\1/p' | tr '\n' ' ')
  for hex in $(awk -v inodes=" $inodes" '$4 == "0A" && index(inodes, " " $10 " ") { sub(/.*:/, "", $2); print $2 }' \
    "/proc/$pid/net/tcp" "/proc/$pid/net/tcp6" 2>/dev/null); do
    ports+="$((16#$hex)) "
  done
  echo "$ports"
}
listening() {
  local port=${1##*:}
  port=${port%/}
  [[ "$open_ports" == *" $port "* ]]
}
# Whether --kill can stop the service: it signals only a process that holds the lock on a lock
# file of the same user's, while the service also runs without it (a planted link, another
# user's file) and then says so in its own words. The kernel's record of the service's open files
# tells without parsing those words, and without taking the lock, which could refuse an instance
# that starts in the same moment.
holds_lock() {
  local fd
  for fd in "/proc/$pid/fd/"*; do
    [ "$(readlink "$fd")" = /tmp/tavolu.pid ] && [ "$(stat -L -c %u "$fd")" = "$(id -u)" ] &&
      grep -q "FLOCK .* WRITE " "/proc/$pid/fdinfo/${fd##*/}" && return 0
  done 2>/dev/null
  return 1
}
# All ports open, or some open and the rest still closed a few seconds later (the service said
# on standard error why it could not open them), or the service ended.
deadline=$((SECONDS + 60))
first_open=""
while [ -z "$stop" ] && kill -0 "$pid" 2>/dev/null && [ "$SECONDS" -lt "$deadline" ]; do
  open=0
  open_ports=$(service_ports)
  for url in "${urls[@]}"; do
    listening "$url" && open=$((open + 1))
  done
  [ "$open" -eq "${#urls[@]}" ] && break
  if [ "$open" -gt 0 ]; then
    first_open=${first_open:-$SECONDS}
    [ $((SECONDS - first_open)) -ge 3 ] && break
  fi
  sleep 0.1
done
if [ -z "$stop" ] && kill -0 "$pid" 2>/dev/null; then
  open_ports=$(service_ports)
  {
    echo "run.sh: the service runs in $(cd "$work" && pwd), listening on"
    for url in "${urls[@]}"; do
      if listening "$url"; then echo "  $url"; else echo "  $url (not open: see the service's message above)"; fi
    done
    if [ -z "${given[DocRoot]+set}" ] && [ ! -e "$work/web/index.html" ]; then
      echo "run.sh: $(cd "$work/web" && pwd) is empty, so / answers 404: the files put there are served"
    fi
    if holds_lock; then
      # In single quotes, each ' in it as '\'': one word to every shell, whatever the locale
      # (printf %q writes $'...' for bytes outside ASCII under LC_ALL=C, which sh does not read).
      echo "run.sh: stop it with Ctrl-C, or from another shell with: '${bin//\'/\'\\\'\'}' --kill"
    else
      echo "run.sh: stop it with Ctrl-C, or from another shell with: kill $pid"
    fi
  } >&2
fi

# A trapped signal ends a wait early, without the service's status (wait -p names no process):
# the stop is passed on once the service can take it, and the wait begins again.
while :; do
  while [ -n "$stop" ] && [ -z "$passed" ]; do
    sleep 0.01
    pass_stop_on
  done
  unset ended
  wait -p ended "$pid"
  status=$?
  [ -n "${ended-}" ] || continue
  # run.sh never sends SIGINT, and from env on the child holds it: the terminal's SIGINT can end
  # only the shell's own fork, in the instant before it runs env. No service ran; the stop did
  # what it was for.
  [ "$status" -eq 130 ] && [ -n "$stop" ] && status=0
  exit "$status"
done
