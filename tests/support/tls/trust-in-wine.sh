#!/usr/bin/env bash
# Imports the test CA (ca.pem) into the machine root store of a Wine prefix, so that the
# Windows build's HTTPS tests can check a trusted connection. Only for a prefix that
# serves tests; afterwards run the tests with KORVEX_TEST_CA_IN_STORE=1.
#   tests/support/tls/trust-in-wine.sh [WINEPREFIX]   (default: $KORVEX_WINEPREFIX or build/wineprefix)
set -euo pipefail
here=$(cd "$(dirname "${BASH_SOURCE[0]}")" && pwd)
root=$(cd "$here/../../.." && pwd)
prefix=${1:-${KORVEX_WINEPREFIX:-$root/build/wineprefix}}
export WINEPREFIX=$(realpath "$prefix")
export WINEDEBUG=-all
reg=$(mktemp --suffix=.reg)
trap 'rm -f "$reg"' EXIT
# crypt32 keeps a store's certificates as serialized elements: property 32 holds the DER.
python3 - "$here/ca.pem" >"$reg" <<'PY'
import hashlib, ssl, struct, sys
der = ssl.PEM_cert_to_DER_cert(open(sys.argv[1]).read())
blob = struct.pack("<III", 32, 1, len(der)) + der
print("REGEDIT4\n")
print("[HKEY_LOCAL_MACHINE\\Software\\Microsoft\\SystemCertificates\\Root\\Certificates\\%s]"
      % hashlib.sha1(der).hexdigest().upper())
print('"Blob"=hex:' + ",".join("%02x" % b for b in blob))
PY
wine regedit /s "Z:${reg//\//\\}"
wineserver -w
echo "trust-in-wine: test CA imported into $WINEPREFIX"
