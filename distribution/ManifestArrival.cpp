// The window's side of the manifest: its progress display, its arrival and the version gate.
#include <QApplication>
#include <QCoreApplication>
#include <QDateTime>

#include "core/FileIo.h"
#include "core/SignedRelease.h"

#include "app/Constants.h"
#include "app/Messages.h"
#include "app/QuenDaraTranslation.h"
#include "app/RunLog.h"
#include "distribution/ByteSize.h"
#include "distribution/FileDownloader.h"
#include "distribution/Manifest.h"
#include "distribution/MirrorPolicy.h"
#include "distribution/ProgramUpdate.h"
#include "distribution/ReleaseKeys.h"

namespace {

// What the window still does without the list of translations: all of it is local.
QString offlineHint()
{
    return QCoreApplication::translate(
        "QuenDaraTranslation",
        "A translation already in the game can still be removed: click its checked button, or "
        "close this window with \"Restore original on close\" ticked.");
}

} // namespace

void QuenDaraTranslation::fetchManifest()
{
    // The manifest is a small JSON file: the downloader itself stops anything larger as it
    // arrives, before it fills the memory or keeps the line busy.
    FileDownloader::Limits limits;
    limits.maxBytes = kMaxManifestBytes;
    manifestDownloader = new FileDownloader(
        manifestMirrors->current(),
        [this](qint64 received, qint64 total) { manifestProgress(received, total); }, this,
        manifestMirrors->limitsFor(limits));
    connect(manifestDownloader, &FileDownloader::finished, this,
            [this](const DownloadResult& result) {
                whenEngineIdle([this, result] { patchInfoDownloaded(result); });
            });
}

bool QuenDaraTranslation::nextManifestAddress(const QString& why)
{
    if (!manifestMirrors || !manifestMirrors->leave(why))
        return false;
    runlog::write(QStringLiteral("manifest: ") + manifestMirrors->left().back());
    ui.progressBar->reset();
    fetchManifest();
    return true;
}

void QuenDaraTranslation::manifestProgress(qint64 bytesReceived, qint64 bytesTotal)
{
    if (bytesReceived > kMaxManifestBytes || bytesTotal > kMaxManifestBytes) {
        // Whatever this is, it is no manifest; stop before it fills the memory.
        if (manifestDownloader)
            manifestDownloader->abort(
                tr("The file at %1 is larger than the %2 this program accepts.")
                    .arg(manifestMirrors->current().toDisplayString(),
                         megabytes(kMaxManifestBytes)));
        return;
    }
    ui.progressBar->setTextVisible(true);
    ui.progressBar->setMaximum(static_cast<int>(bytesTotal));
    ui.progressBar->setValue(static_cast<int>(bytesReceived));
    ui.progressBar->setFormat(tr("Getting patch info...%p%"));
    ui.progressBar->setAlignment(Qt::AlignHCenter | Qt::AlignVCenter);
    QCoreApplication::processEvents();
}

void QuenDaraTranslation::patchInfoDownloaded(const DownloadResult& result)
{
    FileDownloader* downloader = manifestDownloader;
    manifestDownloader = nullptr;
    if (!downloader)
        return;
    downloader->deleteLater();

    // With release keys in force a manifest counts only with its signature: that is fetched next,
    // and nothing in the manifest (not even its version) is acted on before it verifies.
    if (!releaseKeys().empty() && result.ok && !result.data.isEmpty()) {
        FileDownloader::Limits limits;
        limits.maxBytes = static_cast<qint64>(qdt::kMaxSignatureFileBytes);
        manifestDownloader = new FileDownloader(signatureUrl(manifestMirrors->current()), nullptr,
                                                this, manifestMirrors->limitsFor(limits));
        connect(manifestDownloader, &FileDownloader::finished, this,
                [this, result](const DownloadResult& signature) {
                    whenEngineIdle([this, result, signature] {
                        manifestSignatureDownloaded(result, signature);
                    });
                });
        return;
    }
    const ManifestVerdict verdict = judgeManifest(result, manifest, ourManifestVersion());
    if (verdict.kind == ManifestVerdict::Kind::Unreachable && manifestMirrors->hasNext()) {
        logManifest(result, verdict);
        nextManifestAddress(result.ok ? verdict.refusal : result.error);
        return;
    }
    ui.progressBar->reset();
    showManifestVerdict(result, verdict);
}

