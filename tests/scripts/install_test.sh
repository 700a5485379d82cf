#!/usr/bin/env bash
# The program as `cmake --install` lays it out and as its Debian package
# holds it: the link on PATH reaches the executable, which finds its window
# module and answers as Codex's token helper; both are linked as Debian's
# packages are; the desktop entry and metainfo pass their validators; the
# package names the libraries it needs and passes lintian.
# Usage: install_test.sh <build folder> <cmake> <cpack>
set -uo pipefail

build=$1
cmake=$2
cpack=$3
source "$(dirname "${BASH_SOURCE[0]}")/script_test.sh"

usr="$work/usr"
if ! "$cmake" --install "$build" --prefix "$usr" >"$work/install.log" 2>&1; then
  cat "$work/install.log" >&2
  fail "cmake --install failed"
fi

program="$usr/lib/helmwise/helmwise"
[ -x "$program" ] || fail "no executable at lib/helmwise/helmwise"
[ -f "$usr/lib/helmwise/helmwise-window.so" ] || fail "no window module beside the executable"
[ -L "$usr/bin/helmwise" ] && [ "$(readlink -f "$usr/bin/helmwise")" = "$(readlink -f "$program")" ] ||
  fail "bin/helmwise is not a link to the executable"
for size in 32 48 64 128 256; do
  [ -f "$usr/share/icons/hicolor/${size}x${size}/apps/cn.orvanta.helmwise.png" ] || fail "no ${size}px icon"
done
desktop-file-validate "$usr/share/applications/cn.orvanta.helmwise.desktop" >"$work/desktop.log" 2>&1 &&
  [ ! -s "$work/desktop.log" ] || fail "the desktop entry does not validate: $(cat "$work/desktop.log")"
appstreamcli validate --no-net --pedantic "$usr/share/metainfo/cn.orvanta.helmwise.metainfo.xml" \
  >"$work/metainfo.log" 2>&1 || fail "the metainfo does not validate: $(cat "$work/metainfo.log")"

grep -qx "StartupWMClass=cn.orvanta.helmwise" "$usr/share/applications/cn.orvanta.helmwise.desktop" ||
  fail "the desktop entry does not name the window's class"

# Position-independent, with full RELRO (bound at load, then read-only), on
# the system's shared libcrypto and C++ runtime, whose security updates
# reach it.
for binary in "$program" "$usr/lib/helmwise/helmwise-window.so"; do
  name=${binary##*/}
  readelf -lW "$binary" | grep -q "GNU_RELRO" || fail "$name has no RELRO segment"
  readelf -dW "$binary" | grep -Eq "\(FLAGS\).*BIND_NOW|\(FLAGS_1\).*NOW" || fail "$name is not bound at load"
done
readelf -hW "$program" | grep -q "Type:.*DYN" && readelf -dW "$program" | grep -q "(FLAGS_1).*PIE" ||
  fail "the executable is not position-independent"
libraries=$(ldd "$program")
for library in libcrypto.so.3 libstdc++.so.6; do
  grep -q "$library => /" <<<"$libraries" || fail "the executable does not load the system's $library: $libraries"
done

# The token helper, started through the link as Codex starts it.
printf 'sk-installed-1' >"$work/key"
printf '{"tokenMode":"static","keyPath":"%s","secretStorage":"plain"}' "$work/key" >"$work/state.json"
out=$("$usr/bin/helmwise" --helmwise-token-helper "$work/state.json" 2>"$work/helper.err")
code=$?
[ "$code" -eq 0 ] && [ "$out" = "sk-installed-1" ] ||
  fail "the installed token helper answered $code, '$out': $(cat "$work/helper.err")"

# Without a display the program gets as far as the window: its module was
# found beside the executable's real path.
mkdir -p "$work/home" -m 0700
env -u DISPLAY -u WAYLAND_DISPLAY HOME="$work/home" XDG_RUNTIME_DIR="$work/home" \
  XDG_DATA_HOME="$work/home/data" LOCALAPPDATA= timeout 60 "$usr/bin/helmwise" 2>"$work/app.err"
grep -q "cannot open the display" "$work/app.err" || fail "the installed program did not reach its window: $(cat "$work/app.err")"

if "$cpack" -G DEB -B "$work/package" --config "$build/CPackConfig.cmake" >"$work/cpack.log" 2>&1; then
  deb=$(ls "$work"/package/helmwise_*.deb)
  depends=$(dpkg-deb -f "$deb" Depends)
  for library in libc6 libstdc++6 libcurl4 libgtk-3-0 libwebkit2gtk-4.1-0; do
    [[ ", $depends," == *", $library "* ]] || fail "the package does not depend on $library: $depends"
  done
  listing=$(dpkg-deb -c "$deb")
  for entry in "./usr/lib/helmwise/helmwise" "./usr/lib/helmwise/helmwise-window.so" \
    "./usr/bin/helmwise -> ../lib/helmwise/helmwise" "./usr/share/applications/cn.orvanta.helmwise.desktop" \
    "./usr/share/man/man1/helmwise.1.gz" "./usr/share/doc/helmwise/copyright" \
    "./usr/share/doc/helmwise/changelog.gz"; do
    grep -qF -- " $entry" <<<"$listing" || fail "the package does not hold $entry"
  done
  # The program's folder is no library path: nothing to run at install.
  scripts=$(dpkg-deb --ctrl-tarfile "$deb" | tar -t | grep -E 'post|pre' || true)
  [ -z "$scripts" ] || fail "the package runs maintainer scripts: $scripts"
  # lintian, pedantic, with its information and experimental tags: nothing
  # but one tag of information, left on purpose: executable-in-usr-lib (the
  # program lives in its own folder, whose path Codex's settings name).
  if ! command -v lintian >/dev/null; then
    fail "lintian is missing: run scripts/install-deps"
  else
    lintian --pedantic --display-info --display-experimental --tag-display-limit 0 \
      --suppress-tags executable-in-usr-lib "$deb" >"$work/lintian.log" 2>&1
    code=$?
    tags=$(grep -E "^[A-Z]: " "$work/lintian.log")
    [ "$code" -eq 0 ] && [ -z "$tags" ] || fail "lintian (exit $code) reports: $(cat "$work/lintian.log")"
  fi
else
  cat "$work/cpack.log" >&2
  fail "cpack failed"
fi

finish "install: laid out, validated, token helper and window module reached, package made"
