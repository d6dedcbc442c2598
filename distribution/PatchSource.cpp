// Getting a language's patch, without a window.
#include "distribution/PatchSource.h"

#include <QCoreApplication>

#include "core/CheckedFile.h"
#include "core/FileIo.h"
#include "core/Xxh64.h"
#include "distribution/Manifest.h"
#include "distribution/PartialDownload.h"
#include "distribution/PatchCache.h"
#include "patching/PatchFormat.h"

// choosePatch, judgePatchDownload and keepPatch all hash through here, so the values they compare
// and hand back are of one kind.
quint64 patchHash(const QByteArray& bytes)
{
    return qdt::xxh64(bytes.constData(), static_cast<std::size_t>(bytes.size()));
}

PatchChoice choosePatch(Languages lang, const nlohmann::json& manifest, quint64 knownHash,
                        const QString& folder)
{
    PatchChoice choice;
    choice.published = publishedHash(manifest, lang);
    choice.knownHash = knownHash;
    // The remembered hash is passed twice, standing in for the hash the file has now: a copy
    // already known not to match costs no disk read. The real test follows below, with the hash of
    // the bytes just read.
    if (keptCopyUsable(choice.published, knownHash, knownHash)) {
        // Read as every file of ours is: a pipe, a device or a link under the patch's name is
        // refused unread, and counts as no kept copy.
        const auto kept = qdt::readSmallRegularFile(
            qdt::pathFromUtf8(QString(folder + patchFileName(lang)).toStdString()),
            static_cast<std::size_t>(qdt::kMaxPatchSize));
        // Copied out of the read buffer, so that the bytes outlive it. A failed read becomes an
        // empty array and takes the same way as an empty file.
        const QByteArray bytes = kept ? QByteArray(reinterpret_cast<const char*>(kept.value.data()),
                                                   static_cast<int>(kept.value.size()))
                                      : QByteArray();
        // The file may have changed since it was hashed; an empty, unreadable or altered copy is
        // fetched again rather than applied or left hanging.
        if (!bytes.isEmpty() && keptCopyUsable(choice.published, knownHash, patchHash(bytes)) &&
            matchesPublishedDigest(manifest, lang, bytes)) {
            choice.source = PatchChoice::Source::Kept;
            choice.bytes = bytes;
            return choice;
        }
        // Reached only when the remembered hash fitted but the file itself did not hold up. When
        // the first test fails instead, the caller gets its hash back unchanged.
        choice.knownHash = 0;
    }
    choice.url = patchUrl(manifest, lang);
    choice.source =
        choice.url.isEmpty() ? PatchChoice::Source::NotOffered : PatchChoice::Source::Download;
    return choice;
}

namespace {

// What an HTTP error status means for a patch, in the player's words.
QString statusMeaning(int status)
{
    if (status == 404 || status == 410)
        return QCoreApplication::translate("QuenDaraTranslation", "the translation is not there");
    if (status == 401 || status == 403 || status == 451)
        return QCoreApplication::translate("QuenDaraTranslation",
                                           "it does not let the translation be downloaded");
    if (status == 408 || status == 429 || status == 502 || status == 503 || status == 504)
        return QCoreApplication::translate("QuenDaraTranslation",
                                           "it is too busy or down for the moment");
    // Has to come after the test for 502, 503 and 504, which would be caught here too: 503 reads
    // as too busy, 500 as a problem of its own.
    if (status >= 500)
        return QCoreApplication::translate("QuenDaraTranslation", "it has a problem of its own");
    return QCoreApplication::translate("QuenDaraTranslation", "it did not send the translation");
}

} // namespace

