// Game folder validation: the archive probe and the reconciliation of the patch cache.
#include <filesystem>
#include <string>
#include <system_error>

#include <QDir>
#include <QMessageBox>
#include <QTimer>

#include "app/Constants.h"
#include "app/Messages.h"
#include "app/QuenDaraTranslation.h"
#include "app/RunLog.h"
#include "core/ArchivePath.h"
#include "core/FileIo.h"
#include "core/FileUsers.h"
#include "core/Xxh64.h"
#include "distribution/Manifest.h"
#include "distribution/PatchCache.h"
#include "distribution/PatchSource.h"
#include "game/ArchiveCheck.h"
#include "game/GameDiscovery.h"
#include "game/platform/NativePath.h"
#include "patching/PatchEngine.h"
#include "patching/PatchFormat.h"
#include "patching/WindowPatching.h"

namespace {

// Up to this size the archive is read on the window's thread: a slow hard disk reads it in about
// a quarter of a second. A larger one is read off it, with the progress on the bar.
constexpr std::uintmax_t kArchiveReadOnWindowThreadBytes = 32u << 20;

} // namespace

QString QuenDaraTranslation::gameFolderProblem(bool* inUse) const
{
    const std::filesystem::path archive = archiveFile();
    // The folder as the player finds it: the system's own form, its ".." parts resolved.
    const std::string folder = qdt::displayPath(archive.parent_path()) +
                               QDir::toNativeSeparators(QStringLiteral("/")).toStdString();

    // Only a probe: an archive that exists but cannot be opened for writing cannot be patched.
    // Opening never creates the file, so a wrong folder gets no empty "data.lpk" put into it.
    // The handle is released at once: an open archive would stand in the way of a rollback.
    const qdt::Status probe = qdt::openFile(archive, qdt::FileMode::ReadWrite).status;
    if (inUse)
        *inUse = probe.kind == qdt::ErrorKind::InUse;
    if (probe)
        return QString();
    // A missing archive and a missing game content folder look the same to the player: the
    // folder is not the game's (or the game has moved).
    if (probe.kind == qdt::ErrorKind::NotFound)
        return tr("Could not find the game archive data.lpk in that folder:") + QLatin1Char('\n') +
               QString::fromStdString(folder) + QLatin1Char('\n') +
               tr("Please check the game folder.");
    // At start-up the holder is nearly always the launcher, updating or checking the game.
    if (probe.kind == qdt::ErrorKind::InUse) {
        const std::string holder = qdt::programsUsing(archive);
        return (holder.empty()
                    ? tr("Another program is using the game files in %1.")
                          .arg(QString::fromStdString(folder))
                    : tr("Another program is using the game files in %1: %2.")
                          .arg(QString::fromStdString(folder), QString::fromStdString(holder))) +
               QLatin1Char('\n') + tr("The launcher may be updating or checking the game.") +
               QLatin1Char('\n') +
               tr("Please wait until it has finished and start Quen Dara Translation again.") +
               QLatin1Char('\n') + tr("The game files were not changed.");
    }
    return tr("Could not change game files in that folder:") + QLatin1Char('\n') +
           QString::fromStdString(folder) + QLatin1Char('\n') +
           tr("Please check if you are an Administrator on this computer.");
}

void QuenDaraTranslation::validateGameFolder()
{
    bool inUse = false;
    const QString problem = gameFolderProblem(&inUse);
    if (problem.isEmpty()) {
        reconcileGameFolder();
        return;
    }
    // The registry may name a folder the game has left (moved to another drive, reinstalled
    // elsewhere); the folder this program last worked with may still be right.
    const QString saved = loadSavedGamePath();
    if (!saved.isEmpty() && saved != gamePath) {
        const QString first = gamePath;
        gamePath = saved;
        if (gameFolderProblem().isEmpty()) {
            runlog::write(QStringLiteral("game folder %1 can't be used, the saved one is: %2")
                              .arg(first, problem));
            ui.lineEditGameFolder->setText(gamePath);
            reconcileGameFolder();
            return;
        }
        gamePath = first;
    }
    // No dead end: the window stays, Find game and Browse can name another folder, and the
    // languages wait until one can be used.
    showMessage(inUse ? problem
                      : problem + QLatin1Char('\n') +
                            tr("You can choose the game folder with Find game or Browse."));
    refreshLanguageButtons(true);
}

