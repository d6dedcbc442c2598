// The manifest as the window receives it at start-up: parsing, the version gate and its messages,
// the window that stays for what needs no server when the server gives nothing usable.
#include "tests/distribution/WindowFixture.h"

#include <QElapsedTimer>
#include <QProcess>

#include <QHostAddress>
#include <QPushButton>
#include <QRegularExpression>
#include <QTcpServer>

#include <vector>

#include "core/Xxh64.h"
#include "distribution/Manifest.h"
#include "tests/support/OurVersion.h"

namespace {

const QString cantConnect = QStringLiteral("Can't connect to server.");
const QString offlineHint = QStringLiteral(
    "A translation already in the game can still be removed: click its checked button, or close "
    "this window with \"Restore original on close\" ticked.");
const QString cantConnectBar =
    QStringLiteral("Can't connect to server: no translation can be downloaded");
// The message of a server that gave nothing usable, with what it did on a line of its own.
QString unreachable(const QString& said = QString())
{
    return cantConnect + (said.isEmpty() ? QString() : QLatin1Char('\n') + said) +
           QLatin1Char('\n') + offlineHint;
}
const QString noGameFolder =
    QStringLiteral("Can't find a game folder, please browse to QuenDara.exe in the game folder.");

QString tooOld(int major, int minor)
{
    return QStringLiteral("Your version of the patcher is too old (last version is v%1.%2), "
                          "please download new version.")
        .arg(major)
        .arg(minor);
}

// The message for a manifest of version `number`, whose minor number the window shows from its
// low byte.
QString tooOld(quint32 number)
{
    return tooOld(int(number >> 16), int(number & 0xFF));
}

// A manifest body that names this program's version where it says @VERSION@.
QByteArray ours(const char* json)
{
    return QByteArray::fromStdString(ourversion::json(json));
}

QByteArray ofVersion(quint64 number)
{
    return "{\"version\": " + QByteArray::number(number) + '}';
}

class ManifestGate : public DistributionWindowTest
{
protected:
    // Starts the window against `response` for /patch.json and waits until the manifest has been
    // handled (message boxes answered on the way).
    void start(const HttpResponse& response, bool withGamePath = true)
    {
        server.setResponse("/patch.json", response);
        qputenv("QUEN_DARA_MANIFEST_URL", server.url("/patch.json").toEncoded());
        makeWindow(true);
        WindowAccess::gamePath(*window) = withGamePath ? gamePath : QString();
        window->show();
        ASSERT_TRUE(QTest::qWaitFor(
            [this] { return WindowAccess::manifestDownloader(*window) == nullptr; }, 15000));
        QTest::qWait(50);
    }
};

struct GateCase
{
    const char* name;
    QByteArray body;
    QString message; // empty: none expected
    QString title;
    bool closes;
};

TEST_F(ManifestGate, BodiesAndVersions)
{
    const quint32 us = ourversion::number();
    const QByteArray zeroThenGarbage = ours(R"({"version": @VERSION@})") + '\0' + "\x01garbage{";
    const QString oldVersion = QStringLiteral("Old version");
    std::vector<GateCase> cases = {
        {"our version", ours(R"({"version": @VERSION@})"), {}, {}, false},
        {"our version among other keys",
         ours(R"({"xxhash_EN": 12, "version": @VERSION@, "other": [1]})"),
         {},
         {},
         false},
        {"2^32 + ours counts as ours", ofVersion((quint64{1} << 32) + us), {}, {}, false},
        {"zero byte ends the text", zeroThenGarbage, {}, {}, false},
        {"whitespace after the object", ours("{\"version\": @VERSION@}\r\n\t "), {}, {}, false},
        {"our version as a fraction",
         ours(R"({"version": @VERSION@.0})"),
         unreachable(),
         {},
         false},
        {"our version as a string", ours(R"({"version": "@VERSION@"})"), unreachable(), {}, false},
        {"version null", R"({"version": null})", unreachable(), {}, false},
        {"no version", R"({"filename_EN": "http://127.0.0.1:9/en"})", unreachable(), {}, false},
        {"text after the object",
         ours(R"({"version": @VERSION@} trailing)"),
         unreachable(),
         {},
         false},
        {"garbage without a zero byte", "<html>not json</html>", unreachable(), {}, false},
        {"an array", ours(R"([{"version": @VERSION@}])"), unreachable(), {}, false},
        {"truncated", ours(R"({"version": @VERSION@)"), unreachable(), {}, false},
        {"empty body",
         "",
         unreachable(QStringLiteral(
             "The server at @URL@ answered, but sent an empty list of translations.")),
         {},
         false},
        // Versions that are not ours, whatever this build is.
        {"the next version", ofVersion(us + 1), tooOld(us + 1), oldVersion, true},
        {"the next major version", ofVersion(us + 65536), tooOld(us + 65536), oldVersion, true},
        {"negative", R"({"version": -1})", tooOld(65535, 255), oldVersion, true},
    };
    // Below 0.1 there is only 0, which is no version at all.
    if (us > 1)
        cases.push_back(
            {"the version before ours", ofVersion(us - 1), tooOld(us - 1), oldVersion, true});
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        const std::size_t seenBefore = boxes.seen().size();
        start(HttpResponse::ok(c.body));
        ASSERT_FALSE(HasFatalFailure());
        const auto& seen = boxes.seen();
        if (c.message.isEmpty()) {
            EXPECT_EQ(seen.size(), seenBefore) << seen.back().text.toStdString();
            EXPECT_TRUE(WindowAccess::manifest(*window).is_object());
            EXPECT_TRUE(WindowAccess::manifest(*window).contains("version"));
            // The game folder check ran and released the controls.
            EXPECT_EQ(WindowAccess::currentLanguage(*window), languageOriginal);
            EXPECT_FALSE(ui().pushButtonStart->isEnabled());
        } else {
            ASSERT_EQ(seen.size(), seenBefore + 1);
            EXPECT_EQ(seen.back().text,
                      QString(c.message).replace(QStringLiteral("@URL@"),
                                                 server.url("/patch.json").toString()));
            EXPECT_EQ(seen.back().title, c.title);
            EXPECT_EQ(seen.back().buttons.size(), 1);
        }
        EXPECT_EQ(window->isVisible(), !c.closes);
        if (c.message.startsWith(cantConnect)) {
            // The window stays without languages, and the bar says why.
            EXPECT_EQ(ui().progressBar->text(), cantConnectBar);
            EXPECT_FALSE(ui().pushButtonEnglish->isEnabled());
            EXPECT_FALSE(ui().pushButtonStart->isEnabled());
        } else {
            EXPECT_EQ(ui().progressBar->value(), ui().progressBar->minimum() - 1); // reset()
        }
        window.reset();
    }
}

TEST_F(ManifestGate, OfferedLanguagesFollowTheManifest)
{
    const QByteArray body =
        ours(R"({"version": @VERSION@, "filename_EN": "http://127.0.0.1:9/en.data",
        "filename_EN_M": "", "filename_RU": "file:///etc/hostname"})");
    start(HttpResponse::ok(body));
    EXPECT_TRUE(boxes.seen().empty());
    EXPECT_TRUE(ui().pushButtonEnglish->isEnabled());
    EXPECT_FALSE(ui().pushButtonEnglish_2->isEnabled());
    EXPECT_FALSE(ui().pushButtonRussian->isEnabled());
}

