#!/usr/bin/env bash
# Every command line that the README shows runs as printed there: taken from
# README.md itself (its indented command lines, and the `bin/hostsim run ...`
# spans of its text), each run by bash from the checkout, so that this test
# follows the README. Each must end with status 0 and print no traceback, and
# those that the README says something of must show it (the table below).
#   ReadmeTest.sh SOURCE_DIR BUILD_DIR
# Runs under the Wine prefix and X display that bin/test provides.
set -uo pipefail
source_dir=$1 build_dir=$2

source "$(dirname "$0")/ShellTest.sh"
ran=0

# What the README says a line shows: a pattern of the line, the stream and
# an extended regular expression of what must be there.
expectations=(
  'bin/hostsim run examples/ticker.py$|out|^bar 1 beat 2 \(126 BPM\)$'
  '--tempo 140@|out|^tempo now 140 BPM'
  'midi_map.py .*/learn 3|err|^hostsim: value Synth global 0 track 0 = 254$'
  'sweep.py --save|err|^hostsim: saved [0-9]+ bytes'
  'sweep.py --save|err|^hostsim: value Synth global 1 track 0 = '
  '--song |out|sweep'
  '--remove Vexor@4|err|^hostsim: remove Vexor'
  'tracks.py|out|^track 0 note = '
  'bin/install|out|^bar 1 beat 1 \(126 BPM\)$'
)

# The command lines: indented lines that start a command, without their
# comment, and the `bin/hostsim run ...` spans of the text (not the usage
# line of the Commands table, which names its options in brackets).
readme_lines() {
  sed -n 's/^    \(bin\/[a-z].*\|mkdir .*\)$/\1/p' "$source_dir/README.md" | sed 's/ *# .*$//'
  grep -o '`bin/hostsim run [^`]*`' "$source_dir/README.md" | tr -d '`' | grep -v '\['
}

while IFS= read -r line; do
  # Not run: what needs a person at the window, a placeholder for the
  # reader's own folder, and the commands that run this test or outlast it.
  case "$line" in
    *--gui*) echo "skip (a person closes the window): $line"; continue ;;
    *HOSTDIR*) echo "skip (the reader's host folder): $line"; continue ;;
    *bin/test*|*bin/bench*|*bin/check*) echo "skip (runs the tests): $line"; continue ;;
  esac
  # /tmp is shared with every other run on the machine: the line's files go
  # to a folder of this run instead.
  run=${line//\/tmp\//$work\/}
  ran=$((ran + 1))
  (cd "$source_dir" && VEXOR_BUILD="$build_dir" bash -c "$run") >"$work/out" 2>"$work/err"
  status=$?
  if [ $status -ne 0 ]; then
    fail "status $status: $line"; tail -n 20 "$work/err"; continue
  fi
  if grep -q '^Traceback' "$work/out"; then
    fail "a traceback: $line"; cat "$work/out"; continue
  fi
  shown=1
  for e in "${expectations[@]}"; do
    IFS='|' read -r pattern stream wanted <<<"$e"
    [[ $line =~ $pattern ]] || continue
    if ! grep -Eq -- "$wanted" "$work/$stream"; then
      fail "$line: no line matching '$wanted' on standard ${stream/err/error}"
      tail -n 20 "$work/$stream"
      shown=0
    fi
  done
  [ $shown = 1 ] && echo "ok: $line"
done < <(readme_lines)

[ $ran -ge 6 ] || fail "only $ran command lines found in README.md"
echo "$ran README lines run, $failures failed"
[ $failures -eq 0 ]
