// The window's side of patching: derives the paths, runs the engine and shows the outcome in the
// progress bar and in message boxes.
#include "patching/WindowPatching.h"

#include <QCoreApplication>
#include <QDir>
#include <QElapsedTimer>
#include <QEventLoop>
#include <QMessageBox>
#include <QTimer>

#include "app/Constants.h"
#include "app/Messages.h"
#include "app/QuenDaraTranslation.h"
#include "app/RunLog.h"
#include "core/ArchivePath.h"
#include "core/CheckedFile.h"
#include "core/FileCopy.h"
#include "core/FileIo.h"
#include "core/Xxh64.h"
#include "distribution/ByteSize.h"
#include "distribution/Manifest.h"
#include "game/platform/NativePath.h"
#include "patching/PatchEngine.h"
#include "patching/PatchFormat.h"

namespace {

// The progress bar runs 0..kProgressSteps while the engine works and 0..1 for the outcome.
constexpr int kProgressSteps = 1000;

// The name is appended to workDir with no separator between them, so workDir has to end with one.
// The path goes through UTF-8, as in copyFile, so that folder names outside the local code page
// survive.
std::filesystem::path workFile(const QString& name)
{
    return qdt::pathFromUtf8(QString(workDir + name).toStdString());
}

// The file a failure concerns, on a line of its own; nothing when the engine named none.
QString fileLine(const qdt::Status& status)
{
    // The line break belongs to the result, so a caller can append this to any message without
    // checking: with an empty status.file the message ends where it did.
    return status.file.empty()
               ? QString()
               : QLatin1Char('\n') + QCoreApplication::translate("QuenDaraTranslation", "File: %1")
                                         .arg(QString::fromStdString(status.file));
}

} // namespace

// The longer half of sourceMismatchText, kept apart so that it can be shown by itself. As a free
// function it has no tr() and names the window's translation context itself; the other free
// functions here do the same.
QString archiveDoesNotFitText()
{
    return QCoreApplication::translate(
        "QuenDaraTranslation",
        "The game was most likely updated (or repaired, or changed by another program) since "
        "the translation was made.\nThe translation will be offered again once the translators "
        "publish it for this version of the game.\nThe game stays as it is.");
}

// The short reason comes first, then the explanation from archiveDoesNotFitText on a new line, so
// both places give the player the same account.
QString sourceMismatchText()
{
    return QCoreApplication::translate(
               "QuenDaraTranslation",
               "Game files are different from expected, can't apply the patch.") +
           QLatin1Char('\n') + archiveDoesNotFitText();
}

// Builds two sentences from two independent facts: report.content says which write was
// interrupted, a restore or a patching, and report.outcome says how the recovery ended. A stopped
// restore that was undone, for example, gives "Putting the original game files back..." followed
// by "It has been undone".
QString stoppedWriteText(const qdt::RecoveryReport& report)
{
    using Outcome = qdt::RecoveryReport::Outcome;
    const QString archive = QString::fromStdString(report.archive);
    // Only Original has a wording of its own. Any other content, an undetermined one included, is
    // described as patching.
    const QString stopped =
        report.content == qdt::ResultContent::Original
            ? QCoreApplication::translate(
                  "QuenDaraTranslation",
                  "Putting the original game files back into %1 was stopped half-way (the program "
                  "or the computer stopped).")
                  .arg(archive)
            : QCoreApplication::translate(
                  "QuenDaraTranslation",
                  "Patching %1 was stopped half-way (the program or the computer stopped).")
                  .arg(archive);
    QString outcome;
    // There is no default label, so a compiler that checks switches over enums can point out an
    // outcome added later without a text.
    switch (report.outcome) {
    // Completion means a different thing to the player in each direction, so the content is asked
    // again. When it is neither Original nor Translation, the neutral sentence avoids naming a
    // state that isn't known.
    case Outcome::Completed:
        outcome =
            report.content == qdt::ResultContent::Original
                ? QCoreApplication::translate(
                      "QuenDaraTranslation",
                      "It has now been completed: the game has its original files.")
            : report.content == qdt::ResultContent::Translation
                ? QCoreApplication::translate(
                      "QuenDaraTranslation",
                      "It has now been completed: the translation is in the game.")
                : QCoreApplication::translate("QuenDaraTranslation", "It has now been completed.");
        break;
    case Outcome::Undone:
        outcome = QCoreApplication::translate(
            "QuenDaraTranslation", "It has been undone: the game files are as they were before.");
        break;
    case Outcome::LeftAlone:
        outcome = QCoreApplication::translate(
            "QuenDaraTranslation",
            "The game files have been changed by another program since (most likely the "
            "launcher updated or repaired the game), so they were left as they are.\nIf "
            "the game does not start, repair the game files with the ORBEX launcher.");
        break;
    // Nothing shares the text of Failed, so this function is meant for reports that have something
    // to tell; a caller should sort out Nothing beforehand.
    case Outcome::Failed:
    case Outcome::Nothing:
        outcome = QCoreApplication::translate(
            "QuenDaraTranslation",
            "It could be neither completed nor undone.\nClose every program that uses "
            "the game and start Quen Dara Translation again; if this message comes back, "
            "repair the game files with the ORBEX launcher.");
        break;
    }
    return stopped + QLatin1Char('\n') + outcome;
}

