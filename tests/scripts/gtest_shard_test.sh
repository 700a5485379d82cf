#!/usr/bin/env bash
# gtest-shard's shares of a real test program: together they run each test the
# filter selects exactly once, parameterized ones included, and no other.
# Usage: gtest_shard_test.sh <gtest-shard> <test program>
set -uo pipefail

shard=$1 program=$2
filter='-Table/UrlNormalisation.ParsesToTheCanonicalForm/1*'
work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT

"$program" --gtest_list_tests --gtest_filter="$filter" |
  awk '/^[^ ]/ { suite = $1 } /^  [^ ]/ { print suite $1 }' | sort >"$work/wanted"
for share in 1 2 3; do
  "$shard" "$program" 3 "$share" "$filter" >"$work/out.$share" || {
    echo "share $share of 3 failed:"
    cat "$work/out.$share"
    exit 1
  }
done
sed -n 's/^\[ RUN      \] //p' "$work"/out.* | sort >"$work/ran"

if [ "$(wc -l <"$work/wanted")" -lt 20 ] || ! grep -q '/' "$work/wanted"; then
  echo "the program lists too few tests, or none with a parameter, to tell"
  exit 1
fi
if ! cmp -s "$work/wanted" "$work/ran"; then
  echo "the shares ran other tests than the filter selects:"
  diff "$work/wanted" "$work/ran"
  exit 1
fi
echo "3 shares ran the $(wc -l <"$work/wanted") selected tests once each"
