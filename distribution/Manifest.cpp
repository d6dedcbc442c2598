// The patch manifest: where it comes from, how it is read and what its version means.
#include "distribution/Manifest.h"

#include <QCoreApplication>
#include <QRegularExpression>

#include <algorithm>

#include "app/Constants.h"
#include "core/AddressRule.h"
#include "core/SignedRelease.h"
#include "distribution/ByteSize.h"
#include "distribution/ReleaseKeys.h"

QList<QUrl> manifestUrls()
{
    const QByteArray overridden = qgetenv("QUEN_DARA_MANIFEST_URL");
    const QString addresses = overridden.trimmed().isEmpty() ? QStringLiteral(QDT_MANIFEST_URL)
                                                             : QString::fromUtf8(overridden);
    QList<QUrl> urls;
    for (const QString& address :
         addresses.split(QRegularExpression(QStringLiteral("\\s+")), Qt::SkipEmptyParts))
        urls << QUrl(address, QUrl::TolerantMode);
    // No address at all still gives one to fail on, with the usual message.
    if (urls.isEmpty())
        urls << QUrl();
    return urls;
}

QUrl manifestUrl()
{
    return manifestUrls().constFirst();
}

namespace {

const nlohmann::json* member(const nlohmann::json& manifest, const QString& key)
{
    if (!manifest.is_object())
        return nullptr;
    const auto it = manifest.find(key.toStdString());
    return it == manifest.end() ? nullptr : &*it;
}

} // namespace

quint64 publishedHash(const nlohmann::json& manifest, Languages lang)
{
    const nlohmann::json* value =
        member(manifest, QStringLiteral("xxhash") + languageKeySuffix(lang));
    if (!value)
        return 0;
    if (value->is_number_unsigned())
        return value->get<std::uint64_t>();
    if (value->is_number_integer())
        return static_cast<quint64>(value->get<std::int64_t>());
    if (value->is_number_float()) {
        // Out-of-range conversions are undefined; such a value cannot name a real hash anyway.
        const double d = value->get<double>();
        return d >= 0.0 && d < 18446744073709551616.0 ? static_cast<quint64>(d) : 0;
    }
    return 0;
}

QString patchAddress(const nlohmann::json& manifest, Languages lang)
{
    const nlohmann::json* value =
        member(manifest, QStringLiteral("filename") + languageKeySuffix(lang));
    if (!value || !value->is_string())
        return QString();
    return QString::fromStdString(value->get<std::string>());
}

namespace {

// A patch address the manifest lists, as a URL when the program fetches it, else empty. The
// publisher's tool checks addresses by the same rule, so what it passes is offered here.
QUrl offeredAddress(const std::string& address)
{
    if (address.empty() || !qdt::checkFetchableAddress(address))
        return QUrl();
    const QUrl url(QString::fromStdString(address), QUrl::TolerantMode);
    return fetchable(url) ? url : QUrl();
}

} // namespace

QUrl patchUrl(const nlohmann::json& manifest, Languages lang)
{
    if (!releaseKeys().empty() && !publishedDigest(manifest, lang))
        return QUrl();
    return offeredAddress(patchAddress(manifest, lang).toStdString());
}

QList<QUrl> patchUrls(const nlohmann::json& manifest, Languages lang)
{
    return withMirrors(manifest, patchUrl(manifest, lang),
                       qdt::mirrorsKey(languageKeySuffix(lang).toStdString()));
}

QList<QUrl> withMirrors(const nlohmann::json& manifest, const QUrl& first,
                        const std::string& mirrorsKey)
{
    QList<QUrl> urls;
    if (first.isEmpty())
        return urls;
    urls << first;
    const nlohmann::json* mirrors = member(manifest, QString::fromStdString(mirrorsKey));
    if (!mirrors || !mirrors->is_array())
        return urls;
    for (const nlohmann::json& entry : *mirrors) {
        if (static_cast<std::size_t>(urls.size()) >= qdt::kMaxFileAddresses)
            break;
        const QUrl url = entry.is_string() ? offeredAddress(entry.get<std::string>()) : QUrl();
        if (!url.isEmpty() && !urls.contains(url))
            urls << url;
    }
    return urls;
}

