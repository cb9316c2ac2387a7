# Shared by the bin/ commands: where the build and the Wine prefix live, and
# an X display (a private Xvfb when none is set). Each command that runs Wine
# sets vexor_kind first and gets a Wine prefix of its own, so that one ending
# its Wine processes never touches another's: bin/hostsim and bin/test can run
# side by side. bin/install runs no Wine program and sets none.
root=$(CDPATH='' cd -- "$(dirname -- "${BASH_SOURCE[0]}")/.." && pwd)
source "$root/bin/python-prefix"
build="${VEXOR_BUILD:-$root/build}"
if [ -n "${vexor_kind:-}" ]; then
  export WINEPREFIX="${WINEPREFIX:-$build/wineprefix-$vexor_kind}"
  export WINEDEBUG="${WINEDEBUG:--all}"
  overrides="mscoree,mshtml="
  # The tests see no sound or MIDI device, whatever the machine has: the
  # stand-in host's MIDI panel is always there for them. Without ALSA's
  # devices Wine's ALSA driver finds nothing either, and only fills standard
  # error with ALSA's complaints.
  if [ "$vexor_kind" = test ] || [ ! -e /dev/snd ]; then overrides+=";winealsa.drv="; fi
  export WINEDLLOVERRIDES="${WINEDLLOVERRIDES:-$overrides}"
fi

# Configures (the first time, and when setup's CPython moved) and builds;
# progress and errors go to standard error, so that a command's own output
# stays as it is. A build from scratch takes a minute or more: it says so,
# and how long it took.
vexor_build() {
  mkdir -p "$build"
  local configured="" start=$SECONDS
  # Configured again when setup's CPython moved (a new version or options).
  if ! grep -qxF "PYTHON_PREFIX:PATH=$python_prefix" "$build/CMakeCache.txt" 2>/dev/null; then
    configured=1
    echo "build: configuring and building into $build (a minute or more; log: $build/build.log)" >&2
    CXX=wineg++ CXXFLAGS=-m32 LDFLAGS=-m32 cmake -S "$root" -B "$build" -DPYTHON_PREFIX="$python_prefix" \
      >"$build/configure.log" 2>&1 \
      || { cat "$build/configure.log" >&2; return 1; }
  fi
  cmake --build "$build" -j "$(nproc)" >"$build/build.log" 2>&1 \
    || { grep -E 'error|Error' "$build/build.log" | head -n 40 >&2; return 1; }
  local took=$((SECONDS - start))
  # Later builds speak only when they took a while.
  if [ -n "$configured" ] || [ "$took" -ge 10 ]; then echo "build: built in ${took} s" >&2; fi
}

# Every command that runs Wine holds its prefix while it runs: a holder
# process keeps a shared lock on $WINEPREFIX/.users (an exclusive one while
# the prefix is made), and the last command to let go ends the prefix's Wine
# processes; one still running keeps them. Two bin/hostsim runs share a
# prefix, so neither may end the other's wineserver. The lock lives in the
# holder alone: a Wine process that inherited it would keep it for good.
vexor_hold_prefix() {  # -s or -x
  local ready _
  exec {ready}< <(exec 9>"$WINEPREFIX/.users" 2>/dev/null; flock "$1" 9 && echo held
                  while kill -0 $$ 2>/dev/null; do sleep 1 9>&-; done)
  vexor_holder=$!
  read -r -u "$ready" _ || true
  exec {ready}<&-
}

vexor_let_go_of_prefix() {
  [ -n "${vexor_holder:-}" ] || return 0
  kill "$vexor_holder" 2>/dev/null || true
  wait "$vexor_holder" 2>/dev/null || true
  vexor_holder=""
}

vexor_wineprefix() {
  mkdir -p "$WINEPREFIX"
  if [ ! -f "$WINEPREFIX/system.reg" ]; then
    vexor_hold_prefix -x
  fi
  if [ ! -f "$WINEPREFIX/system.reg" ]; then
    local start=$SECONDS
    echo "$vexor_kind: making the Wine prefix $WINEPREFIX (once; about 10 s)" >&2
    wineboot -i >/dev/null 2>&1 || true
    # A new prefix is still being set up after wineboot returns; message boxes
    # fail to open (invalid window handle) until its processes have ended.
    wineserver -w 2>/dev/null || true
    # The tests' and benchmarks' private X display has no window manager:
    # Wine then manages the windows itself instead of waiting for one.
    if [ "$vexor_kind" != hostsim ]; then
      wine reg add 'HKCU\Software\Wine\X11 Driver' /v Managed /d N /f >/dev/null 2>&1 || true
      wineserver -w 2>/dev/null || true
    fi
    echo "$vexor_kind: Wine prefix made in $((SECONDS - start)) s" >&2
  fi
  vexor_let_go_of_prefix
  vexor_hold_prefix -s
}

# Starts a private Xvfb unless DISPLAY is set; vexor_stop_display ends it.
vexor_display() {
  [ -n "${DISPLAY:-}" ] && return 0
  # Xvfb picks a free display itself and tells its number: runs started at
  # the same moment never share one.
  local fifo n=""
  fifo=$(mktemp -u "${TMPDIR:-/tmp}/vexor-display.XXXXXX")
  mkfifo "$fifo"
  Xvfb -displayfd 3 -screen 0 1280x1024x24 -nolisten tcp 3>"$fifo" >/dev/null 2>&1 &
  vexor_xvfb=$!
  read -r -t 20 n <"$fifo" || true
  rm -f "$fifo"
  if [ -z "$n" ]; then
    echo "no X display could be started" >&2
    return 1
  fi
  export DISPLAY=":$n"
}

vexor_stop_display() {
  if [ -n "${vexor_holder:-}" ]; then
    vexor_let_go_of_prefix
    flock -xn -o "$WINEPREFIX/.users" wineserver -k 2>/dev/null || true
  fi
  [ -n "${vexor_xvfb:-}" ] && kill "$vexor_xvfb" 2>/dev/null
  return 0
}
