#!/usr/bin/env bash
# A packager's configure of a copy of the source tree that has no node
# packages: with the tests off (CTest's BUILD_TESTING) it configures and looks
# for no test tool; with them on it stops and says what is missing, so that no
# run passes with the page's tests left out.
# Usage: packager_configure_test.sh <source folder> <cmake>
set -uo pipefail

source_dir=$1
cmake=$2
source "$(dirname "${BASH_SOURCE[0]}")/script_test.sh"

tree="$work/source"
mkdir "$tree"
tar -C "$source_dir" --exclude=./node_modules --exclude=./build --exclude=./.git -cf - . |
  tar -C "$tree" -xf - || fail "cannot copy the source tree"

configure() { # configure <build folder> <arguments...>
  local build=$1
  shift
  "$cmake" -S "$tree" -B "$build" -DCMAKE_BUILD_TYPE=Release "$@" >"$build.log" 2>&1
}

if configure "$work/release" -DBUILD_TESTING=OFF; then
  cache="$work/release/CMakeCache.txt"
  # Each a tool or package only the tests look for.
  for entry in HELMWISE_NODE HELMWISE_CHROMIUM GTest_DIR XVFB HTTPLIB_FOUND; do
    ! grep -q "^$entry" "$cache" || fail "a configure without tests looked for $entry"
  done
  for folder in tests bench fuzz; do
    [ ! -e "$work/release/$folder" ] || fail "a configure without tests configured $folder/"
  done
  [ ! -e "$work/release/CTestTestfile.cmake" ] || ! grep -q add_test "$work/release/CTestTestfile.cmake" ||
    fail "a configure without tests holds tests"
else
  fail "the configure with -DBUILD_TESTING=OFF failed: $(tail -20 "$work/release.log")"
fi

if configure "$work/tested"; then
  fail "the configure with the tests on passed without the node packages"
else
  # (CMake wraps the message's lines.)
  tr -d ' \n' <"$work/tested.log" | grep -q "node_modules/playwright-core/package.json(npmci)" ||
    fail "the configure with the tests on stopped for another reason: $(tail -20 "$work/tested.log")"
fi

finish "packager configure: without tests, no test tool; with them, a missing one stops it"
