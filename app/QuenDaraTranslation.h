// The main window: owns the program's state and turns the work of the other subsystems into what
// the player sees. Members that belong to another subsystem are defined in that subsystem's folder.
#pragma once

#include <array>
#include <filesystem>
#include <functional>
#include <memory>
#include <vector>

#include <QByteArray>
#include <QMainWindow>
#include <QPointer>
#include <QString>

#include <nlohmann/json.hpp>

#include "app/Languages.h"
#include "core/FileFingerprint.h"
#include "core/Status.h"
#include "ui_QuenDaraTranslation.h"

class ArchiveCheck;
class FileDownloader;
class MirrorDownload;
class MirrorPolicy;
class ProgramUpdate;
struct OfferedProgram;
namespace qdt {
struct CopyRequest;
}
struct DownloadResult;
struct ManifestVerdict;
class QCloseEvent;
class QUrl;

class QuenDaraTranslation : public QMainWindow
{
    Q_OBJECT

public:
    explicit QuenDaraTranslation(QWidget* parent = nullptr);
    ~QuenDaraTranslation() override;

    // Language controls (app/LanguageControls.cpp). busy: a patch is about to be fetched or
    // applied, so only the applied language's button stays usable.
    void refreshLanguageButtons(bool busy);

    // Patch acquisition (distribution/): 0, 1, 2 apply that translation, 4 restores the original.
    void selectLanguage(Languages lang);

    // Patch engine adapter (patching/): applies `patch` to the game's archive; language 4 applies
    // the stored reverse patch. True when the archive was rewritten.
    bool applyPatch(Languages lang, const QByteArray& patch);

    // True when the archive's content has the result hash of `patch` (patching/).
    bool isPatchApplied(const QByteArray& patch);

    // Probes the archive, reconciles the cached patches with the manifest and the archive,
    // rolls back an outdated translation, sets currentLanguage (game/). When the archive can't
    // be used it says why and closes the window (the start-up check).
    void validateGameFolder();

    // "Find game" and "Browse" (game/).
    void findGame();
    void browseGameFolder();

protected:
    void closeEvent(QCloseEvent* event) override;
    // Enter presses a focused push or tool button, as Space does.
    bool eventFilter(QObject* watched, QEvent* event) override;

