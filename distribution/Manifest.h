// The patch manifest: where it comes from and how its members are read.
#pragma once

#include <optional>
#include <vector>

#include <QByteArray>
#include <QList>
#include <QString>
#include <QUrl>

#include <nlohmann/json.hpp>

#include "app/Languages.h"
#include "core/LanguageTable.h"
#include "core/ReleaseCrypto.h"
#include "distribution/FileDownloader.h"

// The manifest's addresses in the order to try them: the built-in ones, or those of
// QUEN_DARA_MANIFEST_URL when that is set (tests, a player's own mirror). Either is one address or
// several separated by blanks, which no address holds.
QList<QUrl> manifestUrls();
// The first of them.
QUrl manifestUrl();

// The hash the manifest publishes for a language ("xxhash" + suffix): any JSON number as an
// unsigned 64-bit value (floating point truncated), anything else 0. Never throws.
quint64 publishedHash(const nlohmann::json& manifest, Languages lang);

// The patch address the manifest gives for a language ("filename" + suffix) when it is a string,
// else the empty string. Never throws.
QString patchAddress(const nlohmann::json& manifest, Languages lang);

// A manifest larger than this is not a manifest; the download is cut off there.
constexpr qint64 kMaxManifestBytes = static_cast<qint64>(qdt::kMaxManifestBytes);

// The patch address for a language as a URL, but only when it passes the address rule the
// publisher's tool checks too (qdt::checkFetchableAddress: http or https, a well-formed host);
// any other address (file:, qrc:, ftp:, a broken host, or none) gives an empty URL and the
// language is not offered. Nor is it when release keys are in force and the manifest gives no
// SHA-256 for it: such a patch could not be checked.
QUrl patchUrl(const nlohmann::json& manifest, Languages lang);

// Every address the manifest gives for a language, in the order to try them: patchUrl's first,
// then its mirrors ("mirrors" + suffix) that pass the same rule, each once. Empty when patchUrl
// is: mirrors without a first address are not offered.
QList<QUrl> patchUrls(const nlohmann::json& manifest, Languages lang);

// `first` (empty: none at all), then each address of the list under `mirrorsKey` that passes the
// address rule and is not there yet, up to qdt::kMaxFileAddresses in all.
QList<QUrl> withMirrors(const nlohmann::json& manifest, const QUrl& first,
                        const std::string& mirrorsKey);

// The SHA-256 the manifest publishes for a language ("sha256" + suffix, 64 hex digits), if any.
std::optional<qdt::Sha256Digest> publishedDigest(const nlohmann::json& manifest, Languages lang);

// The archive hashes the manifest publishes for a language's patch: `source`, the game it applies
// to, and `result`, the game it makes. Only when both are whole numbers; none in older manifests.
struct PublishedArchive
{
    quint64 source = 0;
    quint64 result = 0;
};
std::optional<PublishedArchive> publishedArchive(const nlohmann::json& manifest, Languages lang);

// Whether `bytes` are the patch the manifest publishes for `lang` by SHA-256. A manifest that
// names none passes only while no release keys are in force.
bool matchesPublishedDigest(const nlohmann::json& manifest, Languages lang,
                            const QByteArray& bytes);

// Where a manifest's signature is: the same address with ".sig" added to its path, as the path
// is written (percent-encoded characters stay so), with the query and without the fragment. An
// address that names no file (no path, or one that ends in "/") has no signature beside it: an
// empty URL.
QUrl signatureUrl(const QUrl& manifestAddress);

// The manifest text as it arrives: it ends at the first zero byte; one JSON value and trailing
// whitespace only. An object is returned as it is; anything else gives an empty object. Never
// throws.
nlohmann::json parseManifest(const QByteArray& bytes);

// The "version" member when it is an integer, its low 32 bits as a signed value; otherwise 0.
qint32 manifestVersion(const nlohmann::json& manifest);

// This program's own version as the manifest writes versions: major * 65536 + minor.
quint32 ourManifestVersion();

// What the manifest's arrival means: the manifest to go on with and what the version gate says.
struct ManifestVerdict
{
    enum class Kind
    {
        Unreachable, // no manifest (no answer, an error, or no usable version in it)
        Current,     // the version this program is
        Outdated,    // another version: this program must be replaced
        Unverified,  // it arrived, but it is not a signed release this program may use
    };
    Kind kind = Kind::Unreachable;
    nlohmann::json manifest; // a failed download leaves an empty one
    qint32 version = 0;
    // The published version as the player is told it: the high 16 bits and the low byte.
    quint32 latestMajor = 0;
    quint32 latestMinor = 0;
    // What the server did when it gave no manifest (an HTTP error, the size bound, an address
    // that is not fetched, an empty answer, an answer that stopped coming), one sentence per
    // line; empty when it could not be reached at all. For an unverified manifest: why it is not
    // a release this program may use.
    QString refusal;
    // For an unverified manifest: what the player can do about it, one sentence per line.
    QString advice;
    // A verified signed release: its serial, to keep as the highest accepted.
    std::optional<std::uint64_t> serial;
    // A signed release refused as expired: the times involved (seconds since 1970, UTC), and
    // whether this computer's clock, rather than the release, looks wrong.
    struct Expiry
    {
        std::int64_t expires = 0;
        std::int64_t now = 0; // this computer's time when it was judged
        std::optional<std::int64_t> signedAt;
        bool clockAhead = false;
    };
    std::optional<Expiry> expiry;
};

// Whether a release that expired at `expires` and was signed at `signedAt` (when known) more
// likely meets a computer whose clock is ahead at `now` than a release that is really out of
// date.
bool clockLooksAhead(std::int64_t now, std::int64_t expires, std::optional<std::int64_t> signedAt);

// A time as players read a date: "2027-01-10" (UTC).
QString readableDate(std::int64_t seconds);

// Judges a finished manifest download against the version `ours`. A successful but empty answer
// keeps the manifest `before`.
ManifestVerdict judgeManifest(const DownloadResult& result, const nlohmann::json& before,
                              quint32 ours);

// Judges a manifest that arrived whole (`manifestBytes`) by its signature download, against the
// release keys, the highest serial accepted before and the time `now` (seconds since 1970, UTC).
// Unverified, with the reason, unless it is a signed release this program may use; then the
// verdict of judgeManifest on `manifestResult`, with the serial.
ManifestVerdict judgeSignedManifest(const DownloadResult& manifestResult,
                                    const DownloadResult& signature,
                                    const std::vector<qdt::PublicKey>& keys,
                                    std::uint64_t highestAccepted, std::int64_t now,
                                    const nlohmann::json& before, quint32 ours);
