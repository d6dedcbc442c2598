// Signed releases: what makes a manifest one the translators published. The manifest's exact
// bytes carry an Ed25519 signature (in a file beside it, its name plus ".sig", as base64 text);
// the manifest names a release serial that never goes back, may name an expiry, and gives each
// patch's SHA-256. The program and the publisher's tool judge a release by these same rules.
#pragma once

#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <vector>

#include "core/ReleaseCrypto.h"

namespace qdt {

// The signature file is a base64 line; anything longer than this is not one.
constexpr std::size_t kMaxSignatureFileBytes = 1024;
constexpr const char* kSignatureSuffix = ".sig";
// The highest serial accepted so far, in the work directory.
constexpr const char* kAcceptedSerialFileName = "release.serial";

// The manifest keys of signed releases.
constexpr const char* kSerialKey = "serial";
// A serial is a whole number of up to 18 digits: what --serial has always taken, so that every
// release the tool ever signed stays valid. The tool writes no other, and a release with another
// is refused as having no serial.
constexpr std::uint64_t kMaxSerial = 999999999999999999ull;
constexpr const char* kExpiresKey = "expires";
// When the release was signed (UTC, as formatUtc writes it): with it an expiry message can tell a
// release that is really old from a computer whose clock is far ahead.
constexpr const char* kSignedKey = "signed";
// "sha256" followed by a language's key suffix ("_EN", "_EN_M", "_RU").
std::string sha256Key(const std::string& suffix);
// The archive hashes a language's patch goes from and to (its header's source and result hashes),
// "sourcexxhash" and "resultxxhash" followed by the suffix: with them a patcher knows whether the
// player's game is the one a translation was made for before it downloads the patch.
std::string sourceHashKey(const std::string& suffix);
std::string resultHashKey(const std::string& suffix);
// The other addresses of a language's patch, "mirrors" followed by the suffix: an array of
// addresses of the very same file, in the publisher's order of preference, tried after the one
// "filename" names. A patcher that knows only "filename" reads that one and passes these over.
std::string mirrorsKey(const std::string& suffix);
// The most addresses one file may have, the first included. Each address that fails costs a player
// up to a stall's wait; a publisher's slip that lists dozens must not keep players waiting for
// minutes. A patcher tries no more than these; the publisher's tool refuses a longer list.
constexpr std::size_t kMaxFileAddresses = 8;

// The players' program of the manifest's version, for a platform ("windows"): its address, size
// in bytes and SHA-256 ("program_windows", "programsize_windows", "programsha256_windows"), and a
// short "what's new" text for every platform ("programnotes"). A patcher that finds a higher
// version in a verified release can update itself from these.
constexpr const char* kProgramPlatformWindows = "windows";
std::string programUrlKey(const std::string& platform);
std::string programSizeKey(const std::string& platform);
std::string programSha256Key(const std::string& platform);
// The program's other addresses ("programmirrors_windows"), as mirrorsKey is for a patch.
std::string programMirrorsKey(const std::string& platform);
constexpr const char* kProgramNotesKey = "programnotes";
// The notes are plain text of at most this many bytes (UTF-8).
constexpr std::size_t kMaxProgramNotesBytes = 2000;
// A program larger than this is not ours: the download is cut off there.
constexpr std::uint64_t kMaxProgramBytes = 256ull * 1024 * 1024;

struct ReleaseCheck
{
    enum class Fault
    {
        None,
        NoSignature,  // the signature file is empty or missing
        BadSignature, // it is no signature (not base64, not 64 bytes)
        NotSigned,    // no built-in key verifies it over these bytes
        NoSerial,     // signed, but without a whole-number serial from 0 to kMaxSerial
        Replayed,     // its serial is lower than one accepted before
        BadExpiry,    // "expires" is there but not a UTC time as we write it
        Expired,
    };
    Fault fault = Fault::None;
    std::string detail; // one sentence, for the player and the publisher
    std::uint64_t serial = 0;
    std::optional<std::int64_t> expires; // seconds since 1970, UTC
    // When it was signed: its "signed" time, else its serial where that reads as a time of this
    // century's releases (the tool's default serial is the signing time); unknown otherwise.
    std::optional<std::int64_t> signedAt;
    std::int64_t now = 0; // the time it was judged at
    bool ok() const { return fault == Fault::None; }
};

// Judges `manifest` (the exact bytes served) with the text of its signature file, against the
// trusted `keys`, the highest serial accepted before and the time `now` (seconds since 1970, UTC).
ReleaseCheck checkRelease(const unsigned char* manifest, std::size_t size,
                          const std::string& signature, const std::vector<PublicKey>& keys,
                          std::uint64_t highestAccepted, std::int64_t now);

// "2027-01-10T12:00:00Z" and back. Only that form is read: UTC, seconds, a "Z".
std::string formatUtc(std::int64_t seconds);
std::optional<std::int64_t> parseUtc(const std::string& text);

// The highest serial accepted so far (0 when none is kept, or what is kept is not ours: a link, a
// folder, a damaged file).
std::uint64_t readAcceptedSerial(const std::filesystem::path& file);
// Keeps `serial` as the highest accepted, atomically.
Status writeAcceptedSerial(const std::filesystem::path& file, std::uint64_t serial);

} // namespace qdt
