# Sourced by the script tests: a work folder removed at exit, `fail` to
# report a case and go on, and `finish` to end with the verdict.
work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT
failures=0

fail() {
  echo "FAIL: $*" >&2
  failures=$((failures + 1))
}

# finish <message>: exits 1 after any failure, else prints the message.
finish() {
  if [ "$failures" -ne 0 ]; then
    echo "$failures case(s) failed" >&2
    exit 1
  fi
  echo "$1"
}
