#!/usr/bin/env bash
# What `make run` and scripts/install-deps bring: `make run` builds only the
# program, and installs only what building and running it need; the full set
# (`make test`'s) adds the test tools and Node.js; a Node.js too old for the
# browser driver stops the script with what to install. apt-get, dpkg-query
# and node are stand-ins on a PATH of their own that record what they were
# asked.
# Usage: run_deps_test.sh <source folder>
set -uo pipefail

source_dir=$1
source "$(dirname "${BASH_SOURCE[0]}")/script_test.sh"

plan=$(make -s -n -C "$source_dir" run 2>&1) || fail "make -n run failed: $plan"
grep -q "scripts/install-deps --run" <<<"$plan" || fail "make run does not install with --run: $plan"
grep -q -- "--target helmwise helmwise_window$" <<<"$plan" || fail "make run does not build the program alone: $plan"
! grep -Eq "BUILD_TESTING=ON|ctest|gtest|unit|e2e|tidy|asan|tsan|lint" <<<"$plan" ||
  fail "make run names a test step: $plan"

# stand-ins <folder> <installed: yes|no> <node version or "">
stand_ins() {
  local bin=$1
  mkdir -p "$bin"
  for tool in bash flock grep sed id dirname cat; do
    ln -sf "$(command -v "$tool")" "$bin/$tool"
  done
  if [ "$2" = yes ]; then
    printf '#!/bin/sh\necho "install ok installed"\n' >"$bin/dpkg-query"
  else
    printf '#!/bin/sh\nexit 1\n' >"$bin/dpkg-query"
  fi
  # Records the packages asked for, and installs nothing.
  printf '#!/bin/sh\n[ "$1" != install ] || echo "$@" >>"%s/asked"\n' "$bin" >"$bin/apt-get"
  if [ -n "$3" ]; then
    printf '#!/bin/sh\necho "$@" >>"%s/npm-asked"\n' "$bin" >"$bin/npm"
    printf '#!/bin/sh\n[ "$1" = --version ] && { echo "%s"; exit 0; }\nexec "%s" "$@"\n' "$3" "$(command -v node)" >"$bin/node"
  fi
  chmod +x "$bin"/*
}

test_tools="clang lld clang-format clang-tidy-22 libgtest-dev libgmock-dev libbenchmark-dev libcpp-httplib-dev
  xvfb chromium lintian nodejs npm minisign zbar-tools desktop-file-utils appstream libc6-dbg"

stand_ins "$work/run" no ""
PATH="$work/run" bash "$source_dir/scripts/install-deps" --run >"$work/run.log" 2>&1 ||
  fail "install-deps --run failed: $(cat "$work/run.log")"
asked=" $(cat "$work/run/asked" 2>/dev/null) "
for package in cmake libwebkit2gtk-4.1-dev libssl-dev fonts-noto-cjk; do
  [[ "$asked" == *" $package "* ]] || fail "install-deps --run does not install $package: $asked"
done
for package in $test_tools; do
  [[ "$asked" != *" $package "* ]] || fail "install-deps --run installs the test tool $package"
done

# Everything, on a machine with no Node.js: Debian's comes too. (The
# stand-in installs nothing, so the script stops after asking, with no node
# to run.)
stand_ins "$work/all" no ""
PATH="$work/all" bash "$source_dir/scripts/install-deps" >"$work/all.log" 2>&1
asked=" $(cat "$work/all/asked" 2>/dev/null) "
for package in $test_tools; do
  [[ "$asked" == *" $package "* ]] || fail "install-deps does not install the test tool $package: $asked"
done

stand_ins "$work/old" yes "v18.19.0"
if PATH="$work/old" bash "$source_dir/scripts/install-deps" >"$work/old.log" 2>&1; then
  fail "install-deps went on with Node.js 18"
else
  grep -q "need Node.js 20 or later; this machine has v18.19.0" "$work/old.log" ||
    fail "install-deps did not say what to install: $(cat "$work/old.log")"
  [ ! -e "$work/old/npm-asked" ] || fail "install-deps ran npm with Node.js 18"
fi

finish "run deps: make run builds and installs only the program's needs; an old Node.js is named"
