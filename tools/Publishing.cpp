/*
 * Carries out four commands of a publishing tool: making a signing key pair, making a patch from
 * two archives, writing a manifest that lists patches and a program, and checking a finished
 * release against the original archive. Manifest options are parsed in full, then the named files
 * are read and judged, then a JSON document is built, and writing comes last, so a refusal before
 * that leaves earlier output in place. Steps hand back a Stop holding the exit status when the
 * command must end. Checking instead collects faults across the signature, version, languages and
 * program, and turns them into the exit status.
 */
#include "tools/Publishing.h"

#include <algorithm>
#include <chrono>
#include <cinttypes>
#include <cstring>
#include <filesystem>
#include <limits>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include <nlohmann/json.hpp>

#include "core/AddressRule.h"
#include "core/CheckedFile.h"
#include "core/FileIo.h"
#include "core/LanguageTable.h"
#include "core/ReleaseCrypto.h"
#include "core/SignedRelease.h"
#include "core/Xxh64.h"
#include "patching/PatchEngine.h"
#include "patching/PatchFormat.h"
#include "patching/PatchMaker.h"
#include "tools/ProgramListing.h"

namespace fs = std::filesystem;

namespace tool {

using qdt::Result;

namespace {

using Language = qdt::LanguageEntry;
// A reference to the table itself, not a copy. Language options keep pointers to its entries, and
// manifestJson finds a language by comparing those addresses, so both must see the same table.
const auto& kLanguages = qdt::kLanguageTable;
using qdt::kMaxManifestBytes;

// Sixteen digits with leading zeros, so that hashes line up and compare by eye: 255 gives
// 00000000000000ff. The buffer holds one more character for the terminating zero.
std::string hex64(std::uint64_t v)
{
    char s[17];
    std::snprintf(s, sizeof s, "%016" PRIx64, v);
    return s;
}

// This patcher's version as the manifest stores it.
constexpr std::int32_t kOurVersion = (QDT_VERSION_MAJOR << 16) + QDT_VERSION_MINOR;

// The upper 16 bits are the major number and the lower 16 the minor: 65540 gives "1.4", and 4
// gives "0.4". The value goes through an unsigned type because verifyVersion can pass a negative
// one, whose right shift would otherwise keep the sign.
std::string versionText(std::int32_t version)
{
    const auto v = static_cast<std::uint32_t>(version);
    return std::to_string(v >> 16) + "." + std::to_string(v & 0xffff);
}

// At most nine digits, so the value stays below 10^9 and fits std::stoul even where unsigned long
// has 32 bits. Callers test this before they convert, and the conversion then can't throw.
bool isDigits(const std::string& s)
{
    return !s.empty() && s.size() <= 9 && s.find_first_not_of("0123456789") == std::string::npos;
}

// -1 marks a character that is no hexadecimal digit, so callers test for a value of 0 or more
// before they build a byte from it.
int hexDigit(char c)
{
    if (c >= '0' && c <= '9')
        return c - '0';
    if (c >= 'a' && c <= 'f')
        return c - 'a' + 10;
    if (c >= 'A' && c <= 'F')
        return c - 'A' + 10;
    return -1;
}

// Changes ASCII letters alone, whatever the locale. The bytes of longer UTF-8 sequences pass
// unchanged, which windowsDeviceName needs when it compares superscript digits.
std::string lower(std::string s)
{
    for (char& c : s)
        if (c >= 'A' && c <= 'Z')
            c = static_cast<char>(c - 'A' + 'a');
    return s;
}

// The archive read front to back for the check of a patch; nothing is written.
class FileInput : public qdt::ByteInput
{
public:
    // Borrows the open file: whoever opened it also closes it, after the last read.
    explicit FileInput(std::FILE* f) : f_(f) {}
    // A short read is a failure whether the file ended or the read went wrong, so a caller gets
    // the full `size` bytes or false.
    bool read(unsigned char* buffer, std::size_t size) override
    {
        return std::fread(buffer, 1, size, f_) == size;
    }

private:
    std::FILE* f_;
};

// Takes the patched archive and drops it. streamPatch returns the hash of the result by itself, so
// checking a patch needs no disk space for a second archive.
class DiscardOutput : public qdt::ByteOutput
{
public:
    bool write(const unsigned char*, std::size_t) override { return true; }
};

// Whether Windows opens a device instead of a file under `name`: CON, PRN, AUX, NUL, CONIN$,
// CONOUT$, COM0-COM9 and LPT0-LPT9 (also with a superscript 1, 2 or 3), in any case, alone or
// before an extension, blanks before the extension included.
bool windowsDeviceName(const std::string& name)
{
    // Cut at the first dot, not the last: "con.tar.gz" gives "con". A name without a dot is kept
    // whole, since find then returns npos.
    std::string stem = lower(name.substr(0, name.find('.')));
    // "aux .txt" has the stem "aux " at this point and must still match "aux".
    while (!stem.empty() && stem.back() == ' ')
        stem.pop_back();
    for (const char* device : {"con", "prn", "aux", "nul", "conin$", "conout$"})
        if (stem == device)
            return true;
    // Past this test the stem starts with "com" or "lpt", and what follows decides: "com1" leaves
    // "1" and matches, while "com" leaves nothing and "com10" leaves two digits, so neither of
    // those does.
    if (stem.compare(0, 3, "com") != 0 && stem.compare(0, 3, "lpt") != 0)
        return false;
    const std::string number = stem.substr(3);
    // A superscript digit takes two bytes in UTF-8, so it is compared as a string, where a plain
    // digit is compared as one character.
    return (number.size() == 1 && number[0] >= '0' && number[0] <= '9') || number == "\xC2\xB9" ||
           number == "\xC2\xB2" || number == "\xC2\xB3";
}

// Seconds since the Unix epoch, in UTC. This is both the default release number and the time that
// signing and expiry are reckoned from.
std::int64_t secondsNow()
{
    return std::chrono::duration_cast<std::chrono::seconds>(
               std::chrono::system_clock::now().time_since_epoch())
        .count();
}

// A key file is small; anything else under its name is refused unread.
constexpr std::size_t kMaxKeyFileBytes = 16 * 1024;

// A failed read keeps the error kind of the read, and a failed parse that of the parser, so a
// caller can tell a missing file from one that holds something else.
Result<qdt::SecretKey> loadSecretKey(const fs::path& file)
{
    const auto bytes = qdt::readSmallRegularFile(file, kMaxKeyFileBytes);
    if (!bytes)
        return Result<qdt::SecretKey>::failure(bytes.status.kind, "Can't read the key " +
                                                                      qdt::displayPath(file) +
                                                                      ": " + bytes.status.detail);
    auto key = qdt::SecretKey::fromPem(std::string(bytes.value.begin(), bytes.value.end()));
    if (!key)
        return Result<qdt::SecretKey>::failure(
            key.status.kind, qdt::displayPath(file) + " is no secret key: " + key.status.detail +
                                 " (make one with quen-dara-patch keygen)");
    return key;
}

// parsePublicKey reports through `why` and gives no error kind, so a file that doesn't parse is
// given the kind Malformed here.
Result<qdt::PublicKey> loadPublicKey(const fs::path& file)
{
    const auto bytes = qdt::readSmallRegularFile(file, kMaxKeyFileBytes);
    if (!bytes)
        return Result<qdt::PublicKey>::failure(bytes.status.kind, "Can't read the key " +
                                                                      qdt::displayPath(file) +
                                                                      ": " + bytes.status.detail);
    qdt::PublicKey key{};
    std::string why;
    if (!qdt::parsePublicKey(std::string(bytes.value.begin(), bytes.value.end()), key, why))
        return Result<qdt::PublicKey>::failure(
            qdt::ErrorKind::Malformed,
            qdt::displayPath(file) + " is no public key (the .pub file keygen writes): " + why);
    return Result<qdt::PublicKey>::success(key);
}

// Appends to the file name with +=, where /= would start a new path component: "my.key" with
// ".pub" gives "my.key.pub", the old extension kept.
fs::path withSuffix(const fs::path& path, const char* suffix)
{
    fs::path out = path;
    out += qdt::pathFromUtf8(suffix);
    return out;
}

} // namespace

// Finds the name that the file at `url` must have in a release folder: the last path component,
// percent-decoded. "dir/a%20b.bin?x=1" after the host gives "a b.bin". An empty return means there
// is no usable name, and `why` then holds the reason; on success `why` is left alone. manifest and
// verify both use this, so they agree on the name.
std::string fileNameOfAddress(const std::string& url, std::string& why)
{
    // The query and the fragment go first, because they may hold slashes of their own that would
    // move the last component.
    std::string path = url.substr(0, url.find_first_of("?#"));
    const auto colon = path.find("://");
    // The search starts behind "://", so its two slashes don't count as the start of the path. An
    // address that stops at the host has no slash there and ends up with an empty name.
    const auto slash = path.find('/', colon == std::string::npos ? 0 : colon + 3);
    path = slash == std::string::npos ? "" : path.substr(slash);
    // For an empty path rfind gives npos, and npos + 1 wraps to 0, so `last` is empty too.
    const std::string last = path.substr(path.rfind('/') + 1);
    std::string name;
    for (std::size_t i = 0; i < last.size(); ++i) {
        // Two more characters must follow the percent sign and both be hexadecimal digits;
        // otherwise the sign is kept as an ordinary character. "%20" becomes one blank, while "%2"
        // at the end and "%zz" stay as written.
        if (last[i] == '%' && i + 2 < last.size() && hexDigit(last[i + 1]) >= 0 &&
            hexDigit(last[i + 2]) >= 0) {
            name += static_cast<char>(hexDigit(last[i + 1]) * 16 + hexDigit(last[i + 2]));
            i += 2;
        } else {
            name += last[i];
        }
    }
    if (name.empty()) {
        why = "the address ends without a file name";
        return {};
    }
    // Joined to a folder, these would name the folder itself or its parent. The test sees the
    // decoded name, so "%2e%2e" is caught too.
    if (name == "." || name == "..") {
        why = "the address's file name is \"" + name + "\"";
        return {};
    }
    // Runs over the decoded name, so a slash written as "%2F" is found although the split above
    // didn't see it. The characters are unsigned: as signed ones, UTF-8 bytes from 0x80 up would
    // be negative and count as below 0x20.
    for (unsigned char c : name) {
        if (c == '/' || c == '\\' || c < 0x20 || c == 0x7f || c == ':') {
            why = "the address's file name \"" + last +
                  "\" holds a path separator, a drive colon or a control character";
            return {};
        }
        // strchr also finds the terminating zero for c == 0, but zero was already refused above as
        // a control character.
        if (std::strchr("<>\"|*?", c)) {
            why = "the address's file name \"" + last + "\" holds \"" + std::string(1, c) +
                  "\", which Windows refuses in file names";
            return {};
        }
    }
    // Windows drops trailing dots and blanks from a name, so the file checked would be another.
    if (name.back() == '.' || name.back() == ' ') {
        why = "the address's file name \"" + last + "\" ends in a dot or a blank";
        return {};
    }
    if (windowsDeviceName(name)) {
        why = "the address's file name \"" + last +
              "\" is a name Windows keeps for a device, so no release folder can hold it";
        return {};
    }
    return name;
}

// Accepts MAJOR.MINOR or the stored number itself: "1.2" gives 65538 (65536 + 2), and so does
// "65538". `version` is written on success alone, so a default in it survives a refusal; `why` is
// written on refusal alone.
bool parseVersion(const std::string& text, std::int32_t& version, std::string& why)
{
    const auto dot = text.find('.');
    std::uint64_t value = 0;
    if (dot == std::string::npos) {
        // Ten digits at most, so std::stoull can't overflow; the comparison below then cuts off
        // values from 2147483648 up.
        if (text.empty() || text.size() > 10 ||
            text.find_first_not_of("0123456789") != std::string::npos) {
            why = "\"" + text + "\" is neither MAJOR.MINOR (such as 0.4) nor a whole number";
            return false;
        }
        value = std::stoull(text);
        if (value > static_cast<std::uint64_t>(std::numeric_limits<std::int32_t>::max())) {
            why = text + " is larger than a manifest version can be";
            return false;
        }
    } else {
        // Split at the first dot: "1.2.3" has the minor part "2.3", which isDigits refuses. An
        // empty part, as in "1." or ".4", fails there too.
        const std::string major = text.substr(0, dot), minor = text.substr(dot + 1);
        if (!isDigits(major) || !isDigits(minor)) {
            why = "\"" + text + "\" is neither MAJOR.MINOR (such as 0.4) nor a whole number";
            return false;
        }
        const auto ma = std::stoull(major), mi = std::stoull(minor);
        if (ma > 32767 || mi > 255) {
            why = "the patcher shows versions up to 32767.255, not " + text;
            return false;
        }
        // At the upper limits this is 32767 * 65536 + 255 = 2147418367, still within a positive
        // 32-bit number.
        value = (ma << 16) + mi;
    }
    // Both forms can arrive here with zero: "0" and "0.0".
    if (value == 0) {
        why = "version 0 reads as no manifest at all (\"Can't connect to server.\")";
        return false;
    }
    version = static_cast<std::int32_t>(value);
    return true;
}

// keygen -o KEY
int keygenCommand(const Args& args)
{
    // Holds a position, not a text: args.texts and args.paths run in parallel, and the file is
    // opened through args.paths. When -o is repeated, the last one counts.
    std::optional<std::size_t> output;
    for (std::size_t i = 1; i < args.texts.size(); ++i) {
        const std::string& a = args.texts[i];
        if (a != "-o" && a != "--output")
            return usageError("unexpected argument " + a, "keygen");
        if (i + 1 >= args.texts.size())
            return usageError(a + " needs a value", "keygen");
        output = ++i;
    }
    if (!output)
        return usageError("keygen needs -o KEY", "keygen");
    const fs::path secretFile = args.paths[*output];
    const fs::path publicFile = withSuffix(secretFile, ".pub");
    // A key in use must never be lost to a slip of the keyboard: nothing is written over.
    for (const fs::path& file : {secretFile, publicFile})
        if (qdt::entryAt(file).kind != qdt::EntryKind::Missing)
            return refuse(qdt::displayPath(file) +
                          " exists; a key is never written over (move it away first)");
    // The key and both its texts are ready in memory before a file is made, so a failure up to
    // there leaves nothing behind.
    auto key = qdt::SecretKey::generate();
    if (!key)
        return refuse(key.status.detail);
    const std::string pem = key.value.pem();
    const qdt::PublicKey publicKey = key.value.publicKey();
    const std::string publicText = qdt::base64Encode(publicKey.data(), publicKey.size());
    auto secret = qdt::NewFile::create(secretFile, true);
    if (!secret)
        return refuse("Can't make " + qdt::displayPath(secretFile) + ": " + secret.status.detail);
    // The result is kept while the file is closed first: Windows normally refuses to remove a file
    // that is still open.
    const bool wrote = secret.value.append(pem.data(), pem.size());
    secret.value.close();
    if (!wrote) {
        // A partly written key is removed, because its presence would make the next run refuse
        // this name.
        std::error_code ec;
        fs::remove(secretFile, ec);
        return refuse("Can't write " + qdt::displayPath(secretFile));
    }
    auto pub = qdt::NewFile::create(publicFile);
    const std::string publicLine = publicText + "\n";
    // By now the secret key is complete, so it stays, and the message tells where it is. Another
    // run with the same name would be refused because that file exists.
    if (!pub || !pub.value.append(publicLine.data(), publicLine.size()))
        return refuse("Can't write " + qdt::displayPath(publicFile) + "; the secret key is in " +
                      qdt::displayPath(secretFile));
    pub.value.close();
    // Explanations go to stderr and the bare public key to stdout, so a script can capture the key
    // by itself.
    std::fprintf(stderr,
                 "quen-dara-patch: the secret key is in %s: keep it safe and never upload it; "
                 "the public key is in %s\n",
                 qdt::displayPath(secretFile).c_str(), qdt::displayPath(publicFile).c_str());
    std::printf("%s\n", publicText.c_str());
    return 0;
}

// make ORIGINAL TRANSLATED -o PATCH [--header-word HEX]
int makeCommand(const Args& args)
{
    // Positions in args, as for the output, so that the files can be taken from args.paths.
    std::vector<std::size_t> positional;
    std::optional<std::size_t> output;
    std::uint32_t word = 0;
    for (std::size_t i = 1; i < args.texts.size(); ++i) {
        const std::string& a = args.texts[i];
        if (a == "-o" || a == "--output" || a == "--header-word") {
            if (i + 1 >= args.texts.size())
                return usageError(a + " needs a value", "make");
            ++i;
            if (a == "--header-word") {
                std::string hex = args.texts[i];
                // "0x1F" becomes "1F". A bare "0x" is left as it is and then fails the digit test
                // on its x.
                if (hex.size() > 2 && hex[0] == '0' && (hex[1] == 'x' || hex[1] == 'X'))
                    hex = hex.substr(2);
                // Eight digits are 32 bits at most, so std::stoul can't overflow and the cast
                // loses nothing.
                if (hex.empty() || hex.size() > 8 ||
                    hex.find_first_not_of("0123456789abcdefABCDEF") != std::string::npos)
                    return usageError("--header-word takes up to 8 hexadecimal digits, not \"" +
                                          args.texts[i] + "\"",
                                      "make");
                word = static_cast<std::uint32_t>(std::stoul(hex, nullptr, 16));
            } else {
                output = i;
            }
        } else if (a.size() > 1 && a[0] == '-') {
            // A lone "-" doesn't count as an option and is taken as a file name.
            return usageError("unknown option " + a, "make");
        } else {
            positional.push_back(i);
        }
    }
    if (positional.size() != 2 || !output)
        return usageError("make needs ORIGINAL, TRANSLATED and -o PATCH", "make");

    qdt::MakeRequest request;
    request.original = args.paths[positional[0]];
    request.translated = args.paths[positional[1]];
    request.output = args.paths[*output];
    // Lowest byte first, whatever the byte order of the machine: the word 1 gives the bytes 01 00
    // 00 00.
    for (int i = 0; i < 4; ++i)
        request.headerWord[i] = static_cast<unsigned char>(word >> (8 * i));
    ProgressBar bar(stderrIsTerminal());
    // The callback comes from `bar`, which lives until after makePatchFile returns. finish is
    // called before the result is looked at, so the bar is ended on failure too.
    request.progress = bar.callback();
    const auto made = qdt::makePatchFile(request);
    bar.finish();
    if (!made)
        return refuse(made.status.detail);
    const auto& m = made.value;
    std::printf("%s: %" PRIu64 " bytes, %" PRIu64 " records (%" PRIu64 " bytes replaced by %" PRIu64
                ")\n",
                qdt::displayPath(request.output).c_str(), m.patchSize, m.recordCount,
                m.bytesReplaced, m.bytesInserted);
    // Hexadecimal here, as in verify's messages about archives, while the manifest stores the same
    // hashes as decimal numbers.
    std::printf("source hash: %s\nresult hash: %s\n", hex64(m.sourceHash).c_str(),
                hex64(m.resultHash).c_str());
    return 0;
}

namespace {

// The exit status of a command that one of its steps ended (its message printed), or nothing
// when the command goes on.
using Stop = std::optional<int>;

// What manifest was asked to write, from its options.
struct LanguageOption
{
    // Points into kLanguages. It is null just while parseLanguageOption looks for the entry; an
    // option stored in ManifestOptions has it set.
    const Language* language = nullptr;
    // The first address given for the file. It is listed as the main one, and later ones become
    // mirrors.
    std::string url;
    fs::path file;
    std::vector<std::string> mirrors; // further addresses of the same file, in the given order
};

struct ProgramOption
{
    // In lower case, and known to programPlatforms by the time the option is stored.
    std::string platform;
    std::string url;
    fs::path file;
    std::vector<std::string> mirrors;
};

// Filled by parseManifestOptions, which also checks how the options go together. An optional
// without a value means that the option wasn't given.
struct ManifestOptions
{
    fs::path output;
    std::int32_t version = kOurVersion; // without --version, this patcher's own
    std::vector<LanguageOption> languages;
    std::optional<ProgramOption> program;
    std::optional<fs::path> notes;
    std::optional<fs::path> signKey;
    // Without a value, the time of writing becomes the release number.
    std::optional<std::uint64_t> serial;
    bool allowLowerSerial = false;
    std::optional<unsigned long> validDays;
};

// A serial as --serial takes it: digits only, from 0 to the bound of a release number.
bool parseSerial(const std::string& text, std::uint64_t& out)
{
    if (text.empty() || text.find_first_not_of("0123456789") != std::string::npos)
        return false;
    // The bound is tested after each digit, so text of any length can be handled, and leading
    // zeros do no harm: "007" gives 7.
    std::uint64_t value = 0;
    for (char c : text) {
        // Below 10^18 before each step, so the step can't overflow.
        value = value * 10 + static_cast<std::uint64_t>(c - '0');
        if (value > qdt::kMaxSerial)
            return false;
    }
    out = value;
    return true;
}

// KEY=URL,FILE as --language and --program take it; false when it has no such shape.
bool splitListing(const std::string& value, std::string& key, std::string& url, fs::path& file)
{
    // The first "=" ends the key and the first comma after it ends the address. An address may
    // thus hold further "=" signs but no comma, while the file name may hold commas:
    // "en=U?a=b,x,y.bin" gives "en", "U?a=b" and "x,y.bin".
    const auto eq = value.find('=');
    const auto comma = value.find(',', eq == std::string::npos ? 0 : eq);
    if (eq == std::string::npos || comma == std::string::npos)
        return false;
    // Empty parts pass through: "en=," gives an empty address and an empty file, which are left to
    // the caller's later steps.
    key = value.substr(0, eq);
    url = value.substr(eq + 1, comma - eq - 1);
    // The file part as the shell gave it, wide on Windows.
    file = qdt::pathFromUtf8(value.substr(comma + 1));
    return true;
}

// An address a manifest lists, held to the patcher's rule at once: a publisher learns of a
// mistyped address before any file is read.
Stop refuseUnfetchable(const std::string& what, const std::string& url)
{
    // verify applies the same check to listed addresses, so an address it would report as a fault
    // is already refused here.
    const auto fetchable = qdt::checkFetchableAddress(url);
    if (!fetchable)
        return refuse(what + ": the patcher would not fetch \"" + url +
                      "\": " + fetchable.status.detail);
    return {};
}

// The same language (or program) given again: another address of the file already given, tried
// after the ones before it. Another file under the same key would leave players with two different
// patches under one name, depending on which address answers.
Stop addMirror(const std::string& what, const std::string& firstUrl, const fs::path& firstFile,
               std::vector<std::string>& mirrors, const std::string& url, const fs::path& file)
{
    // Equal paths pass without a further question; sameFile is asked when the two are spelled
    // differently, as "p.bin" and "./p.bin" are.
    if (file != firstFile && !qdt::sameFile(file, firstFile))
        return usageError(what + " is given twice with different files (" +
                              qdt::displayPath(firstFile) + ", " + qdt::displayPath(file) +
                              "): each address must serve the same file",
                          "manifest");
    if (url == firstUrl || std::find(mirrors.begin(), mirrors.end(), url) != mirrors.end())
        return usageError(what + " is given twice at the address " + url, "manifest");
    // The first address counts too, so mirrors.size() + 1 is the number already held. At the
    // limit, one more is refused.
    if (mirrors.size() + 1 >= qdt::kMaxFileAddresses)
        return usageError(what + " is given at more than " +
                              std::to_string(qdt::kMaxFileAddresses) +
                              " addresses; players try no more than that many",
                          "manifest");
    mirrors.push_back(url);
    return {};
}

// The value passes four tests in order: its shape, the language, the address rule, and the search
// for an earlier entry. A language given for the first time is added; given again, it adds a
// mirror to the entry that is there. `languages` therefore holds one entry per language, and its
// patch is read once however many addresses it has.
Stop parseLanguageOption(const std::string& value, ManifestOptions& options)
{
    std::string given;
    LanguageOption entry;
    if (!splitListing(value, given, entry.url, entry.file))
        return usageError("--language takes KEY=URL,FILE, not \"" + value + "\"", "manifest");
    // "EN_M" is accepted for en_m, while the message about an unknown language quotes the text as
    // given.
    const std::string key = lower(given);
    for (const auto& l : kLanguages)
        if (key == l.option)
            entry.language = &l;
    if (!entry.language)
        return usageError("unknown language \"" + given + "\" (the languages are en, en_m and ru)",
                          "manifest");
    if (const Stop stop = refuseUnfetchable(key, entry.url))
        return stop;
    // Comparing pointers is enough, as both come from the same table.
    for (auto& l : options.languages)
        if (l.language == entry.language)
            return addMirror(key, l.url, l.file, l.mirrors, entry.url, entry.file);
    options.languages.push_back(std::move(entry));
    return {};
}

// Goes the same way as a language option: shape, platform, address rule, then either the first
// listing or a mirror of it.
Stop parseProgramOption(const std::string& value, ManifestOptions& options)
{
    std::string given;
    ProgramOption entry;
    if (!splitListing(value, given, entry.url, entry.file))
        return usageError("--program takes PLATFORM=URL,FILE, not \"" + value + "\"", "manifest");
    entry.platform = lower(given);
    const auto& platforms = programPlatforms();
    if (std::find(platforms.begin(), platforms.end(), entry.platform) == platforms.end())
        return usageError("unknown platform \"" + given + "\" for --program (the platforms are " +
                              programPlatformsText() + ")",
                          "manifest");
    if (const Stop stop = refuseUnfetchable("program " + entry.platform, entry.url))
        return stop;
    // One platform for now: a second --program can only be the same one again.
    if (options.program)
        return addMirror("the program for " + entry.platform, options.program->url,
                         options.program->file, options.program->mirrors, entry.url, entry.file);
    options.program = std::move(entry);
    return {};
}

// Reads the options in one pass and checks their combinations at the end, because --sign may come
// after --serial, and --program after --notes. Repeated --language and --program options add up, a
// second --notes is refused, and for the others that take a value the last one counts.
Stop parseManifestOptions(const Args& args, ManifestOptions& options)
{
    std::optional<fs::path> output;
    for (std::size_t i = 1; i < args.texts.size(); ++i) {
        const std::string& a = args.texts[i];
        // Handled before the rest because it is the one option that takes no value.
        if (a == "--allow-lower-serial") {
            options.allowLowerSerial = true;
            continue;
        }
        // An unknown option is named as such before a value is asked for; otherwise a mistyped
        // last option would be reported as lacking one.
        if (a != "-o" && a != "--output" && a != "--version" && a != "--language" &&
            a != "--program" && a != "--notes" && a != "--sign" && a != "--serial" &&
            a != "--valid-days")
            return usageError("unexpected argument " + a, "manifest");
        if (i + 1 >= args.texts.size())
            return usageError(a + " needs a value", "manifest");
        // After this step `i` is the position of the value, so args.paths[i] is the same value as
        // a path.
        const std::string& value = args.texts[++i];
        Stop stop;
        if (a == "--sign") {
            options.signKey = args.paths[i];
        } else if (a == "--serial") {
            std::uint64_t serial = 0;
            if (!parseSerial(value, serial))
                return usageError("--serial takes a whole number from 0 to " +
                                      std::to_string(qdt::kMaxSerial) + ", not \"" + value + "\"",
                                  "manifest");
            options.serial = serial;
        } else if (a == "--valid-days") {
            // isDigits comes first: it keeps the text to nine digits, so neither std::stoul after
            // it can throw.
            if (!isDigits(value) || std::stoul(value) < 1 || std::stoul(value) > 36500)
                return usageError("--valid-days takes a number of days from 1 to 36500, not \"" +
                                      value + "\"",
                                  "manifest");
            options.validDays = std::stoul(value);
        } else if (a == "--version") {
            std::string why;
            if (!parseVersion(value, options.version, why))
                return usageError("--version: " + why, "manifest");
        } else if (a == "--language") {
            stop = parseLanguageOption(value, options);
        } else if (a == "--program") {
            stop = parseProgramOption(value, options);
        } else if (a == "--notes") {
            if (options.notes)
                return usageError("--notes is given twice", "manifest");
            options.notes = args.paths[i];
        } else {
            output = args.paths[i];
        }
        if (stop)
            return stop;
    }
    if (!output)
        return usageError("manifest needs -o FILE", "manifest");
    options.output = *output;
    // An unsigned manifest carries neither serial nor expiry, so an option that would have no
    // effect is refused rather than ignored.
    if ((options.serial || options.validDays || options.allowLowerSerial) && !options.signKey)
        return usageError("--serial, --allow-lower-serial and --valid-days belong to a signed "
                          "manifest (--sign KEY)",
                          "manifest");
    // manifestJson writes the notes as part of the program's entries, so without a program they
    // would be dropped without a word.
    if (options.notes && !options.program)
        return usageError("--notes belong to a listed program (--program windows=URL,FILE)",
                          "manifest");
    return {};
}

// What manifest read from the files its options name.
struct PatchListing
{
    // XXH64 of the whole patch file, not of an archive.
    std::uint64_t hash = 0;
    std::string digest;                           // SHA-256, hex
    std::uint64_t sourceHash = 0, resultHash = 0; // the archive before and after, per header
};

struct ProgramListing
{
    std::uint64_t size = 0;
    std::string digest; // SHA-256, hex
};

// Filled before the document is built: manifestJson works from this, the options and the time it
// is given, and opens no file.
struct ManifestInputs
{
    // A value here is what the later steps take as "signed": it brings the serial, the signing
    // time, a possible expiry, the SHA-256 of patches and the signature file.
    std::optional<qdt::SecretKey> key;
    std::vector<PatchListing> patches; // one per language option, in their order
    std::optional<ProgramListing> program;
    std::optional<std::string> notes;
};

// Loads the key and makes sure that neither of the two files to be written is the key file itself.
// Without --sign it does nothing, and inputs.key stays empty.
Stop readSigningKey(const ManifestOptions& options, ManifestInputs& inputs)
{
    if (!options.signKey)
        return {};
    const fs::path& keyFile = *options.signKey;
    auto loaded = loadSecretKey(keyFile);
    if (!loaded)
        return refuse(loaded.status.detail);
    inputs.key = std::move(loaded.value);
    // The signature's name is derived from the output, so the key file can be hit without being
    // named: the second test covers the output's path with kSignatureSuffix added.
    if (qdt::sameFile(options.output, keyFile) ||
        qdt::sameFile(withSuffix(options.output, qdt::kSignatureSuffix), keyFile))
        return refuse("the manifest or its signature would overwrite the key " +
                      qdt::displayPath(keyFile));
    return {};
}

// A publisher may keep files under other names than the ones players download: said, not refused.
Stop checkServedName(const std::string& what, const std::string& url, const fs::path& file)
{
    std::string why;
    const std::string served = fileNameOfAddress(url, why);
    // A name that can't be used ends the command, because verify looks for the file in the release
    // folder under this name.
    if (served.empty())
        return refuse(what + ": \"" + url + "\": " + why);
    if (served != qdt::displayPath(file.filename()))
        std::fprintf(stderr,
                     "quen-dara-patch: note: %s is listed at an address whose file name is "
                     "%s: upload it under that name\n",
                     qdt::displayPath(file).c_str(), served.c_str());
    return {};
}

// The main address and the mirrors may end in different names, so each is judged by itself and can
// get its own note.
Stop checkServedNames(const std::string& what, const std::string& url,
                      const std::vector<std::string>& mirrors, const fs::path& file)
{
    if (const Stop stop = checkServedName(what, url, file))
        return stop;
    for (const std::string& mirror : mirrors)
        if (const Stop stop = checkServedName(what, mirror, file))
            return stop;
    return {};
}

// Checks one patch file and takes from it what the manifest lists. The hash and the digest are
// computed from the same bytes that checkPatch accepted, so the listing can't describe a file that
// changed between two reads. The archive hashes are copied from the patch header; the archives
// themselves aren't read here.
Stop readPatchListing(const fs::path& target, const LanguageOption& l, PatchListing& out)
{
    const std::string key = l.language->option;
    const std::string fileName = qdt::displayPath(l.file);
    // Asked before the patch is read and long before the manifest is written, which replaces
    // whatever is at its path.
    if (qdt::sameFile(target, l.file))
        return refuse("the manifest would overwrite " + fileName + ", the patch of " + key);
    auto data = qdt::readWholeFile(l.file, qdt::kMaxPatchSize);
    if (!data)
        return refuse(key + ": " + data.status.detail);
    // Without an archive size, the patch is checked by itself. verify passes the size of the
    // original and applies the patch as well.
    auto checked = qdt::checkPatch(data.value.data(), data.value.size());
    if (!checked)
        return refuse(key + ": " + fileName + " is not a usable patch: " +
                      (checked.status.kind == qdt::ErrorKind::BadMagic
                           ? std::string("it does not start with \"PTCH\"")
                           : checked.status.detail));
    out.hash = qdt::xxh64(data.value.data(), data.value.size());
    out.sourceHash = checked.value.header.sourceHash;
    out.resultHash = checked.value.header.resultHash;
    out.digest = qdt::toHex(qdt::sha256(data.value.data(), data.value.size()));
    return checkServedNames(key, l.url, l.mirrors, l.file);
}

// Follows the order of readPatchListing: the output must be another file, the content is read
// whole within a limit and judged, then size and SHA-256 are taken from those bytes. The limit is
// the one listedProgramSize holds a listed size to.
Stop readProgramListing(const fs::path& target, const ProgramOption& p, ProgramListing& out)
{
    const std::string what = "program " + p.platform;
    const std::string fileName = qdt::displayPath(p.file);
    if (qdt::sameFile(target, p.file))
        return refuse("the manifest would overwrite " + fileName + ", the " + what);
    const auto data = qdt::readWholeFile(p.file, qdt::kMaxProgramBytes);
    if (!data)
        return refuse(what + ": " + data.status.detail);
    // Told apart from a wrong start, which is what whyNotWindowsProgram would report for a file
    // without bytes.
    if (data.value.empty())
        return refuse(what + ": " + fileName + " is empty");
    if (const std::string why = whyNotWindowsProgram(data.value.data(), data.value.size());
        !why.empty())
        return refuse(what + ": " + fileName + ": " + why);
    out.size = data.value.size();
    out.digest = qdt::toHex(qdt::sha256(data.value.data(), data.value.size()));
    return checkServedNames(what, p.url, p.mirrors, p.file);
}

Stop readNotes(const fs::path& target, const fs::path& file, std::string& out)
{
    const std::string fileName = qdt::displayPath(file);
    if (qdt::sameFile(target, file))
        return refuse("the manifest would overwrite " + fileName + ", the program's notes");
    constexpr char kByteOrderMark[] = "\xEF\xBB\xBF";
    // Less the terminating zero of the literal, which leaves 3.
    const std::size_t markBytes = sizeof kByteOrderMark - 1;
    // Three bytes more than the limit, so that notes of the full length still fit with a mark in
    // front. whyNotProgramNotes then holds what is left after the mark to the limit itself.
    const auto data = qdt::readWholeFile(file, qdt::kMaxProgramNotesBytes + markBytes);
    // Unsupported is taken here as the answer to a file above the size passed in. The message
    // names the limit of the notes, not the one three bytes higher.
    if (!data && data.status.kind == qdt::ErrorKind::Unsupported)
        return refuse("--notes " + fileName + ": the notes are more than the " +
                      std::to_string(qdt::kMaxProgramNotesBytes) + " bytes a patcher shows");
    if (!data)
        return refuse("--notes: " + data.status.detail);
    out.assign(data.value.begin(), data.value.end());
    // Notepad starts a UTF-8 file with a byte order mark: it marks the file, it is no part of the
    // text.
    if (out.compare(0, markBytes, kByteOrderMark) == 0)
        out.erase(0, markBytes);
    // One mark at most is removed above; text that starts with a second one is refused here.
    if (const std::string why = whyNotProgramNotes(out); !why.empty())
        return refuse("--notes " + fileName + ": " + why);
    return {};
}

// Reads in a fixed order: key, patches, program, notes. The first refusal ends it, and since
// nothing is written yet, the files of an earlier run stay as they were.
Stop readManifestInputs(const ManifestOptions& options, ManifestInputs& inputs)
{
    if (const Stop stop = readSigningKey(options, inputs))
        return stop;
    for (const auto& l : options.languages) {
        PatchListing listing;
        if (const Stop stop = readPatchListing(options.output, l, listing))
            return stop;
        // Keeps in step with options.languages: manifestJson uses the same index for both.
        inputs.patches.push_back(listing);
    }
    if (options.program) {
        ProgramListing listing;
        if (const Stop stop = readProgramListing(options.output, *options.program, listing))
            return stop;
        inputs.program = listing;
    }
    if (options.notes) {
        std::string notes;
        if (const Stop stop = readNotes(options.output, *options.notes, notes))
            return stop;
        inputs.notes = std::move(notes);
    }
    return {};
}

// Builds the document from the options and from what was read. ordered_json keeps keys in the
// order they are added, so the order of the statements here is the order in the file. `now` comes
// from the caller, so the default serial and the signing time name the same second.
nlohmann::ordered_json manifestJson(const ManifestOptions& options, const ManifestInputs& inputs,
                                    std::int64_t now)
{
    nlohmann::ordered_json doc;
    doc["version"] = options.version;
    if (inputs.key) {
        // By default every release is numbered after the last: its time in seconds.
        doc[qdt::kSerialKey] = options.serial ? *options.serial : static_cast<std::uint64_t>(now);
        doc[qdt::kSignedKey] = qdt::formatUtc(now);
        // With 30 days this adds 2592000 seconds. The cast comes before the product, since 36500
        // days are 3153600000 seconds, more than a signed 32-bit number holds.
        if (options.validDays)
            doc[qdt::kExpiresKey] =
                qdt::formatUtc(now + static_cast<std::int64_t>(*options.validDays) * 86400);
    }
    // Languages in the table's order, whatever the order of the options.
    for (const auto& language : kLanguages) {
        // By index, because the patch read for an option stands at the same place in
        // inputs.patches.
        for (std::size_t i = 0; i < options.languages.size(); ++i) {
            if (options.languages[i].language != &language)
                continue;
            const PatchListing& p = inputs.patches[i];
            doc[std::string("filename") + language.suffix] = options.languages[i].url;
            // Without mirrors the key is left out, which mirrorsFetchable reads as a file with one
            // address.
            if (!options.languages[i].mirrors.empty())
                doc[qdt::mirrorsKey(language.suffix)] = options.languages[i].mirrors;
            doc[std::string("xxhash") + language.suffix] = p.hash;
            doc[qdt::sourceHashKey(language.suffix)] = p.sourceHash;
            doc[qdt::resultHashKey(language.suffix)] = p.resultHash;
            // patchSha256Fits asks for this key in a signed release and accepts its absence in an
            // unsigned one.
            if (inputs.key)
                doc[qdt::sha256Key(language.suffix)] = p.digest;
        }
    }
    // The program's size and digest go in unsigned too: a patcher never updates itself from an
    // unsigned release, but the manifest says the same whoever reads it.
    if (options.program) {
        const std::string& platform = options.program->platform;
        doc[qdt::programUrlKey(platform)] = options.program->url;
        if (!options.program->mirrors.empty())
            doc[qdt::programMirrorsKey(platform)] = options.program->mirrors;
        doc[qdt::programSizeKey(platform)] = inputs.program->size;
        doc[qdt::programSha256Key(platform)] = inputs.program->digest;
        if (inputs.notes)
            doc[qdt::kProgramNotesKey] = *inputs.notes;
    }
    return doc;
}

// The serial of the manifest a signed one replaces, when it names one. Players who saw that
// release refuse every lower one, so it is what the new serial is held to. What is there but can't
// be read as a manifest is said, and compares with nothing: it is no release anyone accepted from
// this file.
std::optional<std::uint64_t> earlierSerial(const fs::path& target)
{
    const auto bytes = qdt::readSmallRegularFile(target, kMaxManifestBytes);
    // A missing file is the ordinary case of a first release and passes without a word; another
    // read failure gets a note.
    if (!bytes) {
        if (bytes.status.kind != qdt::ErrorKind::NotFound)
            std::fprintf(stderr,
                         "quen-dara-patch: note: the manifest this one replaces can't be read "
                         "(%s): the new release number is compared with none\n",
                         bytes.status.detail.c_str());
        return std::nullopt;
    }
    // Read as the patcher reads it: up to the first zero byte, one JSON object.
    const char* begin = reinterpret_cast<const char*>(bytes.value.data());
    const void* zero = std::memchr(begin, 0, bytes.value.size());
    const char* end = zero ? static_cast<const char*>(zero) : begin + bytes.value.size();
    // The last argument turns exceptions off: text that is no JSON gives a discarded value, which
    // is not an object and so gets the note below.
    const nlohmann::json doc = nlohmann::json::parse(begin, end, nullptr, false);
    if (!doc.is_object()) {
        std::fprintf(stderr,
                     "quen-dara-patch: note: %s, which this manifest replaces, is not one JSON "
                     "object: the new release number is compared with none\n",
                     qdt::displayPath(target).c_str());
        return std::nullopt;
    }
    // Any whole number counts, above the range too: a manifest edited by hand may hold one, and
    // patchers keep the highest they accepted.
    const auto serial = doc.find(qdt::kSerialKey);
    // Negative numbers, fractions and strings aren't unsigned numbers and give nothing to compare
    // with.
    if (serial == doc.end() || !serial->is_number_unsigned())
        return std::nullopt;
    return serial->get<std::uint64_t>();
}

// A signed release numbered lower than the one it replaces is refused (every player who saw that
// one would refuse it) unless the publisher says so; the same number is let through with a
// warning.
Stop holdSerialToEarlier(const ManifestOptions& options, const nlohmann::ordered_json& doc)
{
    // This must run before writeManifest, which replaces the file that the earlier number is read
    // from.
    const auto earlier = earlierSerial(options.output);
    if (!earlier)
        return {};
    // `doc` is const, so the key must be there. manifestJson sets it when there is a signing key,
    // and manifestCommand calls this function in that case alone.
    const std::uint64_t serial = doc[qdt::kSerialKey].get<std::uint64_t>();
    const std::string target = qdt::displayPath(options.output);
    const std::string ours = std::to_string(serial), theirs = std::to_string(*earlier);
    if (serial == *earlier) {
        std::fprintf(stderr,
                     "quen-dara-patch: warning: release %s has the same number as the one in %s "
                     "it replaces: players accept both, so the earlier one can still be served "
                     "in place of this one; a higher --serial retires it\n",
                     ours.c_str(), target.c_str());
        return {};
    }
    if (serial > *earlier)
        return {};
    // Past the two returns above, the new number is the lower one. The text serves both the
    // warning and the refusal.
    const std::string why =
        "players who saw release " + theirs + " refuse every lower one until a higher one comes";
    if (options.allowLowerSerial) {
        std::fprintf(stderr,
                     "quen-dara-patch: warning: release %s is lower than release %s in %s: %s\n",
                     ours.c_str(), theirs.c_str(), target.c_str(), why.c_str());
        return {};
    }
    const std::string given = options.serial ? "" : " (the default, the time in seconds)";
    // The suggestion is the earlier number plus one: after 41 it says 42. At the maximum, or above
    // it as a file edited by hand may be, parseSerial would refuse that number, so the override
    // alone is offered.
    const std::string higher = *earlier < qdt::kMaxSerial
                                   ? "Give --serial " + std::to_string(*earlier + 1) +
                                         " or higher (up to " + std::to_string(qdt::kMaxSerial) +
                                         "), or --allow-lower-serial to sign it anyway."
                                   : "No higher number fits (" + std::to_string(qdt::kMaxSerial) +
                                         " at most): --allow-lower-serial signs it anyway.";
    return refuse("release " + ours + given + " is lower than release " + theirs + " in " + target +
                  ", the manifest it replaces: " + why + ".\n" + higher);
}

// Writes the manifest and, for a signed one, its signature; says what was written.
int writeManifest(const ManifestOptions& options, const ManifestInputs& inputs,
                  const nlohmann::ordered_json& doc)
{
    const fs::path& target = options.output;
    const fs::path signatureFile = withSuffix(target, qdt::kSignatureSuffix);
    // The signature covers this text byte for byte, the final line feed included, so one string is
    // both signed and written. Characters beyond ASCII stay as UTF-8 and aren't turned into
    // escapes.
    const std::string text = doc.dump(4, ' ', false) + "\n";
    std::string signatureText;
    if (inputs.key) {
        // Signed before the first write, so a failure here leaves the earlier manifest and its
        // signature as they were.
        const auto signature =
            inputs.key->sign(reinterpret_cast<const unsigned char*>(text.data()), text.size());
        if (!signature)
            return refuse(signature.status.detail);
        signatureText = qdt::base64Encode(signature.value.data(), signature.value.size()) + "\n";
    }
    // The manifest goes first. If the signature then can't be written, the message below says that
    // the manifest was, and that it needs signing again.
    const qdt::Status written = qdt::writeFileAtomically(target, text.data(), text.size());
    if (!written)
        return refuse("Can't write the manifest " + qdt::displayPath(target) + ": " +
                      written.detail);
    if (inputs.key) {
        const qdt::Status signed_ =
            qdt::writeFileAtomically(signatureFile, signatureText.data(), signatureText.size());
        if (!signed_)
            return refuse("Can't write the signature " + qdt::displayPath(signatureFile) + ": " +
                          signed_.detail + " (the manifest was written; sign it again)");
        // The number is read from the document rather than the options, because it may have come
        // from the clock.
        std::printf("%s: signed, release %s%s\n", qdt::displayPath(signatureFile).c_str(),
                    std::to_string(doc[qdt::kSerialKey].get<std::uint64_t>()).c_str(),
                    options.validDays
                        ? (", valid until " + doc[qdt::kExpiresKey].get<std::string>()).c_str()
                        : "");
    } else {
        // A signature left from an earlier release would no longer fit this manifest.
        std::error_code ec;
        // The form with an error code doesn't throw; a file that can't be looked at just gets no
        // note.
        if (fs::exists(signatureFile, ec))
            std::fprintf(stderr,
                         "quen-dara-patch: note: %s is from an earlier manifest and does not "
                         "sign this one: sign with --sign KEY or remove it\n",
                         qdt::displayPath(signatureFile).c_str());
        if (options.program)
            std::fprintf(stderr,
                         "quen-dara-patch: note: patchers update themselves only from a signed "
                         "release: none offers this program until the manifest is signed\n");
    }
    // A version other than this tool's own is allowed, since --version may name one on purpose;
    // the note tells what it means for players.
    if (options.version != kOurVersion)
        std::fprintf(stderr,
                     "quen-dara-patch: note: patcher %d.%d asks its players to download version "
                     "%s when it reads this manifest\n",
                     QDT_VERSION_MAJOR, QDT_VERSION_MINOR, versionText(options.version).c_str());
    const std::size_t count = options.languages.size();
    std::printf("%s: version %s, %zu language%s%s\n", qdt::displayPath(target).c_str(),
                versionText(options.version).c_str(), count, count == 1 ? "" : "s",
                options.program ? (", the program for " + options.program->platform).c_str() : "");
    return 0;
}

} // namespace

// manifest [--version N] --language KEY=URL,FILE ... [--program windows=URL,FILE] -o patch.json
int manifestCommand(const Args& args)
{
    ManifestOptions options;
    if (const Stop stop = parseManifestOptions(args, options))
        return *stop;
    ManifestInputs inputs;
    if (const Stop stop = readManifestInputs(options, inputs))
        return *stop;
    // The clock is read once, and after the files: a slow read doesn't make the release number or
    // the signing time older.
    const nlohmann::ordered_json doc = manifestJson(options, inputs, secondsNow());
    // An unsigned manifest has no serial, so there is nothing to compare.
    if (inputs.key)
        if (const Stop stop = holdSerialToEarlier(options, doc))
            return *stop;
    return writeManifest(options, inputs, doc);
}

namespace {

struct VerifyOptions
{
    fs::path manifest, original, folder;
    // Left empty, the signature isn't looked at and the release is judged by the rules for
    // unsigned ones.
    std::vector<fs::path> keys;
};

Stop parseVerifyOptions(const Args& args, VerifyOptions& options)
{
    std::optional<std::size_t> manifestArg, originalArg, filesArg;
    for (std::size_t i = 1; i < args.texts.size(); ++i) {
        const std::string& a = args.texts[i];
        if (a == "--original" || a == "--files" || a == "--key") {
            if (i + 1 >= args.texts.size())
                return usageError(a + " needs a value", "verify");
            // --key adds to the list, so several keys can be given. For --original and --files the
            // last value counts; the conditional picks which of the two positions is set.
            if (a == "--key")
                options.keys.push_back(args.paths[++i]);
            else
                (a == "--original" ? originalArg : filesArg) = ++i;
        } else if (a.size() > 1 && a[0] == '-') {
            return usageError("unknown option " + a, "verify");
        } else if (manifestArg) {
            return usageError("verify takes one manifest", "verify");
        } else {
            manifestArg = i;
        }
    }
    // Checked after the loop, so the manifest and the options may come in any order.
    if (!manifestArg || !originalArg || !filesArg)
        return usageError("verify needs MANIFEST, --original ARCHIVE and --files FOLDER", "verify");
    options.manifest = args.paths[*manifestArg];
    options.original = args.paths[*originalArg];
    options.folder = args.paths[*filesArg];
    return {};
}

struct ManifestAsRead
{
    // The whole file, as the signature covers it, while `doc` is parsed from the part before the
    // first zero byte.
    std::vector<unsigned char> bytes;
    nlohmann::json doc;
};

// The manifest read as the patcher reads it: up to its first zero byte, one JSON object.
Stop readManifest(const fs::path& path, ManifestAsRead& out)
{
    const std::string name = qdt::displayPath(path);
    auto bytes = qdt::readWholeFile(path, kMaxManifestBytes);
    if (!bytes)
        return refuse(name + ": " + bytes.status.detail);
    out.bytes = std::move(bytes.value);
    const char* begin = reinterpret_cast<const char*>(out.bytes.data());
    // memchr gives null when there is no zero byte, and the text then runs to the end of the file.
    const char* end = static_cast<const char*>(std::memchr(begin, 0, out.bytes.size()));
    if (!end)
        end = begin + out.bytes.size();
    // Exceptions are off: broken JSON gives a discarded value, which the test below refuses along
    // with arrays and bare numbers.
    out.doc = nlohmann::json::parse(begin, end, nullptr, false);
    if (!out.doc.is_object())
        return refuse(name + ": not a manifest the patcher can read (not one JSON object)");
    return {};
}

Stop loadPublicKeys(const std::vector<fs::path>& files, std::vector<qdt::PublicKey>& keys)
{
    // One file that is no public key ends the command, so a mistyped name isn't reported later as
    // a fault of the signature.
    for (const fs::path& file : files) {
        auto key = loadPublicKey(file);
        if (!key)
            return refuse(key.status.detail);
        keys.push_back(key.value);
    }
    return {};
}

// The signing time on the release line, when the manifest names one: it tells an expiry that
// really passed from a clock far ahead. The patcher refuses nothing for it, so a time it can't read
// is a note, not a fault.
std::string signedText(const nlohmann::json& doc)
{
    // Three outcomes: nothing when the key is absent, the time in the usual form when it can be
    // read, and otherwise a note that quotes the key.
    const auto it = doc.find(qdt::kSignedKey);
    if (it == doc.end())
        return {};
    const auto time = it->is_string() ? qdt::parseUtc(it->get<std::string>()) : std::nullopt;
    if (!time)
        return std::string(" (note: \"") + qdt::kSignedKey +
               "\" is not a UTC time such as 2027-01-10T12:00:00Z)";
    return ", signed " + qdt::formatUtc(*time);
}

// A signed release: the signature over the exact bytes, then its number and expiry, as the
// patcher built with these keys judges them. False on a fault. The signature is the file beside
// the manifest here, so its faults name that file and say how to make it again.
bool verifySignature(const fs::path& manifest, const ManifestAsRead& read,
                     const std::vector<qdt::PublicKey>& keys)
{
    // The name writeManifest gives the signature: the manifest's path with the suffix added.
    const fs::path signatureFile = withSuffix(manifest, qdt::kSignatureSuffix);
    const std::string name = qdt::displayPath(signatureFile);
    const std::string signAgain =
        "sign the manifest again with quen-dara-patch manifest --sign KEY";
    const auto signature = qdt::readSmallRegularFile(signatureFile, qdt::kMaxSignatureFileBytes);
    if (!signature) {
        if (signature.status.kind == qdt::ErrorKind::NotFound)
            std::printf("signature: FAULT: %s is missing beside the manifest: %s\n", name.c_str(),
                        signAgain.c_str());
        else
            std::printf("signature: FAULT: %s\n", signature.status.detail.c_str());
        return false;
    }
    // Judges the raw bytes, not the parsed document, since the signature was made over them. The
    // current time goes in for the expiry.
    const qdt::ReleaseCheck check = qdt::checkRelease(
        read.bytes.data(), read.bytes.size(),
        std::string(signature.value.begin(), signature.value.end()), keys, 0, secondsNow());
    using Fault = qdt::ReleaseCheck::Fault;
    if (check.fault == Fault::NoSignature) {
        std::printf("signature: FAULT: %s is empty: %s\n", name.c_str(), signAgain.c_str());
        return false;
    }
    if (check.fault == Fault::BadSignature) {
        std::printf("signature: FAULT: %s is not a signature (one line of base64 text): %s\n",
                    name.c_str(), signAgain.c_str());
        return false;
    }
    if (check.fault == Fault::NotSigned) {
        std::printf("signature: FAULT: it is not signed by %s given with --key: %s was changed "
                    "after it was signed, or another key signed it\n",
                    keys.size() == 1 ? "the key" : "any key", qdt::displayPath(manifest).c_str());
        return false;
    }
    // Past the signature, the check has read the number and the expiry.
    std::printf("signature: ok\n");
    // The faults handled above return before "signature: ok" is printed; those from here on
    // concern a manifest whose signature fits.
    if (check.fault == Fault::NoSerial) {
        std::printf("serial: FAULT: %s\n", check.detail.c_str());
        return false;
    }
    // Printed before the expiry is judged, so that an expired release still shows its number and
    // its signing time.
    std::printf("serial: %s%s\n", std::to_string(check.serial).c_str(),
                signedText(read.doc).c_str());
    if (check.fault == Fault::BadExpiry || check.fault == Fault::Expired) {
        std::printf("expires: FAULT: %s\n", check.detail.c_str());
        return false;
    }
    // A manifest written without --valid-days names no expiry and gets the second line.
    if (check.expires)
        std::printf("expires: %s: ok\n", qdt::formatUtc(*check.expires).c_str());
    else
        std::printf("expires: never\n");
    return true;
}

// False on a fault: a version the patcher would end at.
bool verifyVersion(const nlohmann::json& doc)
{
    // Stays zero when the key is missing or is no whole number, which then counts as version 0.
    std::int32_t version = 0;
    // Keeps the low 32 bits of the number: 4294967300 reads as 4, and 4294967296 as 0, which is a
    // fault. Negative numbers take the same way, and -1 stays -1.
    if (const auto it = doc.find("version"); it != doc.end() && it->is_number_integer())
        version = static_cast<std::int32_t>(static_cast<std::uint32_t>(
            it->is_number_unsigned() ? it->get<std::uint64_t>()
                                     : static_cast<std::uint64_t>(it->get<std::int64_t>())));
    if (version == 0) {
        std::printf("version: FAULT: no whole-number \"version\": the patcher says \"Can't "
                    "connect to server.\" and ends\n");
        return false;
    }
    // Another version than this tool's own isn't a fault: the line says what players will be
    // asked, and the check goes on.
    if (version != kOurVersion)
        std::printf("version: %s: patcher %d.%d asks its players to download version %s\n",
                    versionText(version).c_str(), QDT_VERSION_MAJOR, QDT_VERSION_MINOR,
                    versionText(version).c_str());
    else
        std::printf("version: %s: ok\n", versionText(version).c_str());
    return true;
}

// Measured once by readOriginal and shared by the language checks, so comparing patch headers with
// it needs no further hashing.
struct OriginalArchive
{
    fs::path path;
    std::uint64_t size = 0;
    std::uint64_t hash = 0;
};

Stop readOriginal(const fs::path& path, OriginalArchive& out)
{
    // The forms with an error code don't throw; a path that can't be looked at is refused like one
    // that isn't there.
    std::error_code ec;
    if (!fs::is_regular_file(path, ec))
        return refuse("The original archive " + qdt::displayPath(path) +
                      (fs::exists(path, ec) ? " is not a regular file" : " does not exist"));
    out.path = path;
    out.size = fs::file_size(path, ec);
    const auto hash = qdt::hashFile(path);
    if (!hash)
        return refuse(hash.status.detail);
    out.hash = hash.value;
    return {};
}

// The lines verify prints for one thing a manifest lists (a language's patch, the program), each
// starting with its label: a line per fault found, or notes and one "ok" line.
class ItemLines
{
public:
    explicit ItemLines(std::string label) : label_(std::move(label)) {}
    // False, so that a failed step ends with `return item.fault(...)`.
    bool fault(const std::string& what)
    {
        print("FAULT: " + what);
        return false;
    }
    void note(const std::string& what) { print("note: " + what); }
    void ok(const std::string& what) { print("ok: " + what); }
    void notListed() { print("not listed"); }

private:
    void print(const std::string& line) { std::printf("%s: %s\n", label_.c_str(), line.c_str()); }
    std::string label_;
};

// The address `key` lists, when it lists one: the patcher skips an entry without it.
std::optional<std::string> listedAddress(const nlohmann::json& doc, const std::string& key)
{
    const auto it = doc.find(key);
    // An empty or non-text entry is treated as absent, so it can end up as "not listed" rather
    // than as a fault.
    if (it == doc.end() || !it->is_string() || it->get<std::string>().empty())
        return std::nullopt;
    return it->get<std::string>();
}

bool fetchable(ItemLines& item, const std::string& url)
{
    // Inside the function the name stands for this result. Callers use the function for main
    // addresses and mirrors alike.
    const auto fetchable = qdt::checkFetchableAddress(url);
    if (!fetchable)
        return item.fault("the patcher would not fetch \"" + url +
                          "\": " + fetchable.status.detail);
    return true;
}

// The further addresses listed under `key` for the file at `first`, each held to the same rule:
// a patcher tries them in order when the first fails. `count` is how many there are.
bool mirrorsFetchable(ItemLines& item, const nlohmann::json& doc, const std::string& key,
                      const std::string& first, std::size_t& count)
{
    // Set first, so the early return for an absent list leaves a valid count for the ok line.
    count = 0;
    const auto it = doc.find(key);
    if (it == doc.end())
        return true;
    if (!it->is_array())
        return item.fault("\"" + key + "\" is not a list of addresses");
    // Starts with the main address, so a mirror that repeats it is a fault like a mirror given
    // twice.
    std::vector<std::string> seen = {first};
    for (const auto& entry : *it) {
        if (!entry.is_string() || entry.get<std::string>().empty())
            return item.fault("\"" + key + "\" holds " + entry.dump() + ", not an address");
        const std::string url = entry.get<std::string>();
        if (!fetchable(item, url))
            return false;
        if (std::find(seen.begin(), seen.end(), url) != seen.end())
            return item.fault("\"" + key + "\" lists \"" + url + "\" again");
        seen.push_back(url);
        ++count;
    }
    // Holds the main address too, so its size is the total that the limit is about. Exactly
    // kMaxFileAddresses passes, as it does in addMirror.
    if (seen.size() > qdt::kMaxFileAddresses)
        return item.fault("\"" + key + "\" makes " + std::to_string(seen.size()) +
                          " addresses in all; players try only the first " +
                          std::to_string(qdt::kMaxFileAddresses));
    return true;
}

// ", 2 more addresses" for the ok line of a file with mirrors.
std::string moreAddresses(std::size_t count)
{
    if (count == 0)
        return {};
    return ", " + std::to_string(count) + " more address" + (count == 1 ? "" : "es");
}

struct ListedFile
{
    std::string name; // as the address names it
    std::vector<unsigned char> data;
};

// The file in the release folder that the last part of `url` names, read whole.
bool readListedFile(ItemLines& item, const std::string& url, const fs::path& folder,
                    std::uint64_t maxBytes, ListedFile& out)
{
    std::string why;
    out.name = fileNameOfAddress(url, why);
    // fileNameOfAddress refuses separators, colons and "..", so the path joined below names an
    // entry directly in the folder.
    if (out.name.empty())
        return item.fault("\"" + url + "\": " + why);
    const fs::path file = folder / qdt::pathFromUtf8(out.name);
    std::error_code ec;
    // Asked separately, so that a missing file is reported with the folder it was expected in.
    if (!fs::exists(file, ec))
        return item.fault(out.name + " is missing from " + qdt::displayPath(folder));
    auto data = qdt::readWholeFile(file, maxBytes);
    if (!data)
        return item.fault(data.status.detail);
    out.data = std::move(data.value);
    return true;
}

bool listedXxh64(ItemLines& item, const nlohmann::json& doc, const std::string& key,
                 std::uint64_t& out)
{
    const auto it = doc.find(key);
    if (it == doc.end() || !it->is_number_integer())
        return item.fault("\"" + key + "\" is missing or not a whole number");
    // A negative number is read as the unsigned one with the same 64 bits: -1 stands for
    // 18446744073709551615. A hash above 2^63 - 1 that was written as a signed number is thus
    // still understood.
    out = it->is_number_unsigned() ? it->get<std::uint64_t>()
                                   : static_cast<std::uint64_t>(it->get<std::int64_t>());
    return true;
}

// Compares the file in the release folder with the listed hash. The message prints both in
// decimal, as the manifest does, so the number can be searched for there.
bool xxh64Fits(ItemLines& item, const ListedFile& file, std::uint64_t listed)
{
    const std::uint64_t actual = qdt::xxh64(file.data.data(), file.data.size());
    if (actual != listed)
        return item.fault(file.name + " has the hash " + std::to_string(actual) +
                          ", the manifest lists " + std::to_string(listed) +
                          " (the file or the manifest is not the latest)");
    return true;
}

// Turns the digits into a digest, so that sha256Fits compares two digests and not two texts.
bool listedSha256(ItemLines& item, const nlohmann::json& doc, const std::string& key,
                  qdt::Sha256Digest& out)
{
    const auto it = doc.find(key);
    if (it == doc.end() || !it->is_string() || !qdt::parseSha256Hex(it->get<std::string>(), out))
        return item.fault("\"" + key + "\" is missing or not 64 hexadecimal digits");
    return true;
}

bool sha256Fits(ItemLines& item, const ListedFile& file, const qdt::Sha256Digest& listed)
{
    const qdt::Sha256Digest actual = qdt::sha256(file.data.data(), file.data.size());
    if (actual != listed)
        return item.fault(file.name + " has the SHA-256 " + qdt::toHex(actual) +
                          ", the manifest lists " + qdt::toHex(listed));
    return true;
}

// A signed release names every patch by its SHA-256 too; the patcher refuses a patch without one,
// or with another.
bool patchSha256Fits(ItemLines& item, const nlohmann::json& doc, const std::string& key,
                     bool signedRelease, const ListedFile& file)
{
    // In an unsigned release the key may be absent, but when it is there it must fit.
    if (!signedRelease && !doc.contains(key))
        return true;
    qdt::Sha256Digest listed{};
    // listedSha256 fills `listed` or reports the bad entry itself; sha256Fits runs when that
    // succeeded.
    return listedSha256(item, doc, key, listed) && sha256Fits(item, file, listed);
}

struct AppliedPatch
{
    // As checkPatch returned it. archiveHashesFit compares its header with the manifest, and the
    // ok line shows its record count.
    qdt::PatchSummary summary;
    std::uint64_t resultHash = 0; // of what applying it gave
};

// The patch is made for this original, every record fits it, and applying it gives the archive
// its header promises. The original is only read.
bool patchFitsOriginal(ItemLines& item, const ListedFile& file, const OriginalArchive& original,
                       AppliedPatch& out)
{
    const std::string& name = file.name;
    // The header is read by itself first, so that a file of another kind and a patch for another
    // archive get messages of their own. Held to the wrong archive, a sound patch could be called
    // damaged. Other header errors fall through to checkPatch below.
    const auto header = qdt::readPatchHeader(file.data.data(), file.data.size());
    if (!header && header.status.kind == qdt::ErrorKind::BadMagic)
        return item.fault(name + " is not a patch (it does not start with \"PTCH\")");
    if (header && header.value.sourceHash != original.hash)
        return item.fault(name + " was made for another original archive (source hash " +
                          hex64(header.value.sourceHash) + ", " +
                          qdt::displayPath(original.path.filename()) + " has " +
                          hex64(original.hash) + ")");
    // The header names this original: every record must fit it.
    auto checked = qdt::checkPatch(file.data.data(), file.data.size(),
                                   static_cast<std::int64_t>(original.size));
    if (!checked)
        return item.fault(name + " is damaged: " + checked.status.detail);
    auto in = qdt::openFile(original.path, qdt::FileMode::Read);
    if (!in)
        return item.fault(in.status.detail);
    std::vector<char> buffer(1u << 20);
    std::setvbuf(in.value.get(), buffer.data(), _IOFBF, buffer.size());
    // streamPatch reads the original through this and writes to an output that keeps nothing; the
    // hash it returns is what counts.
    FileInput input(in.value.get());
    DiscardOutput discard;
    const auto streamed = qdt::streamPatch(file.data.data(), file.data.size(), checked.value,
                                           original.size, input, discard);
    if (!streamed.status)
        return item.fault("applying " + name + " failed: " + streamed.status.detail);
    // The records may fit the archive and still give other content than the header promises, which
    // shows in the hash alone.
    if (streamed.resultHash != checked.value.header.resultHash)
        return item.fault("applying " + name + " gives an archive with the hash " +
                          hex64(streamed.resultHash) + ", not the " +
                          hex64(checked.value.header.resultHash) + " it promises");
    // Filled on success alone; verifyLanguage needs it for the archive hashes and the ok line.
    out.summary = checked.value;
    out.resultHash = streamed.resultHash;
    return true;
}

// The archive hashes the patcher judges the player's game by before any download: a wrong one
// would refuse players whose game fits, or let one download in vain. A manifest written before
// they existed passes, with a note.
bool archiveHashesFit(ItemLines& item, const nlohmann::json& doc, const std::string& suffix,
                      const std::string& name, const qdt::PatchHeader& header)
{
    // `fit` stays false once a fault is found, and the loop goes on, so two wrong hashes give two
    // lines. An absent key changes `listed` instead and is no fault.
    bool fit = true;
    bool listed = true;
    for (const auto& [key, expected] : {std::pair{qdt::sourceHashKey(suffix), header.sourceHash},
                                        std::pair{qdt::resultHashKey(suffix), header.resultHash}}) {
        const auto it = doc.find(key);
        if (it == doc.end()) {
            listed = false;
            continue;
        }
        // The number must be unsigned here, unlike in listedXxh64. A value of another type is
        // printed as the JSON has it.
        if (!it->is_number_unsigned() || it->get<std::uint64_t>() != expected)
            fit = item.fault("\"" + key + "\" is " + it->dump() + ", " + name + " says " +
                             std::to_string(expected));
    }
    // One missing key is enough for the note, which is left out when a fault was already printed.
    if (fit && !listed)
        item.note("\"" + qdt::sourceHashKey(suffix) + "\" or \"" + qdt::resultHashKey(suffix) +
                  "\" is not listed: players whose game does not fit learn it only after the "
                  "download (write the manifest again with this tool)");
    return fit;
}

// What verify checks each listed thing against.
struct ReleaseUnderCheck
{
    // A reference: the parsed manifest belongs to verifyCommand and must outlive this.
    const nlohmann::json& doc;
    fs::path folder;
    // Empty until readOriginal fills it, which must happen before verifyLanguage compares patch
    // headers with its hash.
    OriginalArchive original;
    // True when keys were given with --key, whether or not the signature fitted. It makes
    // patchSha256Fits demand a digest.
    bool signedRelease = false;
};

// One language: its file is there, has the listed hashes, is a well-formed patch for the original
// and gives the result it promises. False on a fault.
bool verifyLanguage(const Language& language, const ReleaseUnderCheck& release)
{
    const std::string suffix = language.suffix;
    ItemLines item(std::string(language.option) + " (" + language.shown + ")");
    const auto url = listedAddress(release.doc, "filename" + suffix);
    // A language that isn't listed is in order, but mirrors without a main address are a fault,
    // because the patcher would skip the language in spite of them.
    if (!url) {
        if (release.doc.contains(qdt::mirrorsKey(suffix)))
            return item.fault("\"" + qdt::mirrorsKey(suffix) + "\" is listed, but no \"filename" +
                              suffix + "\"");
        item.notListed();
        return true;
    }
    std::uint64_t listedHash = 0;
    std::size_t mirrors = 0;
    ListedFile file;
    AppliedPatch applied;
    // The order matters: `||` stops at the first failed step, which has printed its fault, and the
    // steps fill what later ones need. Addresses and the listed hash are judged before the file is
    // read, and its bytes must match before the patch is run over the whole original.
    if (!fetchable(item, *url) ||
        !mirrorsFetchable(item, release.doc, qdt::mirrorsKey(suffix), *url, mirrors) ||
        !listedXxh64(item, release.doc, "xxhash" + suffix, listedHash) ||
        !readListedFile(item, *url, release.folder, qdt::kMaxPatchSize, file) ||
        !xxh64Fits(item, file, listedHash) ||
        !patchSha256Fits(item, release.doc, qdt::sha256Key(suffix), release.signedRelease, file) ||
        !patchFitsOriginal(item, file, release.original, applied) ||
        !archiveHashesFit(item, release.doc, suffix, file.name, applied.summary.header))
        return false;
    item.ok(file.name + ", " + std::to_string(file.data.size()) + " bytes, " +
            std::to_string(applied.summary.recordCount) + " records, result hash " +
            hex64(applied.resultHash) + moreAddresses(mirrors));
    return true;
}

bool listedProgramSize(ItemLines& item, const nlohmann::json& doc, const std::string& key,
                       std::uint64_t& out)
{
    const auto it = doc.find(key);
    // Negative sizes, fractions and texts are refused together with a missing key.
    if (it == doc.end() || !it->is_number_unsigned())
        return item.fault("\"" + key + "\" is missing or not a whole number of bytes");
    out = it->get<std::uint64_t>();
    // A listed size above the limit is a fault by itself, found before the file is opened.
    if (out > qdt::kMaxProgramBytes)
        return item.fault("\"" + key + "\" is " + std::to_string(out) + ", more than the " +
                          std::to_string(qdt::kMaxProgramBytes) + " bytes a patcher downloads");
    return true;
}

bool notesFit(ItemLines& item, const nlohmann::json& doc)
{
    const auto it = doc.find(qdt::kProgramNotesKey);
    if (it == doc.end())
        return true;
    if (!it->is_string())
        return item.fault("\"" + std::string(qdt::kProgramNotesKey) + "\" is not a text");
    // The check that manifest applies to a notes file. A byte order mark at the start is a fault
    // here, where readNotes would have removed it from the file's text.
    if (const std::string why = whyNotProgramNotes(it->get<std::string>()); !why.empty())
        return item.fault("\"" + std::string(qdt::kProgramNotesKey) + "\": " + why);
    return true;
}

bool isWindowsProgram(ItemLines& item, const ListedFile& file)
{
    if (file.data.empty())
        return item.fault(file.name + " is empty");
    if (const std::string why = whyNotWindowsProgram(file.data.data(), file.data.size());
        !why.empty())
        return item.fault(file.name + ": " + why);
    return true;
}

bool programSizeFits(ItemLines& item, const ListedFile& file, std::uint64_t listed)
{
    // Compared before the SHA-256, so a file of another length is reported by its size, which says
    // more to a reader than two digests.
    if (file.data.size() != listed)
        return item.fault(file.name + " is " + std::to_string(file.data.size()) +
                          " bytes, the manifest lists " + std::to_string(listed) +
                          " (the file or the manifest is not the latest)");
    return true;
}

// The players' program for one platform: its file is there, is a program for it and has the
// listed size and SHA-256, and the notes are what a patcher shows. False on a fault.
bool verifyProgram(const std::string& platform, const ReleaseUnderCheck& release)
{
    const nlohmann::json& doc = release.doc;
    ItemLines item("program " + platform);
    const auto url = listedAddress(doc, qdt::programUrlKey(platform));
    if (!url) {
        // Notes without a program are a fault; parseManifestOptions refuses to write such a
        // manifest.
        if (doc.contains(qdt::kProgramNotesKey))
            return item.fault("\"" + std::string(qdt::kProgramNotesKey) +
                              "\" is listed, but no program");
        item.notListed();
        return true;
    }
    std::uint64_t listedSize = 0;
    std::size_t mirrors = 0;
    qdt::Sha256Digest listedDigest{};
    ListedFile file;
    // As in verifyLanguage, the first failed step ends the chain with its own fault line. What the
    // manifest says is judged first; then the file is read, and its kind, size and digest are
    // compared. The digest is required in an unsigned release too, since manifestJson writes it in
    // both cases.
    if (!fetchable(item, *url) ||
        !mirrorsFetchable(item, doc, qdt::programMirrorsKey(platform), *url, mirrors) ||
        !listedProgramSize(item, doc, qdt::programSizeKey(platform), listedSize) ||
        !listedSha256(item, doc, qdt::programSha256Key(platform), listedDigest) ||
        !notesFit(item, doc) ||
        !readListedFile(item, *url, release.folder, qdt::kMaxProgramBytes, file) ||
        !isWindowsProgram(item, file) || !programSizeFits(item, file, listedSize) ||
        !sha256Fits(item, file, listedDigest))
        return false;
    item.ok(file.name + ", " + std::to_string(file.data.size()) + " bytes" +
            moreAddresses(mirrors));
    return true;
}

} // namespace

// verify patch.json --original ORIGINAL --files DIR [--key KEY.pub]...
int verifyCommand(const Args& args)
{
    VerifyOptions options;
    if (const Stop stop = parseVerifyOptions(args, options))
        return *stop;
    ManifestAsRead manifest;
    if (const Stop stop = readManifest(options.manifest, manifest))
        return *stop;
    std::vector<qdt::PublicKey> keys;
    if (const Stop stop = loadPublicKeys(options.keys, keys))
        return *stop;
    // Wrong arguments and unreadable inputs end the command at once, while faults in the release
    // are collected here, so one run reports on the signature, the version, the languages and the
    // program together.
    bool fault = false;
    // Without keys the left side is false and the signature isn't looked at.
    if (!keys.empty() && !verifySignature(options.manifest, manifest, keys))
        fault = true;
    if (!verifyVersion(manifest.doc))
        fault = true;
    ReleaseUnderCheck release{manifest.doc, options.folder, {}, !keys.empty()};
    // Comes after the signature and version lines are printed, since hashing a large archive takes
    // a while.
    if (const Stop stop = readOriginal(options.original, release.original))
        return *stop;
    // Goes by the table and not by the manifest, so a language that the manifest leaves out gets a
    // line too.
    for (const auto& language : kLanguages)
        if (!verifyLanguage(language, release))
            fault = true;
    for (const std::string& platform : programPlatforms())
        if (!verifyProgram(platform, release))
            fault = true;
    return fault ? 1 : 0;
}

} // namespace tool