void QuenDaraTranslation::manifestSignatureDownloaded(const DownloadResult& manifestResult,
                                                      const DownloadResult& signature)
{
    FileDownloader* downloader = manifestDownloader;
    manifestDownloader = nullptr;
    if (!downloader)
        return;
    downloader->deleteLater();
    ui.progressBar->reset();

    const std::filesystem::path serialFile = qdt::pathFromUtf8(
        QString(workDir + QLatin1String(qdt::kAcceptedSerialFileName)).toStdString());
    const std::uint64_t highest = qdt::readAcceptedSerial(serialFile);
    const ManifestVerdict verdict =
        judgeSignedManifest(manifestResult, signature, releaseKeys(), highest,
                            QDateTime::currentSecsSinceEpoch(), manifest, ourManifestVersion());
    runlog::write(QStringLiteral("manifest signature from %1: %2")
                      .arg(signature.finalUrl.toDisplayString(),
                           verdict.serial
                               ? QStringLiteral("verified, release %1").arg(*verdict.serial)
                               : QStringLiteral("refused: ") + verdict.refusal));
    if (verdict.serial && *verdict.serial > highest) {
        // A release older than this one is refused from now on, in this run and later ones.
        const qdt::Status kept = qdt::writeAcceptedSerial(serialFile, *verdict.serial);
        if (!kept)
            runlog::write(QStringLiteral("the release number could not be kept: %1")
                              .arg(QString::fromStdString(kept.detail)));
    }
    // A forged, stale or expired list at one address: another may hold the true one. A serial
    // lower than one accepted before stays refused at every address.
    if ((verdict.kind == ManifestVerdict::Kind::Unverified ||
         verdict.kind == ManifestVerdict::Kind::Unreachable) &&
        manifestMirrors->hasNext()) {
        logManifest(manifestResult, verdict);
        nextManifestAddress(verdict.refusal);
        return;
    }
    showManifestVerdict(manifestResult, verdict);
}

void QuenDaraTranslation::logManifest(const DownloadResult& result, const ManifestVerdict& verdict)
{
    // One arg() call for all the parts: an address or an error may hold "%1" and the like,
    // which a second call would fill in. A refused list has no version to name.
    const quint32 version = static_cast<quint32>(verdict.version);
    runlog::write(
        QStringLiteral("manifest from %1: %2%3")
            .arg(result.finalUrl.toDisplayString(),
                 result.ok ? QStringLiteral("%1 bytes").arg(result.data.size())
                           : QStringLiteral("failed: ") + result.error,
                 version == 0
                     ? QString()
                     : QStringLiteral(", version %1.%2").arg(version >> 16).arg(version & 0xFFFF)));
}

void QuenDaraTranslation::showManifestVerdict(const DownloadResult& result,
                                              const ManifestVerdict& verdict)
{
    manifest = verdict.manifest;
    logManifest(result, verdict);
    switch (verdict.kind) {
    case ManifestVerdict::Kind::Unreachable:
        // A server that answered but refused is named with what it did: the player can pass
        // that on, and "connect" alone would send them looking at their own line.
        showMessage((verdict.refusal.isEmpty()
                         ? tr("Can't connect to server.")
                         : tr("Can't connect to server.\n%1").arg(verdict.refusal)) +
                    QLatin1Char('\n') + offlineHint());
        workWithoutManifest(tr("Can't connect to server: no translation can be downloaded"));
        return;
    case ManifestVerdict::Kind::Unverified:
        // Whatever came may be a forgery: nothing of it is used, and the player is told that
        // the game is as it was.
        showMessage(tr("Can't verify the list of translations from the server.\n%1\nNothing was "
                       "downloaded or changed.\n%2")
                        .arg(verdict.refusal, verdict.advice) +
                    QLatin1Char('\n') + offlineHint());
        workWithoutManifest(tr("The list of translations is not verified: nothing can be "
                               "downloaded"));
        return;
    case ManifestVerdict::Kind::Current:
        if (!gamePath.isEmpty()) {
            validateGameFolder();
            return;
        }
        showMessage(
            tr("Can't find a game folder, please browse to QuenDara.exe in the game folder."));
        return;
    case ManifestVerdict::Kind::Outdated:
        if (const auto offer = offeredProgram(verdict.manifest, ownPlatform());
            updateOffered(!releaseKeys().empty(), verdict.serial.has_value(), verdict.version,
                          ourManifestVersion(), offer)) {
            offerProgramUpdate(*offer);
            return;
        }
        showMessage(
            tr("Your version of the patcher is too old (last version is v%1.%2), please "
               "download new version.")
                .arg(QString::number(verdict.latestMajor), QString::number(verdict.latestMinor)),
            tr("Old version"));
        close();
        return;
    }
}

