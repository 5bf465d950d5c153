#!/bin/sh
# Makes a throw-away certificate authority for the HTTPS tests in DIR:
#   ca.pem, ca.key           the test CA
#   server.pem, server.key   a server certificate from it for localhost,
#                            127.0.0.1, ::1 and korvel.test with its subdomains
#   untrusted.pem/.key       a self-signed certificate for the same names that
#                            nothing trusts
#   bundle.pem               the system's trusted roots followed by the test CA
# Does nothing when DIR/bundle.pem exists already, so several test runs can
# share one CA. Needs only the openssl command line.
set -eu

if [ $# -ne 1 ]; then
  echo "usage: $0 DIR" >&2
  exit 2
fi
dir=$1
if [ -s "$dir/bundle.pem" ] && [ -s "$dir/server.pem" ] && [ -s "$dir/untrusted.pem" ]; then
  exit 0
fi
mkdir -p "$dir"
work=$(mktemp -d "$dir/.make.XXXXXX")
trap 'rm -rf "$work"' EXIT

names="DNS:localhost,IP:127.0.0.1,DNS:127.0.0.1,IP:::1,DNS:korvel.test,DNS:*.korvel.test,DNS:*.api.korvel.test"

cat >"$work/server.ext" <<EOF
basicConstraints=critical,CA:FALSE
keyUsage=critical,digitalSignature,keyEncipherment
extendedKeyUsage=serverAuth
subjectAltName=$names
EOF

openssl req -x509 -newkey rsa:2048 -nodes -days 3650 -sha256 \
  -subj "/CN=Korvel Test CA" \
  -addext "basicConstraints=critical,CA:TRUE" \
  -addext "keyUsage=critical,keyCertSign,cRLSign" \
  -keyout "$work/ca.key" -out "$work/ca.pem" 2>/dev/null

openssl req -newkey rsa:2048 -nodes -sha256 -subj "/CN=localhost" \
  -keyout "$work/server.key" -out "$work/server.csr" 2>/dev/null
openssl x509 -req -in "$work/server.csr" -CA "$work/ca.pem" -CAkey "$work/ca.key" \
  -CAcreateserial -days 3650 -sha256 -extfile "$work/server.ext" -out "$work/server.pem" 2>/dev/null

openssl req -x509 -newkey rsa:2048 -nodes -days 3650 -sha256 -subj "/CN=localhost" \
  -addext "subjectAltName=$names" \
  -keyout "$work/untrusted.key" -out "$work/untrusted.pem" 2>/dev/null

roots=/etc/ssl/certs/ca-certificates.crt
{
  if [ -r "$roots" ]; then cat "$roots"; fi
  cat "$work/ca.pem"
} >"$work/bundle.pem"

for f in ca.pem ca.key server.pem server.key untrusted.pem untrusted.key; do
  mv "$work/$f" "$dir/$f"
done
# bundle.pem last: its presence says the folder is complete.
mv "$work/bundle.pem" "$dir/bundle.pem"
