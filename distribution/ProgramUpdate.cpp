/*
 * Reads from a manifest which newer program is offered for a platform, and takes that program from
 * download to a started copy. offeredProgram turns the manifest's fields into an offer or nothing,
 * and updateOffered decides whether it is to be shown. A ProgramUpdate then works in steps:
 * start() sets up a MirrorDownload, whose finished signal leads to downloaded(), which reads the
 * saved file back and passes the bytes to install() to be checked, staged and started. The pointer
 * to the downloader is set only while a download is under way; cancel() and downloaded() both
 * clear it.
 */
#include "distribution/ProgramUpdate.h"

#include <QDir>
#include <QFile>
#include <QFileInfo>

#include "core/AddressRule.h"
#include "core/CheckedFile.h"
#include "core/FileIo.h"
#include "core/LongPath.h"
#include "core/ProgramSwap.h"
#include "core/SignedRelease.h"
#include "distribution/Manifest.h"
#include "distribution/MirrorDownload.h"

namespace {

// Gives null both for a missing key and for a manifest that is no object, so callers need one
// test. The pointer leads into the manifest itself and holds only as long as that is neither
// changed nor destroyed.
const nlohmann::json* member(const nlohmann::json& manifest, const std::string& key)
{
    if (!manifest.is_object())
        return nullptr;
    const auto it = manifest.find(key);
    return it == manifest.end() ? nullptr : &*it;
}

// Plain text: UTF-8 without control characters beside line breaks and tabs.
bool plainText(const std::string& text)
{
    // Broken UTF-8 decodes to replacement characters, which encode back to other bytes: a lone FF
    // comes back as EF BF BD. The round trip therefore shows it.
    const QString decoded = QString::fromUtf8(text.data(), static_cast<int>(text.size()));
    if (decoded.toUtf8() != QByteArray(text.data(), static_cast<int>(text.size())))
        return false;
    // A carriage return is a control character too, so text with CR LF line ends does not pass.
    for (const QChar c : decoded)
        if (c.category() == QChar::Other_Control && c != QLatin1Char('\n') &&
            c != QLatin1Char('\t'))
            return false;
    return true;
}

std::filesystem::path fsPath(const QString& path)
{
    return qdt::pathFromUtf8(QDir::toNativeSeparators(path).toStdString());
}

// How long the staged copy has to say that it runs.
constexpr int kStartTimeoutMs = 60000;

} // namespace

std::optional<OfferedProgram> offeredProgram(const nlohmann::json& manifest,
                                             const std::string& platform)
{
    // ownPlatform() gives an empty name outside Windows, which ends the search here.
    if (platform.empty())
        return std::nullopt;
    const nlohmann::json* url = member(manifest, qdt::programUrlKey(platform));
    const nlohmann::json* size = member(manifest, qdt::programSizeKey(platform));
    const nlohmann::json* digest = member(manifest, qdt::programSha256Key(platform));
    // A whole number of bytes (a parsed text gives an unsigned one for anything not negative).
    if (!url || !size || !digest || !url->is_string() || !digest->is_string() ||
        !size->is_number_integer() ||
        (!size->is_number_unsigned() && size->get<std::int64_t>() < 0))
        return std::nullopt;
    OfferedProgram offer;
    const std::string address = url->get<std::string>();
    if (!qdt::checkFetchableAddress(address))
        return std::nullopt;
    // The address is judged twice, as raw text above and as a parsed URL below, because tolerant
    // parsing may correct what it reads.
    offer.url = QUrl(QString::fromStdString(address), QUrl::TolerantMode);
    if (!fetchable(offer.url))
        return std::nullopt;
    offer.urls = withMirrors(manifest, offer.url, qdt::programMirrorsKey(platform));
    // A number held as signed was found not to be negative above, so the cast keeps its value.
    const std::uint64_t bytes = size->is_number_unsigned()
                                    ? size->get<std::uint64_t>()
                                    : static_cast<std::uint64_t>(size->get<std::int64_t>());
    if (bytes == 0 || bytes > qdt::kMaxProgramBytes)
        return std::nullopt;
    offer.size = static_cast<qint64>(bytes);
    if (!qdt::parseSha256Hex(digest->get<std::string>(), offer.digest))
        return std::nullopt;
    // Notes and version are optional: an unfit one leaves its default and does not withdraw the
    // offer. Without a version the offer keeps 0, which updateOffered() turns down.
    if (const nlohmann::json* notes = member(manifest, qdt::kProgramNotesKey);
        notes && notes->is_string()) {
        const std::string text = notes->get<std::string>();
        if (text.size() <= qdt::kMaxProgramNotesBytes && plainText(text))
            offer.notes = QString::fromStdString(text).trimmed();
    }
    if (const nlohmann::json* version = member(manifest, "version");
        version && version->is_number_integer())
        offer.version = static_cast<qint32>(version->get<std::int64_t>());
    return offer;
}

std::string ownPlatform()
{
#ifdef _WIN32
    return qdt::kProgramPlatformWindows;
#else
    return std::string();
#endif
}