namespace {

// Maps an engine failure to the text for the player. The kind picks the sentence, while file,
// holder, needed and available fill in details where the engine gave them. The language matters
// only for BadMagic. status.detail is not shown here; runEngine writes it to the run log.
QString failureText(const qdt::Status& status, Languages lang)
{
    using qdt::ErrorKind;
    switch (status.kind) {
    case ErrorKind::AccessDenied:
        return QCoreApplication::translate("QuenDaraTranslation",
                                           "Can't change game files, access denied.") +
               fileLine(status);
    // The holder and the file are optional and independent: each adds its own line only when it is
    // known, so the message can have neither, one or both.
    case ErrorKind::InUse:
        return QCoreApplication::translate(
                   "QuenDaraTranslation",
                   "Another program is using the game files, so they were not changed.\nClose it "
                   "and try again.") +
               (status.holder.empty()
                    ? QString()
                    : QLatin1Char('\n') + QCoreApplication::translate("QuenDaraTranslation",
                                                                      "The program using them: %1")
                                              .arg(QString::fromStdString(status.holder))) +
               fileLine(status);
    // A needed of 0 means that no figures came with the failure, and then only the file is named.
    // Otherwise the last figure is the shortfall: with 2300 MB needed and 300 MB available it is
    // 2000 MB. The subtraction is unsigned, so it relies on needed being no smaller than
    // available.
    case ErrorKind::NoSpace:
        return QCoreApplication::translate(
                   "QuenDaraTranslation",
                   "Not enough free space for patching.\nThe game files were not changed.") +
               (status.needed == 0
                    ? fileLine(status)
                    : QLatin1Char('\n') +
                          QCoreApplication::translate(
                              "QuenDaraTranslation",
                              "Patching needs %1 on the disk of %2, and %3 is free.\nFree at "
                              "least %4 on that disk and try again.")
                              .arg(megabytes(static_cast<qint64>(status.needed)),
                                   QString::fromStdString(status.file),
                                   megabytes(static_cast<qint64>(status.available)),
                                   megabytes(
                                       static_cast<qint64>(status.needed - status.available))));
    // The one kind whose text admits that the archive may be broken. It therefore tells the player
    // to restart the program instead of saying that nothing was changed.
    case ErrorKind::LeftDamaged:
        return QCoreApplication::translate(
                   "QuenDaraTranslation",
                   "Patching stopped half-way and the game files could not be put right.") +
               fileLine(status) + QLatin1Char('\n') +
               QCoreApplication::translate(
                   "QuenDaraTranslation",
                   "Close every program that uses the game and start Quen Dara Translation "
                   "again: it finishes or undoes the stopped write. If this message comes back, "
                   "repair the game files with the ORBEX launcher.");
    case ErrorKind::SourceMismatch:
        return sourceMismatchText();
    // The direction decides which file is to blame. A restore reads the fixed reverse patch, which
    // can be named; a translation's patch differs by language, so the general sentence is used.
    case ErrorKind::BadMagic:
        if (lang == languageOriginal)
            return QCoreApplication::translate(
                "QuenDaraTranslation",
                "Can't restore the original game files: the reverse patch patch_KR.data "
                "is missing or is not a patch file.");
        return QCoreApplication::translate("QuenDaraTranslation",
                                           "Can't apply the patch: the file is not a patch file.");
    case ErrorKind::Malformed:
        return QCoreApplication::translate(
            "QuenDaraTranslation",
            "Can't apply the patch, it is damaged.\nThe game files were not changed.");
    // The patch could be read, but its outcome fails the check against its own promise.
    // restoreOriginal treats this kind and Malformed alike, as signs of a damaged patch.
    case ErrorKind::ResultMismatch:
        return QCoreApplication::translate(
            "QuenDaraTranslation",
            "Can't apply the patch: the result would not be what the patch promises, so "
            "the patch is damaged.\nThe game files were not changed.");
    case ErrorKind::NotFound:
    case ErrorKind::ReadFailed:
        return QCoreApplication::translate("QuenDaraTranslation", "Can't read the game files.") +
               fileLine(status);
    case ErrorKind::BackupFailed:
        return QCoreApplication::translate(
                   "QuenDaraTranslation",
                   "Can't make the backup copy of the game files.\nThe game files were not "
                   "changed.") +
               fileLine(status);
    case ErrorKind::WriteFailed:
        return QCoreApplication::translate(
                   "QuenDaraTranslation",
                   "Can't write the patched game files (is the disk full?).\nThe game files were "
                   "not changed.") +
               fileLine(status);
    // Catches the kinds without a text of their own. It tells the player that the files were not
    // changed, so a new kind that can leave the archive altered needs its own case, as LeftDamaged
    // has.
    default:
        return QCoreApplication::translate(
                   "QuenDaraTranslation",
                   "Can't apply the patch.\nThe game files were not changed.") +
               fileLine(status);
    }
}

// Separates the cases that need different advice. Missing and NotTheOriginal both rule the backup
// out but are explained differently to the player; Intact is what lets restoreOriginal put the
// copy in the archive's place without a patch.
enum class BackupState
{
    Missing,
    NotTheOriginal, // other bytes, cut short, a link, a folder, a pipe, unreadable
    Intact,
};

// What the backup copy holds, read through the same checked open as any file of ours: a link, a
// pipe or a folder under its name is no backup.
BackupState backupStateOf(const std::filesystem::path& backup, std::uint64_t originalHash)
{
    // The file opened here is the one hashed below, through the same handle. A file swapped in
    // under that name between the check and the reading can't pass for the one that was checked.
    auto opened = qdt::openRegularFile(backup);
    if (!opened) {
        runlog::write(QStringLiteral("the backup copy: %1")
                          .arg(QString::fromStdString(opened.status.detail)));
        // Only NotFound counts as missing. A file that exists but can't be opened, for instance
        // for lack of rights, is reported as not the original, so the player isn't told that a
        // file they can see is absent.
        return opened.status.kind == qdt::ErrorKind::NotFound ? BackupState::Missing
                                                              : BackupState::NotTheOriginal;
    }
    // This reads the whole copy, which is as large as the archive, so callers should settle
    // cheaper questions first.
    const auto hash = qdt::hashOpenFile(opened.value.file.get(), qdt::displayPath(backup));
    // A read error and a different hash both fall through to NotTheOriginal; the log line below
    // tells them apart by giving either the hash found or the error's detail.
    if (hash && hash.value == originalHash)
        return BackupState::Intact;
    runlog::write(QStringLiteral("the backup copy %1 is not the original (%2)")
                      .arg(QString::fromStdString(qdt::displayPath(backup)),
                           hash
                               ? QStringLiteral("hash %1").arg(hash.value, 16, 16, QLatin1Char('0'))
                               : QString::fromStdString(hash.status.detail)));
    return BackupState::NotTheOriginal;
}

// Why the original can't come back, and what the player can do: each file that is missing or
// wrong is named, and nothing is said to be missing that is there.
QString noWayBackText(BackupState backup, const QString& keptPatch)
{
    // The folder goes into a text for the player, so it gets the platform's separators; the value
    // is not used to open anything.
    const QString folder = QDir::toNativeSeparators(workDir);
    switch (backup) {
    case BackupState::Missing:
        return QCoreApplication::translate(
                   "QuenDaraTranslation",
                   "The original game files can't be restored: the reverse patch patch_KR.data "
                   "is missing or damaged, and the backup copy of the original, data.lpk, is "
                   "missing from the folder %1.\nThe translation stays in the game.\nTo get the "
                   "original game back, repair the game files with the ORBEX launcher.")
            .arg(folder);
    case BackupState::NotTheOriginal:
        return QCoreApplication::translate(
                   "QuenDaraTranslation",
                   "The original game files can't be restored: the reverse patch patch_KR.data "
                   "is missing or damaged, and the file data.lpk in the folder %1 is not an "
                   "exact copy of the original game files, so it can't take its place.\nThe "
                   "translation stays in the game.\nTo get the original game back, repair the "
                   "game files with the ORBEX launcher.")
            .arg(folder);
    case BackupState::Intact:
        break;
    }
    return QCoreApplication::translate(
               "QuenDaraTranslation",
               "The original game files can't be restored: the reverse patch patch_KR.data and "
               "the translation patch %1 are missing or damaged in the folder %2. The backup "
               "copy of the original, data.lpk, is still there and intact, but it can only be "
               "used together with one of those patches.\nThe translation stays in the "
               "game.\nKeep data.lpk where it is. To get the original game back now, repair "
               "the game files with the ORBEX launcher.")
        .arg(keptPatch, folder);
}

} // namespace

