#include "app/Constants.h"

#include <QStandardPaths>

#include "app/WorkFolder.h"
#include "game/platform/GameLookup.h"

// Definition order is construction order: workDir needs homeDir.
const QString launchArgument = QStringLiteral(" -launch_from_launcher");
const QString settingsFileName = QStringLiteral("fallbackJson.json");
const QString homeDir = QStandardPaths::locate(QStandardPaths::HomeLocation, QString(),
                                               QStandardPaths::LocateDirectory);
// Settled once: a link to the folder is followed now, never again (see WorkFolder.h).
const QString workDir = settledWorkFolder(homeDir + QStringLiteral(".quen_dara_patch/"));
const QString gameExeName = QString::fromLatin1(qdt::kGameExeName);
const QString launcherExeName = QString::fromLatin1(qdt::kLauncherExeName);