// Judges in three steps, and the first that applies decides: a failed transfer by its cause, then
// an empty body, then the content against the published hash and digest. The hash is filled in for
// every outcome; the detail stays empty for Usable and NotAnnounced.
PatchDownloadVerdict judgePatchDownload(const DownloadResult& result, quint64 published,
                                        const std::optional<qdt::Sha256Digest>& digest,
                                        const QUrl& url)
{
    PatchDownloadVerdict verdict;
    // A hash the downloader has already worked out is taken as it is; only without one are the
    // bytes in memory hashed here.
    verdict.hash = result.dataHash ? *result.dataHash : patchHash(result.data);
    if (!result.ok) {
        // The downloader's own message is the default. Mismatch clears it, and NoProgress and a
        // refusal with an HTTP status put a fuller sentence in its place.
        verdict.detail = result.error;
        switch (result.failure) {
        case DownloadFailure::Mismatch:
            // The downloader checked the whole file itself.
            verdict.kind = PatchDownloadVerdict::Kind::NotAnnounced;
            verdict.detail.clear();
            break;
        case DownloadFailure::Storage:
            verdict.kind = PatchDownloadVerdict::Kind::NotStored;
            break;
        case DownloadFailure::Refused:
            verdict.kind = PatchDownloadVerdict::Kind::Refused;
            // With a status of 0 there is no HTTP answer to quote, so the downloader's message
            // stays.
            if (result.httpStatus != 0) {
                const QString address =
                    (result.finalUrl.isEmpty() ? url : result.finalUrl).toDisplayString();
                const QString status = QString::number(result.httpStatus);
                // All values go into one arg() call, which fills the markers in a single pass.
                // With chained calls a percent sequence in the address, such as the %2 of %2F,
                // could be taken for a marker.
                verdict.detail =
                    result.httpReason.isEmpty()
                        ? QCoreApplication::translate("QuenDaraTranslation",
                                                      "The server answered %1 for %2: %3.")
                              .arg(status, address, statusMeaning(result.httpStatus))
                        : QCoreApplication::translate("QuenDaraTranslation",
                                                      "The server answered %1 (%2) for %3: %4.")
                              .arg(status, result.httpReason, address,
                                   statusMeaning(result.httpStatus));
            }
            break;
        case DownloadFailure::NoProgress:
            verdict.kind = PatchDownloadVerdict::Kind::NoProgress;
            verdict.detail =
                QCoreApplication::translate(
                    "QuenDaraTranslation",
                    "The server stopped sending the patch from %1, or sends it too slowly.")
                    .arg(url.toDisplayString());
            break;
        case DownloadFailure::NoAnswer:
            verdict.kind = PatchDownloadVerdict::Kind::NoAnswer;
            break;
        case DownloadFailure::Connection:
        // A failure that names no cause is shown as a failed connection. There is no default case:
        // a cause not listed would leave the kind at its initial value, which is Failed as well.
        case DownloadFailure::None:
            verdict.kind = PatchDownloadVerdict::Kind::Failed;
            break;
        }
        return verdict;
    }
    // Tested before the hashes, so that an empty body is turned down even when the manifest
    // publishes nothing to compare it with.
    if (result.data.isEmpty()) {
        verdict.kind = PatchDownloadVerdict::Kind::Refused;
        verdict.detail = QCoreApplication::translate("QuenDaraTranslation",
                                                     "The server sent an empty file for %1.")
                             .arg(url.toDisplayString());
        return verdict;
    }
    // A download kept in a file had both checked before it was stored.
    if ((published != 0 && verdict.hash != published) ||
        (digest && result.savedTo.isEmpty() &&
         qdt::sha256(result.data.constData(), static_cast<std::size_t>(result.data.size())) !=
             *digest)) {
        verdict.kind = PatchDownloadVerdict::Kind::NotAnnounced;
        return verdict;
    }
    // A published hash of 0 and an absent digest each switch their own test off, so without both a
    // body that is not empty gets here on its own.
    verdict.kind = PatchDownloadVerdict::Kind::Usable;
    return verdict;
}

