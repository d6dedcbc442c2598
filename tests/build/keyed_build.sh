#!/usr/bin/env bash
# A build with release keys has no way around them: configuring it with the tests' state report
# (and so their key variable) fails, without the option the report is off, and the check run on
# every build without the report finds either name in a program.
#   keyed_build.sh CMAKE SOURCE_DIR TOOL
set -uo pipefail
cmake=$1 source=$2 tool=$3
work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT
faults=0
fail() { echo "FAIL: $*" >&2; faults=$((faults + 1)); }

"$tool" keygen -o "$work/release.key" >/dev/null 2>&1 || { echo "keygen failed" >&2; exit 1; }
key=$(cat "$work/release.key.pub")
options=(-G Ninja -DQDT_BUILD_TESTS=OFF -DQDT_BUILD_BENCH=OFF "-DQDT_RELEASE_KEYS=$key")

# Keys and the report asked for together: refused, with what to do instead.
if "$cmake" -S "$source" -B "$work/hooked" "${options[@]}" -DQDT_AUTOMATION_HOOK=ON \
    >"$work/hooked.log" 2>&1; then
    fail "a build with keys and the state report was configured"
fi
grep -q "DQDT_AUTOMATION_HOOK=OFF" "$work/hooked.log" ||
    fail "the refusal does not say what to do: $(tail -n 5 "$work/hooked.log")"
# Tests asked for too (their default turns the report on): still off with keys.
if ! "$cmake" -S "$source" -B "$work/keyed" "${options[@]}" -DQDT_BUILD_TESTS=ON \
    >"$work/keyed.log" 2>&1; then
    fail "a build with keys did not configure: $(tail -n 5 "$work/keyed.log")"
elif ! grep -qx "QDT_AUTOMATION_HOOK:BOOL=OFF" "$work/keyed/CMakeCache.txt"; then
    fail "a build with keys has the state report: $(grep QDT_AUTOMATION_HOOK "$work/keyed/CMakeCache.txt")"
fi
# The key variable turned on again in a configured tree: refused at the next configure.
if "$cmake" -S "$source" -B "$work/keyed" -DQDT_AUTOMATION_HOOK=ON >/dev/null 2>&1; then
    fail "a configured build with keys took the state report"
fi

# The check on finished programs: a program holding either name fails, one without passes.
check="$source/cmake/CheckNoTestHooks.cmake"
for name in QDT_AUTOMATION_STATE QDT_TEST_RELEASE_KEYS; do
    printf 'MZ\0\0%s\0rest' "$name" >"$work/program.exe"
    "$cmake" -DPROGRAM="$work/program.exe" -P "$check" >/dev/null 2>&1 &&
        fail "the check passed a program holding $name"
done
printf 'MZ\0\0QDT_RELEASE\0rest' >"$work/clean.exe"
"$cmake" -DPROGRAM="$work/clean.exe" -P "$check" >/dev/null 2>&1 ||
    fail "the check failed a program without either name"

((faults == 0)) && echo "keyed builds: all checks passed"
exit $((faults > 0))
