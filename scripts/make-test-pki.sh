#!/usr/bin/env bash
# Makes the test PKI in the given folder, once: a test CA and a server certificate for
# 127.0.0.1/localhost signed by it, a second (untrusted) CA with its own server certificate,
# and two minisign key pairs without passwords. Nothing here is ever committed.
set -euo pipefail
out=${1:?usage: make-test-pki.sh FOLDER}
mkdir -p "$out"
cd "$out"
[ -f done ] && exit 0

make_ca() {  # name
  openssl req -x509 -newkey ec -pkeyopt ec_paramgen_curve:prime256v1 -nodes -days 3650 \
    -subj "/CN=Quellmoor $1 CA" -keyout "$1-ca.key" -out "$1-ca.pem" 2>/dev/null
}
make_server() {  # ca-name out-name
  openssl req -newkey ec -pkeyopt ec_paramgen_curve:prime256v1 -nodes -subj "/CN=127.0.0.1" \
    -keyout "$2.key" -out "$2.csr" 2>/dev/null
  printf 'subjectAltName=IP:127.0.0.1,DNS:localhost\nbasicConstraints=CA:FALSE\nextendedKeyUsage=serverAuth\n' > "$2.ext"
  openssl x509 -req -in "$2.csr" -CA "$1-ca.pem" -CAkey "$1-ca.key" -CAcreateserial -days 3650 \
    -extfile "$2.ext" -out "$2.pem" 2>/dev/null
  rm -f "$2.csr" "$2.ext"
}
make_ca test
make_server test server
make_ca rogue
make_server rogue rogue-server
for k in key1 key2 key3; do
  rm -f "$k.pub" "$k.sec"
  minisign -G -W -p "$k.pub" -s "$k.sec" >/dev/null
done
touch done