// A release made with the command-line tool: the manifest it writes is read as written, and its
// languages (one left out) are offered.
TEST_F(ManifestGate, ManifestWrittenByTheToolIsReadAndItsLanguagesOffered)
{
    QTemporaryDir release;
    ASSERT_TRUE(release.isValid());
    // The patches are made for the game's archive: the manifest says so, and the start is quiet.
    QStringList arguments = {QStringLiteral("manifest"), QStringLiteral("--version"),
                             QString::fromStdString(ourversion::text())};
    struct Listed
    {
        Languages language;
        QString option;
        QString address;
        testdata::Bytes patch;
    };
    std::vector<Listed> listed = {
        {languageEnglish, QStringLiteral("en"), server.url("/files/patch_EN.data").toString(), {}},
        {languageRussian,
         QStringLiteral("ru"),
         server.url("/redirect/patch_RU.data").toString(),
         {}}};
    int seed = 0;
    for (auto& l : listed) {
        l.patch = testdata::makePatch(
            source, testdata::translationEdits(source.size(), 5, static_cast<unsigned>(++seed)));
        const QString file = release.filePath(QStringLiteral("patch_%1.data").arg(l.option));
        testdata::writeFile(fsPath(file), l.patch);
        arguments << QStringLiteral("--language") << l.option + '=' + l.address + ',' + file;
    }
    arguments << QStringLiteral("-o") << release.filePath(QStringLiteral("patch.json"));
    QProcess tool;
    tool.start(QStringLiteral(QDT_TOOL), arguments);
    ASSERT_TRUE(tool.waitForFinished(60000));
    ASSERT_EQ(tool.exitCode(), 0) << tool.readAllStandardError().toStdString();

    QFile written(release.filePath(QStringLiteral("patch.json")));
    ASSERT_TRUE(written.open(QIODevice::ReadOnly));
    const QByteArray body = written.readAll();
    const nlohmann::json manifest = parseManifest(body);
    EXPECT_EQ(manifestVersion(manifest), static_cast<qint32>(ourversion::number()));
    for (const auto& l : listed) {
        EXPECT_EQ(patchUrl(manifest, l.language).toString(), l.address);
        EXPECT_EQ(publishedHash(manifest, l.language), qdt::xxh64(l.patch.data(), l.patch.size()));
        const auto archive = publishedArchive(manifest, l.language);
        ASSERT_TRUE(archive);
        EXPECT_EQ(archive->source, testdata::hashOf(source));
    }
    EXPECT_TRUE(patchUrl(manifest, languageEnglishMachine).isEmpty());

    start(HttpResponse::ok(body));
    EXPECT_TRUE(boxes.seen().empty());
    EXPECT_TRUE(ui().pushButtonEnglish->isEnabled());
    EXPECT_FALSE(ui().pushButtonEnglish_2->isEnabled());
    EXPECT_TRUE(ui().pushButtonRussian->isEnabled());
}

