#!/usr/bin/env bash
# Makes the throwaway test CA and the loopback server certificates. The outputs are
# committed; run again only to replace them. Nothing outside the tests trusts the CA.
#   ca.pem                     the test CA (trusted by the tests only, e.g. through CURL_CA_BUNDLE)
#   server.pem, server.key     signed by the test CA, for DNS:localhost only (so 127.0.0.1 is a
#                              name mismatch)
#   untrusted.pem, .key        for localhost and 127.0.0.1, signed by a CA whose key and
#                              certificate are thrown away: no store can trust it
set -euo pipefail
cd "$(dirname "${BASH_SOURCE[0]}")"
tmp=$(mktemp -d)
trap 'rm -rf "$tmp"' EXIT

make_ca() {  # name cert key
  openssl req -x509 -newkey rsa:2048 -nodes -sha256 -days 36500 -subj "/CN=$1" \
    -addext "basicConstraints=critical,CA:TRUE" -addext "keyUsage=critical,keyCertSign,cRLSign" \
    -keyout "$3" -out "$2" 2>/dev/null
}
make_leaf() {  # san ca-cert ca-key cert key
  openssl req -newkey rsa:2048 -nodes -sha256 -subj "/CN=localhost" -keyout "$5" -out "$tmp/leaf.csr" 2>/dev/null
  printf 'subjectAltName=%s\nbasicConstraints=CA:FALSE\nkeyUsage=critical,digitalSignature,keyEncipherment\nextendedKeyUsage=serverAuth\n' "$1" >"$tmp/ext"
  openssl x509 -req -in "$tmp/leaf.csr" -CA "$2" -CAkey "$3" -CAserial "$tmp/serial" -CAcreateserial \
    -days 36500 -sha256 -extfile "$tmp/ext" -out "$4" 2>/dev/null
}

make_ca "Korvex Test CA" ca.pem "$tmp/ca.key"
make_leaf "DNS:localhost" ca.pem "$tmp/ca.key" server.pem server.key
make_ca "Korvex Untrusted CA" "$tmp/other.pem" "$tmp/other.key"
make_leaf "DNS:localhost,IP:127.0.0.1" "$tmp/other.pem" "$tmp/other.key" untrusted.pem untrusted.key
echo "made ca.pem server.pem server.key untrusted.pem untrusted.key"