std::optional<qdt::Sha256Digest> publishedDigest(const nlohmann::json& manifest, Languages lang)
{
    const nlohmann::json* value = member(
        manifest, QString::fromStdString(qdt::sha256Key(languageKeySuffix(lang).toStdString())));
    qdt::Sha256Digest digest{};
    if (!value || !value->is_string() || !qdt::parseSha256Hex(value->get<std::string>(), digest))
        return std::nullopt;
    return digest;
}

std::optional<PublishedArchive> publishedArchive(const nlohmann::json& manifest, Languages lang)
{
    const std::string suffix = languageKeySuffix(lang).toStdString();
    const nlohmann::json* source =
        member(manifest, QString::fromStdString(qdt::sourceHashKey(suffix)));
    const nlohmann::json* result =
        member(manifest, QString::fromStdString(qdt::resultHashKey(suffix)));
    // Whole numbers only: a hash is never negative, and a floating-point one has lost its digits.
    const auto whole = [](const nlohmann::json& v) -> std::optional<quint64> {
        if (v.is_number_unsigned())
            return v.get<std::uint64_t>();
        if (v.is_number_integer() && v.get<std::int64_t>() >= 0)
            return static_cast<quint64>(v.get<std::int64_t>());
        return std::nullopt;
    };
    if (!source || !result)
        return std::nullopt;
    const auto from = whole(*source), to = whole(*result);
    if (!from || !to)
        return std::nullopt;
    return PublishedArchive{*from, *to};
}

bool matchesPublishedDigest(const nlohmann::json& manifest, Languages lang, const QByteArray& bytes)
{
    const auto digest = publishedDigest(manifest, lang);
    if (!digest)
        return releaseKeys().empty();
    return qdt::sha256(bytes.constData(), static_cast<std::size_t>(bytes.size())) == *digest;
}

QUrl signatureUrl(const QUrl& manifestAddress)
{
    // The path as it was written: a decoded "%2F" would turn into a folder of its own.
    const QString path = manifestAddress.path(QUrl::FullyEncoded);
    if (path.isEmpty() || path.endsWith(QLatin1Char('/')))
        return QUrl();
    QUrl url = manifestAddress;
    url.setPath(path + QLatin1String(qdt::kSignatureSuffix), QUrl::TolerantMode);
    // The fragment never reaches the server; the query does, and asks for the signature of the
    // same copy (a mirror's version or cache-busting parameter).
    url.setFragment(QString());
    return url;
}

nlohmann::json parseManifest(const QByteArray& bytes)
{
    // The text ends at the first zero byte, as a C string would.
    const char* begin = bytes.constData();
    const char* end = begin + qstrnlen(begin, static_cast<uint>(bytes.size()));
    nlohmann::json parsed = nlohmann::json::parse(begin, end, nullptr, false);
    if (!parsed.is_object())
        return nlohmann::json::object();
    return parsed;
}

qint32 manifestVersion(const nlohmann::json& manifest)
{
    const nlohmann::json* value = member(manifest, QStringLiteral("version"));
    if (!value)
        return 0;
    if (value->is_number_unsigned())
        return static_cast<qint32>(static_cast<quint32>(value->get<std::uint64_t>()));
    if (value->is_number_integer())
        return static_cast<qint32>(static_cast<quint32>(value->get<std::int64_t>()));
    return 0;
}

quint32 ourManifestVersion()
{
    return (versionMajor << 16) + versionMinor;
}

