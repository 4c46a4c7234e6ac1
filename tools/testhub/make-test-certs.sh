#!/bin/sh
# Makes a throw-away test CA and server certificates for loopback tests: never checked in.
#   ca.pem/ca.key              the test CA (point SSL_CERT_FILE at ca.pem)
#   localhost.pem/.key         signed by the CA for localhost, 127.0.0.1 and ::1
#   wrongname.pem/.key         signed by the CA for wrong.example only
#   selfsigned.pem/.key        localhost, signed by itself
set -eu
out=${1:?usage: make-test-certs.sh OUTDIR}
mkdir -p "$out"
cd "$out"
[ -f selfsigned.pem ] && exit 0

openssl req -x509 -newkey rsa:2048 -nodes -keyout ca.key -out ca.pem -days 30 \
  -subj "/CN=quillmoor test CA" -addext "basicConstraints=critical,CA:TRUE" \
  -addext "keyUsage=critical,keyCertSign,cRLSign" 2>/dev/null

leaf() { # name subject-alt-names
  openssl req -newkey rsa:2048 -nodes -keyout "$1.key" -out "$1.csr" -subj "/CN=$1" 2>/dev/null
  printf 'subjectAltName=%s\nbasicConstraints=CA:FALSE\nextendedKeyUsage=serverAuth\n' "$2" > "$1.ext"
  openssl x509 -req -in "$1.csr" -CA ca.pem -CAkey ca.key -CAcreateserial -out "$1.pem" -days 30 \
    -extfile "$1.ext" 2>/dev/null
  rm -f "$1.csr" "$1.ext"
}
leaf localhost "DNS:localhost,IP:127.0.0.1,IP:::1"
leaf wrongname "DNS:wrong.example"

openssl req -x509 -newkey rsa:2048 -nodes -keyout selfsigned.key.tmp -out selfsigned.pem.tmp -days 30 \
  -subj "/CN=localhost" -addext "subjectAltName=DNS:localhost,IP:127.0.0.1" 2>/dev/null
mv selfsigned.key.tmp selfsigned.key
mv selfsigned.pem.tmp selfsigned.pem
