#!/usr/bin/env bash
# scripts/check-layers --calls over a small tree of three folders built in a temporary directory:
# core declares an application class whose members low and high define, as the system's application
# classes are; low may use core, high may use core and low. The tree as it stands passes; each probe
# below, compiled into the tree's build, fails it (or passes, where the rules allow it), and removing
# it passes again. None of the probes includes a header of the folder it calls.
# Usage: CheckLayerCallsTest.sh SOURCE_DIR CXX
set -uo pipefail
source_dir="$1"
cxx="$2"
tree="$(mktemp -d)"
trap 'rm -rf "$tree"' EXIT
build="$tree/build"
mkdir -p "$tree/src/core" "$tree/src/low" "$tree/src/high"

cat >"$tree/README.md" <<'EOF'
## Layout
  - `src/core` may include: nothing; the floor
  - `src/low` may include: core
  - `src/high` may include: core, low
EOF
cat >"$tree/src/core/App.h" <<'EOF'
#pragma once
struct App {
    virtual ~App();
    int Base();
    int Low();                  // defined in low
    int High();                 // defined in high
    virtual int HighVirtual();  // defined in high
    virtual bool Answers() const { return false; }  // inline, and high's application replaces it
};
EOF
cat >"$tree/src/core/App.cpp" <<'EOF'
#include "core/App.h"
App::~App() = default;
int App::Base() { return 1; }
EOF
cat >"$tree/src/low/AppLow.cpp" <<'EOF'
#include "core/App.h"
int App::Low() { return Base(); }
EOF
# A step low declares and high registers: low calls it through the interface, which is no crossing.
cat >"$tree/src/low/Step.h" <<'EOF'
#pragma once
struct Step {
    virtual ~Step();
    virtual int Run() = 0;
};
int RunStep(Step& step);
EOF
cat >"$tree/src/low/Step.cpp" <<'EOF'
#include "low/Step.h"
Step::~Step() = default;
int RunStep(Step& step) { return step.Run(); }
EOF
cat >"$tree/src/high/AppHigh.cpp" <<'EOF'
#include "core/App.h"
#include "low/Step.h"
int highCount = 0;
int App::High() { return Low() + highCount; }
int App::HighVirtual() { return High(); }
struct HighStep : Step {
    int Run() override { return 2; }
};
int RunHighStep() {
    HighStep step;
    return RunStep(step);
}
struct HighApp : App {
    bool Answers() const override { return true; }
};
bool HighAnswers() { return HighApp().Answers(); }
EOF

compile() {  # compile SOURCE: into the build, where CMake would put its object
  local source="$1" folder="${1#src/}"
  mkdir -p "$build/src/CMakeFiles/probe.dir/$(dirname "$folder")"
  "$cxx" -std=c++20 -O0 -c -I "$tree/src" "$tree/$source" -o "$build/src/CMakeFiles/probe.dir/$folder.o"
}
for source in src/core/App.cpp src/low/AppLow.cpp src/low/Step.cpp src/high/AppHigh.cpp; do
  compile "$source" || { echo "FAIL: could not compile $source"; exit 1; }
done

failures=0
expect() {  # expect WANTED_STATUS WHAT: runs the check over the tree and its build
  local wanted="$1" what="$2" status
  last_output="$("$source_dir/scripts/check-layers" --calls "$build" "$tree" 2>&1)"
  status=$?
  if [ "$status" -ne "$wanted" ]; then
    echo "FAIL: $what: exit status $status, expected $wanted"
    echo "$last_output" | sed 's/^/    /'
    failures=1
  fi
}

expect 0 "the tree as it stands"

# file | code | expected status | what a failure names | why
cases=(
  'src/low/Probe.cpp|int LowProbe(App& app) { return app.High(); }|1|src/low/Probe.cpp: uses App::High() (defined in src/high)|a member defined above, called from below'
  'src/low/Probe.cpp|int LowProbe(App& app) {\n    return app.HighVirtual();\n}|1|src/low/Probe.cpp:3: calls virtual App::HighVirtual() (defined in src/high)|a virtual member defined above leaves no symbol in the caller'
  'src/core/Probe.cpp|int CoreProbe(App& app) { return app.Low(); }|1|src/core/Probe.cpp: uses App::Low() (defined in src/low)|core is the floor'
  'src/low/Probe.cpp|extern int highCount;\nint LowProbe() { return highCount; }|1|src/low/Probe.cpp: uses highCount (defined in src/high)|an object defined above'
  'src/high/Probe.cpp|int HighProbe(App& app) { return app.Low() + app.HighVirtual(); }|0||high may use low and itself'
  'src/low/Probe.cpp|bool LowProbe(const App& app) { return app.Answers(); }|0||an inline virtual member of core, which high replaces'
  'src/low/Probe.cpp|// HighVirtual() is not called here\nconst char* LowProbe() { return "HighVirtual()"; }|0||a name in a comment or a string is no call'
)
for case in "${cases[@]}"; do
  IFS='|' read -r file code wanted named why <<<"$case"
  printf '#include "core/App.h"\n%b\n' "$code" >"$tree/$file"
  compile "$file" || { echo "FAIL: could not compile $file ($why)"; failures=1; continue; }
  expect "$wanted" "$file: $why"
  if [ -n "$named" ] && ! grep -qF "$named" <<<"$last_output"; then
    echo "FAIL: $file ($why): the failure does not say \"$named\""
    echo "$last_output" | sed 's/^/    /'
    failures=1
  fi
  rm -f "$tree/$file" "$build/src/CMakeFiles/probe.dir/${file#src/}.o"
  expect 0 "after removing $file"
done

# An object whose source is gone since the build ran is not read.
printf '#include "core/App.h"\nint LowProbe(App& app) { return app.High(); }\n' >"$tree/src/low/Gone.cpp"
compile src/low/Gone.cpp || { echo "FAIL: could not compile src/low/Gone.cpp"; failures=1; }
expect 1 "a crossing, before its source goes"
rm -f "$tree/src/low/Gone.cpp"
expect 0 "the object of a source that is gone"

# Without a build to read, the check says so rather than passing.
rm -rf "$build"
mkdir -p "$build"
expect 1 "a build without objects"
grep -qF "holds no objects" <<<"$last_output" || { echo "FAIL: an empty build is not named"; failures=1; }

[ "$failures" -eq 0 ] && echo "check-layers calls test: ok"
exit "$failures"