ManifestVerdict judgeManifest(const DownloadResult& result, const nlohmann::json& before,
                              quint32 ours)
{
    ManifestVerdict verdict;
    verdict.manifest = before;
    // An error page or a cut-off body is no manifest, even when it happens to parse.
    if (!result.ok)
        verdict.manifest = nlohmann::json::object();
    else if (!result.data.isEmpty())
        verdict.manifest = parseManifest(result.data);
    // What the server did, when it did something: the player can pass that on, and "connect"
    // alone would send them looking at their own line.
    if (!result.ok && (result.failure == DownloadFailure::Refused ||
                       result.failure == DownloadFailure::NoProgress))
        verdict.refusal = result.error;
    verdict.version = manifestVersion(verdict.manifest);
    const quint32 bits = static_cast<quint32>(verdict.version);
    if (verdict.version == 0)
        verdict.kind = ManifestVerdict::Kind::Unreachable;
    else if (bits == ours)
        verdict.kind = ManifestVerdict::Kind::Current;
    else
        verdict.kind = ManifestVerdict::Kind::Outdated;
    // An empty answer came from a server that was reached: saying so keeps the player from
    // looking for the fault in their own line.
    if (verdict.kind == ManifestVerdict::Kind::Unreachable && result.ok && result.data.isEmpty())
        verdict.refusal = QCoreApplication::translate("QuenDaraTranslation",
                                                      "The server at %1 answered, but sent an "
                                                      "empty list of translations.")
                              .arg(result.finalUrl.toDisplayString());
    // The minor number is shown from its low byte, as every published release has done.
    verdict.latestMajor = bits >> 16;
    verdict.latestMinor = bits & 0xFF;
    return verdict;
}

namespace {

// Why a manifest is not a release this program may use, in the player's words.
QString releaseFaultText(const qdt::ReleaseCheck& check, std::uint64_t highestAccepted)
{
    using Fault = qdt::ReleaseCheck::Fault;
    switch (check.fault) {
    case Fault::None:
        break;
    case Fault::NoSignature:
        return QCoreApplication::translate("QuenDaraTranslation",
                                           "The server sent no signature for it.");
    case Fault::BadSignature:
        return QCoreApplication::translate("QuenDaraTranslation", "Its signature is damaged.");
    case Fault::NotSigned:
        return QCoreApplication::translate("QuenDaraTranslation",
                                           "It is not signed by the translators: it was changed "
                                           "on the way, or someone else signed it.");
    case Fault::NoSerial:
        return QCoreApplication::translate("QuenDaraTranslation", "It has no release number.");
    case Fault::Replayed:
        return QCoreApplication::translate("QuenDaraTranslation",
                                           "It is an older release (number %1) than one this "
                                           "program has already used (number %2).")
            .arg(check.serial)
            .arg(highestAccepted);
    case Fault::BadExpiry:
        return QCoreApplication::translate("QuenDaraTranslation", "Its expiry date can't be read.");
    case Fault::Expired: {
        const QString expired = readableDate(check.expires.value_or(0));
        const QString today = readableDate(check.now);
        if (check.signedAt)
            return QCoreApplication::translate("QuenDaraTranslation",
                                               "It was signed on %1 and expired on %2; this "
                                               "computer's date is %3.")
                .arg(readableDate(*check.signedAt), expired, today);
        return QCoreApplication::translate("QuenDaraTranslation",
                                           "It expired on %1; this computer's date is %2.")
            .arg(expired, today);
    }
    }
    return QString();
}

bool looksLikeAWebPage(const QByteArray& contentType)
{
    return contentType.trimmed().toLower().startsWith("text/html");
}

// A signature download that brought something else, in the player's words; empty when it did
// not.
QString notASignature(const DownloadResult& signature)
{
    const QString address = signature.finalUrl.toDisplayString();
    QString what;
    if (signature.tooLarge) {
        const bool page = looksLikeAWebPage(signature.contentType);
        const qint64 limit = static_cast<qint64>(qdt::kMaxSignatureFileBytes);
        if (signature.announcedBytes >= 0)
            what = page ? QCoreApplication::translate("QuenDaraTranslation", "a web page of %1")
                              .arg(megabytes(signature.announcedBytes))
                        : QCoreApplication::translate("QuenDaraTranslation", "a file of %1")
                              .arg(megabytes(signature.announcedBytes));
        else
            what = page
                       ? QCoreApplication::translate("QuenDaraTranslation",
                                                     "a web page larger than %1")
                             .arg(megabytes(limit))
                       : QCoreApplication::translate("QuenDaraTranslation", "a file larger than %1")
                             .arg(megabytes(limit));
    } else if (signature.ok && looksLikeAWebPage(signature.contentType)) {
        what = QCoreApplication::translate("QuenDaraTranslation", "a web page of %1")
                   .arg(megabytes(signature.data.size()));
    } else {
        return QString();
    }
    return QCoreApplication::translate("QuenDaraTranslation",
                                       "The server sent no signature at %1, but something "
                                       "else: %2.")
        .arg(address, what);
}

} // namespace

