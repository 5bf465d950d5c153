#!/bin/sh
# Runs the end-to-end tests (e2e/, pytest) against the Linux binary and the
# Windows binary under Wine.
#
#   scripts/run-e2e.sh [PYTEST ARGS...]
#
# Tests that serve HTTPS use the test CA in build/e2e-ca (made here by
# scripts/make-test-ca.sh; its folder is passed as KORVEL_E2E_CA_DIR). The
# Linux agent trusts it through SSL_CERT_FILE. WinHTTP under Wine trusts only
# the host's /etc/ssl/certs/ca-certificates.crt as read when its wineserver
# starts, so the run happens in a private mount namespace where the bundle
# (system roots plus the test CA) is bind-mounted over that file, with a Wine
# prefix of its own whose wineserver is stopped at the end.
set -eu

root=$(cd "$(dirname "$0")/.." && pwd)
ca=$root/build/e2e-ca
sh "$root/scripts/make-test-ca.sh" "$ca"

export KORVEL_E2E_CA_DIR=$ca
export WINEDEBUG=-all
export WINEPREFIX=$root/build/e2e-wineprefix
wineserver -k 2>/dev/null || true

exec unshare --mount --propagation private sh -c '
  set -u
  bundle=$1 root=$2
  shift 2
  mount --bind "$bundle" /etc/ssl/certs/ca-certificates.crt
  status=0
  (cd "$root" && /usr/bin/python3 -m pytest e2e -q -rs "$@") || status=$?
  wineserver -k 2>/dev/null || true
  exit $status
' sh "$ca/bundle.pem" "$root" "$@"
