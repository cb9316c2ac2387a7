#!/usr/bin/env bash
# The machine installed into a host folder by bin/install and driven by Windows
# programs that know nothing of Winelib: the MinGW-built stand-in host started
# through the launcher, with the MinGW-built helper library double beside it.
#   InstallTest.sh SOURCE_DIR BUILD_DIR WINELIB_HOSTSIM MODULE PE_HELPER_DOUBLE
# Runs under the Wine prefix and X display that bin/test provides.
set -uo pipefail
source_dir=$1 build_dir=$2 winelib_hostsim=$3 module=$4 pe_helper=$5

source "$(dirname "$0")/ShellTest.sh"
# As from a fresh clone: no Wine variable set (the launcher uses bin/test's
# prefix), but the cache of setup's CPython where this run found it.
install() {
  local cache=()
  for v in VEXOR_CACHE XDG_CACHE_HOME; do [ -z "${!v:-}" ] || cache+=("$v=${!v}"); done
  env -i PATH="$PATH" HOME="$HOME" VEXOR_BUILD="$build_dir" "${cache[@]}" "$source_dir/bin/install" --no-build "$@"
}
winelib_host() { wine "$winelib_hostsim" --module "Z:$module" "$@"; }

host=$work/host
mkdir -p "$host" "$work/elsewhere"
if ! install "$host" >"$work/install.out" 2>&1; then
  cat "$work/install.out"
  echo "FAIL: bin/install into a new host folder"
  exit 1
fi
mkdir -p "$host/Gear"
cp "$pe_helper" "$host/Gear/Corvane Link.dll"
# The PE host from another folder, with no --module: it finds the stub beside itself.
pe_host() { (cd "$work/elsewhere" && "$host/run-with-vexor" "$host/hostsim.exe" "$@"); }

# info: the same description, byte for byte.
winelib_host info >"$work/info.winelib" 2>"$work/info.err"
pe_host info >"$work/info.pe" 2>>"$work/info.err"
if [ -s "$work/info.pe" ] && cmp -s "$work/info.winelib" "$work/info.pe"; then
  pass "info of the PE host equals the Winelib host's"
else
  cat "$work/info.err"; diff "$work/info.winelib" "$work/info.pe" | head -5
  fail "info of the PE host differs from the Winelib host's"
fi

# run: the banner and the ticker's lines, as in the Winelib host.
winelib_host run "$source_dir/examples/ticker.py" --fast >"$work/run.winelib" 2>/dev/null
pe_host run "$source_dir/examples/ticker.py" --fast >"$work/run.pe" 2>"$work/run.err"
if grep -q '^Ostrel Vexor' "$work/run.pe" && grep -qx 'bar 1 beat 1 (126 BPM)' "$work/run.pe" &&
   grep -qx 'bar 1 beat 2 (126 BPM)' "$work/run.pe" && cmp -s "$work/run.winelib" "$work/run.pe"; then
  pass "the PE host runs the ticker: banner and its lines"
else
  cat "$work/run.err" "$work/run.pe"
  fail "the PE host's run of the ticker"
fi

# Without a display the host says so, and why it needs one.
(export -n DISPLAY; unset DISPLAY; pe_host run "$source_dir/examples/ticker.py" --fast) >/dev/null 2>"$work/nodisplay.err"
status=$?
if [ $status -eq 2 ] && grep -q '^hostsim: no display: ' "$work/nodisplay.err"; then
  pass "the PE host without a display: $(head -n 1 "$work/nodisplay.err")"
else
  cat "$work/nodisplay.err"
  fail "the PE host without a display: status $status"
fi

# The installed machine runs on the runtime installed beside it.
printf 'import sys, json\nprint("prefix", sys.prefix)\nprint("json", json.dumps([1]))\n' >"$work/prefix.py"
pe_host run "$work/prefix.py" --fast --ticks 3 >"$work/prefix.out" 2>"$work/prefix.err"
if grep -qx "prefix $host/Gear/Generators/Vexor" "$work/prefix.out" && grep -qx 'json \[1\]' "$work/prefix.out"; then
  pass "the installed machine's Python is the one installed in the host folder"
