#!/usr/bin/env bash
# Installs the Debian packages the build, the tests and the demo need, when any is missing.
# Run as root, or as a user who has sudo: then only the installing goes through sudo. A user
# without sudo is told what to install.
set -euo pipefail

source "$(dirname "$0")/as-root.sh"

packages=(
    cmake ninja-build g++ pkg-config
    qtbase5-dev qtbase5-dev-tools qttools5-dev-tools qttranslations5-l10n locales
    nlohmann-json3-dev libxxhash-dev libssl-dev
    googletest libgtest-dev
    xvfb xauth imagemagick python3-xlib tesseract-ocr tesseract-ocr-eng tesseract-ocr-rus
    clang libclang-rt-14-dev
    g++-mingw-w64-x86-64-posix binutils-mingw-w64-x86-64 wine wine64
    xdelta3 python3 time procps osslsigncode openssl
)

# The window's tests run once more with a Russian system language, which needs its locale.
locale=ru_RU.UTF-8

missing=()
for p in "${packages[@]}"; do
    status=$(dpkg-query -W -f='${Status}' "$p" 2>/dev/null || true)
    [[ "$status" == "install ok installed" ]] || missing+=("$p")
done

have_locale() {
    locale -a 2>/dev/null | grep -qixF "${locale/UTF-8/utf8}"
}

make_locale() {
    have_locale && return 0
    if ! can_be_root; then
        echo "Missing locale $locale: make it as root with: localedef -i ru_RU -f UTF-8 $locale" >&2
        return 1
    fi
    echo "Making the locale $locale"
    as_root localedef -i ru_RU -f UTF-8 "$locale"
}

if ((${#missing[@]} == 0)); then
    make_locale
    exit
fi

if ! can_be_root; then
    echo "Missing Debian packages: ${missing[*]}" >&2
    echo "There is no sudo here: install them as root (su -) with:" >&2
    echo "  apt-get update && apt-get install -y ${missing[*]}" >&2
    exit 1
fi

echo "Installing: ${missing[*]}"
as_root env DEBIAN_FRONTEND=noninteractive apt-get update -q
as_root env DEBIAN_FRONTEND=noninteractive apt-get install -y -q "${missing[@]}"
make_locale