QString readableDate(std::int64_t seconds)
{
    return QString::fromStdString(qdt::formatUtc(seconds).substr(0, 10));
}

bool clockLooksAhead(std::int64_t now, std::int64_t expires, std::optional<std::int64_t> signedAt)
{
    // The translators renew a release before it runs out; one that is late by days or weeks is
    // really out of date, and trying again later is the answer. A release seen later past its
    // expiry than its whole lifetime (signing to expiry), and by two months at least, would mean
    // the translators missed more than a whole renewal: far likelier, the computer's date is
    // wrong (a year typed wrong, a clock set ahead). Without a signing time only a year past
    // the expiry counts as that.
    constexpr std::int64_t kDay = 86400;
    const std::int64_t late = now - expires;
    if (signedAt && *signedAt <= expires)
        return late > std::max<std::int64_t>(expires - *signedAt, 60 * kDay);
    return late > 365 * kDay;
}

ManifestVerdict judgeSignedManifest(const DownloadResult& manifestResult,
                                    const DownloadResult& signature,
                                    const std::vector<qdt::PublicKey>& keys,
                                    std::uint64_t highestAccepted, std::int64_t now,
                                    const nlohmann::json& before, quint32 ours)
{
    ManifestVerdict unverified;
    unverified.kind = ManifestVerdict::Kind::Unverified;
    unverified.manifest = nlohmann::json::object();
    unverified.advice = QCoreApplication::translate(
        "QuenDaraTranslation", "Please try again later; if it goes on, tell the translators.");
    if (const QString somethingElse = notASignature(signature); !somethingElse.isEmpty()) {
        unverified.refusal = somethingElse;
        return unverified;
    }
    if (!signature.ok) {
        if (signature.finalUrl.isEmpty())
            // Never requested: the list's address names no file that a signature could be beside.
            unverified.refusal = QCoreApplication::translate("QuenDaraTranslation",
                                                             "Its address %1 names no file, so "
                                                             "it has no signature beside it.")
                                     .arg(manifestResult.finalUrl.toDisplayString());
        else
            unverified.refusal =
                signature.httpStatus == 404 || signature.httpStatus == 410
                    ? QCoreApplication::translate("QuenDaraTranslation",
                                                  "The server sent no signature for it.")
                    : QCoreApplication::translate("QuenDaraTranslation",
                                                  "Its signature could not be downloaded.\n%1")
                          .arg(signature.error);
        return unverified;
    }
    const QByteArray& bytes = manifestResult.data;
    const qdt::ReleaseCheck check =
        qdt::checkRelease(reinterpret_cast<const unsigned char*>(bytes.constData()),
                          static_cast<std::size_t>(bytes.size()), signature.data.toStdString(),
                          keys, highestAccepted, now);
    if (!check.ok()) {
        unverified.refusal = releaseFaultText(check, highestAccepted);
        if (check.fault == qdt::ReleaseCheck::Fault::Expired && check.expires) {
            ManifestVerdict::Expiry expiry;
            expiry.expires = *check.expires;
            expiry.now = check.now;
            expiry.signedAt = check.signedAt;
            expiry.clockAhead = clockLooksAhead(check.now, *check.expires, check.signedAt);
            unverified.expiry = expiry;
            if (expiry.clockAhead)
                unverified.advice = QCoreApplication::translate(
                    "QuenDaraTranslation",
                    "This computer's date is most likely wrong: it is far past the release's. "
                    "Please set the computer's date and time right, then start the patcher "
                    "again.");
        }
        return unverified;
    }
    ManifestVerdict verdict = judgeManifest(manifestResult, before, ours);
    verdict.serial = check.serial;
    return verdict;
}
