#!/usr/bin/env bash
# Keep-alive requests per second and p50/p99 latency for one small static file and for
# "/api/GetVersion", served by the service (release build, with MaxThreads 15 and then 5) and by
# nginx on another loopback port, in the same run, at 1, 8 and 64 connections. It measures and
# prints; it asserts nothing.
#
#   bash bench/web.sh             10 s per measurement
#   BENCH_SECONDS=30 bash bench/web.sh
#
# Needs no root beyond installing missing packages. The service takes the single-instance lock
# /tmp/tavolu.pid, so no other instance may run on the machine meanwhile.
set -euo pipefail
top=$(cd "$(dirname "$0")/.." && pwd)
seconds=${BENCH_SECONDS:-10}

bash "$top/scripts/install-deps.sh" build bench
build="$top/build/release"
cmake -S "$top" -B "$build" -G Ninja -DCMAKE_BUILD_TYPE=Release >/dev/null
cmake --build "$build" -j 4 >/dev/null

work=$(mktemp -d)
tavolu_pid=""
nginx_pid=""
cleanup() {
  [ -n "$tavolu_pid" ] && kill "$tavolu_pid" 2>/dev/null && wait "$tavolu_pid" 2>/dev/null || true
  [ -n "$nginx_pid" ] && kill "$nginx_pid" 2>/dev/null && wait "$nginx_pid" 2>/dev/null || true
  rm -rf "$work"
}
trap cleanup EXIT
# nginx's workers may run as another user: they must read the file.
chmod 755 "$work"
mkdir -p "$work/web" "$work/nginx"
printf '<!doctype html><title>bench</title><p>%0512d</p>\n' 0 > "$work/web/small.html"
# nginx answers the version call from a file holding the same 48 bytes.
printf '{\n    "result": "0000",\n    "version": "1001"\n}\n' > "$work/web/version.json"

free_port() { /usr/bin/python3 -c 'import socket; s=socket.socket(); s.bind(("127.0.0.1",0)); print(s.getsockname()[1])'; }
tavolu_port=$(free_port)
nginx_port=$(free_port)

start_tavolu() {
  (cd "$work" && exec "$build/tavolu" --ListenerPort "$tavolu_port" --EnableSSL false --EnableWebsocket false \
    --DocRoot "$work/web" --MaxThreads "$1" >"$work/tavolu.log" 2>&1) &
  tavolu_pid=$!
}
stop_tavolu() {
  kill "$tavolu_pid" 2>/dev/null && wait "$tavolu_pid" 2>/dev/null || true
  tavolu_pid=""
}
start_tavolu 15

cat >"$work/nginx.conf" <<EOF
user $(id -un);
worker_processes auto;
daemon off;
pid $work/nginx.pid;
events { worker_connections 1024; }
http {
  access_log off;
  keepalive_requests 100000000;
  client_body_temp_path $work/nginx/body;
  proxy_temp_path $work/nginx/proxy;
  fastcgi_temp_path $work/nginx/fastcgi;
  uwsgi_temp_path $work/nginx/uwsgi;
  scgi_temp_path $work/nginx/scgi;
  types { text/html html; application/json json; }
  server {
    listen 127.0.0.1:$nginx_port;
    root $work/web;
  }
}
EOF
nginx -p "$work/nginx" -c "$work/nginx.conf" -e "$work/nginx/error.log" 2>/dev/null &
nginx_pid=$!

url_tavolu="http://127.0.0.1:$tavolu_port/small.html"
url_nginx="http://127.0.0.1:$nginx_port/small.html"
wait_ready() {
  for i in $(seq 1 100); do
    if curl -sf -o /dev/null "$url_tavolu" && curl -sf -o /dev/null "$url_nginx"; then return; fi
    if ! kill -0 "$tavolu_pid" 2>/dev/null; then
      echo "the service ended at start (another instance holding /tmp/tavolu.pid?):" >&2
      cat "$work/tavolu.log" >&2
      exit 1
    fi
    [ "$i" -eq 100 ] && { echo "a server did not answer" >&2; cat "$work/nginx/error.log" >&2 || true; exit 1; }
    sleep 0.1
  done
}
wait_ready
cmp -s <(curl -s "$url_tavolu") <(curl -s "$url_nginx") || { echo "the two servers answer differently" >&2; exit 1; }

# One wrk run: prints "requests/s p50-ms p99-ms".
measure() {
  local url=$1 connections=$2
  local threads=$((connections < 4 ? connections : 4))
  wrk -t "$threads" -c "$connections" -d "${seconds}s" --latency "$url" | awk '
    function ms(v) {
      if (v ~ /us$/) return substr(v, 1, length(v) - 2) / 1000
      if (v ~ /ms$/) return substr(v, 1, length(v) - 2) + 0
      if (v ~ /s$/)  return substr(v, 1, length(v) - 1) * 1000
      return v + 0
    }
    $1 == "50%" { p50 = ms($2) }
    $1 == "99%" { p99 = ms($2) }
    $1 == "Requests/sec:" { rps = $2 }
    / Non-2xx / { bad = 1 }
    END { if (bad) print "non-2xx answers" > "/dev/stderr"; printf "%.0f %.3f %.3f\n", rps, p50, p99 }'
}

# Both servers warm up before anything counts.
wrk -t 2 -c 8 -d 2s "$url_tavolu" >/dev/null
wrk -t 2 -c 8 -d 2s "$url_nginx" >/dev/null

# One table: the service's target next to nginx's file, at 1, 8 and 64 connections.
compare() {
  local title=$1 tavolu_url=$2 nginx_url=$3 threads=$4
  echo
  echo "$title, keep-alive, ${seconds} s per run, $(nproc) cores"
  echo "service: MaxThreads $threads ($((threads - 1)) I/O threads); nginx: worker_processes auto"
  printf '%-12s %-8s %12s %10s %10s\n' connections server "requests/s" "p50 ms" "p99 ms"
  for connections in 1 8 64; do
    read -r t_rps t_p50 t_p99 < <(measure "$tavolu_url" "$connections")
    read -r n_rps n_p50 n_p99 < <(measure "$nginx_url" "$connections")
    printf '%-12s %-8s %12s %10s %10s\n' "$connections" tavolu "$t_rps" "$t_p50" "$t_p99"
    printf '%-12s %-8s %12s %10s %10s\n' "$connections" nginx "$n_rps" "$n_p50" "$n_p99"
    printf '%-12s %-8s %12s\n' "$connections" ratio "$(awk -v a="$t_rps" -v b="$n_rps" 'BEGIN { printf "%.2f", (b > 0 ? a / b : 0) }')"
  done
}

for threads in 15 5; do
  if [ "$threads" != 15 ]; then
    stop_tavolu
    start_tavolu "$threads"
    wait_ready
    wrk -t 2 -c 8 -d 2s "$url_tavolu" >/dev/null
  fi
  cmp -s <(curl -s "http://127.0.0.1:$tavolu_port/api/GetVersion") "$work/web/version.json" ||
    { echo "the version call does not answer the 48 bytes" >&2; exit 1; }
  compare "small static file: $(stat -c %s "$work/web/small.html") bytes" "$url_tavolu" "$url_nginx" "$threads"
  compare "/api/GetVersion: 48 bytes (nginx: the same bytes from a file)" \
    "http://127.0.0.1:$tavolu_port/api/GetVersion" "http://127.0.0.1:$nginx_port/version.json" "$threads"
done
