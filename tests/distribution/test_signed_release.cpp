// Signed releases as the window meets them: with release keys in force, a manifest is used only
// when its signature verifies, its release number does not go back and it has not expired, and a
// patch only with the SHA-256 the signed manifest gives. Whatever is refused leaves the game and
// the kept patches as they were and downloads nothing.
#include "tests/distribution/WindowFixture.h"

#include <QDateTime>
#include <QHostAddress>
#include <QPushButton>
#include <QTcpServer>

#include "app/RunLog.h"
#include "core/ReleaseCrypto.h"
#include "core/SignedRelease.h"
#include "distribution/FileDownloader.h"
#include "distribution/Manifest.h"
#include "distribution/ReleaseKeys.h"
#include "tests/support/OurVersion.h"

namespace {

const QString cacheEN = QStringLiteral("patch_EN.data");
const QString cantVerify = QStringLiteral("Can't verify the list of translations from the server.");
const QString unverifiedBar =
    QStringLiteral("The list of translations is not verified: nothing can be downloaded");
const QString offlineHint = QStringLiteral(
    "A translation already in the game can still be removed: click its checked button, or close "
    "this window with \"Restore original on close\" ticked.");

QByteArray signatureOf(const qdt::SecretKey& key, const QByteArray& bytes)
{
    const auto signature = key.sign(reinterpret_cast<const unsigned char*>(bytes.constData()),
                                    static_cast<std::size_t>(bytes.size()));
    return QByteArray::fromStdString(
               qdt::base64Encode(signature.value.data(), signature.value.size())) +
           "\n";
}

QString hexDigest(const QByteArray& bytes)
{
    return QString::fromStdString(
        qdt::toHex(qdt::sha256(bytes.constData(), static_cast<std::size_t>(bytes.size()))));
}

class SignedRelease : public DistributionWindowTest
{
protected:
    void SetUp() override
    {
        DistributionWindowTest::SetUp();
        if (HasFatalFailure())
            return;
        auto made = qdt::SecretKey::generate();
        ASSERT_TRUE(made.ok());
        key = std::move(made.value);
        setReleaseKeys({key.publicKey()});
        patch = patchFor(11);
        server.setResponse("/en", HttpResponse::ok(patch));
        qputenv("QUEN_DARA_MANIFEST_URL", server.url("/patch.json").toEncoded());
    }

    void TearDown() override
    {
        setReleaseKeys({});
        DistributionWindowTest::TearDown();
    }

    // The manifest of a release of `patch`, as the tool writes it: its XXH64 and SHA-256 may be
    // given to stand for another file's.
    QByteArray manifestText(quint64 serial, const QString& extra = QString(),
                            const QByteArray* hashesOf = nullptr) const
    {
        const QByteArray& named = hashesOf ? *hashesOf : patch;
        return QStringLiteral("{\n    \"version\": %1,\n    \"serial\": %2,%3\n"
                              "    \"filename_EN\": \"%4\",\n    \"xxhash_EN\": %5,\n"
                              "    \"sha256_EN\": \"%6\"\n}\n")
            .arg(ourversion::number())
            .arg(serial)
            .arg(extra)
            .arg(server.url("/en").toString())
            .arg(hashOf(named))
            .arg(hexDigest(named))
            .toUtf8();
    }

    void publish(const QByteArray& manifest, const QByteArray& signature)
    {
        server.setResponse("/patch.json", HttpResponse::ok(manifest));
        server.setResponse("/patch.json.sig", HttpResponse::ok(signature));
    }

    // Starts the window and waits until the manifest and its signature have been handled.
    void start()
    {
        makeWindow(true);
        WindowAccess::gamePath(*window) = gamePath;
        window->show();
        ASSERT_TRUE(QTest::qWaitFor(
            [this] { return WindowAccess::manifestDownloader(*window) == nullptr; }, 15000));
        QTest::qWait(50);
    }

