#!/bin/sh
# Makes a throw-away certificate authority for the HTTPS tests in DIR:
#   ca.pem, ca.key           the test CA
#   server.pem, server.key   a server certificate from it for localhost,
#                            127.0.0.1, ::1 and korvel.test with its subdomains
#   untrusted.pem/.key       a self-signed certificate for the same names that
#                            nothing trusts
#   address.pem/.key         from the test CA, for the address 127.0.0.1 only
#                            (as an IP and as a DNS entry, which WinHTTP wants)
#   other.pem/.key           from the test CA, for another name and other
#                            addresses (elsewhere.invalid, 127.0.0.2, ::2)
#   loopback6.pem/.key       from the test CA, for the address ::1 only (as
#                            an IP and as a DNS entry)
#   bundle.pem               the system's trusted roots followed by the test CA
# Does nothing when DIR/bundle.pem exists already, so several test runs can
# share one CA. Needs only the openssl command line.
set -eu

if [ $# -ne 1 ]; then
  echo "usage: $0 DIR" >&2
  exit 2
fi
dir=$1
if [ -s "$dir/bundle.pem" ] && [ -s "$dir/server.pem" ] && [ -s "$dir/untrusted.pem" ] &&
  [ -s "$dir/address.pem" ] && [ -s "$dir/other.pem" ] && [ -s "$dir/loopback6.pem" ]; then
  exit 0
fi
mkdir -p "$dir"
work=$(mktemp -d "$dir/.make.XXXXXX")
trap 'rm -rf "$work"' EXIT

names="DNS:localhost,IP:127.0.0.1,DNS:127.0.0.1,IP:::1,DNS:korvel.test,DNS:*.korvel.test,DNS:*.api.korvel.test"

# extension FILE NAMES: the extensions of a server certificate for NAMES.
extension() {
  cat >"$1" <<EOF
basicConstraints=critical,CA:FALSE
keyUsage=critical,digitalSignature,keyEncipherment
extendedKeyUsage=serverAuth
subjectAltName=$2
EOF
}

openssl req -x509 -newkey rsa:2048 -nodes -days 3650 -sha256 \
  -subj "/CN=Korvel Test CA" \
  -addext "basicConstraints=critical,CA:TRUE" \
  -addext "keyUsage=critical,keyCertSign,cRLSign" \
  -keyout "$work/ca.key" -out "$work/ca.pem" 2>/dev/null

# issue NAME CN NAMES: NAME.pem and NAME.key for NAMES, signed by the test CA.
issue() {
  extension "$work/$1.ext" "$3"
  openssl req -newkey rsa:2048 -nodes -sha256 -subj "/CN=$2" \
    -keyout "$work/$1.key" -out "$work/$1.csr" 2>/dev/null
  openssl x509 -req -in "$work/$1.csr" -CA "$work/ca.pem" -CAkey "$work/ca.key" \
    -CAcreateserial -days 3650 -sha256 -extfile "$work/$1.ext" -out "$work/$1.pem" 2>/dev/null
}

issue server localhost "$names"
issue address 127.0.0.1 "IP:127.0.0.1,DNS:127.0.0.1"
issue other elsewhere.invalid "DNS:elsewhere.invalid,IP:127.0.0.2,DNS:127.0.0.2,IP:::2,DNS:::2"
issue loopback6 ::1 "IP:::1,DNS:::1"

openssl req -x509 -newkey rsa:2048 -nodes -days 3650 -sha256 -subj "/CN=localhost" \
  -addext "subjectAltName=$names" \
  -keyout "$work/untrusted.key" -out "$work/untrusted.pem" 2>/dev/null

roots=/etc/ssl/certs/ca-certificates.crt
{
  if [ -r "$roots" ]; then cat "$roots"; fi
  cat "$work/ca.pem"
} >"$work/bundle.pem"

for f in ca.pem ca.key server.pem server.key untrusted.pem untrusted.key \
  address.pem address.key other.pem other.key loopback6.pem loopback6.key; do
  mv "$work/$f" "$dir/$f"
done
# bundle.pem last: its presence says the folder is complete.
mv "$work/bundle.pem" "$dir/bundle.pem"
