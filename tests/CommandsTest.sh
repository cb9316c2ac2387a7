#!/usr/bin/env bash
# The commands of bin/ as a newcomer meets them: each answers --help with its
# usage and a wrong argument with its usage and status 2, doing nothing else;
# two stand-in hosts started side by side on one new Wine prefix both make it
# through, whichever ends first; a command line too long for Windows is said.
#   CommandsTest.sh SOURCE_DIR BUILD_DIR
# Runs under the X display that bin/test provides.
set -uo pipefail
source_dir=$1 build_dir=$2

source "$(dirname "$0")/ShellTest.sh"
# The last run ended with status 2 and said, first on standard error, what
# matches the pattern: passes as $1, else fails with what it said.
refused() {
  if [ $status -eq 2 ] && grep -q "$2" "$work/err"; then
    pass "$1: $(head -n 1 "$work/err" | cut -c1-80)"
  else
    fail "$1: status $status"; tail -n 5 "$work/err"
  fi
}

# --help: status 0, the usage first on standard output, nothing on standard
# error (nothing set up, built or run). A wrong argument: status 2, the usage
# on standard error. bin/hostsim builds first and runs the program, which
# answers.
for command in setup test bench check install layers hostsim; do
  for case in "--help|0|out" "--bogus-option|2|err"; do
    IFS='|' read -r arg want stream <<<"$case"
    (cd "$work" && VEXOR_BUILD="$build_dir" "$source_dir/bin/$command" "$arg") >"$work/out" 2>"$work/err" </dev/null
    status=$?
    if [ $status -ne "$want" ]; then
      fail "bin/$command $arg: status $status, not $want"; head -n 5 "$work/err"
    elif ! grep -q "^usage: \(bin/\)\?$command" "$work/$stream"; then
      fail "bin/$command $arg: no usage on standard ${stream/err/error}"; head -n 5 "$work/out" "$work/err"
    elif [ "$arg" = --help ] && grep -v '^build: ' "$work/err" | grep -q .; then
      fail "bin/$command --help said more than its usage"; head -n 5 "$work/err"
    else
      pass "bin/$command $arg"
    fi
  done
done

# Two hosts at once on a Wine prefix that neither has made yet: one makes it
# while the other waits, and the one that ends first leaves the other's Wine
# processes alone, whichever it is.
export WINEPREFIX=$work/prefix
for order in "long short" "short long"; do
  pids=()
  for kind in $order; do
    ticks=$([ "$kind" = long ] && echo 40 || echo 4)
    (cd "$source_dir" && VEXOR_BUILD="$build_dir" bin/hostsim run examples/ticker.py --ticks "$ticks") \
      >"$work/$kind.out" 2>"$work/$kind.err" &
    pids+=($!)
    sleep 1
  done
  for i in 0 1; do
    wait "${pids[$i]}"
    echo $? >"$work/status.$i"
  done
  if [ "$(cat "$work/status.0" "$work/status.1")" = "$(printf '0\n0')" ] &&
     grep -qx 'hostsim: tick 40' "$work/long.err" && grep -qx 'hostsim: tick 4' "$work/short.err"; then
    pass "two hosts side by side ($order started in that order)"
  else
    fail "two hosts side by side ($order): status $(cat "$work/status.0") and $(cat "$work/status.1")"
    tail -n 5 "$work/long.err" "$work/short.err"
  fi
  if [ "$order" = "long short" ]; then
    grep -q "^hostsim: making the Wine prefix $WINEPREFIX" "$work/long.err" && pass "making the prefix is said" ||
      fail "nothing said while the prefix was made"
  fi
done

# --gui shows a window to a person: without a display it says so at once.
(cd "$source_dir" && env -u DISPLAY VEXOR_BUILD="$build_dir" timeout 60 bin/hostsim run --gui examples/ticker.py) \
  >"$work/out" 2>"$work/err"
status=$?
refused "--gui without a display" '^hostsim: no display'

# A command line longer than Windows lets a program have says so and what to
# do; the lines go through a file instead, each typed in its place.
long=$(printf 'x = 1; %.0s' $(seq 6000))
(cd "$source_dir" && VEXOR_BUILD="$build_dir" bin/hostsim run --console "$long" --ticks 3 --fast) \
  >"$work/out" 2>"$work/err"
status=$?
refused "a command line too long for Windows" '^hostsim: the command line is .* --console-file FILE'
printf '%s\nprint(x, "typed")\n' "$(printf 'x = 1; %.0s' $(seq 2800))" >"$work/lines.py"
(cd "$source_dir" && VEXOR_BUILD="$build_dir" bin/hostsim run --console "x = 0" --console-file "$work/lines.py" \
   --console "print('after the file')" --ticks 6 --fast) >"$work/out" 2>"$work/err"
status=$?
if [ $status -eq 0 ] && grep -qx '1 typed' "$work/out" && grep -qx 'after the file' "$work/out"; then
  pass "--console-file types its lines in their place"
else
  fail "--console-file: status $status"; tail -n 5 "$work/out" "$work/err"
fi

echo "$failures failed"
[ $failures -eq 0 ]
