#!/bin/sh
# Runs the Windows build's tests under Wine, with the HTTPS test CA trusted.
#
#   scripts/run-windows-tests.sh                 ctest --preset windows
#   scripts/run-windows-tests.sh DIR [ARGS...]   ctest --test-dir DIR ARGS...
#
# WinHTTP under Wine trusts only the roots in the host's
# /etc/ssl/certs/ca-certificates.crt, read when a wineserver starts. So the
# tests run in a private mount namespace (as root) in which a bundle of the
# system roots plus the test CA (scripts/make-test-ca.sh) is bind-mounted
# over that file, with a Wine prefix of their own whose wineserver starts
# inside the namespace and is stopped at the end. The machine's trust store
# is never touched.
set -eu

root=$(cd "$(dirname "$0")/.." && pwd)
if [ $# -ge 1 ]; then
  testdir=$(cd "$1" && pwd)
  shift
  mode=dir
else
  testdir=$root/build/windows
  mode=preset
fi
if [ ! -f "$testdir/CTestTestfile.cmake" ]; then
  echo "run-windows-tests: no configured build in $testdir" >&2
  exit 2
fi

# The test fixture finds the CA in the same folder and keeps it.
ca=$testdir/http-test/ca
sh "$root/scripts/make-test-ca.sh" "$ca"

# Debian's wine64 package installs only /usr/lib/wine/wine64; the test
# emulator runs "wine". The loader must be started under its own name, so
# the shim is a script rather than a link.
if ! command -v wine >/dev/null 2>&1; then
  loader=$(command -v wine64 2>/dev/null || echo /usr/lib/wine/wine64)
  server=$(command -v wineserver 2>/dev/null || echo /usr/lib/wine/wineserver)
  shim=$testdir/.wine-shim
  mkdir -p "$shim"
  printf '#!/bin/sh\nexec %s "$@"\n' "$loader" >"$shim/wine"
  printf '#!/bin/sh\nexec %s "$@"\n' "$server" >"$shim/wineserver"
  chmod +x "$shim/wine" "$shim/wineserver"
  PATH=$shim:$PATH
fi

export PATH
export WINEDEBUG=-all
export WINEPREFIX=$testdir/wineprefix
# A wineserver of this prefix started outside the namespace would not see
# the bundle.
wineserver -k 2>/dev/null || true

exec unshare --mount --propagation private sh -c '
  set -u
  bundle=$1 testdir=$2 mode=$3 root=$4
  shift 4
  mount --bind "$bundle" /etc/ssl/certs/ca-certificates.crt
  # One persistent server for the whole run: a server Wine starts on its own
  # ends a moment after its last program, and a test program starting just
  # then loses it ("wine client error:0: recvmsg: Connection reset by
  # peer"). It can only start for a prefix folder that exists.
  # Its helper processes (services.exe and others) live as long and keep
  # whatever output the program that started them had: a first program with
  # its output on the null device starts them, or ctest would wait on the
  # output of the first test program until its time-out.
  mkdir -p "$WINEPREFIX"
  wineserver -p || exit 1
  wine cmd.exe /c exit </dev/null >/dev/null 2>&1 || true
  status=0
  if [ "$mode" = preset ]; then
    (cd "$root" && ctest --preset windows "$@") || status=$?
  else
    ctest --test-dir "$testdir" --output-on-failure "$@" || status=$?
  fi
  wineserver -k 2>/dev/null || true
  exit $status
' sh "$ca/bundle.pem" "$testdir" "$mode" "$root" "$@"
