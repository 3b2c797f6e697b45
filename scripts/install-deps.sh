#!/usr/bin/env bash
# Installs the Debian packages of the given groups (build, test, bench) that are missing.
# Package names live in scripts/packages.txt only.
set -euo pipefail
here=$(cd "$(dirname "$0")" && pwd)
want=()
for group in "$@"; do
  line=$(grep -E "^${group}:" "$here/packages.txt" | cut -d: -f2-)
  for p in $line; do want+=("$p"); done
done
missing=()
for p in "${want[@]}"; do
  if ! dpkg-query -W -f='${Status}' "$p" 2>/dev/null | grep -q 'install ok installed'; then
    missing+=("$p")
  fi
done
[ ${#missing[@]} -eq 0 ] && exit 0
echo "installing: ${missing[*]}"
# sudo clears the environment, so the setting is part of the command: without it debconf falls
# back to its interactive frontends and warns as each of them fails without a terminal.
apt=(env DEBIAN_FRONTEND=noninteractive apt-get)
[ "$(id -u)" -eq 0 ] || apt=(sudo "${apt[@]}")
"${apt[@]}" update -qq
"${apt[@]}" install -y -qq --no-install-recommends "${missing[@]}"