bool QuenDaraTranslation::takeGameFolder(const QString& chosen, const QString& notFound)
{
    const QString previous = gamePath;
    gamePath = chosen;
    QString problem = chosen.isEmpty() ? notFound : gameFolderProblem();
    if (!problem.isEmpty()) {
        // The window stays, with the folder it had: the player may try another one.
        gamePath = previous;
        ui.lineEditGameFolder->setText(previous);
        if (!previous.isEmpty())
            problem += QLatin1Char('\n') + tr("The game folder stays %1.").arg(previous);
        showMessage(problem);
        return false;
    }
    ui.lineEditGameFolder->setText(gamePath);
    saveGamePath(gamePath);
    reconcileGameFolder();
    return true;
}

void QuenDaraTranslation::reconcileGameFolder()
{
    // Until the manifest is here every published hash reads as none, which would roll back an
    // applied translation: its arrival validates the folder instead.
    if (manifestDownloader)
        return;
    const std::filesystem::path archive = archiveFile();

    // A patcher stopped while it wrote (a crash, a power cut) left an archive-sized temporary
    // file beside the archive, or an archive half written in place: both are settled now, before
    // the archive is looked at, not only at the next patching.
    runlog::write(QStringLiteral("game folder %1").arg(gamePath));
    const qdt::RecoveryReport recovered = qdt::recoverKilledRun(
        archive, qdt::pathFromUtf8(QString(workDir + QStringLiteral("data.lpk")).toStdString()),
        qdt::pathFromUtf8(QString(workDir + patchFileName(languageOriginal)).toStdString()));
    if (recovered.outcome != qdt::RecoveryReport::Outcome::Nothing) {
        runlog::write(QStringLiteral("a stopped write was settled: ") +
                      QString::fromStdString(recovered.message));
        showMessage(stoppedWriteText(recovered));
    }

    // The archive is read and hashed once for the whole pass, and not again while it stays the
    // file it was read from (a rollback remembers what it wrote). Where it must be read, that
    // happens off the window's thread, and the pass goes on when the read has ended.
    // A small archive is read at once: a thread would only cost time.
    int delayMs = 0;
#ifdef QDT_AUTOMATION_HOOK
    // Builds for tests only: a slow disk, so that the check can be seen and closed under way.
    delayMs = qEnvironmentVariableIntValue("QDT_TEST_ARCHIVE_READ_DELAY_MS");
#endif
    std::error_code sizeError;
    const auto size = std::filesystem::file_size(archive, sizeError);
    if (!archiveHash.known(archive) &&
        (delayMs > 0 || (!sizeError && size > kArchiveReadOnWindowThreadBytes))) {
        checkArchive(archive, delayMs);
        return;
    }
    reconcileWithArchive(archiveHash.hash(archive));
}

void QuenDaraTranslation::checkArchive(const std::filesystem::path& archive, int delayMs)
{
    stopArchiveCheck();
    refreshLanguageButtons(true);
    archiveCheck = new ArchiveCheck(archiveHash, archive, this, delayMs);
    ui.progressBar->setTextVisible(true);
    ui.progressBar->setRange(0, 1000);
    ui.progressBar->setValue(0);
    ui.progressBar->setFormat(tr("Checking the game files...%p%"));
    ui.progressBar->setAlignment(Qt::AlignHCenter | Qt::AlignVCenter);
    auto* shown = new QTimer(archiveCheck);
    connect(shown, &QTimer::timeout, archiveCheck, [this, check = archiveCheck] {
        if (const std::uint64_t total = check->total())
            ui.progressBar->setValue(static_cast<int>(check->done() * 1000 / total));
    });
    shown->start(100);
    connect(archiveCheck, &ArchiveCheck::finished, this, [this, check = archiveCheck] {
        if (check != archiveCheck)
            return;
        archiveCheck = nullptr;
        check->deleteLater();
        archiveHash = check->memory();
        const qdt::Result<std::uint64_t> read = check->result();
        runlog::write(read ? QStringLiteral("the game files were checked")
                           : QStringLiteral("the game files could not be checked: ") +
                                 QString::fromStdString(read.status.detail));
        ui.progressBar->reset();
        whenEngineIdle([this, read] { reconcileWithArchive(read); });
    });
    runlog::write(QStringLiteral("checking the game files (the archive is read)"));
    archiveCheck->start();
}

