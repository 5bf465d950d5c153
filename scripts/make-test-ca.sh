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
#   codesign-ca.pem/.key     a second test CA, for code signing
#   publisher.pem/.key/.p12  a code-signing certificate from it ("Korvel Test
#                            Publisher"), also as PKCS#12 with the password
#                            in publisher.pass, as a release build takes it
#   other-publisher.*        the same for another publisher ("Other Test
#                            Publisher"), from the same code-signing CA
#   bundle.pem               the system's trusted roots followed by both test CAs
# Does nothing when DIR/bundle.pem exists already, so several test runs can
# share one CA. Needs only the openssl command line.
set -eu

if [ $# -ne 1 ]; then
  echo "usage: $0 DIR" >&2
  exit 2
fi
dir=$1
if [ -s "$dir/bundle.pem" ] && [ -s "$dir/server.pem" ] && [ -s "$dir/untrusted.pem" ] &&
  [ -s "$dir/address.pem" ] && [ -s "$dir/other.pem" ] && [ -s "$dir/loopback6.pem" ] &&
  [ -s "$dir/codesign-ca.pem" ] && [ -s "$dir/publisher.p12" ] && [ -s "$dir/other-publisher.p12" ]; then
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

openssl req -x509 -newkey rsa:2048 -nodes -days 3650 -sha256 \
  -subj "/C=DE/O=Korvel Test/CN=Korvel Test Code Signing CA" \
  -addext "basicConstraints=critical,CA:TRUE" \
  -addext "keyUsage=critical,keyCertSign,cRLSign" \
  -keyout "$work/codesign-ca.key" -out "$work/codesign-ca.pem" 2>/dev/null

# signer NAME SUBJECT: NAME.pem, NAME.key and NAME.p12 (password in
# NAME.pass) for code signing under SUBJECT, from the code-signing CA.
signer() {
  printf '%s\n' "basicConstraints=critical,CA:FALSE" "keyUsage=critical,digitalSignature" \
    "extendedKeyUsage=codeSigning" >"$work/$1.ext"
  openssl req -newkey rsa:2048 -nodes -sha256 -subj "$2" \
    -keyout "$work/$1.key" -out "$work/$1.csr" 2>/dev/null
  openssl x509 -req -in "$work/$1.csr" -CA "$work/codesign-ca.pem" -CAkey "$work/codesign-ca.key" \
    -CAcreateserial -days 3650 -sha256 -extfile "$work/$1.ext" -out "$work/$1.pem" 2>/dev/null
  echo "korvel-test-$1" >"$work/$1.pass"
  openssl pkcs12 -export -inkey "$work/$1.key" -in "$work/$1.pem" -certfile "$work/codesign-ca.pem" \
    -name "$1" -passout "file:$work/$1.pass" -out "$work/$1.p12"
}

signer publisher "/C=DE/O=Korvel Test/CN=Korvel Test Publisher"
signer other-publisher "/C=DE/O=Other Test/CN=Other Test Publisher"

openssl req -x509 -newkey rsa:2048 -nodes -days 3650 -sha256 -subj "/CN=localhost" \
  -addext "subjectAltName=$names" \
  -keyout "$work/untrusted.key" -out "$work/untrusted.pem" 2>/dev/null

roots=/etc/ssl/certs/ca-certificates.crt
{
  if [ -r "$roots" ]; then cat "$roots"; fi
  cat "$work/ca.pem" "$work/codesign-ca.pem"
} >"$work/bundle.pem"

for f in ca.pem ca.key server.pem server.key untrusted.pem untrusted.key \
  address.pem address.key other.pem other.key loopback6.pem loopback6.key codesign-ca.pem codesign-ca.key \
  publisher.pem publisher.key publisher.p12 publisher.pass \
  other-publisher.pem other-publisher.key other-publisher.p12 other-publisher.pass; do
  mv "$work/$f" "$dir/$f"
done
# bundle.pem last: its presence says the folder is complete.
mv "$work/bundle.pem" "$dir/bundle.pem"
