#!/usr/bin/env bash
# Makes the certificates of the tunnel client's tests in directory $1:
#   ca       the relay CA the client trusts
#   relay    relay certificate for localhost, 127.0.0.1 and ::1
#   wrong    relay certificate for elsewhere.test only
#   untrusted  relay certificate with the right names from another CA (rogue)
#   client   the client certificate (RSA), from the relay CA
set -euo pipefail
mkdir -p "$1"
cd "$1"
q() { "$@" >/dev/null 2>&1; }
printf 'subjectAltName=DNS:localhost,IP:127.0.0.1,IP:::1\nextendedKeyUsage=serverAuth\n' > relay.ext
printf 'subjectAltName=DNS:elsewhere.test\n' > wrong.ext
printf 'extendedKeyUsage=clientAuth\n' > client.ext
q openssl req -x509 -newkey rsa:2048 -nodes -keyout ca.key -out ca.pem -days 3650 -subj '/CN=Test Relay CA'
q openssl req -x509 -newkey rsa:2048 -nodes -keyout rogue.key -out rogue.pem -days 3650 -subj '/CN=Rogue CA'
leaf() {
  q openssl req -newkey rsa:2048 -nodes -keyout "$1.key" -out "$1.csr" -subj "/CN=$1"
  q openssl x509 -req -in "$1.csr" -CA "$2.pem" -CAkey "$2.key" -CAcreateserial -out "$1.pem" \
    -days 3650 -extfile "$3"
}
leaf relay ca relay.ext
leaf wrong ca wrong.ext
leaf untrusted rogue relay.ext
leaf client ca client.ext
