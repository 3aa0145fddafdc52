#!/usr/bin/env bash
# Creates the TLS material that the tests use, in OUTDIR:
#   ca.pem, ca.key                      test CA
#   server.pem, server.key              server certificate (127.0.0.1, ::1, localhost) signed by the CA
#   client.pem, client.key              client certificate signed by the CA
#   other-ca.pem, other-ca.key          a second, unrelated CA
#   other-client.pem, other-client.key  client certificate signed by the second CA
# Keys are EC P-256 in PKCS#8 ("BEGIN PRIVATE KEY"). Running it again on a complete OUTDIR changes
# nothing.
set -euo pipefail

if [[ $# -ne 1 ]]; then
  echo "usage: $0 OUTDIR" >&2
  exit 2
fi
out=$1
mkdir -p "$out"

files=(ca.pem ca.key server.pem server.key client.pem client.key other-ca.pem other-ca.key
  other-client.pem other-client.key)
complete=1
for f in "${files[@]}"; do
  [[ -s "$out/$f" ]] || complete=0
done
[[ $complete -eq 1 ]] && exit 0

# Build everything in a scratch directory and move it in at the end, so that an interrupted run
# never leaves a half-made set behind that a later run would take as complete.
work=$(mktemp -d "$out/.gen.XXXXXX")
trap 'rm -rf "$work"' EXIT

new_key() {
  openssl genpkey -algorithm EC -pkeyopt ec_paramgen_curve:P-256 -out "$1" 2>/dev/null
}

new_ca() {  # name common-name
  new_key "$work/$1.key"
  openssl req -x509 -new -key "$work/$1.key" -out "$work/$1.pem" -days 3650 -subj "/CN=$2" \
    -addext "basicConstraints=critical,CA:TRUE" \
    -addext "keyUsage=critical,keyCertSign,cRLSign"
}

new_leaf() {  # name common-name ca extensions
  new_key "$work/$1.key"
  openssl req -new -key "$work/$1.key" -out "$work/$1.csr" -subj "/CN=$2"
  printf '%s\n' "$4" >"$work/$1.ext"
  openssl x509 -req -in "$work/$1.csr" -CA "$work/$3.pem" -CAkey "$work/$3.key" \
    -CAcreateserial -out "$work/$1.pem" -days 3650 -extfile "$work/$1.ext" 2>/dev/null
}

leaf_common='basicConstraints=critical,CA:FALSE
keyUsage=critical,digitalSignature'

new_ca ca "ids test ca"
new_ca other-ca "ids other test ca"
new_leaf server localhost ca "$leaf_common
extendedKeyUsage=serverAuth
subjectAltName=IP:127.0.0.1,IP:::1,DNS:localhost"
new_leaf client ids-client ca "$leaf_common
extendedKeyUsage=clientAuth"
new_leaf other-client ids-other-client other-ca "$leaf_common
extendedKeyUsage=clientAuth"

for f in "${files[@]}"; do
  mv -f "$work/$f" "$out/$f"
done
