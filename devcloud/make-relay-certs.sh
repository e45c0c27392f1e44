#!/usr/bin/env bash
# Makes a local CA and the certificates of the stand-in relay in directory $1
# (created if missing; files there are replaced):
#   ca.pem            the CA certificate: the node's only trusted relay root
#   relay.pem/.key    the relay's server certificate for localhost, 127.0.0.1 and ::1
#   node.pem/.key     the node's client certificate and RSA key for the tunnel
# The CA's own key (ca.key) stays beside them so that more can be issued.
# Everything is made fresh on this machine; nothing here is ever committed.
set -euo pipefail
dir=${1:?usage: make-relay-certs.sh DIR}
mkdir -p "$dir"
cd "$dir"
umask 077
q() { "$@" >/dev/null 2>&1 || { echo "make-relay-certs: $* failed" >&2; "$@"; exit 1; }; }
printf 'subjectAltName=DNS:localhost,IP:127.0.0.1,IP:::1\nextendedKeyUsage=serverAuth\nkeyUsage=digitalSignature,keyEncipherment\n' > relay.ext
printf 'extendedKeyUsage=clientAuth\nkeyUsage=digitalSignature,keyEncipherment\n' > node.ext
q openssl req -x509 -newkey rsa:2048 -nodes -keyout ca.key -out ca.pem -days 3650 \
  -subj '/CN=Corvelle local relay CA'
leaf() {
  q openssl req -newkey rsa:2048 -nodes -keyout "$1.key" -out "$1.csr" -subj "/CN=$2"
  q openssl x509 -req -in "$1.csr" -CA ca.pem -CAkey ca.key -CAcreateserial -out "$1.pem" \
    -days 825 -extfile "$1.ext"
  rm -f "$1.csr"
}
leaf relay 'Corvelle local relay'
leaf node 'Corvelle local node'
rm -f relay.ext node.ext ca.srl
chmod 644 ca.pem relay.pem node.pem