// Reduces the detailed status to success or failure, so a caller that wants to explain a failure
// to the player has to call qdt::copyFileAtomically itself.
bool copyFile(const QString& source, const QString& destination)
{
    return qdt::copyFileAtomically(qdt::pathFromUtf8(source.toStdString()),
                                   qdt::pathFromUtf8(destination.toStdString()))
        .ok();
}

// Chains the two halves: runEngine does the work and returns a status, showEngineOutcome turns it
// into window state and the return value. The restore before them runs whenever some translation
// is recorded as applied, even if the same language is asked for again. Every outcome except
// Failed lets the new patch go ahead, NotOurs included, because the patch's source hash still has
// to match the archive.
bool QuenDaraTranslation::applyPatch(Languages lang, const QByteArray& patch)
{
    // A translation always starts from the original, so a different one is undone first. When
    // that fails the player has been told why, and the new translation is not tried on top.
    if (lang != languageOriginal && currentLanguage != languageOriginal &&
        restoreOriginal(currentLanguage) == RestoreOutcome::Failed) {
        // restoreOriginal doesn't set the bar on every failing path, an unreadable archive being
        // one, so the failed state is set here for all of them.
        ui.progressBar->setRange(0, 1);
        ui.progressBar->setValue(0);
        ui.progressBar->setFormat(tr("Applying patch...fail!"));
        refreshLanguageButtons(false);
        return false;
    }
    return showEngineOutcome(lang, runEngine(lang, patch));
}

