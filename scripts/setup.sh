#!/usr/bin/env bash
# Installs every Debian package orvo needs to build, run and test, then configures and builds.
# A no-op for the packages when all are present. Usage: scripts/setup.sh [build-dir] [extra cmake args...]
set -euo pipefail
cd "$(dirname "$0")/.."

PACKAGES=(
  build-essential cmake ninja-build pkg-config
  clang  # the compiler of every build, and the lock-annotation check (scripts/thread_safety.sh)
  lld  # the linker of the clang builds
  libclang-rt-14-dev  # clang's sanitizer and libFuzzer runtimes (the sanitizer trees, scripts/fuzz.sh)
  libcurl4-openssl-dev libssh2-1-dev libsqlite3-dev sqlite3 libssl-dev openssl
  nlohmann-json3-dev libcpp-httplib-dev libtinyxml2-dev libcxxopts-dev libeasyloggingpp-dev
  libfuse3-dev fuse3 libgtest-dev libgmock-dev libfmt-dev libhowardhinnant-date-dev libmspack-dev
  gcab  # the installer's tests make their cabinets with it
  libicu-dev  # names folded by Unicode's case rules, as the services that ignore case fold them
  libsmbclient-dev  # "smb" drives reach their share through libsmbclient
  smbnetfs  # and show it at their mount point through it where the kernel has no CIFS (mount.cifs)
  libdw-dev  # the crash reporter reads the symbols and line tables of a crashed process with elfutils' libdw
  libayatana-appindicator3-dev  # the web UI's tray icon on a desktop
  clang-format  # the layout check (scripts/check_format.sh)
  curl
  python3  # scripts/check_layers.py
  # Programs the end-to-end tests run on a mounted drive.
  git rsync
  socat  # a relay that stands in for a connection that goes down and comes back
)
# Servers the tests start on loopback (scripts under tests/servers/).
PACKAGES+=(${ORVO_TEST_PACKAGES:-})

# One dpkg-query for every package (one a package took seconds in all).
declare -A installed=()
while read -r p; do installed[$p]=1; done < <(dpkg-query -W -f='${Package} ${Status}\n' "${PACKAGES[@]}" 2>/dev/null |
  awk '/install ok installed$/ {print $1}')
missing=()
for p in "${PACKAGES[@]}"; do
  [ -n "${installed[$p]:-}" ] || missing+=("$p")
done
if [ ${#missing[@]} -gt 0 ]; then
  echo "setup: installing ${missing[*]}"
  SUDO=""; [ "$(id -u)" -ne 0 ] && SUDO=sudo
  export DEBIAN_FRONTEND=noninteractive
  $SUDO apt-get update -qq || true
  $SUDO apt-get install -y -qq --no-install-recommends "${missing[@]}"
fi

[ "${ORVO_SETUP_NO_BUILD:-0}" = 1 ] && exit 0
build=${1:-build}
shift || true
# clang by default: it builds the tree in two thirds of GCC's time (with its precompiled headers, see
# CMakeLists.txt), and the sanitizer builds are clang's too, so every build checks the same warnings.
# CC/CXX choose another compiler.
# Configured again only when the options change (ninja itself reruns CMake when a CMakeLists.txt changes):
# a configure costs seconds that `scripts/run.sh --list` would pay at every call.
configure=(-DCMAKE_BUILD_TYPE=${CMAKE_BUILD_TYPE:-RelWithDebInfo} -DCMAKE_C_COMPILER="${CC:-clang}"
  -DCMAKE_CXX_COMPILER="${CXX:-clang++}" "$@")
stamp="$build/.orvo-configure-options"
if [ ! -f "$build/build.ninja" ] || [ "$(cat "$stamp" 2>/dev/null)" != "${configure[*]}" ]; then
  cmake -S . -B "$build" -G Ninja "${configure[@]}"
  printf '%s' "${configure[*]}" >"$stamp"
fi
# ORVO_BUILD_TARGETS narrows the build (the TSan run builds only the threaded layers' tests).
targets=()
for t in ${ORVO_BUILD_TARGETS:-}; do targets+=(--target "$t"); done
cmake --build "$build" -j"${ORVO_JOBS:-$(nproc)}" "${targets[@]}"
