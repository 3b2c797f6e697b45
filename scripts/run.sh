#!/usr/bin/env bash
# Installs what is missing, makes sure the PC/SC daemon runs, builds the service and runs it in
# the foreground with the options given (Ctrl-C stops it). Without a WorkPath option it runs in ./run, where a self-signed
# development certificate and an empty web folder are made on first use.
set -euo pipefail
top=$(cd "$(dirname "$0")/.." && pwd)
bash "$top/scripts/install-deps.sh" build run
# The service reaches the readers through the system's PC/SC daemon, and installing the package
# does not start it everywhere (a machine or container without a service manager).
sudo=""
[ "$(id -u)" -eq 0 ] || sudo="sudo"
if [ -d /run/systemd/system ] && command -v systemctl >/dev/null; then
  systemctl is-active --quiet pcscd.socket || $sudo systemctl start pcscd.socket ||
    echo "warning: pcscd.socket could not be started; card calls will answer 7001" >&2
elif ! pgrep -x pcscd >/dev/null; then
  $sudo /usr/sbin/pcscd || echo "warning: pcscd could not be started; card calls will answer 7001" >&2
fi
build="$top/build/release"
cmake -S "$top" -B "$build" -G Ninja -DCMAKE_BUILD_TYPE=Release
cmake --build "$build" -j "$(nproc)"
case " $* " in
  *" --WorkPath"*) exec "$build/tavolu" "$@" ;;
esac
work="$top/run"
mkdir -p "$work/web"
if [ ! -f "$work/ORVServerCert.crt" ] || [ ! -f "$work/ORVServerCert.key" ]; then
  openssl req -x509 -newkey rsa:2048 -nodes -days 825 -subj "/CN=localhost" \
    -addext "subjectAltName=DNS:localhost,IP:127.0.0.1,IP:::1" \
    -keyout "$work/ORVServerCert.key" -out "$work/ORVServerCert.crt" 2>/dev/null
  # Asio loads the key as a traditional RSA key.
  openssl rsa -in "$work/ORVServerCert.key" -traditional -out "$work/ORVServerCert.key" 2>/dev/null
fi
exec "$build/tavolu" --WorkPath "$work" "$@"
