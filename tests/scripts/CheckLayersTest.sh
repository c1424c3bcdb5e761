#!/usr/bin/env bash
# scripts/check-layers over a copy of the tree: the copy as it stands passes; each include below, put
# in a file of its own, fails it (or passes, where the line allows it), and removing the file passes
# again. Works only in a temporary copy, so nothing is left in the source tree, even if killed.
# Usage: CheckLayersTest.sh SOURCE_DIR
set -uo pipefail
source_dir="$1"
copy="$(mktemp -d)"
trap 'rm -rf "$copy"' EXIT
tar -C "$source_dir" -cf - README.md src platform host tests/platform | tar -C "$copy" -xf -

failures=0
expect() {  # expect WANTED_STATUS WHAT: runs the check over the copy
  local wanted="$1" what="$2" output status
  output="$("$source_dir/scripts/check-layers" "$copy" 2>&1)"
  status=$?
  if [ "$status" -ne "$wanted" ]; then
    echo "FAIL: $what: exit status $status, expected $wanted"
    echo "$output" | sed 's/^/    /'
    failures=1
  fi
  last_output="$output"
}

expect 0 "the tree as it stands"

# file | include | expected status | why   (a failure names the file, or its folder where it has no line)
cases=(
  "src/results/LayerProbe.h|browse/QueryConverters.h|1|results lies below browse"
  "src/playback/LayerProbe.cpp|browse/QueryConverters.h|1|the write road never includes a read road"
  "src/qualify/LayerProbe.cpp|results/ResultSetCache.h|1|qualify lies below results"
  "src/core/LayerProbe.cpp|results/SessionCache.h|1|core includes no subsystem"
  "src/stubs/LayerProbe.cpp|results/ResultSetCache.h|1|stubs include only the named header of results"
  "src/stubs/LayerProbe.cpp|results/SessionCache.h|0|a header stubs' line names"
  "src/browse/LayerProbe.cpp|qualify/AclChecks.h|0|browse lies above qualify"
  "platform/framework/LayerProbe.h|dbmanager/IdxCTreeDbManager.h|1|framework never reaches the database manager"
  "platform/indexdb/LayerProbe.h|core/IdxFSApp.h|1|the platform never includes the system"
  "host/LayerProbe.cpp|core/BrowseState.h|1|the host uses only the public headers"
  "host/LayerProbe.cpp|core/IdxFSApp.h|0|a public header"
  "src/newlayer/LayerProbe.cpp|core/IdxFSApp.h|1|a folder of src/ without a line"
)
for case in "${cases[@]}"; do
  IFS='|' read -r file include wanted why <<<"$case"
  mkdir -p "$copy/$(dirname "$file")"
  printf '// probe\n#include "%s"\n' "$include" >"$copy/$file"
  expect "$wanted" "$file including $include ($why)"
  named="$file"
  [ "${file#src/newlayer/}" != "$file" ] && named="src/newlayer has no line"
  if [ "$wanted" -ne 0 ] && ! grep -qF "$named" <<<"$last_output"; then
    echo "FAIL: $file including $include: the failure does not name it"
    echo "$last_output" | sed 's/^/    /'
    failures=1
  fi
  rm -f "$copy/$file"
  rmdir "$copy/src/newlayer" 2>/dev/null
  expect 0 "after removing $file"
done

# Lines that let two folders reach each other, directly or through a third, are no layers: each
# fails, naming the folders of the cycle.
for grant in 's/^  - `src\/qualify` may include: platform, core/&, browse/' \
             's/^  - `platform\/indexdb` may include: base, messages/&, framework/'; do
  cp "$copy/README.md" "$copy/README.saved"
  sed -i "$grant" "$copy/README.md"
  expect 1 "lines with a cycle ($grant)"
  if ! grep -q "hold a cycle: .*qualify.*browse\|hold a cycle: .*indexdb.*framework\|hold a cycle: .*framework.*indexdb" <<<"$last_output"; then
    echo "FAIL: lines with a cycle ($grant): the failure does not name it"
    echo "$last_output" | sed 's/^/    /'
    failures=1
  fi
  mv "$copy/README.saved" "$copy/README.md"
done
expect 0 "the lines as they were"

# A line naming a folder that is not there fails too, so the lines and the folders stay one list.
printf '  - `src/gone` may include: platform, core\n' >>"$copy/README.md"
expect 1 "a line for a folder that does not exist"

[ "$failures" -eq 0 ] && echo "check-layers test: ok"
exit "$failures"