// Runs one engine job on the calling thread and shows no message, so that restoreOriginal can look
// at the status and try another way before the player hears of a failure. With `copy` given, a
// whole file is put in the archive's place and `patch` may be empty; otherwise `patch` is applied.
// The caller is expected to pass the status it settles on to showEngineOutcome.
qdt::Status QuenDaraTranslation::runEngine(Languages lang, const QByteArray& patch,
                                           const qdt::CopyRequest* copy)
{
    ui.progressBar->setRange(0, kProgressSteps);
    ui.progressBar->reset();
    ui.progressBar->setFormat(tr("Applying patch... %p%"));

    // The request points into the caller's byte array without owning it, so `patch` must stay
    // unchanged until the engine returns.
    qdt::ApplyRequest request;
    request.archive = archiveFile();
    request.patch = reinterpret_cast<const unsigned char*>(patch.constData());
    request.patchSize = static_cast<std::size_t>(patch.size());

    // What the folder validation (or our own last write) learnt about the archive holds while it
    // is still that file: a patch made for another archive is refused at once, without copying
    // 2 GiB first to find out.
    const auto header = qdt::readPatchHeader(request.patch, request.patchSize);
    // An unreadable header is no reason to stop here: the engine then judges the patch and gives
    // the proper kind of failure. A whole-copy run with an empty patch also passes this way.
    if (header) {
        // Refuses only on positive knowledge. With no remembered hash, `known` is empty and the
        // engine finds out by itself; with a remembered hash equal to the patch's source, the work
        // goes on.
        if (const auto known = archiveHash.known(request.archive);
            known && *known != header.value.sourceHash) {
            runlog::write(QStringLiteral("language %1: refused at once, the archive (hash %2) is "
                                         "not the patch's source (%3)")
                              .arg(static_cast<int>(lang))
                              .arg(*known, 16, 16, QLatin1Char('0'))
                              .arg(header.value.sourceHash, 16, 16, QLatin1Char('0')));
            // Said from what was remembered, not from the bytes: the next try reads them, so
            // that a hash kept from before can never refuse the same archive for good.
            archiveHash.forget();
            // engineRunning has not been set yet, so this early return has no running state to
            // clear. The kind is the one used for a mismatch found by the engine, so the player
            // gets the same text.
            return qdt::Status::failure(
                qdt::ErrorKind::SourceMismatch,
                qdt::displayPath(request.archive) +
                    " is different from the archive this patch was made for");
        }
    }

    request.content =
        lang == languageOriginal ? qdt::ResultContent::Original : qdt::ResultContent::Translation;
    // The backup and the reverse patch named here are the two files restoreOriginal later looks
    // for, under the same names. Changing a name in one place only would cut off the way back.
    if (lang != languageOriginal) {
        request.backup = workFile(QStringLiteral("data.lpk"));
        request.reversePatch = workFile(patchFileName(languageOriginal));
    } else {
        // The backup is the original that a restore writes: a restore stopped half-way in the
        // archive can be finished from it.
        request.resultCopy = workFile(QStringLiteral("data.lpk"));
    }
    // At most one repaint per per-cent of the work: the bar moves and the window stays drawn,
    // while the engine is not slowed down by event processing.
    int shown = 0;
    // `shown` is captured by reference and lives in this call, so the callback must not be kept
    // beyond it.
    request.progress = [this, &shown](std::uint64_t done, std::uint64_t total) {
        if (total == 0)
            return;
        // The multiplication comes first because the division is integral: 512 MiB of 2 GiB gives
        // 250 of 1000 steps, while dividing first would give 0 until the very end.
        const int value = static_cast<int>(done * kProgressSteps / total);
        // One per cent is 10 steps: after 250 was shown, 259 is skipped and 260 is drawn. A value
        // below `shown` is skipped too, so the bar does not run backwards if the engine reports a
        // smaller share later.
        if (value - shown < kProgressSteps / 100)
            return;
        shown = value;
        ui.progressBar->setValue(value);
        // Repaints, timers and other events are handled here in the middle of the engine's work,
        // while clicks and keys wait. Code run by those events can therefore find the archive in
        // use, which is what engineRunning and whenEngineIdle are for.
        QCoreApplication::processEvents(QEventLoop::ExcludeUserInputEvents);
    };

    QElapsedTimer took;
    took.start();
    // From here until the flag is cleared, whenEngineIdle queues work instead of running it. It
    // has to be set before the first progress call, because that call can already deliver events.
    engineRunning = true;
    qdt::Status status;
    if (copy) {
        // The caller's request is const and holds only the backup's path and the two hashes. The
        // archive path and the progress callback are added to a local copy, so both kinds of run
        // share the same target and the same bar.
        qdt::CopyRequest whole = *copy;
        whole.archive = request.archive;
        whole.progress = request.progress;
        status = qdt::putCopyInPlace(whole);
    } else {
        status = qdt::applyPatchToArchive(request);
    }
    engineRunning = false;
    // After success the archive's hash is known without reading it again. The written pair records
    // which translation this object put in and from which original: with a patch from A to B it
    // becomes B and A. After a restore both are 0, meaning none.
    if (status.ok() && copy) {
        archiveHash.remember(request.archive, copy->copyHash);
        writtenTranslation = 0;
        writtenSource = 0;
    } else if (status.ok() && header) {
        archiveHash.remember(request.archive, header.value.resultHash);
        writtenTranslation = lang == languageOriginal ? 0 : header.value.resultHash;
        // After a failure other than a source mismatch, what the archive holds is no longer taken
        // for granted, LeftDamaged being the plainest case, so the remembered hash is dropped.
        writtenSource = lang == languageOriginal ? 0 : header.value.sourceHash;
    } else if (!status.ok() && status.kind != qdt::ErrorKind::SourceMismatch)
        archiveHash.forget();
    runlog::write(
        QStringLiteral("language %1: the engine %2 in %3 s (%4)")
            .arg(static_cast<int>(lang))
            .arg(status.ok()
                     ? QStringLiteral("applied the patch")
                     : QStringLiteral("refused (kind %1)").arg(static_cast<int>(status.kind)))
            .arg(static_cast<double>(took.elapsed()) / 1000.0, 0, 'f', 2)
            .arg(QString::fromStdString(status.ok() ? qdt::displayPath(request.archive)
                                                    : status.detail)));
    // The window is the timer's context object, so the callback is dropped if the window is
    // destroyed first.
    if (!afterEngine.empty() || closeAfterEngine) {
        // What came in while the engine worked runs once control is back in the event loop.
        QTimer::singleShot(0, this, [this] {
            // The list is moved out before anything runs. A work item may start the engine again,
            // and whatever is queued meanwhile goes into the emptied member, not into the vector
            // being walked.
            auto work = std::move(afterEngine);
            afterEngine.clear();
            for (auto& w : work)
                w();
            // If this fires while another engine run is in progress, the request to close is kept:
            // the end of that run sees the flag still set and schedules this callback again.
            if (closeAfterEngine && !engineRunning) {
                closeAfterEngine = false;
                close();
            }
        });
    }
    return status;
}

