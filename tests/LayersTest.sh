#!/usr/bin/env bash
# bin/layers --check over a copy of the built objects, one of them replaced by
# an object that uses a symbol of another folder: a use of a folder above
# fails the check and is named, a use of one below passes, as the tree does.
#   LayersTest.sh SOURCE_DIR BUILD_DIR CXX
set -uo pipefail
source_dir=$1 build_dir=$2 cxx=$3
work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT
failures=0

# The object replaced, the symbol its code uses (declared as the tree declares
# it), whether the check passes.
cases=(
  "none|-|pass"
  "api/BuzzMachine.cpp|std::string ModuleFolder(const std::string&);|fail"
  "peer/PeerBank.cpp|void UnregisterWindowClasses();|fail"
  "script/Generation.cpp|class Vexor; std::unique_ptr<MachineWindows> MakeMachineWindows(Vexor&);|fail"
  "ui/Window.cpp|std::string ModuleFolder(const std::string&);|pass"
  "machine/Files.cpp|class BuzzMachine; BuzzMachine* CurrentBuzzMachine();|pass"
)
for case in "${cases[@]}"; do
  IFS='|' read -r object declaration expected <<<"$case"
  copy=$work/$(echo "$object" | tr / _)
  mkdir -p "$copy/CMakeFiles"
  cp -r "$build_dir/CMakeFiles/vexor_core.dir" "$copy/CMakeFiles/"
  if [ "$object" != none ]; then
    name=${declaration%%(*}
    name=${name##* }
    name=${name#\*}
    cat >"$work/planted.cpp" <<CPP
#include <memory>
#include <string>
namespace Tamsic {
class MachineWindows {};
$declaration
void* Planted() { return reinterpret_cast<void*>(&$name); }
}
CPP
    "$cxx" -m32 -c "$work/planted.cpp" -o "$copy/CMakeFiles/vexor_core.dir/$object.o" || exit 1
  fi
  if VEXOR_BUILD=$copy "$source_dir/bin/layers" --check >"$work/out" 2>&1; then got=pass; else got=fail; fi
  if [ "$got" != "$expected" ]; then
    echo "FAIL: $object using $declaration: $got, expected $expected"
    cat "$work/out"
    failures=$((failures + 1))
  elif [ "$expected" = fail ] && ! grep -q "^$object.o uses Tamsic::$name(" "$work/out"; then
    echo "FAIL: $object using $declaration: the use is not named"
    cat "$work/out"
    failures=$((failures + 1))
  else
    echo "ok: $object using $declaration: $got"
  fi
done
exit $((failures > 0))