void QuenDaraTranslation::offerProgramUpdate(const OfferedProgram& offer)
{
    const quint32 version = static_cast<quint32>(offer.version);
    QString text = tr("A new version of the patcher is available: v%1.%2 (this one is v%3.%4).")
                       .arg(QString::number(version >> 16), QString::number(version & 0xFFFF),
                            QString::number(versionMajor), QString::number(versionMinor));
    if (!offer.notes.isEmpty())
        text += QStringLiteral("\n\n") + tr("What's new:") + QStringLiteral("\n") + offer.notes;
    text += QStringLiteral("\n\n") +
            tr("Update now? The new version is downloaded (%1), checked and started in place of "
               "this one. The game is not changed.")
                .arg(megabytes(offer.size));
    runlog::write(QStringLiteral("a new version v%1.%2 is offered at %3")
                      .arg(QString::number(version >> 16), QString::number(version & 0xFFFF),
                           offer.url.toDisplayString()));
    if (!askQuestion(text, tr("New version"), tr("Update"), tr("Exit"))) {
        close();
        return;
    }
    ui.progressBar->setTextVisible(true);
    ui.progressBar->setFormat(tr("Downloading the new version...%p%"));
    QStringList arguments = QCoreApplication::arguments();
    if (!arguments.isEmpty())
        arguments.removeFirst();
    programUpdate = new ProgramUpdate(
        offer, QCoreApplication::applicationFilePath(), workDir, arguments,
        [this](qint64 received, qint64 total) {
            if (total > 0) {
                ui.progressBar->setMaximum(static_cast<int>(total / 1024));
                ui.progressBar->setValue(static_cast<int>(received / 1024));
            }
        },
        this);
    connect(programUpdate, &ProgramUpdate::finished, this, [this](bool ok, const QString& failure) {
        programUpdate->deleteLater();
        programUpdate = nullptr;
        if (ok) {
            runlog::write(QStringLiteral("the new version runs; this one ends"));
            ui.progressBar->setFormat(tr("Starting the new version..."));
            close();
            return;
        }
        runlog::write(QStringLiteral("the update failed: ") + failure);
        ui.progressBar->setFormat(tr("Downloading the new version...fail!"));
        showMessage(tr("The patcher could not update itself.\n%1\nThis version is still "
                       "in place and nothing else was changed. Please try again later, or "
                       "download the new version from the translators' page.")
                        .arg(failure),
                    tr("Old version"));
        close();
    });
    programUpdate->start();
}

void QuenDaraTranslation::workWithoutManifest(const QString& reason)
{
    offline = true;
    offlineReason = reason;
    manifest = nlohmann::json();
    runlog::write(
        QStringLiteral("working without a manifest: only restoring and starting the game"));
    // The folder is validated as at every start: an interrupted write is settled and an applied
    // translation recognised by the patches kept here, so that it can be taken out.
    if (!gamePath.isEmpty())
        validateGameFolder();
    else
        refreshLanguageButtons(false);
    showOfflineReason();
}

void QuenDaraTranslation::showOfflineReason()
{
    // A check of the game files shows its own progress; the reason comes when it has ended.
    if (!offline || archiveCheck)
        return;
    ui.progressBar->setTextVisible(true);
    ui.progressBar->setRange(0, 1);
    ui.progressBar->setValue(0);
    ui.progressBar->setFormat(offlineReason);
    ui.progressBar->setAlignment(Qt::AlignHCenter | Qt::AlignVCenter);
}