else
  cat "$work/prefix.err" "$work/prefix.out"
  fail "sys.prefix of the installed machine"
fi

# A song saved by the PE host loads in the Winelib host and back, same bytes.
# The script binds a controller and keeps a fixed state, so every save is equal.
cat >"$work/keeper.py" <<'EOF'
import buzz
state = ("kept", 3, [1, 2])
if buzz.GetPeerCtrlTarget(0) is None:
    buzz.SetPeerCtrlName(0, "Cutoff")
    buzz.SetPeerCtrlTarget(0, buzz.GetMachine("Synth"), buzz.P_GLOBAL, 1)
def on_load(saved):
    global state
    state = saved
    print("loaded", saved)
buzz.SetEventTarget("OnSave", lambda: state)
buzz.SetEventTarget("OnLoad", on_load)
EOF
export CORVANE_LINK_LOG=$work/helper.log
pe_host run "$work/keeper.py" --fast --ticks 3 --save "$work/song.pe" >/dev/null 2>"$work/song.err"
unset CORVANE_LINK_LOG
winelib_host run --song "$work/song.pe" --fast --ticks 3 --save "$work/song.winelib" \
  >"$work/song.winelib.out" 2>>"$work/song.err"
pe_host run --song "$work/song.winelib" --fast --ticks 3 --save "$work/song.back" \
  >"$work/song.back.out" 2>>"$work/song.err"
loaded="loaded ('kept', 3, [1, 2])"
if [ -s "$work/song.pe" ] && cmp -s "$work/song.pe" "$work/song.winelib" &&
   cmp -s "$work/song.pe" "$work/song.back" &&
   grep -qxF "$loaded" "$work/song.winelib.out" && grep -qxF "$loaded" "$work/song.back.out"; then
  pass "a song goes from the PE host to the Winelib host and back unchanged"
else
  cat "$work/song.err" "$work/song.winelib.out" "$work/song.back.out"
  ls -l "$work"/song.*
  fail "song round trip between the PE and the Winelib host"
fi

# The PE helper double heard of the callbacks and of the binding to Synth's
# global parameter 1 (group 1, combined index 1, track -1).
if [ -f "$work/helper.log" ] && grep -q '^add ' "$work/helper.log" &&
   grep -E '^set \S+ \S+ Cutoff \S+ 1 1 -1$' "$work/helper.log" | grep -qv ' 0+ 1 1 -1$' &&
   grep -q '^remove ' "$work/helper.log"; then
  pass "the PE helper double records the machine's notices"
else
  head -n 5 "$work/helper.log" 2>/dev/null
  fail "the PE helper double's record"
fi

# bin/install refuses, with a message and a non-zero status, and leaves the folder alone.
refuses() {  # refuses WHAT HOSTDIR FILE_THAT_MUST_STAY
  local what=$1 dir=$2 keep=${3:-} before=""
  [ -n "$keep" ] && before=$(sha256sum <"$keep")
  if install "$dir" >"$work/refusal.out" 2>&1; then
    fail "bin/install accepted $what"
  elif ! grep -q '^install: ' "$work/refusal.out"; then
    fail "bin/install refused $what without saying why"
  elif [ -n "$keep" ] && [ "$before" != "$(sha256sum <"$keep")" ]; then
    fail "bin/install changed $keep while refusing $what"
  else
    pass "bin/install refuses $what: $(head -n 1 "$work/refusal.out")"
  fi
}
foreign=$work/foreign
mkdir -p "$foreign/Gear/Generators"
echo "another machine" >"$foreign/Gear/Generators/Vexor.dll"
refuses "a Vexor.dll it did not write" "$foreign" "$foreign/Gear/Generators/Vexor.dll"
[ -e "$foreign/run-with-vexor" ] && fail "bin/install wrote a launcher while refusing"
refuses "a folder that does not exist" "$work/missing"
echo "a file" >"$work/plain"
refuses "a file for a folder" "$work/plain"
printf 'changed by the user' >>"$host/hostsim.exe"
refuses "a file of its own that was changed since" "$host" "$host/hostsim.exe"

