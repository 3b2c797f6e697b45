#!/usr/bin/env bash
# Makes the development certificate in the folder given (run.sh calls it for its work folder):
# a development CA, tavolu-dev-ca.crt, for the user to trust, and the server certificate it
# signed, ORVServerCert.crt with its key ORVServerCert.key, which the service serves. A browser
# that trusts the CA trusts whatever its key signs, so the CA may vouch only for loopback names
# (its name constraints) and its key is deleted as soon as it has signed: nothing left on disk
# can make another certificate that the browser accepts.
#
# A certificate and key already there are kept, except a self-signed certificate that an earlier
# run.sh made: it is both CA and server certificate, which Firefox refuses, and its key could
# sign for any site. That one is replaced, and the user is told how to drop its old trust entry.
# So is one made here whose certificate or CA has expired or expires within 30 days, which every
# browser would soon refuse; the user's own certificate is theirs to renew.
set -euo pipefail
work=$1
crt=$work/ORVServerCert.crt
key=$work/ORVServerCert.key
ca_crt=$work/tavolu-dev-ca.crt
# The subject and names of the certificate that run.sh made before the development CA.
OLD_NAMES="DNS:localhost, IP Address:127.0.0.1, IP Address:0:0:0:0:0:0:0:1"
# Every development CA made here is named so (see below).
CA_NAME="tavolu development CA"
RENEW_SECONDS=$((30 * 24 * 3600))

made_by_earlier_run_sh() {
  local subject issuer names
  subject=$(openssl x509 -in "$crt" -noout -subject 2>/dev/null) || return 1
  issuer=$(openssl x509 -in "$crt" -noout -issuer)
  [ "$subject" = "subject=CN = localhost" ] && [ "$issuer" = "issuer=CN = localhost" ] || return 1
  openssl x509 -in "$crt" -noout -ext basicConstraints 2>/dev/null | grep -q "CA:TRUE" || return 1
  names=$(openssl x509 -in "$crt" -noout -ext subjectAltName 2>/dev/null | sed -n '2s/^ *//p')
  [ "$names" = "$OLD_NAMES" ]
}

# The certificate's issuer is a development CA made here; the CA certificate beside it, when it
# is that CA, counts too.
made_here() {
  local issuer
  issuer=$(openssl x509 -in "$crt" -noout -issuer 2>/dev/null) || return 1
  [[ "$issuer" == "issuer=CN = $CA_NAME "* ]] || return 1
  made_here_ca=""
  [ "$(openssl x509 -in "$ca_crt" -noout -subject 2>/dev/null)" = "subject=${issuer#issuer=}" ] && made_here_ca=$ca_crt
  return 0
}

# Of the files given that are at most 30 days from their end, the one that ends first, as
# ended=FILE and end="expired on DATE" or "expires on DATE": the user is told the date by which
# the browsers refuse the pair. On a tie, the first given. Fails when none is near its end.
ending() {
  local f line at first=""
  ended=""
  for f in "$@"; do
    openssl x509 -in "$f" -noout -checkend "$RENEW_SECONDS" >/dev/null 2>&1 && continue
    # A file without a readable date counts as ended already.
    if line=$(openssl x509 -in "$f" -noout -enddate 2>/dev/null); then
      at=$(date -u -d "${line#notAfter=}" +%s 2>/dev/null) || at=0
    else
      line="notAfter=an unreadable date"
      at=0
    fi
    [ -z "$first" ] || [ "$at" -lt "$first" ] || continue
    first=$at
    if openssl x509 -in "$f" -noout -checkend 0 >/dev/null 2>&1; then
      end="expires on ${line#notAfter=}"
    else
      end="expired on ${line#notAfter=}"
    fi
    ended=$f
  done
  [ -n "$ended" ]
}

mkdir -p "$work"
replacing=""
if [ -f "$crt" ] && [ -f "$key" ]; then
  if made_by_earlier_run_sh; then
    replacing=earlier
  elif made_here && ending "$crt" ${made_here_ca:+"$made_here_ca"}; then
    replacing=ending
  else
    exit 0
  fi
fi