    // The game folder's archive as a file of this system (patching/).
    std::filesystem::path archiveFile() const;
    // Why the game folder's archive can't be patched, for the player; empty when it can.
    // `inUse` says whether another program holds it (the folder is right, the time is not).
    QString gameFolderProblem(bool* inUse = nullptr) const;
    // Takes a folder chosen by Find game or Browse: validated, saved and reconciled; when it
    // can't be used (or is empty: `notFound` says why) the window keeps the previous folder and
    // says what was wrong. True when it was taken.
    bool takeGameFolder(const QString& chosen, const QString& notFound);
    // The reconciliation part of validateGameFolder, once the manifest is here.
    void reconcileGameFolder();
    // Reads the archive off the window's thread, then goes on with reconcileWithArchive.
    // `delayMs` slows each block (tests only).
    void checkArchive(const std::filesystem::path& archive, int delayMs);
    // Ends a check of the archive under way, without going on; false when none runs.
    bool stopArchiveCheck();
    // The reconciliation with the archive's hash (or why there is none) in hand.
    void reconcileWithArchive(qdt::Result<std::uint64_t> known);
    // Stops a patch download in flight, for good: nothing of it is applied.
    void cancelPatchDownload();
    // Downloads the patch of `lang` (published as `published`) from the first of its addresses
    // that serves it.
    void downloadPatch(Languages lang, quint64 published);
    // What a restore of the original found and did.
    enum class RestoreOutcome
    {
        Restored,    // the archive held our translation and holds the original again
        WasOriginal, // the archive already held the original (the launcher repaired it)
        NotOurs,     // the archive holds neither (the launcher updated it, or it is gone)
        Failed       // our translation stays; the player has been told why and what to do
    };
    // Puts the original archive back when it holds the translation `applied`: with the reverse
    // patch, or, where that is missing or damaged, with one rebuilt from the backup copy. When
    // the archive holds something else it is left alone and the window shows it as original.
    RestoreOutcome restoreOriginal(Languages applied);
    // Runs the engine for `patch` on the archive without showing anything; an archive known not
    // to be the patch's source is refused without reading it. With `copy`, the copy's whole
    // content takes the archive's place instead (a restore without any patch).
    qdt::Status runEngine(Languages lang, const QByteArray& patch,
                          const qdt::CopyRequest* copy = nullptr);
    // Shows the engine's outcome: the progress bar, the controls and any message.
    bool showEngineOutcome(Languages lang, const qdt::Status& status);
    // Runs `work` now, or, while the engine works, once it has finished: a network completion or
    // a timer that the engine's repaints let through must not start our logic inside it.
    void whenEngineIdle(std::function<void()> work);

private slots:
    void patchInfoDownloaded(const DownloadResult& result);
    // The download from the last address tried (`url`, the `tried`th) ended with `result`.
    void patchDownloaded(Languages lang, const DownloadResult& result, int tried, const QUrl& url);
    void updateTimer();
    void startTheGame();

private:
    // Fetches the manifest from the address manifestMirrors holds now.
    void fetchManifest();
    // The current manifest address is no use (`why`): the next one is fetched and true
    // returned, or false when none is left.
    bool nextManifestAddress(const QString& why);
    // The run log's line for the manifest that came (or did not) and what it was judged.
    void logManifest(const DownloadResult& result, const ManifestVerdict& verdict);
    void manifestProgress(qint64 bytesReceived, qint64 bytesTotal);
    // The signature of the manifest `manifestResult` has arrived (release keys in force).
    void manifestSignatureDownloaded(const DownloadResult& manifestResult,
                                     const DownloadResult& signature);
    // Acts on what the manifest's arrival means: the version gate and the folder validation.
    void showManifestVerdict(const DownloadResult& result, const ManifestVerdict& verdict);
    // A verified release offers a newer program: asks, and updates on "Update".
    void offerProgramUpdate(const OfferedProgram& offer);
    // The manifest could not be had or verified: the window stays for what needs no server
    // (putting the original back, starting the game), with `reason` on the bar.
    void workWithoutManifest(const QString& reason);
    // Shows why the languages can't be chosen, while there is no verified manifest.
    void showOfflineReason();
    // The keyboard: the order Tab follows, and Enter on the buttons (app/LanguageControls.cpp).
    void setUpKeyboard();
    // Keeps the keyboard focus where the player left it while the buttons are disabled for a
    // while, and gives it back (or, at start, to the languages) once they are usable again.
    void settleKeyboardFocus(bool busy);

    Ui::QuenDaraTranslationClass ui;
    QString gamePath;
    FileDownloader* manifestDownloader = nullptr;
    // The manifest's addresses and the one it is fetched from now.
    std::shared_ptr<MirrorPolicy> manifestMirrors;
    MirrorDownload* patchDownloader = nullptr;
    ProgramUpdate* programUpdate = nullptr;
    nlohmann::json manifest;
    // No verified manifest this run: nothing is downloaded or applied, only restored.
    bool offline = false;
    QString offlineReason;
    std::array<quint64, 3> patchHashes{{0, 0, 0}};
    Languages currentLanguage = languageOriginal;
    bool engineRunning = false;
    std::vector<std::function<void()>> afterEngine;
    bool closeAfterEngine = false;
    // The archive's hash, for as long as the archive stays the file it was read from.
    qdt::RememberedHash archiveHash;
    // The archive being read off the window's thread; archiveHash is not used meanwhile.
    ArchiveCheck* archiveCheck = nullptr;
    // The hash of the translated archive our last application wrote (0: none since), so that our
    // own translation is known as ours even when every file that would tell has been lost.
    std::uint64_t writtenTranslation = 0;
    // The hash of the original that application started from: what the backup must hold.
    std::uint64_t writtenSource = 0;
    // The player has been told once that no published translation fits the game's archive.
    bool toldArchiveDoesNotFit = false;
    // The button the keyboard focus goes back to once the controls are usable again; unset at
    // start, when it goes to the languages.
    QPointer<QWidget> keyboardHome;

    // Tests reach the state through this (tests/support/WindowAccess.h).
    friend struct WindowAccess;
};