    std::uint64_t keptSerial() const
    {
        return qdt::readAcceptedSerial(
            fsPath(workDir + QLatin1String(qdt::kAcceptedSerialFileName)));
    }

    qdt::SecretKey key;
    QByteArray patch;
};

TEST_F(SignedRelease, AValidReleaseAppliesAndItsNumberIsKept)
{
    const QByteArray manifest = manifestText(1000);
    publish(manifest, signatureOf(key, manifest));
    start();
    EXPECT_TRUE(boxes.seen().empty()) << boxes.texts().join(QLatin1Char('|')).toStdString();
    ASSERT_TRUE(window->isVisible());
    EXPECT_EQ(server.requestCount("/patch.json.sig"), 1);
    EXPECT_EQ(keptSerial(), 1000u);

    ASSERT_TRUE(ui().pushButtonEnglish->isEnabled());
    ui().pushButtonEnglish->click();
    ASSERT_TRUE(waitUntilIdle());
    EXPECT_TRUE(boxes.seen().empty()) << boxes.texts().join(QLatin1Char('|')).toStdString();
    EXPECT_EQ(WindowAccess::currentLanguage(*window), languageEnglish);
    EXPECT_EQ(readAll(archive), patchedArchive(11));
    EXPECT_EQ(readAll(workDir + cacheEN), patch);
}

// Several manifest addresses, tried in order: one that does not answer, one whose list is forged
// or older than a release accepted before, are left for the next; each must verify on its own.
TEST_F(SignedRelease, ManifestMirrorsAreTriedInOrderAndEachMustVerify)
{
    QTcpServer closed;
    ASSERT_TRUE(closed.listen(QHostAddress(QHostAddress::LocalHost), 0));
    const QByteArray down =
        QStringLiteral("http://127.0.0.1:%1/patch.json").arg(closed.serverPort()).toUtf8();
    closed.close();
    auto other = qdt::SecretKey::generate();
    ASSERT_TRUE(other.ok());
    runlog::start(workDir);
    qputenv("QUEN_DARA_MANIFEST_URL", down + "  " + server.url("/a/patch.json").toEncoded() + "\t" +
                                          server.url("/b/patch.json").toEncoded());

    struct Case
    {
        const char* what;
        quint64 keptBefore;       // the highest release accepted before this start
        quint64 serialA, serialB; // the releases at the second and the third address
        bool aForged;             // the second is signed by another key
        const char* used;         // the address whose list is used ("" for none)
    };
    const Case cases[] = {
        {"forged, then a true one", 0, 1000, 900, true, "/b/"},
        {"older than accepted, then a newer one", 2000, 1000, 3000, false, "/b/"},
        {"a true one first", 0, 1000, 3000, false, "/a/"},
        {"every list refused", 2000, 1000, 1500, false, ""},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        window.reset();
        QFile::remove(workDir + QLatin1String(qdt::kAcceptedSerialFileName));
        if (c.keptBefore)
            ASSERT_TRUE(qdt::writeAcceptedSerial(
                fsPath(workDir + QLatin1String(qdt::kAcceptedSerialFileName)), c.keptBefore));
        const QByteArray a = manifestText(c.serialA);
        const QByteArray b = manifestText(c.serialB);
        server.setResponse("/a/patch.json", HttpResponse::ok(a));
        server.setResponse("/a/patch.json.sig",
                           HttpResponse::ok(signatureOf(c.aForged ? other.value : key, a)));
        server.setResponse("/b/patch.json", HttpResponse::ok(b));
        server.setResponse("/b/patch.json.sig", HttpResponse::ok(signatureOf(key, b)));
        const int aBefore = server.requestCount("/a/patch.json");
        const int bBefore = server.requestCount("/b/patch.json");
        const std::size_t boxesBefore = boxes.seen().size();

        start();
        const std::string log = readAll(runlog::currentFile()).toStdString();
        EXPECT_EQ(server.requestCount("/a/patch.json") - aBefore, 1) << log;
        const bool usedA = std::string(c.used) == "/a/";
        EXPECT_EQ(server.requestCount("/b/patch.json") - bBefore, usedA ? 0 : 1) << log;
        EXPECT_NE(log.find(down.toStdString() + " (address 1 of 3) left:"), std::string::npos)
            << log;
        if (*c.used) {
            EXPECT_EQ(boxes.seen().size(), boxesBefore)
                << boxes.texts().join(QLatin1Char('|')).toStdString();
            EXPECT_EQ(keptSerial(), usedA ? c.serialA : c.serialB);
            EXPECT_TRUE(ui().pushButtonEnglish->isEnabled());
        } else {
            ASSERT_EQ(boxes.seen().size(), boxesBefore + 1) << log;
            EXPECT_TRUE(boxes.seen().back().text.startsWith(cantVerify))
                << boxes.seen().back().text.toStdString();
            EXPECT_EQ(keptSerial(), c.keptBefore);
            EXPECT_FALSE(ui().pushButtonEnglish->isEnabled());
        }
        EXPECT_EQ(server.requestCount("/en"), 0);
        QFile::resize(runlog::currentFile(), 0);
    }
}

TEST_F(SignedRelease, ForgedOrStaleReleasesChangeNothingAndDownloadNothing)
{
    // Each case runs against a fresh work directory and game; the kept copy of a patch from
    // before must stay as it was too.
    const QByteArray keptBefore = patchFor(12);
    const QByteArray archiveBefore = readAll(archive);
    const std::vector<std::pair<const char*, std::function<QString()>>> cases = {
        {"one byte of the manifest flipped",
         [&] {
             const QByteArray manifest = manifestText(1000);
             QByteArray flipped = manifest;
             flipped[flipped.indexOf("1000")] = '2';
             publish(flipped, signatureOf(key, manifest));
             return QStringLiteral("not signed by the translators");
         }},
        {"signed by another key",
         [&] {
             auto other = qdt::SecretKey::generate();
             const QByteArray manifest = manifestText(1000);
             publish(manifest, signatureOf(other.value, manifest));
             return QStringLiteral("not signed by the translators");
         }},
        {"no signature on the server",
         [&] {
             server.setResponse("/patch.json", HttpResponse::ok(manifestText(1000)));
             server.setResponse("/patch.json.sig", HttpResponse::error(404, "Not Found"));
             return QStringLiteral("no signature");
         }},
        {"an empty signature",
         [&] {
             publish(manifestText(1000), QByteArray());
             return QStringLiteral("no signature");
         }},
        {"a signature file larger than a signature can be",
         [&] {
             const QByteArray manifest = manifestText(1000);
             const QByteArray padded = signatureOf(key, manifest) + QByteArray(2048, ' ');
             publish(manifest, padded);
             return QStringLiteral("The server sent no signature at %1, but something else: a "
                                   "file of %2 KB.")
                 .arg(server.url("/patch.json.sig").toString())
                 .arg(padded.size() / 1024.0, 0, 'f', 1);
         }},
        {"a web page where the signature should be",
         [&] {
             server.setResponse("/patch.json", HttpResponse::ok(manifestText(1000)));
             HttpResponse page = HttpResponse::ok("<html>" + QByteArray(3000, 'w') + "</html>");
             page.headers.emplace_back("Content-Type", "text/html; charset=utf-8");
             server.setResponse("/patch.json.sig", page);
             return QStringLiteral("The server sent no signature at %1, but something else: a "
                                   "web page of 2.9 KB.")
                 .arg(server.url("/patch.json.sig").toString());
         }},
        {"a signature that is no signature",
         [&] {
             publish(manifestText(1000), "not base64 at all\n");
             return QStringLiteral("damaged");
         }},
        {"an older release than one used before",
         [&] {
             writeAll(workDir + QLatin1String(qdt::kAcceptedSerialFileName), "2000\n");
             const QByteArray manifest = manifestText(1999);
             publish(manifest, signatureOf(key, manifest));
             return QStringLiteral("older release (number 1999)");
         }},
        {"an expired release",
         [&] {
             const std::int64_t now = QDateTime::currentSecsSinceEpoch();
             const QString past = QString::fromStdString(qdt::formatUtc(now - 86400));
             const QByteArray manifest =
                 manifestText(1000, QStringLiteral("\n    \"expires\": \"%1\",").arg(past));
             publish(manifest, signatureOf(key, manifest));
             return QStringLiteral("It expired on %1; this computer's date is ")
                 .arg(readableDate(now - 86400));
         }},
        {"a signed manifest without a release number",
         [&] {
             QByteArray manifest = manifestText(1000);
             manifest.replace("\"serial\": 1000,", "");
             publish(manifest, signatureOf(key, manifest));
             return QStringLiteral("no release number");
         }},
    };
    for (const auto& [name, arrange] : cases) {
        SCOPED_TRACE(name);
        QDir(workDir).removeRecursively();
        QDir().mkpath(workDir);
        writeAll(workDir + cacheEN, keptBefore);
        const QString reason = arrange();
        const int patchRequests = server.requestCount("/en");
        const std::size_t boxesBefore = boxes.seen().size();
        const QStringList filesBefore = QDir(workDir).entryList(QDir::Files | QDir::Hidden);
        start();
        // The window stays, without languages: nothing is applied on an unverified list.
        EXPECT_TRUE(window->isVisible());
        EXPECT_FALSE(ui().pushButtonEnglish->isEnabled());
        EXPECT_EQ(ui().progressBar->text(), unverifiedBar);
        ASSERT_EQ(boxes.seen().size(), boxesBefore + 1);
        const QString text = boxes.seen().back().text;
        EXPECT_TRUE(text.startsWith(cantVerify)) << text.toStdString();
        EXPECT_TRUE(text.contains(reason)) << text.toStdString();
        EXPECT_TRUE(text.contains(QStringLiteral("Nothing was downloaded or changed.")))
            << text.toStdString();
        EXPECT_EQ(server.requestCount("/en"), patchRequests);
        EXPECT_EQ(readAll(archive), archiveBefore);
        EXPECT_EQ(readAll(workDir + cacheEN), keptBefore);
        // Nothing new in the work directory but the run's own log and lock, and the archive's
        // hash that the folder validation keeps.
        const QStringList filesAfter = QDir(workDir).entryList(QDir::Files | QDir::Hidden);
        for (const QString& f : filesAfter) {
            if (!filesBefore.contains(f)) {
                EXPECT_TRUE(f.startsWith(QLatin1String("patcher.")) ||
                            f == QLatin1String("archive.hash"))
                    << f.toStdString();
            }
        }
        window->hide();
        window.reset();
    }
}

// A translation host that is down, or a list that no longer verifies, never locks the translation
// in: the original comes back from what is kept here, by a click or at the close, and nothing but
// the list and its signature is asked of the server.
TEST_F(SignedRelease, WithoutAVerifiedListTheAppliedTranslationCanStillBeTakenOut)
{
    runlog::start(workDir);
    const QByteArray original = readAll(archive);
    struct Case
    {
        const char* name;
        std::function<void()> arrange;
        QString message; // the first line
        QString bar;
        bool byClose; // taken out by closing the window instead of a click
    };
    const Case cases[] = {
        {"the server is down",
         [&] {
             QTcpServer closed;
             ASSERT_TRUE(closed.listen(QHostAddress(QHostAddress::LocalHost), 0));
             qputenv("QUEN_DARA_MANIFEST_URL",
                     "http://127.0.0.1:" + QByteArray::number(closed.serverPort()) + "/patch.json");
         },
         QStringLiteral("Can't connect to server."),
         QStringLiteral("Can't connect to server: no translation can be downloaded"), false},
        {"a byte of the list changed",
         [&] {
             QByteArray manifest = manifestText(2000);
             const QByteArray signature = signatureOf(key, manifest);
             manifest.replace("\"version\"", "\"versioN\"");
             publish(manifest, signature);
         },
         cantVerify, unverifiedBar, true},
        {"the release expired",
         [&] {
             const QByteArray manifest =
                 manifestText(3000, QStringLiteral("\n    \"expires\": \"%1\",")
                                        .arg(QString::fromStdString(qdt::formatUtc(
                                            QDateTime::currentSecsSinceEpoch() - 3600))));
             publish(manifest, signatureOf(key, manifest));
         },
         cantVerify, unverifiedBar, false},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        qputenv("QUEN_DARA_MANIFEST_URL", server.url("/patch.json").toEncoded());
        const QByteArray manifest = manifestText(1000);
        publish(manifest, signatureOf(key, manifest));
        start();
        ASSERT_TRUE(ui().pushButtonEnglish->isEnabled());
        ui().pushButtonEnglish->click();
        ASSERT_TRUE(waitUntilIdle());
        ASSERT_EQ(readAll(archive), patchedArchive(11));
        // Closed with the translation left in.
        ui().restoreCheckbox->setChecked(false);
        window->close();
        window.reset();
        ASSERT_EQ(readAll(archive), patchedArchive(11));

        c.arrange();
        ASSERT_FALSE(HasFatalFailure());
        const int patchRequests = server.requestCount("/en");
        const std::size_t boxesBefore = boxes.seen().size();
        start();
        ASSERT_TRUE(window->isVisible());
        ASSERT_EQ(boxes.seen().size(), boxesBefore + 1);
        const QString text = boxes.seen().back().text;
        EXPECT_TRUE(text.startsWith(c.message)) << text.toStdString();
        EXPECT_TRUE(text.endsWith(offlineHint)) << text.toStdString();
        EXPECT_EQ(ui().progressBar->text(), c.bar);
        // The applied language is known by the patch kept here and is the one usable control,
        // with "Start the game".
        EXPECT_EQ(WindowAccess::currentLanguage(*window), languageEnglish);
        EXPECT_TRUE(ui().pushButtonEnglish->isChecked());
        EXPECT_TRUE(ui().pushButtonEnglish->isEnabled());
        EXPECT_FALSE(ui().pushButtonEnglish_2->isEnabled());
        EXPECT_FALSE(ui().pushButtonRussian->isEnabled());
        EXPECT_TRUE(ui().pushButtonStart->isEnabled());
        EXPECT_EQ(readAll(archive), patchedArchive(11));

        if (c.byClose) {
            ASSERT_TRUE(ui().restoreCheckbox->isChecked());
            window->close();
        } else {
            ui().pushButtonEnglish->click();
            ASSERT_TRUE(QTest::qWaitFor(
                [&] { return WindowAccess::currentLanguage(*window) == languageOriginal; }, 15000));
            // Nothing else to do without the list: no language can be chosen again.
            EXPECT_FALSE(ui().pushButtonEnglish->isEnabled());
            EXPECT_FALSE(ui().pushButtonStart->isEnabled());
        }
        // The run log tells what the restore found, should it not have been done.
        const std::string runLog = readAll(workDir + QStringLiteral("patcher.log")).toStdString();
        EXPECT_EQ(boxes.seen().size(), boxesBefore + 1)
            << boxes.texts().join(QLatin1Char('|')).toStdString() << runLog;
        EXPECT_TRUE(readAll(archive) == original) << runLog;
        EXPECT_EQ(server.requestCount("/en"), patchRequests);
        window.reset();
    }
}

// An expired release names its dates as a player reads them. Seen far past its whole life, it
// points at this computer's clock rather than asking to try again later; seen a day late, it does
// not blame the clock.
TEST_F(SignedRelease, AnExpiredReleaseSaysWhetherTheClockLooksWrong)
{
    constexpr std::int64_t day = 86400;
    const std::int64_t now = QDateTime::currentSecsSinceEpoch();
    struct Case
    {
        const char* name;
        std::int64_t signedAt;
        std::int64_t expires;
        bool clockHint;
    };
    // A month's release: two years ago, as a computer a year or more ahead sees a fresh one; and
    // one that ran out yesterday.
    const Case cases[] = {
        {"far past its life", now - 760 * day, now - 730 * day, true},
        {"a day late", now - 31 * day, now - day, false},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        const QByteArray manifest =
            manifestText(1000, QStringLiteral("\n    \"signed\": \"%1\",\n    \"expires\": \"%2\",")
                                   .arg(QString::fromStdString(qdt::formatUtc(c.signedAt)),
                                        QString::fromStdString(qdt::formatUtc(c.expires))));
        publish(manifest, signatureOf(key, manifest));
        const std::size_t before = boxes.seen().size();
        const QString dayBefore = readableDate(QDateTime::currentSecsSinceEpoch());
        start();
        const QString dayAfter = readableDate(QDateTime::currentSecsSinceEpoch());
        ASSERT_EQ(boxes.seen().size(), before + 1);
        const QString text = boxes.seen().back().text;
        const QStringList lines = text.split(QLatin1Char('\n'));
        ASSERT_EQ(lines.size(), 5) << text.toStdString();
        EXPECT_EQ(lines[0], cantVerify);
        // Dates only: the moment of the day is no help to a player. (The run may cross midnight.)
        const QString dates =
            QStringLiteral("It was signed on %1 and expired on %2; this computer's date is ")
                .arg(readableDate(c.signedAt), readableDate(c.expires));
        EXPECT_TRUE(lines[1] == dates + dayBefore + QLatin1Char('.') ||
                    lines[1] == dates + dayAfter + QLatin1Char('.'))
            << text.toStdString();
        EXPECT_EQ(lines[2], QStringLiteral("Nothing was downloaded or changed."));
        EXPECT_EQ(lines[3].contains(QStringLiteral("date is most likely wrong")), c.clockHint)
            << text.toStdString();
        EXPECT_EQ(lines[3].contains(QStringLiteral("try again later")), !c.clockHint)
            << text.toStdString();
        EXPECT_EQ(lines[4], offlineHint);
        EXPECT_TRUE(window->isVisible());
        EXPECT_EQ(server.requestCount("/en"), 0);
        window.reset();
    }
}

// A signature that trickles in a few bytes a second ends within the budget every download has,
// and the window says that server was too slow.
TEST_F(SignedRelease, ASignatureThatTricklesEndsWithinTheBudget)
{
    const QByteArray manifest = manifestText(1000);
    server.setResponse("/patch.json", HttpResponse::ok(manifest));
    HttpResponse trickle = HttpResponse::ok(signatureOf(key, manifest));
    trickle.chunkSize = 1;
    trickle.chunkDelayMs = 40; // 25 bytes a second
    server.setResponse("/patch.json.sig", trickle);
    FileDownloader::setDefaultProgressBudget(1024, 1500);
    start();
    ASSERT_EQ(boxes.seen().size(), 1u);
    EXPECT_EQ(boxes.seen()[0].text,
              cantVerify +
                  QStringLiteral("\nIts signature could not be downloaded.\nThe server "
                                 "stopped sending %1, or sends it too slowly: less than "
                                 "1 KB arrived in 1.5 seconds.\nNothing was downloaded "
                                 "or changed.\nPlease try again later; if it goes on, "
                                 "tell the translators.\n")
                      .arg(server.url("/patch.json.sig").toString()) +
                  offlineHint);
    EXPECT_TRUE(window->isVisible());
    EXPECT_EQ(server.requestCount("/en"), 0);
}

TEST_F(SignedRelease, APatchThatOnlyMatchesTheSmallHashIsRefused)
{
    // The forger serves a file with the XXH64 of the real patch: the signed SHA-256 tells them
    // apart, before anything is kept or applied.
    const QByteArray forged =
        qbytes(testdata::xxh64Twin(testdata::Bytes(patch.begin(), patch.end())));
    ASSERT_EQ(hashOf(forged), hashOf(patch));
    ASSERT_NE(forged, patch);
    server.setResponse("/en", HttpResponse::ok(forged));
    const QByteArray manifest = manifestText(1000);
    publish(manifest, signatureOf(key, manifest));
    const QByteArray archiveBefore = readAll(archive);
    start();
    ASSERT_TRUE(window->isVisible());
    ui().pushButtonEnglish->click();
    ASSERT_TRUE(waitUntilIdle());
    EXPECT_EQ(server.requestCount("/en"), 1);
    EXPECT_EQ(WindowAccess::currentLanguage(*window), languageOriginal);
    EXPECT_EQ(readAll(archive), archiveBefore);
    EXPECT_FALSE(QFile::exists(workDir + cacheEN));
    EXPECT_TRUE(QDir(workDir).entryList({QStringLiteral("patch_EN.data*")}).isEmpty());
    ASSERT_EQ(boxes.seen().size(), 1u);
    EXPECT_TRUE(boxes.seen()[0].text.contains(QStringLiteral("not the one the server announced")))
        << boxes.seen()[0].text.toStdString();
}

TEST_F(SignedRelease, AKeptPatchThatOnlyMatchesTheSmallHashIsDownloadedAnew)
{
    const QByteArray forged =
        qbytes(testdata::xxh64Twin(testdata::Bytes(patch.begin(), patch.end())));
    writeAll(workDir + cacheEN, forged);
    const QByteArray manifest = manifestText(1000);
    publish(manifest, signatureOf(key, manifest));
    start();
    ASSERT_TRUE(window->isVisible());
    // The validation does not count the forged copy as the published patch.
    EXPECT_EQ(WindowAccess::patchHashes(*window)[0], 0u);
    ui().pushButtonEnglish->click();
    ASSERT_TRUE(waitUntilIdle());
    EXPECT_TRUE(boxes.seen().empty()) << boxes.texts().join(QLatin1Char('|')).toStdString();
    EXPECT_EQ(server.requestCount("/en"), 1);
    EXPECT_EQ(WindowAccess::currentLanguage(*window), languageEnglish);
    EXPECT_EQ(readAll(archive), patchedArchive(11));
    EXPECT_EQ(readAll(workDir + cacheEN), patch);
}

TEST_F(SignedRelease, ALanguageWithoutASignedDigestIsNotOffered)
{
    QByteArray manifest = manifestText(1000);
    manifest.replace(QByteArray("\"sha256_EN\": \"") + hexDigest(patch).toUtf8() + "\"",
                     "\"other\": 0");
    publish(manifest, signatureOf(key, manifest));
    start();
    ASSERT_TRUE(window->isVisible());
    EXPECT_TRUE(boxes.seen().empty()) << boxes.texts().join(QLatin1Char('|')).toStdString();
    EXPECT_FALSE(ui().pushButtonEnglish->isEnabled());
    EXPECT_EQ(server.requestCount("/en"), 0);
}

TEST_F(SignedRelease, WithoutKeysAnUnsignedManifestIsReadAsBefore)
{
    setReleaseKeys({});
    server.setResponse("/patch.json", HttpResponse::ok(manifestText(5)));
    start();
    EXPECT_TRUE(boxes.seen().empty()) << boxes.texts().join(QLatin1Char('|')).toStdString();
    EXPECT_TRUE(window->isVisible());
    EXPECT_EQ(server.requestCount("/patch.json.sig"), 0);
    EXPECT_TRUE(ui().pushButtonEnglish->isEnabled());
}

} // namespace
