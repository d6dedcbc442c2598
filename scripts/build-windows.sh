#!/usr/bin/env bash
# Builds the Windows program as players get it:
#   QuenDaraTranslation.exe   the window (Qt, its Windows plugin, OpenSSL and the C/C++ runtime
#                             linked in; icon, version and administrator manifest embedded)
#   quen-dara-patch.exe       the command-line patcher
# and, in OUT/release/ (the folder to upload):
#   QuenDaraTranslation-<version>-windows-x64.zip   both programs in the folder of that name, with a
#                             short text for players (README.txt, and README.ru.txt in Russian)
#   SHA256SUMS                the zip's SHA-256, as sha256sum writes and checks it
#
# Usage: scripts/build-windows.sh [options]
#   --release-keys FILE[,FILE...]  public keys (.pub files made by "quen-dara-patch keygen") the
#                                  program accepts manifests from. Without them the program checks
#                                  no signature: such a build is for development only, and its zip
#                                  says so in its name.
#   --manifest-url URL             where the program fetches the manifest (patch.json); several
#                                  addresses separated by blanks are tried in order
#   --version MAJOR.MINOR          the program's version (default: the project's, 0.4)
#   --publisher NAME               publisher in the version information (ASCII)
#   --copyright TEXT               copyright in the version information (ASCII)
#   --report-url URL               where players report problems (http(s):// or mailto:)
#   --sign-pkcs12 FILE             Authenticode: PKCS #12 file with the code-signing key and its
#   --sign-password-file FILE        certificate chain, and a file whose first line is its password
#   --timestamp-url URL            RFC 3161 time-stamping service for the signatures (needs network)
#   --out DIR                      where to build (default: build-windows in the project)
# Builds (or reuses) the static Qt for Windows first: scripts/build-windows-qt.sh.
# Fails when an executable needs a DLL that does not come with Windows, or when a signature made
# here does not verify.
set -euo pipefail
root="$(cd "$(dirname "$0")/.." && pwd)"

die() {
    echo "build-windows: $*" >&2
    exit 1
}

out="$root/build-windows"
key_files="" manifest_url="" version="" publisher="" copyright="" report_url=""
pkcs12="" password_file="" timestamp_url=""
while (($#)); do
    option=$1
    case "$option" in
    -h | --help)
        sed -n '2,/^set -euo/p' "$0" | sed '$d' | sed 's/^# \{0,1\}//'
        exit 0
        ;;
    --release-keys | --manifest-url | --version | --publisher | --copyright | --report-url | \
        --sign-pkcs12 | --sign-password-file | --timestamp-url | --out)
        (($# >= 2)) || die "$option needs a value"
        value=$2
        shift 2
        ;;
    *) die "unknown option $option (see --help)" ;;
    esac
    case "$option" in
    --release-keys) key_files=$value ;;
    --manifest-url) manifest_url=$value ;;
    --version) version=$value ;;
    --publisher) publisher=$value ;;
    --copyright) copyright=$value ;;
    --report-url) report_url=$value ;;
    --sign-pkcs12) pkcs12=$value ;;
    --sign-password-file) password_file=$value ;;
    --timestamp-url) timestamp_url=$value ;;
    --out) out=$(realpath -m -- "$value") ;;
    esac
done
tree="$out/cmake"

# The keys: each file one base64 Ed25519 public key, as keygen writes KEY.pub.
keys=()
if [[ -n "$key_files" ]]; then
    IFS=, read -r -a files <<<"$key_files"
    for f in "${files[@]}"; do
        [[ -f "$f" && -r "$f" ]] || die "--release-keys: $f is no readable file"
        grep -q 'PRIVATE KEY' "$f" &&
            die "--release-keys: $f is a secret key; give its public key ($f.pub) and keep the secret key out of every build"
        key=$(tr -d ' \t\r' <"$f" | sed '/^$/d')
        [[ $(wc -l <<<"$key") -eq 1 && "$key" =~ ^[A-Za-z0-9+/]{42}[AEIMQUYcgkosw048]=$ ]] ||
            die "--release-keys: $f holds no public key as \"quen-dara-patch keygen\" writes it (one base64 line)"
        keys+=("$key")
    done