quint64 keepPatch(Languages lang, const QByteArray& bytes, const QString& folder)
{
    const QString name = patchFileName(lang);
    // Without a name the path below would be the folder itself, so this ends before the disk is
    // touched.
    if (name.isEmpty() || bytes.isEmpty())
        return 0;
    // Folder and name are joined as they stand, so the folder has to end with a separator.
    // choosePatch and dropStalePartialDownloads build the path the same way and so reach the same
    // file.
    const qdt::Status written =
        qdt::writeFileAtomically(qdt::pathFromUtf8((folder + name).toUtf8().toStdString()),
                                 bytes.constData(), static_cast<std::size_t>(bytes.size()));
    // Only a copy that is really on disk may count as kept later.
    return written.ok() ? patchHash(bytes) : 0;
}

void dropStalePartialDownloads(const nlohmann::json& manifest, const QString& folder)
{
    // A further language with a patch of its own has to be listed here too, or its unfinished
    // downloads are not looked at.
    for (Languages lang : {languageEnglish, languageEnglishMachine, languageRussian}) {
        // Looking at what is kept discards whatever does not belong to this address and hash.
        PartialDownload(folder + patchFileName(lang))
            .kept(patchUrl(manifest, lang), publishedHash(manifest, lang), nullptr);
    }
}

double downloadSpeed(qint64 bytesReceived, qint64 elapsedNanoseconds)
{
    // The inner cast drops the fraction: after 2.9 seconds 6 MiB count as 3 Mb/sec, over 2
    // seconds. After 0.4 seconds this is 0, which the qMax below lifts to 1.
    const double wholeSeconds = static_cast<double>(static_cast<qint64>(elapsedNanoseconds / 1e9));
    return static_cast<double>(bytesReceived) / 1024 / 1024 / qMax(wholeSeconds, 1.0);
}

QString downloadProgressFormat(double speed)
{
    // arg() replaces only numbered markers, so %p% survives for the progress bar to fill in. Three
    // significant digits turn 12.345 into 12.3.
    return QCoreApplication::translate("QuenDaraTranslation",
                                       "Downloading the patch...%p% (%1 Mb/sec)")
        .arg(speed, 0, 'g', 3, QLatin1Char(' '));
}

QString downloadResumingFormat(int attempt, int attempts)
{
    return QCoreApplication::translate("QuenDaraTranslation",
                                       "Connection lost, resuming... (attempt %1 of %2)")
        .arg(attempt)
        .arg(attempts);
}

QString downloadBusyFormat(qint64 bytesReceived, double speed)
{
    // The amount always has two decimals: 1572864 bytes read as 1.50 Mb.
    return QCoreApplication::translate("QuenDaraTranslation",
                                       "Downloading the patch...%1 Mb (%2 Mb/sec)")
        .arg(static_cast<double>(bytesReceived) / 1024 / 1024, 0, 'f', 2)
        .arg(speed, 0, 'g', 3, QLatin1Char(' '));
}

DownloadProgressView downloadProgressView(qint64 received, qint64 total, qint64 arrived,
                                          qint64 elapsedNanoseconds, int shownValue)
{
    DownloadProgressView view;
    const double speed = downloadSpeed(arrived, elapsedNanoseconds);
    if (total <= 0) {
        // Set without a look at shownValue: the text carries the amount received, which can grow
        // while the bar's value stays the same.
        view.update = true;
        view.maximum = 100;
        // The bar moves one step for each 16 KiB and wraps after 101 steps: 1 MiB gives 64, and
        // 1654784 bytes give 0 again.
        view.value = static_cast<int>((received >> 14) % 101);
        view.format = downloadBusyFormat(received, speed);
        return view;
    }
    // The bound is applied before the cast, so that a huge announced length can't overflow the
    // int.
    view.maximum = static_cast<int>(qMin<qint64>(total, kMaxPatchBytes));
    // Kept within the bar's range: 1200 bytes received of an announced 1000 show as 1000.
    const int value = static_cast<int>(qBound<qint64>(0, received, view.maximum));
    // The maximum is already set at this point, so the caller gets the right range even when value
    // and text are to stay.
    if (value == shownValue)
        return view;
    view.update = true;
    view.value = value;
    view.format = downloadProgressFormat(speed);
    return view;
}
