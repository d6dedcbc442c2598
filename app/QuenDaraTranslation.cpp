// The window's construction: the start-up sequence up to the manifest request.
#include "app/QuenDaraTranslation.h"
#include "app/Messages.h"

#include <cstdlib>

#include <QApplication>
#include <QCheckBox>
#include <QDesktopServices>
#include <QDir>
#include <QFontMetrics>
#include <QIcon>
#include <QLayout>
#include <QLocale>
#include <QMessageBox>
#include <QStyle>
#include <QUrl>

#ifdef QDT_AUTOMATION_HOOK
#include "app/AutomationHook.h"
#endif
#include "app/Constants.h"
#include "app/FormFitting.h"
#include "app/UiLanguage.h"
#include "core/FileIo.h"
#include "distribution/FileDownloader.h"
#include "distribution/Manifest.h"
#include "distribution/MirrorPolicy.h"
#include "game/GameDiscovery.h"
#include "game/ProcessState.h"

QuenDaraTranslation::QuenDaraTranslation(QWidget* parent) : QMainWindow(parent)
{
    QDir::current().mkpath(workDir);

    ui.setupUi(this);
    // The donation picture speaks the window's language (drawn for each display scaling).
    if (prefersRussian(QLocale::system().uiLanguages()))
        ui.donateLabel->setText(ui.donateLabel->text().replace(QStringLiteral("/donate.PNG"),
                                                               QStringLiteral("/donate_ru.PNG")));
    fitTextsToTheirPlaces(ui);
#ifdef QDT_AUTOMATION_HOOK
    AutomationHook::installIfRequested(this);
#endif

    // The archive's hash is kept from run to run, so that an archive that stayed as it was is
    // not read again at the next start (trusted only while it is still that same file).
    archiveHash.keepIn(
        qdt::pathFromUtf8(QString(workDir + QStringLiteral("archive.hash")).toStdString()));

    gamePath = findGamePathInRegistry();
    if (gamePath.isEmpty())
        gamePath = loadSavedGamePath();
    ui.lineEditGameFolder->setText(gamePath);

    setUpKeyboard();
    refreshLanguageButtons(true);

    const auto languageFunctor = [this](QPushButton* button, Languages lang) {
        return [this, button, lang](bool checked) {
            if (button->isEnabled())
                selectLanguage(checked ? lang : languageOriginal);
        };
    };
    connect(ui.pushButtonEnglish, &QPushButton::clicked, ui.pushButtonEnglish,
            languageFunctor(ui.pushButtonEnglish, languageEnglish));
    connect(ui.pushButtonEnglish_2, &QPushButton::clicked, ui.pushButtonEnglish_2,
            languageFunctor(ui.pushButtonEnglish_2, languageEnglishMachine));
    connect(ui.pushButtonRussian, &QPushButton::clicked, ui.pushButtonRussian,
            languageFunctor(ui.pushButtonRussian, languageRussian));
    connect(ui.toolButtonGameFolder, &QToolButton::clicked, ui.toolButtonGameFolder,
            [this] { browseGameFolder(); });
    connect(ui.toolButtonFindGame, &QToolButton::clicked, ui.toolButtonFindGame,
            [this] { findGame(); });
    connect(ui.donateLabel, &QLabel::linkActivated, ui.donateLabel,
            [](const QString& link) { QDesktopServices::openUrl(QUrl(link, QUrl::TolerantMode)); });
    connect(ui.pushButtonStart, &QPushButton::clicked, ui.pushButtonStart,
            [this] { startTheGame(); });

    setWindowIcon(QIcon(QStringLiteral(":/QuenDaraTranslation/icon.png")));
    setWindowTitle(tr("Quen Dara Online Translation v%1.%2").arg(versionMajor).arg(versionMinor));

    const int state = processState();
    if (state != LauncherRunning) {
        showMessage(state == GameRunning
                        ? tr("Please exit the game first.")
                        : tr("Please login in ORBEX first, make sure button has blue color."));
        close();
        // The window was never shown and nothing has been changed yet: leave at once.
        std::_Exit(0);
    }

    manifestMirrors = std::make_shared<MirrorPolicy>(manifestUrls());
    fetchManifest();
}

QuenDaraTranslation::~QuenDaraTranslation() = default;
