#!/usr/bin/env bash
# The front end as the build stages it: every build setting the page names is
# filled in from the values given, none is left as written, and a setting
# left out stops the staging. Usage: stage_page_test.sh <source root> [<cmake>]
set -uo pipefail

source_root=$(cd "$1" && pwd)
stage="$source_root/src/desktop/stage_page.cmake"
cmake=${2:-cmake}
source "$(dirname "${BASH_SOURCE[0]}")/script_test.sh"

# Settings no real build has, so that a text written into the page by hand
# cannot pass for one filled in.
printf '[{"id":"stage-one","label":"第一步","waiting":"等待","step":"service"}]' >"$work/stages.json"
# The page's own code names, and one more that no real build has.
codes=$(grep -ho 'ERROR_CODES\.[A-Z0-9_]*' -r "$source_root/frontend" | sed 's/ERROR_CODES\.//' | sort -u)
printf '[%s"STAGE_ONLY_CODE"]' "$(printf '"%s",' $codes)" >"$work/codes.json"
if ! "$cmake" -DSOURCE="$source_root/frontend" -DDEST="$work/page" -DVERSION=7.7.7-stage \
  -DKEY_PREFIX=zq- -DGALLERY_DOMAIN=gallery.stage.test -DSETUP_STAGES_FILE="$work/stages.json" \
  -DERROR_CODES_FILE="$work/codes.json" -P "$stage"; then
  fail "staging the front end failed"
fi

if grep -rl "@HELMWISE_" "$work/page" >/dev/null; then
  fail "a build setting is left unfilled: $(grep -rl "@HELMWISE_" "$work/page")"
fi
# The gallery's name stands in the themes view's tip (the page) and in the
# loading note and download question (the view's script).
grep -q "来自 gallery.stage.test 社区画廊" "$work/page/index.html" || fail "index.html: the gallery tip"
grep -q '"gallery.stage.test"' "$work/page/views/appearance.js" || fail "appearance.js: the gallery name"
grep -q '"zq-"' "$work/page/views/setup/form.js" || fail "setup/form.js: the platform key prefix"
grep -q "styles.css?v=7.7.7-stage" "$work/page/index.html" || fail "index.html: the version"
grep -qF 'JSON.parse(`[{"id":"stage-one"' "$work/page/views/setup/stages.js" ||
  fail "setup/stages.js: the setup stages"
grep -qF '"STAGE_ONLY_CODE"]`' "$work/page/error_codes.js" || fail "error_codes.js: the error codes"

# A script that names a code the table does not hold stops the staging.
cp -r "$source_root/frontend" "$work/mistyped"
printf 'export const x = ERROR_CODES.ROUTER_TIMEUOT;\n' >>"$work/mistyped/views/setup/form.js"
if "$cmake" -DSOURCE="$work/mistyped" -DDEST="$work/mistyped-page" -DVERSION=7.7.7 -DKEY_PREFIX=zq- \
  -DGALLERY_DOMAIN=gallery.stage.test -DSETUP_STAGES_FILE="$work/stages.json" \
  -DERROR_CODES_FILE="$work/codes.json" -P "$stage" >/dev/null 2>&1; then
  fail "staging a page that names no error code succeeded"
fi
# The default gallery name written anywhere else would not follow the setting.
if grep -rl "kestrove.com" "$work/page" >/dev/null; then
  fail "the gallery's name is written in by hand: $(grep -rl "kestrove.com" "$work/page")"
fi

if "$cmake" -DSOURCE="$source_root/frontend" -DDEST="$work/short" -DVERSION=7.7.7 -DKEY_PREFIX=zq- \
  -DSETUP_STAGES_FILE="$work/stages.json" -DERROR_CODES_FILE="$work/codes.json" -P "$stage" >/dev/null 2>&1; then
  fail "staging without the gallery's name succeeded"
fi
if "$cmake" -DSOURCE="$source_root/frontend" -DDEST="$work/short" -DVERSION=7.7.7 -DKEY_PREFIX=zq- \
  -DGALLERY_DOMAIN=gallery.stage.test -DERROR_CODES_FILE="$work/codes.json" -P "$stage" >/dev/null 2>&1; then
  fail "staging without the setup stages succeeded"
fi

finish "stage_page: all cases pass"
