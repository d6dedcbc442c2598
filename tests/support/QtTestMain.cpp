// main() for GoogleTest programs that need a QApplication: windows are created under the
// offscreen platform unless the environment chooses another, a launcher process runs for the
// whole program so that the start-up gate lets windows be built, and the manifest that every new
// window asks for is asked of a server on this machine that never answers, unless a test names
// its own.
#include <memory>

#include <gtest/gtest.h>

#include <QApplication>
#include <QTcpServer>

#include "app/UiLanguage.h"
#include "tests/support/FakeProcess.h"
#include "tests/support/TestLauncher.h"

namespace {

std::unique_ptr<FakeProcess> launcher;

class LauncherEnvironment : public ::testing::Environment
{
public:
    void SetUp() override
    {
        launcher = std::make_unique<FakeProcess>(QStringLiteral("ORBEX.exe"));
        ASSERT_TRUE(launcher->running());
    }
    void TearDown() override { launcher.reset(); }
};

} // namespace

bool testLauncherRunning()
{
    return launcher && launcher->running();
}

int main(int argc, char** argv)
{
    if (qEnvironmentVariableIsEmpty("QT_QPA_PLATFORM"))
        qputenv("QT_QPA_PLATFORM", "offscreen");
    QApplication app(argc, argv);
    // As the program does: Russian texts when the system's language is Russian.
    installUiLanguage();
    // A window asks for its manifest as it is built. The built-in address would be a name lookup
    // that leaves the machine, and an address that refuses at once would put its message box in
    // the middle of another test's checks. This server takes the connections and stays silent:
    // the request waits, longer than any window test lives, for the downloader's stall timeout.
    QTcpServer silentManifestServer;
    if (qEnvironmentVariableIsEmpty("QUEN_DARA_MANIFEST_URL")) {
        if (!silentManifestServer.listen(QHostAddress::LocalHost))
            qFatal("no port on 127.0.0.1 for the tests' silent manifest server");
        qputenv("QUEN_DARA_MANIFEST_URL",
                "http://127.0.0.1:" + QByteArray::number(silentManifestServer.serverPort()) +
                    "/patch.json");
    }
    ::testing::InitGoogleTest(&argc, argv);
    ::testing::AddGlobalTestEnvironment(new LauncherEnvironment);
    return RUN_ALL_TESTS();
}