fi
# One address, or several separated by blanks (mirrors, tried in order).
read -r -a manifest_urls <<<"$manifest_url"
for address in "${manifest_urls[@]}"; do
    [[ "$address" =~ ^https?://[^/?#[:space:]]+(/[^[:space:]]*)?$ ]] ||
        die "--manifest-url: \"$address\" is no http:// or https:// address"
done
if [[ -n "$version" && ! "$version" =~ ^(0|[1-9][0-9]{0,4})\.(0|[1-9][0-9]{0,2})$ ]]; then
    die "--version: \"$version\" is no MAJOR.MINOR (for example 0.5)"
fi
if [[ -n "$pkcs12$password_file" ]]; then
    [[ -n "$pkcs12" && -n "$password_file" ]] ||
        die "--sign-pkcs12 and --sign-password-file go together"
    [[ -f "$pkcs12" && -r "$pkcs12" ]] || die "--sign-pkcs12: $pkcs12 is no readable file"
    [[ -f "$password_file" && -r "$password_file" ]] ||
        die "--sign-password-file: $password_file is no readable file"
    command -v osslsigncode >/dev/null || die "osslsigncode is missing (Debian: osslsigncode)"
    # The chain in the PKCS #12 file must open with this password before anything is built.
    openssl pkcs12 -in "$pkcs12" -passin "file:$password_file" -nokeys -noout 2>/dev/null ||
        openssl pkcs12 -legacy -in "$pkcs12" -passin "file:$password_file" -nokeys -noout 2>/dev/null ||
        die "--sign-pkcs12: $pkcs12 does not open with the password in $password_file"
    # What Windows will check of the certificate, told now rather than by players later.
    leaf=$(openssl pkcs12 -in "$pkcs12" -passin "file:$password_file" -nokeys -clcerts 2>/dev/null ||
        openssl pkcs12 -legacy -in "$pkcs12" -passin "file:$password_file" -nokeys -clcerts 2>/dev/null)
    openssl x509 -noout -ext extendedKeyUsage <<<"$leaf" 2>/dev/null | grep -q "Code Signing" ||
        die "--sign-pkcs12: the certificate in $pkcs12 is not for code signing (no Code Signing in its extended key usage)"
    openssl x509 -noout -checkend 0 <<<"$leaf" >/dev/null 2>&1 ||
        die "--sign-pkcs12: the certificate in $pkcs12 has expired (or is not valid yet)"
elif [[ -n "$timestamp_url" ]]; then
    die "--timestamp-url belongs to a signed build (--sign-pkcs12)"
fi
if [[ -n "$timestamp_url" && ! "$timestamp_url" =~ ^https?://[^[:space:]]+$ ]]; then
    die "--timestamp-url: \"$timestamp_url\" is no http:// or https:// address"
fi

"$root/scripts/setup.sh"
qt=$("$root/scripts/build-windows-qt.sh" | tail -n 1)

# Every setting is given each time, so that nothing of an earlier build's cache (its keys above
# all) survives into this one.
joined_keys=$(IFS=,; echo "${keys[*]}")
settings=(
    -DQDT_RELEASE_KEYS="$joined_keys"
    -DQDT_VERSION="${version:-0.4}"
    -DQDT_REPORT_URL="$report_url"
)
[[ -n "$manifest_url" ]] && settings+=(-DQDT_MANIFEST_URL="$manifest_url")
[[ -n "$publisher" ]] && settings+=(-DQDT_PUBLISHER="$publisher")
[[ -n "$copyright" ]] && settings+=(-DQDT_COPYRIGHT="$copyright")
if [[ -f "$tree/CMakeCache.txt" ]]; then
    # Back to the defaults for what is not given.
    [[ -n "$manifest_url" ]] || settings+=(-UQDT_MANIFEST_URL)
    [[ -n "$publisher" ]] || settings+=(-UQDT_PUBLISHER)
    [[ -n "$copyright" ]] || settings+=(-UQDT_COPYRIGHT)
fi
mkdir -p "$out"
cmake -S "$root" -B "$tree" -G Ninja -DCMAKE_BUILD_TYPE=Release \
    -DCMAKE_TOOLCHAIN_FILE="$root/cmake/mingw-w64.cmake" -DQDT_WINDOWS_QT="$qt" \
    -DQDT_BUILD_TESTS=OFF -DQDT_BUILD_BENCH=OFF "${settings[@]}" >/dev/null
cmake --build "$tree" -j "$(nproc)" --target QuenDaraTranslation quen-dara-patch

cache_value() {
    sed -n "s/^$1:[A-Z]*=//p" "$tree/CMakeCache.txt"
}
version=$(cache_value QDT_VERSION)
built_url=$(cache_value QDT_MANIFEST_URL)
built_publisher=$(cache_value QDT_PUBLISHER)
programs=(QuenDaraTranslation.exe quen-dara-patch.exe)
for p in "${programs[@]}"; do
    found=$(find "$tree" -name "$p" -type f | head -n 1)
    [[ -n "$found" ]] || die "$p was not built"
    x86_64-w64-mingw32-strip -o "$out/$p" "$found"
done

# DLLs that every supported Windows (10 and later) has. Anything else would have to be shipped.
declare -A system_dll
for d in advapi32 bcrypt comctl32 comdlg32 crypt32 d3d9 dnsapi dwmapi dwrite gdi32 imm32 iphlpapi \
    kernel32 mpr msvcrt netapi32 ntdll ole32 oleaut32 rstrtmgr secur32 setupapi shell32 shlwapi \
    user32 userenv uxtheme version winmm wtsapi32 ws2_32; do
    system_dll[$d.dll]=1
done
bad=0
for p in "${programs[@]}"; do
    while read -r dll; do
        if [[ -z "${system_dll[${dll,,}]:-}" ]]; then
            echo "build-windows: $p needs $dll, which does not come with Windows" >&2
            bad=1
        fi
    done < <(x86_64-w64-mingw32-objdump -p "$out/$p" | sed -n 's/^[[:space:]]*DLL Name: //p')
    echo "build-windows: $p imports $(x86_64-w64-mingw32-objdump -p "$out/$p" |
        sed -n 's/^[[:space:]]*DLL Name: //p' | sort -f | tr '\n' ' ')"
    strings -el -n 3 "$out/$p" | grep -A1 -x ProductVersion | grep -qx "$version" ||
        { echo "build-windows: $p has no version resource for $version" >&2; bad=1; }
done
# What Windows reads from the window's executable: a GUI program (no console window), the
# administrator manifest and the icon.
exe="$out/QuenDaraTranslation.exe"
headers=$(x86_64-w64-mingw32-objdump -p "$exe")
grep -Eq '^Subsystem[[:space:]]+0+2[[:space:]]' <<<"$headers" ||
    { echo "build-windows: QuenDaraTranslation.exe is not a GUI program" >&2; bad=1; }
grep -q 'level="requireAdministrator"' "$exe" ||
    { echo "build-windows: QuenDaraTranslation.exe has no administrator manifest" >&2; bad=1; }
x86_64-w64-mingw32-objdump -h "$exe" | grep -q '\.rsrc' ||
    { echo "build-windows: QuenDaraTranslation.exe has no resources (icon)" >&2; bad=1; }
((bad == 0)) || exit 1

# Authenticode, last: the signature covers the finished file (resources, manifest and version
# information included), and nothing may change a program after it is signed.
signed=0 signer=""
if [[ -n "$pkcs12" ]]; then
    started=$(date +%s%N)
    work=$(mktemp -d)
    trap 'rm -rf "$work"' EXIT
    # To check the signatures made here: the machine's trusted roots and the chain in the
    # PKCS #12 file, so a certificate of a publisher's own CA checks as well as a bought one.
    {
        cat /etc/ssl/certs/ca-certificates.crt 2>/dev/null || true
        openssl pkcs12 -in "$pkcs12" -passin "file:$password_file" -nokeys 2>/dev/null ||
            openssl pkcs12 -legacy -in "$pkcs12" -passin "file:$password_file" -nokeys 2>/dev/null
    } >"$work/chain.pem"
    for p in "${programs[@]}"; do
        sign=(osslsigncode sign -pkcs12 "$pkcs12" -readpass "$password_file" -h sha256
            -n "Quen Dara Translation")
        [[ -n "$report_url" && "$report_url" == http* ]] && sign+=(-i "$report_url")
        [[ -n "$timestamp_url" ]] && sign+=(-ts "$timestamp_url")
        "${sign[@]}" -in "$out/$p" -out "$work/$p" >"$work/sign.log" 2>&1 ||
            { cat "$work/sign.log" >&2; die "signing $p failed"; }
        osslsigncode verify -CAfile "$work/chain.pem" -in "$work/$p" >"$work/verify.log" 2>&1 ||
            { cat "$work/verify.log" >&2; die "the signature of $p does not verify"; }
        mv -f "$work/$p" "$out/$p"
    done
    signed=1
    # Windows names the publisher from the certificate's common name: the players' text says
    # which name to look for.
    signer=$(openssl pkcs12 -in "$pkcs12" -passin "file:$password_file" -nokeys -clcerts 2>/dev/null |
        openssl x509 -noout -subject -nameopt sep_multiline,utf8,sname 2>/dev/null |
        sed -n 's/^ *CN=//p' | head -n 1)
    [[ -n "$signer" ]] || signer=$built_publisher
    signing_ms=$((($(date +%s%N) - started) / 1000000))
fi

name="QuenDaraTranslation-$version-windows-x64"
zip_name=$name
((${#keys[@]})) || zip_name="$name-UNSIGNED-development-only"
release="$out/release"
stage="$out/stage/$name"
rm -rf "$release" "$out/stage"
# Zips of earlier builds lay beside the programs before the release folder existed.
rm -f "$out"/QuenDaraTranslation-*-windows-x64*.zip
mkdir -p "$stage" "$release"
cp "$out/QuenDaraTranslation.exe" "$out/quen-dara-patch.exe" "$stage/"

# The players' texts, with what this build knows filled in.
fill() {
    python3 - "$1" "$version" "$name" "$report_url" "$signer" "$signed" <<'EOF'
import sys
source, version, folder, report, publisher, signed = sys.argv[1:]
text = open(source, encoding="utf-8").read()
blocks = {"REPORT": bool(report), "NOREPORT": not report,
          "SIGNED": signed == "1", "UNSIGNED": signed != "1"}
for k, v in {"VERSION": version, "FOLDER": folder, "REPORT_URL": report,
             "PUBLISHER": publisher}.items():
    text = text.replace("@%s@" % k, v)
# Lines between @IF_X@ and @END_X@ stay only where X holds.
lines, keep = [], [True]
for line in text.split("\n"):
    tag = line.strip()
    if tag.startswith("@IF_") and tag.endswith("@"):
        keep.append(keep[-1] and blocks[tag[4:-1]])
        continue
    if tag.startswith("@END_") and tag.endswith("@"):
        keep.pop()
        continue
    if keep[-1]:
        lines.append(line)
# The title's underline as long as the title.
for i in range(1, len(lines)):
    if lines[i] and set(lines[i]) == {"="}:
        lines[i] = "=" * len(lines[i - 1])
text = "\n".join(lines)
sys.stdout.write(text.replace("\r\n", "\n").replace("\n", "\r\n"))
EOF
}
fill "$root/resources/windows-readme.txt" >"$stage/README.txt"
# The Russian copy in UTF-8 with a byte order mark, which every Notepad reads as UTF-8.
{
    printf '\xef\xbb\xbf'
    fill "$root/resources/windows-readme-ru.txt"
} >"$stage/README.ru.txt"
(cd "$out/stage" && python3 - "$name" "$release/$zip_name.zip" <<'EOF'
import os, sys, zipfile
name, target = sys.argv[1:]
with zipfile.ZipFile(target + ".part", "w", zipfile.ZIP_DEFLATED) as z:
    for f in sorted(os.listdir(name)):
        z.write(os.path.join(name, f), name + "/" + f)
os.replace(target + ".part", target)
EOF
)
rm -rf "$out/stage"
(cd "$release" && sha256sum -- "$zip_name.zip" >SHA256SUMS.part && mv SHA256SUMS.part SHA256SUMS)

ls -l "$out"/*.exe "$release"
echo "build-windows: version $version, manifest address $built_url"
if ((${#keys[@]})); then
    echo "build-windows: accepts manifests signed by ${#keys[@]} key(s): ${keys[*]}"
else
    echo "build-windows: NO RELEASE KEYS: this program checks no manifest signature; for development only, never give it to players"
fi
if ((signed)); then
    printf 'build-windows: both programs signed for Windows by "%s" (Authenticode, SHA-256%s) in %d.%03d s\n' \
        "$signer" \
        "${timestamp_url:+, time-stamped by $timestamp_url}" $((signing_ms / 1000)) $((signing_ms % 1000))
else
    echo "build-windows: not signed for Windows (no --sign-pkcs12): players see \"Unknown publisher\""
fi
if ((${#keys[@]})); then
    echo "build-windows: upload $release/$zip_name.zip and $release/SHA256SUMS"
else
    echo "build-windows: UNSIGNED DEVELOPMENT BUILD: $release/$zip_name.zip"
fi
