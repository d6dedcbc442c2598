#!/usr/bin/env bash
# The players' program as a publisher makes it (tests/e2e/test_release.py): scripts/build-windows.sh
# with a release key, a throwaway code-signing certificate and another version, checked file by
# file and then under Wine. Also the development build's zip, which must say it is unsigned.
#   QDT_RELEASE_TEST_TIMEOUT   seconds the whole module may take (default 2400)
set -uo pipefail
root="$(cd "$(dirname "$0")/../.." && pwd)"
limit="${QDT_RELEASE_TEST_TIMEOUT:-2400}"

# quietly COMMAND...: runs a build step, showing its output only when it fails.
quietly() {
    local log
    log=$(mktemp)
    if ! "$@" >"$log" 2>&1; then
        tail -n 60 "$log"
        rm -f "$log"
        echo "windows-release: failed: $*" >&2
        return 1
    fi
    rm -f "$log"
}

"$root/scripts/setup.sh" || exit 1
if [[ -x "$root/build/tests/qdt-sandbox-data" && -f "$root/build/build.ninja" ]]; then
    quietly cmake --build "$root/build" --target qdt-sandbox-data quen-dara-patch || exit 1
else
    quietly "$root/scripts/build.sh" "$root/build" || exit 1
fi
qt=$("$root/scripts/build-windows-qt.sh" | tail -n 1) || exit 1
if ! grep -qxF "QDT_WINDOWS_QT:PATH=$qt" "$root/build-mingw/CMakeCache.txt" 2>/dev/null ||
    [[ ! -f "$root/build-mingw/build.ninja" ]]; then
    quietly cmake -S "$root" -B "$root/build-mingw" -G Ninja -DCMAKE_BUILD_TYPE=RelWithDebInfo \
        -DCMAKE_TOOLCHAIN_FILE="$root/cmake/mingw-w64.cmake" -DQDT_WINDOWS_QT="$qt" \
        -DQDT_BUILD_BENCH=OFF || exit 1
fi
# The window built with tests tells where its buttons are; the fake game plays the game.
quietly cmake --build "$root/build-mingw" --target qdt-fake-game QuenDaraTranslation || exit 1

failed=0
total=0
# The development build (no keys): its zip and last line say it is not for players.
total=$((total + 1))
dev_log=$(mktemp)
if bash "$root/scripts/build-windows.sh" >"$dev_log" 2>&1 &&
    tail -n 1 "$dev_log" | grep -q "UNSIGNED DEVELOPMENT BUILD: .*-UNSIGNED-development-only\.zip$" &&
    grep -q "NO RELEASE KEYS" "$dev_log" &&
    (cd "$root/build-windows/release" && ls *-UNSIGNED-development-only.zip >/dev/null &&
        sha256sum --quiet -c SHA256SUMS); then
    echo "ok   the development zip is marked unsigned, and SHA256SUMS matches it"
else
    tail -n 20 "$dev_log"
    echo "FAIL the development zip is marked unsigned, and SHA256SUMS matches it"
    failed=$((failed + 1))
fi
rm -f "$dev_log"

parent=$(mktemp -d /tmp/qdt-windows-release.XXXXXX)
cleanup() {
    local prefix
    for prefix in "$parent"/*/wineprefix; do
        [[ -d "$prefix" ]] || continue
        WINEPREFIX="$prefix" timeout 30 wineserver -k >/dev/null 2>&1
    done
    rm -rf "$parent"
}
trap cleanup EXIT

export QDT_BUILD_DIR="$root/build"
export QDT_WINDOWS_TEST_PROGRAM="$root/build-mingw/app/QuenDaraTranslation.exe"
export QDT_WINDOWS_FAKE_GAME="$root/build-mingw/tests/qdt-fake-game.exe"
export PYTHONDONTWRITEBYTECODE=1
cd "$root/tests/e2e" || exit 1
log=$(mktemp)
TMPDIR="$parent" timeout -k 20 "$limit" /usr/bin/python3 test_release.py 2>&1 | tee "$log"
rc=${PIPESTATUS[0]}
line=$(grep -E '^[0-9]+% tests passed, [0-9]+ tests? failed out of [0-9]+' "$log" | tail -n 1)
rm -f "$log"
if [[ -n "$line" ]]; then
    total=$((total + $(sed -E 's/.* out of ([0-9]+).*/\1/' <<<"$line")))
    failed=$((failed + $(sed -E 's/.*passed, ([0-9]+) tests? failed.*/\1/' <<<"$line")))
else
    # Killed or broken before its summary: count the module as one failure.
    total=$((total + 1))
    failed=$((failed + 1))
fi
((rc == 0)) || ((failed > 0)) || failed=1
passed=$((total - failed))
percent=$(((passed * 100 + total / 2) / total))
((failed > 0 && percent > 99)) && percent=99
echo
echo "$percent% tests passed, $failed tests failed out of $total"
((failed == 0))
