#!/bin/sh
# Makes a throw-away test CA and server certificates for loopback tests: never checked in.
#   ca.pem/ca.key              the test CA (point SSL_CERT_FILE at ca.pem)
#   localhost.pem/.key         signed by the CA for localhost, 127.0.0.1 and ::1
#   wrongname.pem/.key         signed by the CA for wrong.example only
#   cnonly.pem/.key            signed by the CA, Common Name localhost and no subjectAltName
#   selfsigned.pem/.key        localhost, signed by itself
# Run again on the same directory, it makes only what is missing, signed by the CA already
# there; a new CA replaces every certificate it signed.
set -eu
out=${1:?usage: make-test-certs.sh OUTDIR}
mkdir -p "$out"
cd "$out"

# Each file appears whole or not at all, so an interrupted run leaves nothing half made.
if [ ! -f ca.pem ]; then
  rm -f localhost.pem wrongname.pem cnonly.pem ca.srl
  openssl req -x509 -newkey rsa:2048 -nodes -keyout ca.key.tmp -out ca.pem.tmp -days 30 \
    -subj "/CN=quillmoor test CA" -addext "basicConstraints=critical,CA:TRUE" \
    -addext "keyUsage=critical,keyCertSign,cRLSign" 2>/dev/null
  mv ca.key.tmp ca.key
  mv ca.pem.tmp ca.pem
fi

leaf() { # name common-name [subject-alt-names]
  [ -f "$1.pem" ] && return 0
  openssl req -newkey rsa:2048 -nodes -keyout "$1.key.tmp" -out "$1.csr" -subj "/CN=$2" 2>/dev/null
  {
    if [ -n "${3:-}" ]; then printf 'subjectAltName=%s\n' "$3"; fi
    printf 'basicConstraints=CA:FALSE\nextendedKeyUsage=serverAuth\n'
  } > "$1.ext"
  openssl x509 -req -in "$1.csr" -CA ca.pem -CAkey ca.key -CAcreateserial -out "$1.pem.tmp" -days 30 \
    -extfile "$1.ext" 2>/dev/null
  rm -f "$1.csr" "$1.ext"
  mv "$1.key.tmp" "$1.key"
  mv "$1.pem.tmp" "$1.pem"
}
leaf localhost localhost "DNS:localhost,IP:127.0.0.1,IP:::1"
leaf wrongname wrongname "DNS:wrong.example"
leaf cnonly localhost

if [ ! -f selfsigned.pem ]; then
  openssl req -x509 -newkey rsa:2048 -nodes -keyout selfsigned.key.tmp -out selfsigned.pem.tmp -days 30 \
    -subj "/CN=localhost" -addext "subjectAltName=DNS:localhost,IP:127.0.0.1" 2>/dev/null
  mv selfsigned.key.tmp selfsigned.key
  mv selfsigned.pem.tmp selfsigned.pem
fi