# Folders that no Windows program could be run from are refused, and nothing
# is made anywhere: a name ending in a newline once installed into the name
# without it.
names=$work/names
mkdir "$names"
for name in $'ends-in-newline\n' $'new\nline' 'a<b' 'a>b' 'a|b' 'a"b' 'a?b' 'a*b' 'a\b' 'a:b' 'dot.'; do
  mkdir "$names/$name"
  refuses "a folder named $(printf '%q' "$name")" "$names/$name"
done
left=$(find "$names" -mindepth 2; find "$names" -mindepth 1 -maxdepth 1 -name ends-in-newline)
[ -z "$left" ] || fail "bin/install wrote while refusing a folder name: $left"

# Links planted at names it once wrote through, and linked folders: nothing
# is written outside the host folder.
cp "$build_dir/windows/hostsim.exe" "$host/hostsim.exe"  # as installed, before the change above
outside=$work/outside
mkdir "$outside"
planted=(hostsim.exe.installing run-with-vexor.installing Gear/Generators/Vexor.dll.installing
         Gear/Generators/Vexor/vexor.dll.so.installing Gear/Generators/Vexor/installed-files.new)
for ((i = 0; i < ${#planted[@]}; i++)); do ln -s "$outside/file$i" "$host/${planted[i]}"; done
if install "$host" >"$work/planted.out" 2>&1 && [ -z "$(ls -A "$outside")" ] &&
   cmp -s "$build_dir/windows/hostsim.exe" "$host/hostsim.exe"; then
  pass "bin/install writes through no link planted in the host folder"
else
  cat "$work/planted.out"; ls -lA "$outside"
  fail "bin/install and links planted in the host folder"
fi
for ((i = 0; i < ${#planted[@]}; i++)); do rm "$host/${planted[i]}"; done
linked=$work/linked
mkdir -p "$linked" "$outside/Gear"
ln -s "$outside/Gear" "$linked/Gear"
refuses "a Gear folder that is a link" "$linked"
manifest=$host/Gear/Generators/Vexor/installed-files
mv "$manifest" "$outside/installed-files"
ln -s "$outside/installed-files" "$manifest"
refuses "a list of installed files that is a link" "$host" "$outside/installed-files"
rm "$manifest"
mv "$outside/installed-files" "$manifest"
[ -z "$(find "$outside" -mindepth 1 -not -name installed-files -not -name Gear)" ] ||
  fail "bin/install wrote outside the host folder: $(find "$outside" -mindepth 1)"

# A folder name with spaces is fine, and the launcher started through a link
# from elsewhere still finds its own folder.
spaced="$work/a host folder"
mkdir -p "$spaced" "$work/links"
ln -s "$spaced/run-with-vexor" "$work/links/run-with-vexor"
if install "$spaced" >"$work/spaced.out" 2>&1 &&
   (cd "$work/elsewhere" && "$work/links/run-with-vexor" "$spaced/hostsim.exe" info) >"$work/info.linked" 2>&1 &&
   cmp -s "$work/info.winelib" "$work/info.linked"; then
  pass "the launcher, started through a link, runs the host of a folder with spaces"
else
  cat "$work/spaced.out" "$work/info.linked"
  fail "the launcher through a link, in a folder with spaces"
fi

# Run again over an older install of its own, it updates every file.
old_build=$work/old-build
mkdir -p "$old_build/windows"
for f in Vexor.dll Vexor.dll.so windows/hostsim.exe; do echo "old $f" >"$old_build/$f"; done
updated=$work/updated
mkdir "$updated"
if VEXOR_BUILD=$old_build "$source_dir/bin/install" --no-build "$updated" >/dev/null &&
   install "$updated" >/dev/null && install "$updated" >/dev/null &&
   cmp -s "$build_dir/Vexor.dll" "$updated/Gear/Generators/Vexor.dll" &&
   cmp -s "$build_dir/Vexor.dll.so" "$updated/Gear/Generators/Vexor/vexor.dll.so" &&
   cmp -s "$build_dir/windows/hostsim.exe" "$updated/hostsim.exe"; then
  pass "bin/install run again updates its own files"
else
  fail "bin/install over its own older files"
fi

[ "$failures" -eq 0 ]
