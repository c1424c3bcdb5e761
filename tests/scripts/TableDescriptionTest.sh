#!/usr/bin/env bash
# A table's orders and stored forms name its columns by name: a key naming a column its row does
# not have, a position, or another row's column fails to compile. Each case adds a small table to a
# copy of the store's table description, with one line of its own, and compiles the definitions
# made from it; the case whose line is sound compiles, so that the others fail on their line alone.
# Usage: TableDescriptionTest.sh SOURCE_DIR CXX GENERATED_INCLUDE_DIR
set -uo pipefail
source_dir="$1"
cxx="$2"
generated="$3"
work="$(mktemp -d)"
trap 'rm -rf "$work"' EXIT
mkdir -p "$work/indexdb"
description="$source_dir/platform/indexdb/IndexTables.def"

# name | the probe table's line | what the compiler says ("" when it compiles)
cases=(
  "sound order|IDX_ORDER(kByValue, \"by_value\", Unique(), kValue, kId)|"
  "order naming a missing column|IDX_ORDER(kByValue, \"by_value\", Plain(), kValue, kMissing)|use of undeclared identifier 'kMissing'"
  "order naming a column by position|IDX_ORDER(kByValue, \"by_value\", Plain(), 1)|cannot initialize an array element of type 'const I2::ProbeColumnIds::Column' with an rvalue of type 'int'"
  "order naming another row's column|IDX_ORDER(kByValue, \"by_value\", Plain(), VersionColumnIds::kOrderBy)|cannot initialize an array element of type 'const I2::ProbeColumnIds::Column' with an rvalue of type 'I2::VersionColumnIds::Column'"
  "stored form naming a missing column|IDX_COLUMN_FORM(UsuallyEqual(kValue, kMissing, \"value_unless_missing\"))|use of undeclared identifier 'kMissing'"
)

failures=0
for entry in "${cases[@]}"; do
  IFS='|' read -r name line expected <<<"$entry"
  # The probe goes after the first table, whatever the description holds after it.
  awk -v line="$line" '
    { print }
    !done && /^IDX_TABLE_END\(\)/ {
      print "IDX_ROW(Probe)"
      print "IDX_INT(kId, \"id\", Id, uint64_t)"
      print "IDX_INT(kValue, \"value\", Value, uint32_t)"
      print "IDX_ROW_END()"
      print "IDX_TABLE(Probe, Probe, \"probe\", kRowIdFirst)"
      print "IDX_ORDER(kById, \"by_id\", Plain(), kId)"
      print line
      print "IDX_TABLE_END()"
      done = 1
    }' "$description" >"$work/indexdb/IndexTables.def"
  if ! grep -q '^IDX_TABLE(Probe' "$work/indexdb/IndexTables.def"; then
    echo "FAIL: $name: the description has no table to add the probe after"
    failures=$((failures + 1))
    continue
  fi
  output="$("$cxx" -std=c++20 -fsyntax-only -I "$work" -I "$source_dir/platform" -I "$generated" \
    "$source_dir/platform/indexdb/IndexTableColumns.cpp" 2>&1)"
  status=$?
  if [ -z "$expected" ]; then
    if [ $status -ne 0 ]; then
      echo "FAIL: $name: does not compile:"
      printf '%s\n' "$output" | head -20 | sed 's/^/    /'
      failures=$((failures + 1))
    fi
  elif [ $status -eq 0 ]; then
    echo "FAIL: $name: compiles"
    failures=$((failures + 1))
  elif ! printf '%s\n' "$output" | grep -qF "$expected"; then
    echo "FAIL: $name: fails otherwise than by \"$expected\":"
    printf '%s\n' "$output" | head -20 | sed 's/^/    /'
    failures=$((failures + 1))
  fi
done
[ $failures -eq 0 ] && echo "${#cases[@]} cases as expected"
exit $((failures > 0))
