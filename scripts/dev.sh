#!/bin/sh
# Sets up a Debian 12 machine for the shell, builds it, then runs it or its
# tests.
#   scripts/dev.sh run     build and launch the shell
#   scripts/dev.sh test    build and run every test (engine tests on a private
#                          Xvfb display of their own)
# Environment: BUILD_DIR (default: build), CMAKE_ARGS (extra configure
# arguments, e.g. -DKELTO_PANEL_URL=https://app.example.com/app/writing).
set -eu

here=$(cd "$(dirname "$0")/.." && pwd)
build_dir=${BUILD_DIR:-$here/build}

# Build tools and libraries (gettext compiles the translations; the
# spelling tests and benchmark read dictionaries with enchant and cut words
# with ICU, as the engine does).
BUILD_PACKAGES="cmake g++ make pkg-config libwebkit2gtk-4.1-dev libgtk-3-dev libsoup-3.0-dev
  nlohmann-json3-dev libgtest-dev libsodium-dev gettext libenchant-2-dev libicu-dev"
# What the running program needs beside its libraries: the engine's web
# process sandbox (bubblewrap and its D-Bus filter).
RUN_PACKAGES="bubblewrap xdg-dbus-proxy"
# What the tests start: a virtual display, a window manager, a session bus,
# speech-dispatcher for the end-to-end speech test, X tools (setxkbmap sets
# the keyboard layouts of the shortcut tests), minisign, which
# signs the installers of the update tests, and openssl, which makes the
# certificate of the tests' local HTTPS server. The update tests strip a copy
# of the shell (binutils) and look its window up on the display (libx11-dev).
# The spelling tests check English (US) words with the dictionary the
# package recommends (Persian with the program's own); the spelling benchmark
# compares the program's Persian with Debian's.
TEST_PACKAGES="xvfb xauth openbox x11-utils x11-xkb-utils xdotool dbus dbus-x11 speech-dispatcher xdg-utils minisign openssl
  myspell-fa hunspell-en-us binutils libx11-dev gsettings-desktop-schemas"
# The fuzz targets and the package check.
EXTRA_PACKAGES="clang libclang-rt-14-dev dpkg-dev lintian appstream desktop-file-utils file libglib2.0-bin"

missing_packages() {
  for package in "$@"; do
    if ! dpkg-query -W -f='${Status}' "$package" 2>/dev/null | grep -q 'install ok installed'; then
      printf '%s\n' "$package"
    fi
  done
}

install_packages() {
  # shellcheck disable=SC2086
  missing=$(missing_packages $*)
  [ -z "$missing" ] && return 0
  echo "Installing: $(echo $missing)"
  if [ "$(id -u)" -eq 0 ]; then sudo=""; else sudo="sudo"; fi
  $sudo apt-get update -qq
  # shellcheck disable=SC2086
  DEBIAN_FRONTEND=noninteractive $sudo apt-get install -y -qq --no-install-recommends $missing
}

configure_and_build() {
  # CMAKE_ARGS is split at blanks, but a `?` or `*` in an address stays as
  # it is.
  set -f
  # shellcheck disable=SC2086
  cmake -S "$here" -B "$build_dir" ${CMAKE_ARGS:-}
  set +f
  cmake --build "$build_dir" -j "$(nproc)"
}

case "${1:-}" in
  run)
    install_packages $BUILD_PACKAGES $RUN_PACKAGES
    CMAKE_ARGS="-DKELTO_BUILD_TESTS=OFF ${CMAKE_ARGS:-}" configure_and_build
    exec "$build_dir/kelto-writing"
    ;;
  test)
    install_packages $BUILD_PACKAGES $RUN_PACKAGES $TEST_PACKAGES $EXTRA_PACKAGES
    CMAKE_ARGS="-DKELTO_BUILD_TESTS=ON ${CMAKE_ARGS:-}" configure_and_build
    ctest --test-dir "$build_dir" -j "$(nproc)" --output-on-failure --timeout 300
    ;;
  *)
    echo "usage: $0 run|test" >&2
    exit 2
    ;;
esac
