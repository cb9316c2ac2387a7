# What the shell tests share, sourced by each: a work folder removed at the
# exit (kept when KEEP is set), and the count of failed checks.
work=$(mktemp -d)
trap '[ -n "${KEEP:-}" ] || rm -rf "$work"' EXIT
failures=0
fail() { echo "FAIL: $*"; failures=$((failures + 1)); }
pass() { echo "ok: $*"; }