// The second half of a run: records and shows what runEngine returned. Only success changes
// currentLanguage; after a failure the recorded language stays as it was, matching an archive that
// was not replaced. The return value simply repeats whether the status was good.
bool QuenDaraTranslation::showEngineOutcome(Languages lang, const qdt::Status& status)
{
    ui.progressBar->setRange(0, 1);
    if (status.ok()) {
        currentLanguage = lang;
        refreshLanguageButtons(false);
        ui.progressBar->setValue(1);
        // A restore says what the player got back; a translation switched to sets its own text
        // right after.
        ui.progressBar->setFormat(lang == languageOriginal ? tr("The original game is back.")
                                                           : tr("Applying patch...success!"));
        return true;
    }
    ui.progressBar->setValue(1);
    showMessage(failureText(status, lang));
    ui.progressBar->setValue(0);
    ui.progressBar->setFormat(tr("Applying patch...fail!"));
    // The archive is only ever replaced whole, by a verified content, so a failed application has
    // not changed it: there is nothing to copy back from the backup, and the player may simply
    // try again.
    refreshLanguageButtons(false);
    return false;
}

// Decides by the archive's hash what it holds, then takes the first way back that fits: the
// reverse patch, a reverse patch rebuilt from the translation's patch and the backup, or the
// backup whole. If nothing shows that our translation is in there, the archive is left untouched
// and the outcome says whether it is the original or something foreign. Failures are explained to
// the player here, so callers needn't add a message.
QuenDaraTranslation::RestoreOutcome QuenDaraTranslation::restoreOriginal(Languages applied)
{
    const std::filesystem::path archive = archiveFile();
    const auto hash = archiveHash.hash(archive);
    // Ends the cases where there is no translation of ours to undo. It only corrects the recorded
    // language and the buttons and logs the reason; the failing paths don't use it, so they keep
    // currentLanguage.
    const auto settle = [this](RestoreOutcome outcome, const QString& why) {
        runlog::write(QStringLiteral("restoring the original: ") + why);
        currentLanguage = languageOriginal;
        refreshLanguageButtons(false);
        return outcome;
    };
    if (!hash) {
        // A missing archive can't hold a translation, so this is not a failure and applyPatch may
        // go on. An archive that exists but can't be read is one, because its content is unknown
        // and might still be ours.
        if (hash.status.kind == qdt::ErrorKind::NotFound)
            return settle(RestoreOutcome::NotOurs,
                          QStringLiteral("the archive is gone (%1)")
                              .arg(QString::fromStdString(hash.status.detail)));
        runlog::write(QStringLiteral("restoring the original: the archive can't be read: ") +
                      QString::fromStdString(hash.status.detail));
        showMessage(QCoreApplication::translate("QuenDaraTranslation",
                                                "Can't read the game files, so the original "
                                                "could not be restored.") +
                    fileLine(hash.status));
        return RestoreOutcome::Failed;
    }
    // Absent patches are passed through here as empty arrays too, and the code below counts on
    // getting a failed result for them instead of a header.
    const auto headerOf = [](const QByteArray& bytes) {
        return qdt::readPatchHeader(reinterpret_cast<const unsigned char*>(bytes.constData()),
                                    static_cast<std::size_t>(bytes.size()));
    };
    const QByteArray reverse = readPatchFile(languageOriginal);
    const auto reverseHeader = headerOf(reverse);
    // Only values from languageEnglish to languageRussian have a translation patch. This depends
    // on the order of the enum: a language added outside that span would be treated as having
    // none, here and in the manifest lookup below.
    const QByteArray forward = applied >= languageEnglish && applied <= languageRussian
                                   ? readPatchFile(applied)
                                   : QByteArray();
    const auto forwardHeader = headerOf(forward);

    // A reverse patch starts from the translated archive. If the translation turned A into B, the
    // reverse patch has source B and result A, and it fits only while the archive's hash is B.
    const bool reverseFits = reverseHeader && reverseHeader.value.sourceHash == hash.value;
    if (reverseFits) {
        const qdt::Status status = runEngine(languageOriginal, reverse);
        // A reverse patch that is damaged inside still has the backup to fall back on.
        const bool damaged = status.kind == qdt::ErrorKind::Malformed ||
                             status.kind == qdt::ErrorKind::ResultMismatch;
        // Only a damaged reverse patch with a translation patch that matches the archive goes on
        // to the rebuild. Every other status, success included, is final and shown now. Both kinds
        // of damage leave the archive unchanged, so the hash taken at the start still holds below.
        if (!damaged || !forwardHeader || forwardHeader.value.resultHash != hash.value)
            return showEngineOutcome(languageOriginal, status) ? RestoreOutcome::Restored
                                                               : RestoreOutcome::Failed;
        runlog::write(QStringLiteral("restoring the original: the reverse patch is damaged (%1)")
                          .arg(QString::fromStdString(status.detail)));
    }
    const bool forwardFits = forwardHeader && forwardHeader.value.resultHash == hash.value;
    // With the kept patch gone, the manifest still names what the published translation makes
    // and the original it was made for.
    const auto published = applied >= languageEnglish && applied <= languageRussian
                               ? publishedArchive(manifest, applied)
                               : std::nullopt;
    const bool publishedFits = published && published->result == hash.value;
    // Any one of three witnesses is enough to call the content ours: the kept patch's result, the
    // manifest's result, or the hash this object last wrote. The zero test keeps "nothing written"
    // from counting as a match.
    if (forwardFits || publishedFits ||
        (writtenTranslation != 0 && writtenTranslation == hash.value)) {
        // Our translation is in the archive, and its reverse patch is missing or damaged (an
        // antivirus, a cleaner, a disk error). The backup copy of the original gives it back.
        const auto rebuilt =
            forwardFits ? qdt::rebuildReversePatch(
                              reinterpret_cast<const unsigned char*>(forward.constData()),
                              static_cast<std::size_t>(forward.size()),
                              workFile(QStringLiteral("data.lpk")))
                        : qdt::Result<std::vector<unsigned char>>::failure(
                              qdt::ErrorKind::NotFound, "the kept translation patch is gone too");
        const std::filesystem::path backupFile = workFile(QStringLiteral("data.lpk"));
        // What the backup must hold: the original this translation was applied to.
        const std::uint64_t originalHash = forwardFits     ? forwardHeader.value.sourceHash
                                           : publishedFits ? published->source
                                                           : writtenSource;
        // Tells whom a failed rebuild is to be blamed on. The three excluded kinds point at the
        // patch; any other failure of a fitting patch points at the backup, which then can't be
        // used whole either.
        const bool keptPatchUsable = forwardFits &&
                                     rebuilt.status.kind != qdt::ErrorKind::BadMagic &&
                                     rebuilt.status.kind != qdt::ErrorKind::Malformed &&
                                     rebuilt.status.kind != qdt::ErrorKind::ResultMismatch;
        // The order of the tests matters: the backup is read in full only when the rebuild failed,
        // the patch was the cause and there is a hash to check against. A backup that can't be
        // compared with a known original is not put into the game.
        if (!rebuilt && !keptPatchUsable && originalHash != 0 &&
            backupStateOf(backupFile, originalHash) == BackupState::Intact) {
            // The translation's patch is gone too, but the backup is the very original this
            // translation was applied to, by its hash: it takes the archive's place whole.
            runlog::write(QStringLiteral("restoring the original: the reverse patch and the "
                                         "translation's patch are missing or damaged; the backup "
                                         "copy of the original takes the archive's place"));
            qdt::CopyRequest copy;
            copy.copy = backupFile;
            // The request carries both ends of the replacement: the hash the archive has now and
            // the one it should have afterwards, which runEngine remembers on success.
            copy.archiveHash = hash.value;
            copy.copyHash = originalHash;
            return showEngineOutcome(languageOriginal,
                                     runEngine(languageOriginal, QByteArray(), &copy))
                       ? RestoreOutcome::Restored
                       : RestoreOutcome::Failed;
        }
        // Nothing was written on this path, so currentLanguage is left alone: the translation is
        // still in the game and the buttons have to go on showing it.
        if (!rebuilt) {
            runlog::write(QStringLiteral("restoring the original: no way back: %1")
                              .arg(QString::fromStdString(rebuilt.status.detail)));
            ui.progressBar->setRange(0, 1);
            ui.progressBar->setValue(0);
            ui.progressBar->setFormat(tr("Applying patch...fail!"));
            refreshLanguageButtons(false);
            // The forward patch was usable when the rebuild failed on the backup itself.
            const BackupState backup = keptPatchUsable
                                           ? (rebuilt.status.kind == qdt::ErrorKind::NotFound
                                                  ? BackupState::Missing
                                                  : BackupState::NotTheOriginal)
                                           : backupStateOf(backupFile, originalHash);
            showMessage(noWayBackText(backup, patchFileName(applied)));
            return RestoreOutcome::Failed;
        }
        const auto& bytes = rebuilt.value;
        // Storing the rebuilt patch lets the next restore take the direct way. A failed write is
        // only logged, because the bytes in memory are enough for this restore.
        const qdt::Status kept = qdt::writeFileAtomically(workFile(patchFileName(languageOriginal)),
                                                          bytes.data(), bytes.size());
        runlog::write(
            QStringLiteral("restoring the original: the reverse patch was rebuilt from "
                           "the backup copy (%1)")
                .arg(kept ? QStringLiteral("kept") : QString::fromStdString(kept.detail)));
        // runEngine takes a QByteArray, so the bytes are copied. The size passes through int,
        // which limits a rebuilt patch to less than 2 GiB.
        const QByteArray rebuiltPatch(reinterpret_cast<const char*>(bytes.data()),
                                      static_cast<int>(bytes.size()));
        // This is the last attempt: whatever the status, it is shown and returned, with no further
        // fallback.
        return showEngineOutcome(languageOriginal, runEngine(languageOriginal, rebuiltPatch))
                   ? RestoreOutcome::Restored
                   : RestoreOutcome::Failed;
    }
    // Each witness names the original from its own side: the reverse patch by its result, the
    // translation's patch and the manifest by their source. For a translation from A to B all
    // three give A, and one match is enough, so a lost patch file doesn't make the original look
    // foreign.
    const bool original = (reverseHeader && reverseHeader.value.resultHash == hash.value) ||
                          (forwardHeader && forwardHeader.value.sourceHash == hash.value) ||
                          (published && published->source == hash.value);
    if (original)
        return settle(RestoreOutcome::WasOriginal,
                      QStringLiteral("the archive already holds the original"));
    return settle(RestoreOutcome::NotOurs,
                  QStringLiteral("the archive (hash %1) holds neither our translation nor the "
                                 "original: changed by another program, left as it is")
                      .arg(hash.value, 16, 16, QLatin1Char('0')));
}

// Worked out from gamePath on every call and not stored, so a changed game folder takes effect at
// once.
std::filesystem::path QuenDaraTranslation::archiveFile() const
{
    return qdt::nativePath(qdt::archivePath(gamePath.toStdString()));
}

// When the engine is idle, the work runs before this returns; otherwise it is queued and run in
// order of arrival by the timer that runEngine starts at its end. Whatever the function captures
// must still be valid at that later time.
void QuenDaraTranslation::whenEngineIdle(std::function<void()> work)
{
    if (engineRunning)
        afterEngine.push_back(std::move(work));
    else
        work();
}

// Asks about the archive's actual content, not about currentLanguage. A false answer is not proof
// of the original: an empty patch, an archive that couldn't be examined and any state other than
// Patched all give false.
bool QuenDaraTranslation::isPatchApplied(const QByteArray& patch)
{
    if (patch.isEmpty())
        return false;
    const auto state =
        qdt::archiveState(archiveFile(), reinterpret_cast<const unsigned char*>(patch.constData()),
                          static_cast<std::size_t>(patch.size()));
    return state.ok() && state.value == qdt::ArchiveState::Patched;
}