bool QuenDaraTranslation::stopArchiveCheck()
{
    if (!archiveCheck)
        return false;
    ArchiveCheck* check = archiveCheck;
    archiveCheck = nullptr;
    check->stop();
    delete check;
    ui.progressBar->reset();
    return true;
}

void QuenDaraTranslation::reconcileWithArchive(qdt::Result<std::uint64_t> known)
{
    const std::filesystem::path archive = archiveFile();
    Languages detected = languageOriginal;
    for (Languages lang : {languageEnglish, languageEnglishMachine, languageRussian}) {
        const QByteArray patch = readPatchFile(lang);
        quint64& hash = patchHashes[static_cast<std::size_t>(lang)];
        hash = qdt::xxh64(patch.constData(), static_cast<std::size_t>(patch.size()));
        // A copy that a signed release does not name by its SHA-256 is not the published one.
        if (hash == publishedHash(manifest, lang) && !matchesPublishedDigest(manifest, lang, patch))
            hash = 0;
        const bool holdsItsResult = known && archiveHoldsResultOf(patch, known.value);
        if (offline) {
            // Without a verified manifest a kept patch only tells which translation is in the
            // game, so that it can be taken out; nothing is rolled back or judged outdated.
            hash = 0;
            if (holdsItsResult)
                detected = lang;
            continue;
        }
        const KeptPatchVerdict verdict =
            judgeKeptPatch(hash, publishedHash(manifest, lang), holdsItsResult);
        if (!verdict.usable)
            hash = 0;
        // No kept copy to tell by (a cleaner removed it): the manifest names the game the
        // published translation makes, and the way back does not need the kept copy.
        const auto makes = publishedArchive(manifest, lang);
        const bool publishedApplied =
            patch.isEmpty() && known && makes && !patchUrl(manifest, lang).isEmpty() &&
            makes->result == known.value && makes->result != makes->source;
        if (verdict.applied || publishedApplied) {
            detected = lang;
        } else if (verdict.rollBack) {
            // The applied translation is no longer the published one: back to the original. When
            // that fails the archive stays translated, and the window says so and keeps showing
            // it, so that a later restore (or the one on close) still runs.
            detected = lang;
            cancelPatchDownload();
            if (restoreOriginal(lang) != RestoreOutcome::Failed)
                detected = languageOriginal;
            else
                showMessage(tr("The translation in the game files is out of date, and it could "
                               "not be removed, so it stays applied."));
            known = archiveHash.hash(archive);
        }
    }
    // An archive that none of the published translations we hold was made for (nor is one of
    // them): the game was updated, most likely. Said once, not at every validation.
    if (detected == languageOriginal && known && !toldArchiveDoesNotFit && !offline) {
        bool anyPublished = false;
        bool fits = false;
        for (Languages lang : {languageEnglish, languageEnglishMachine, languageRussian}) {
            // The manifest names the game each offered translation was made for, so that a
            // game updated on patch day is known at once, with no kept patch and no download.
            if (const auto archive = publishedArchive(manifest, lang);
                archive && !patchUrl(manifest, lang).isEmpty()) {
                anyPublished = true;
                fits = fits || archive->source == known.value || archive->result == known.value;
            }
            if (patchHashes[static_cast<std::size_t>(lang)] == 0)
                continue;
            const QByteArray patch = readPatchFile(lang);
            const auto header =
                qdt::readPatchHeader(reinterpret_cast<const unsigned char*>(patch.constData()),
                                     static_cast<std::size_t>(patch.size()));
            if (!header)
                continue;
            anyPublished = true;
            fits = fits || header.value.sourceHash == known.value ||
                   header.value.resultHash == known.value;
        }
        if (anyPublished && !fits) {
            toldArchiveDoesNotFit = true;
            showMessage(tr("The game files are different from the ones the published "
                           "translations were made for.") +
                        QLatin1Char('\n') + archiveDoesNotFitText());
        }
    }
    if (!offline)
        dropStalePartialDownloads(manifest, workDir);
    currentLanguage = detected;
    refreshLanguageButtons(false);
    showOfflineReason();
}
