#!/usr/bin/env bash
# The whole test run, from a fresh Debian 12 machine (as root):
#   installs what is missing, builds the linux, linux-asan and windows
#   presets, runs the unit tests on Linux, under AddressSanitizer/UBSan and
#   under Wine, then the end-to-end tests against both binaries.
# Prints each runner's summary and exits non-zero when anything failed.
# Builds here fail on compiler warnings (KORVEL_WARNINGS_AS_ERRORS); a
# local build without the option only shows them.
set -uo pipefail
root=$(cd "$(dirname "$0")/.." && pwd)
cd "$root"

bash scripts/setup.sh || exit 1
export WINEDEBUG=-all

mkdir -p build
for preset in linux linux-asan windows; do
  echo "== build: $preset"
  if ! { cmake --preset "$preset" -DKORVEL_WARNINGS_AS_ERRORS=ON >/dev/null && cmake --build --preset "$preset"; } \
    >"build/build-$preset.log" 2>&1; then
    tail -n 60 "build/build-$preset.log"
    echo "build of $preset failed"
    exit 1
  fi
  rm -f "build/build-$preset.log"
done
# The package the service end-to-end tests install.
echo "== build: windows msi"
if ! cmake --build --preset windows --target msi >build/build-msi.log 2>&1; then
  tail -n 60 build/build-msi.log
  echo "build of the msi failed"
  exit 1
fi
rm -f build/build-msi.log

failed=()

echo "== lint: clang-format and clang-tidy"
bash scripts/lint.sh build/linux || failed+=("lint")

# Every parser of outside input, over its seed corpus and then briefly on
# new inputs (longer runs: scripts/fuzz.sh SECONDS).
echo "== fuzz"
bash scripts/fuzz.sh 10 || failed+=("fuzz")

echo "== unit tests: linux"
ctest --preset linux || failed+=("unit tests (linux)")

echo "== unit tests: linux-asan"
ASAN_OPTIONS=detect_leaks=1 UBSAN_OPTIONS=print_stacktrace=1 ctest --preset linux-asan ||
  failed+=("unit tests (linux-asan)")

echo "== unit tests: windows under wine"
bash scripts/run-windows-tests.sh || failed+=("unit tests (windows under wine)")

# The build the self-update end-to-end tests install: the same sources under
# a newer version number, in build/linux-next and build/windows-next.
# The Windows one also as a package, which the upgrade test installs over the
# older one, and signed as a release is, with the publisher certificate of
# the end-to-end test CA (e2e/test_signing.py verifies both signatures).
# Its version is the VERSION file's with the last number one higher.
version=$(head -n 1 VERSION)
next_version=${version%.*}.$((${version##*.} + 1))
sh scripts/make-test-ca.sh build/e2e-ca || failed+=("test CA")
declare -A next_targets=([linux]=korvel-agent [windows]=msi)
for preset in linux windows; do
  echo "== build: $preset-next (version $next_version, installed by the update tests)"
  signing=()
  if [ "$preset" = windows ]; then
    signing=(-DKORVEL_SIGN_PKCS12="$root/build/e2e-ca/publisher.p12"
      -DKORVEL_SIGN_PASSWORD_FILE="$root/build/e2e-ca/publisher.pass")
  fi
  if { cmake --preset "$preset" -B "build/$preset-next" -DKORVEL_AGENT_VERSION="$next_version" -DKORVEL_WARNINGS_AS_ERRORS=ON \
         -DKORVEL_BUILD_TESTS=OFF -DKORVEL_BUILD_BENCHMARKS=OFF "${signing[@]}" >/dev/null &&
       cmake --build "build/$preset-next" --target "${next_targets[$preset]}"; } >"build/build-$preset-next.log" 2>&1; then
    rm -f "build/build-$preset-next.log"
  else
    tail -n 60 "build/build-$preset-next.log"
    failed+=("build of $preset-next")
  fi
done

echo "== end-to-end tests"
bash scripts/run-e2e.sh || failed+=("end-to-end tests")

if ((${#failed[@]})); then
  printf 'FAILED: %s\n' "${failed[@]}"
  exit 1
fi
echo "all test suites passed"