umask 077
tmp=$(mktemp -d)
trap 'rm -rf "$tmp"' EXIT
trap 'exit 130' INT
trap 'exit 143' TERM
trap 'exit 129' HUP

# A name of its own for each CA, so that the entries of a browser's store tell one from another.
made=$(date -u +%Y-%m-%dT%H:%M:%SZ)
cat >"$tmp/openssl.cnf" <<EOF
[req]
distinguished_name = dn
prompt = no
[dn]
CN = $CA_NAME $made
[ca]
basicConstraints = critical, CA:TRUE, pathlen:0
keyUsage = critical, keyCertSign, cRLSign
nameConstraints = critical, @permitted
subjectKeyIdentifier = hash
[permitted]
permitted;DNS.0 = localhost
permitted;IP.0 = 127.0.0.0/255.0.0.0
permitted;IP.1 = ::1/ffff:ffff:ffff:ffff:ffff:ffff:ffff:ffff
[server]
basicConstraints = critical, CA:FALSE
keyUsage = critical, digitalSignature, keyEncipherment
extendedKeyUsage = serverAuth
subjectAltName = DNS:localhost, IP:127.0.0.1, IP:::1
subjectKeyIdentifier = hash
authorityKeyIdentifier = keyid:always
EOF

openssl genrsa -out "$tmp/ca.key" 2048 2>/dev/null
openssl req -x509 -new -config "$tmp/openssl.cnf" -extensions ca -key "$tmp/ca.key" -days 825 \
  -out "$tmp/ca.crt"
# Asio loads the key as a traditional RSA key.
openssl genrsa -traditional -out "$tmp/server.key" 2048 2>/dev/null
openssl req -new -key "$tmp/server.key" -subj "/CN=localhost" -out "$tmp/server.csr"
openssl x509 -req -in "$tmp/server.csr" -CA "$tmp/ca.crt" -CAkey "$tmp/ca.key" \
  -set_serial "0x$(openssl rand -hex 16)" -days 825 -extfile "$tmp/openssl.cnf" -extensions server \
  -out "$tmp/server.crt" 2>/dev/null
rm -f "$tmp/ca.key"

# Each file appears whole: a copy into place could leave half a file behind when stopped.
for f in ca.crt:tavolu-dev-ca.crt server.key:ORVServerCert.key server.crt:ORVServerCert.crt; do
  cp "$tmp/${f%%:*}" "$work/.${f#*:}.new"
done
chmod 644 "$work/.tavolu-dev-ca.crt.new" "$work/.ORVServerCert.crt.new"
for f in tavolu-dev-ca.crt ORVServerCert.key ORVServerCert.crt; do
  mv -f "$work/.$f.new" "$work/$f"
done

folder=$(cd "$work" && pwd)
if [ "$replacing" = ending ]; then
  # The date given is that of the file named: the CA may end before the certificate it signed.
  if [ "$ended" = "$ca_crt" ]; then
    what="development CA $folder/tavolu-dev-ca.crt"
    how="it and the certificate it signed, $folder/ORVServerCert.crt, were replaced with new ones"
  else
    what="development certificate $folder/ORVServerCert.crt"
    how="it was replaced with one signed by a new development CA, $folder/tavolu-dev-ca.crt"
  fi
  cat >&2 <<EOF
run.sh: the $what $end;
  $how.
  Remove the old CA's entry from each browser store where you added it: certutil -d
  sql:\$HOME/.pki/nssdb -D -n tavolu (Chromium; -d sql:PROFILE for each Firefox profile), then
  trust the new CA as the README says.
EOF
elif [ "$replacing" = earlier ]; then
  cat >&2 <<EOF
run.sh: replaced the self-signed certificate that an earlier run.sh made in $folder (Firefox
  refuses it) with one signed by the development CA $folder/tavolu-dev-ca.crt. Remove the old
  entry from each browser store where you added it: certutil -d sql:\$HOME/.pki/nssdb -D -n tavolu
  (Chromium; -d sql:PROFILE for each Firefox profile), then trust the new CA as the README says.
EOF
else
  echo "run.sh: made a development CA, $folder/tavolu-dev-ca.crt: trust it as the README says" >&2
fi