TEST_F(ManifestGate, OnlyAVersionOffersNoLanguage)
{
    start(HttpResponse::ok(ours(R"({"version": @VERSION@})")));
    EXPECT_TRUE(boxes.seen().empty());
    EXPECT_FALSE(ui().pushButtonEnglish->isEnabled());
    EXPECT_FALSE(ui().pushButtonEnglish_2->isEnabled());
    EXPECT_FALSE(ui().pushButtonRussian->isEnabled());
    EXPECT_TRUE(window->isVisible());
}

TEST_F(ManifestGate, NoGamePathAsksForTheFolderAndStaysOpen)
{
    const QByteArray body =
        ours(R"({"version": @VERSION@, "filename_EN": "http://127.0.0.1:9/en"})");
    start(HttpResponse::ok(body), false);
    ASSERT_EQ(boxes.seen().size(), 1u);
    EXPECT_EQ(boxes.seen().back().text, noGameFolder);
    EXPECT_TRUE(window->isVisible());
    EXPECT_FALSE(ui().pushButtonEnglish->isEnabled());
    EXPECT_FALSE(ui().pushButtonStart->isEnabled());
}

// A server that answers but refuses is named with what it did, on a line of its own; the window
// stays without languages.
TEST_F(ManifestGate, UnusableAnswersLeaveNoLanguage)
{
    // A valid manifest behind an error status, redirects to it, and one padded past the size
    // bound.
    HttpResponse notFound = HttpResponse::error(404, ours(R"({"version": @VERSION@})"));
    HttpResponse huge = HttpResponse::ok(ours(R"({"version": @VERSION@, "pad": ")") +
                                         QByteArray(int(kMaxManifestBytes), 'p') + "\"}");
    HttpResponse hugeUnannounced = huge;
    hugeUnannounced.contentLength = -1;
    const QString tooLarge =
        QStringLiteral("The file at %1 is larger than the 1 MB this program accepts.");
    struct Case
    {
        const char* name;
        HttpResponse response;
        QString said; // the second line; %1: the manifest's address
    };
    const Case cases[] = {
        {"404 with a manifest body", notFound,
         QStringLiteral("The server answered 404 (Not Found) for %1.")},
        {"403", HttpResponse::error(403, "<html>no</html>"),
         QStringLiteral("The server answered 403 (Forbidden) for %1.")},
        {"over 1 MiB", huge, tooLarge},
        {"over 1 MiB without a length", hugeUnannounced, tooLarge},
        {"a redirect to ftp", HttpResponse::redirect("ftp://127.0.0.1/patch.json"),
         QStringLiteral("The server at %1 sent the download on to \"ftp://127.0.0.1/patch.json\", "
                        "which is not an http or https address.")},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        boxes.seen();
        const std::size_t before = boxes.seen().size();
        start(c.response);
        ASSERT_EQ(boxes.seen().size(), before + 1);
        EXPECT_EQ(boxes.seen().back().text,
                  unreachable(c.said.arg(server.url("/patch.json").toString())));
        EXPECT_TRUE(window->isVisible());
        EXPECT_EQ(ui().progressBar->text(), cantConnectBar);
        EXPECT_FALSE(ui().pushButtonEnglish->isEnabled());
        window.reset();
    }
}

// A server that never stops sending is no manifest server: the program says so, and the transfer
// ends with the size bound, not at the program's end.
TEST_F(ManifestGate, EndlessAnswerIsCutOffAtTheManifestBound)
{
    struct Case
    {
        const char* name;
        bool chunked;
    };
    const Case cases[] = {{"chunked", true}, {"without a length", false}};
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        HttpServer endless;
        ASSERT_TRUE(endless.listen());
        HttpResponse r =
            HttpResponse::ok(ours(R"({"version": @VERSION@, "pad": ")") + QByteArray(16000, 'p'));
        r.delivery = HttpResponse::Delivery::Endless;
        r.chunked = c.chunked;
        r.contentLength = -1;
        endless.setResponse("/patch.json", r);
        qputenv("QUEN_DARA_MANIFEST_URL", endless.url("/patch.json").toEncoded());
        const std::size_t before = boxes.seen().size();
        makeWindow(true);
        WindowAccess::gamePath(*window) = gamePath;
        window->show();
        ASSERT_TRUE(QTest::qWaitFor(
            [this] { return WindowAccess::manifestDownloader(*window) == nullptr; }, 15000));
        ASSERT_EQ(boxes.seen().size(), before + 1);
        EXPECT_EQ(boxes.seen().back().text,
                  unreachable(QStringLiteral("The file at %1 is larger than the 1 MB this "
                                             "program accepts.")
                                  .arg(endless.url("/patch.json").toString())));
        // The window still exists: the transfer ended because of the bound. The client closes
        // the connection; under Wine the socket has been seen to stay open for a while, with no
        // byte read from it any more, which stops the transfer all the same.
        qint64 last = -1;
        QElapsedTimer quiet;
        EXPECT_TRUE(QTest::qWaitFor(
            [&] {
                if (endless.closedByClient("/patch.json") == 1)
                    return true;
                const qint64 now = endless.bytesSent("/patch.json");
                if (now != last) {
                    last = now;
                    quiet.start();
                }
                return quiet.elapsed() >= 2000; // nothing sent for 2 s
            },
            20000))
            << endless.bytesSent("/patch.json") << " bytes sent";
        const qint64 sent = endless.bytesSent("/patch.json");
        EXPECT_GT(sent, kMaxManifestBytes);
        EXPECT_LT(sent, kMaxManifestBytes + (64 << 20));
        window.reset();
    }
}

TEST_F(ManifestGate, ManifestBehindRedirectsIsRead)
{
    server.setResponse("/moved", HttpResponse::redirect("/patch.json"));
    server.setResponse("/patch.json", HttpResponse::ok(ours(R"({"version": @VERSION@})")));
    qputenv("QUEN_DARA_MANIFEST_URL", server.url("/moved").toEncoded());
    makeWindow(true);
    WindowAccess::gamePath(*window) = gamePath;
    window->show();
    ASSERT_TRUE(QTest::qWaitFor(
        [this] { return WindowAccess::manifestDownloader(*window) == nullptr; }, 15000));
    EXPECT_TRUE(boxes.seen().empty());
    EXPECT_TRUE(window->isVisible());
    EXPECT_EQ(server.requestCount("/patch.json"), 1);
}

TEST_F(ManifestGate, ProgressIsShownWhileTheManifestArrives)
{
    HttpResponse slow = HttpResponse::ok(ours(R"({"version": @VERSION@, "pad": ")") +
                                         QByteArray(4000, 'p') + "\"}");
    slow.chunkSize = 1000;
    slow.chunkDelayMs = 150;
    server.setResponse("/patch.json", slow);
    qputenv("QUEN_DARA_MANIFEST_URL", server.url("/patch.json").toEncoded());
    makeWindow(true);
    WindowAccess::gamePath(*window) = gamePath;
    window->show();
    QStringList texts;
    ASSERT_TRUE(QTest::qWaitFor(
        [&] {
            const QString text = ui().progressBar->text();
            if (!text.isEmpty() && (texts.isEmpty() || texts.back() != text))
                texts << text;
            return WindowAccess::manifestDownloader(*window) == nullptr;
        },
        15000));
    const QRegularExpression shown(QStringLiteral(R"(^Getting patch info\.\.\.(\d+)%$)"));
    int matches = 0;
    for (const QString& text : texts)
        matches += shown.match(text).hasMatch() ? 1 : 0;
    EXPECT_GE(matches, 2) << texts.join(QLatin1Char('|')).toStdString();
    EXPECT_EQ(ui().progressBar->alignment(), Qt::AlignHCenter | Qt::AlignVCenter);
    EXPECT_TRUE(boxes.seen().empty());
    EXPECT_TRUE(window->isVisible());
}

// A manifest announced at a full megabyte and sent at 25 bytes a second would keep the bar at
// "Getting patch info" for hours: it ends within the budget every download has, and the message
// names the server that was too slow.
TEST_F(ManifestGate, ATricklingManifestEndsWithinTheBudget)
{
    HttpResponse trickle = HttpResponse::ok(ours(R"({"version": @VERSION@, "pad": ")") +
                                            QByteArray(4000, 'p') + "\"}");
    trickle.contentLength = kMaxManifestBytes;
    trickle.chunkSize = 1;
    trickle.chunkDelayMs = 40;
    FileDownloader::setDefaultProgressBudget(1024, 1500);
    start(trickle);
    ASSERT_EQ(boxes.seen().size(), 1u);
    EXPECT_EQ(boxes.seen().back().text,
              unreachable(QStringLiteral("The server stopped sending %1, or sends it too "
                                         "slowly: less than 1 KB arrived in 1.5 seconds.")
                              .arg(server.url("/patch.json").toString())));
    EXPECT_TRUE(window->isVisible());
    EXPECT_EQ(ui().progressBar->text(), cantConnectBar);
}

TEST_F(ManifestGate, RefusedConnectionLeavesTheWindowWithoutLanguages)
{
    QTcpServer closed;
    ASSERT_TRUE(closed.listen(QHostAddress(QHostAddress::LocalHost), 0));
    const QByteArray url =
        "http://127.0.0.1:" + QByteArray::number(closed.serverPort()) + "/patch.json";
    closed.close();
    qputenv("QUEN_DARA_MANIFEST_URL", url);
    makeWindow(true);
    window->show();
    ASSERT_TRUE(QTest::qWaitFor(
        [this] { return WindowAccess::manifestDownloader(*window) == nullptr; }, 15000));
    ASSERT_EQ(boxes.seen().size(), 1u);
    EXPECT_EQ(boxes.seen().back().text, unreachable());
    EXPECT_TRUE(window->isVisible());
    EXPECT_EQ(ui().progressBar->text(), cantConnectBar);
}

} // namespace