bool updateOffered(bool keysInForce, bool verified, qint32 published, quint32 ours,
                   const std::optional<OfferedProgram>& program)
{
    // The test for a positive number stands before the cast, which would turn a negative one into
    // a huge version. The last comparison ties the offer to the very version that was published.
    return keysInForce && verified && published > 0 && static_cast<quint32>(published) > ours &&
           program.has_value() && program->version == published;
}

ProgramUpdate::ProgramUpdate(OfferedProgram offer, QString program, QString workDir,
                             QStringList arguments, FileDownloader::ProgressCallback progress,
                             QObject* parent)
    : QObject(parent), offer_(std::move(offer)), program_(std::move(program)),
      workDir_(std::move(workDir)), arguments_(std::move(arguments)), progress_(std::move(progress))
{
}

ProgramUpdate::~ProgramUpdate()
{
    cancel();
}

void ProgramUpdate::start()
{
    FileDownloader::Limits limits;
    limits.maxBytes = offer_.size;
    // The version packs two numbers of 16 bits each, the major one on top: 0x00010002 gives the
    // name program-1.2.download.
    DownloadTarget target;
    // Named by the version, so that a stopped download is taken up again by the next run that
    // is offered the same program, and never mixed with another.
    target.finalPath =
        QDir(workDir_).filePath(QStringLiteral("program-%1.%2.download")
                                    .arg(static_cast<quint32>(offer_.version) >> 16)
                                    .arg(static_cast<quint32>(offer_.version) & 0xFFFF));
    target.publishedDigest = offer_.digest;
    downloader_ = new MirrorDownload(offer_.urls.isEmpty() ? QList<QUrl>{offer_.url} : offer_.urls,
                                     limits, target, progress_, this);
    // Connected before the start, so that a result that comes at once is not missed.
    connect(downloader_, &MirrorDownload::finished, this, &ProgramUpdate::downloaded);
    downloader_->start();
}

void ProgramUpdate::cancel()
{
    if (downloader_) {
        downloader_->cancel();
        // Deletion waits for the event loop, so this may be called from one of the downloader's
        // own callbacks. With the pointer cleared, a second call does nothing.
        downloader_->deleteLater();
        downloader_ = nullptr;
    }
}

void ProgramUpdate::downloaded(const DownloadResult& result, int tried, const QUrl& from)
{
    // The downloader is still emitting the signal that led here, so it must not be deleted on the
    // spot.
    if (downloader_) {
        downloader_->deleteLater();
        downloader_ = nullptr;
    }
    if (!result.ok) {
        // The error text is filled in last, so that a percent sign in it is not taken for a
        // marker.
        emit finished(false, tried > 1 ? tr("All %1 addresses of the new version were tried; "
                                            "the last one failed:\n%2")
                                             .arg(tried)
                                             .arg(result.error)
                                       : result.error);
        return;
    }
    // What was downloaded is read back and checked once more: the bytes staged are the bytes
    // checked.
    const auto read = qdt::readSmallRegularFile(fsPath(result.savedTo),
                                                static_cast<std::size_t>(offer_.size) + 1);
    // Removed whether or not the read worked: the bytes are in memory by now, and after any later
    // failure a new try downloads afresh.
    QFile::remove(result.savedTo);
    if (!read) {
        emit finished(false, QString::fromStdString(read.status.detail));
        return;
    }
    const QByteArray bytes(reinterpret_cast<const char*>(read.value.data()),
                           static_cast<int>(read.value.size()));
    // An empty string means success, here and in the signal's second argument.
    const QString failure = install(bytes, from);
    emit finished(failure.isEmpty(), failure);
}

QString ProgramUpdate::install(const QByteArray& bytes, const QUrl& from)
{
    if (bytes.size() != offer_.size)
        return tr("The new version from %1 has %2 bytes instead of the %3 the release names.")
            .arg(from.toDisplayString(), QString::number(bytes.size()),
                 QString::number(offer_.size));
    if (qdt::sha256(bytes.constData(), static_cast<std::size_t>(bytes.size())) != offer_.digest)
        return tr("The new version from %1 is not the one the release names (its SHA-256 "
                  "differs).")
            .arg(from.toDisplayString());
    const std::filesystem::path program = fsPath(program_);
    // Both checks come before this point, so bytes that fail them are never written beside the
    // program.
    const std::filesystem::path staged = qdt::stagedProgramPath(program);
    const qdt::Status staging =
        qdt::stageProgram(staged, bytes.constData(), static_cast<std::size_t>(bytes.size()));
    if (!staging)
        return tr("The new version can't be written beside the program, in %1:\n%2")
            .arg(QDir::toNativeSeparators(QFileInfo(program_).absolutePath()),
                 QString::fromStdString(staging.detail));
    std::vector<std::string> arguments;
    for (const QString& a : arguments_)
        arguments.push_back(a.toStdString());
    const qdt::Status started = qdt::startStagedCopy(staged, arguments, kStartTimeoutMs);
    if (!started) {
        // The copy that did not start is taken away again. A failure to remove it lands in ec and
        // is dropped, so that the player reads why the start failed.
        std::error_code ec;
        std::filesystem::remove(qdt::systemPath(staged), ec);
        return tr("The new version can't be started:\n%1")
            .arg(QString::fromStdString(started.detail));
    }
    return QString();
}
