// Where a language's patch comes from, what a finished download is worth, keeping it, and the
// progress bar meanwhile, as tables: no window, real files in a temporary folder.
#include <gtest/gtest.h>

#include <chrono>
#include <future>

#include <QDir>
#include <QFile>
#include <QTemporaryDir>

#include "distribution/ByteSize.h"
#include "distribution/Manifest.h"
#include "distribution/PatchSource.h"

#ifndef _WIN32
#include <sys/stat.h>
#endif

namespace {

// Tables and temporary folders check a patch's way to the disk: choosePatch picks the kept copy or
// an address, judgePatchDownload sorts a finished transfer into a verdict, keepPatch stores the
// bytes, and dropStalePartialDownloads clears leftovers. The functions that word the size, speed
// and progress texts are checked beside them. Nothing is fetched: the addresses are only compared
// as text, and download results are filled in by hand. The two byte strings stand for the
// published and an older patch; their hashes are computed with patchHash, so the tests hold no
// fixed hash of them.
const QByteArray kPatch("PTCH patch bytes of the published version");
const QByteArray kOldPatch("PTCH patch bytes of an older version");

// Returns void because the ASSERT macros need it. A failed ASSERT leaves just this helper: the
// calling test is marked as failed but runs on.
void writeFile(const QString& path, const QByteArray& bytes)
{
    QFile file(path);
    ASSERT_TRUE(file.open(QIODevice::WriteOnly | QIODevice::Truncate)) << path.toStdString();
    ASSERT_EQ(file.write(bytes), bytes.size());
}

// A file that can't be opened reads as empty, so a missing file fails a comparison with the
// expected, non-empty bytes instead of needing a check of its own.
QByteArray readFile(const QString& path)
{
    QFile file(path);
    return file.open(QIODevice::ReadOnly) ? file.readAll() : QByteArray();
}

TEST(PatchSource, KeptCopyOrDownloadOrNothing)
{
    using Source = PatchChoice::Source;
    const quint64 published = patchHash(kPatch);
    const quint64 old = patchHash(kOldPatch);
    const nlohmann::json manifest = {{"xxhash_EN", published},
                                     {"filename_EN", "http://127.0.0.1:9/en.data"}};
    // The field known is the hash remembered for the kept copy before the call, with 0 for none;
    // knownAfter is what choosePatch must hand back as knownHash.
    struct Case
    {
        const char* what;
        nlohmann::json manifest;
        const QByteArray* onDisk; // nullptr: no kept file
        quint64 known;
        Source source;
        quint64 knownAfter;
    };
    // The remembered hash is dropped to 0 when it equals the published one but the file on disk is
    // altered or gone. When it already differs from the published one, as with the old hash in the
    // fourth row, it comes back unchanged. Without a published hash there is nothing to compare
    // with, so even the right bytes are fetched again and the known hash stays.
    const Case cases[] = {
        {"the kept copy is the published one", manifest, &kPatch, published, Source::Kept,
         published},
        {"the kept copy was altered since it was hashed", manifest, &kOldPatch, published,
         Source::Download, 0},
        {"the kept copy is gone", manifest, nullptr, published, Source::Download, 0},
        {"a new version is published", manifest, &kOldPatch, old, Source::Download, old},
        {"nothing known about the kept copy", manifest, &kPatch, 0, Source::Download, 0},
        {"no hash published: always fetched",
         {{"filename_EN", "https://127.0.0.1:9/en.data"}},
         &kPatch,
         published,
         Source::Download,
         published},
        {"no address", {{"xxhash_EN", published}}, nullptr, 0, Source::NotOffered, 0},
        {"an address the program does not fetch",
         {{"xxhash_EN", published}, {"filename_EN", "file:///etc/passwd"}},
         nullptr,
         0,
         Source::NotOffered,
         0},
    };
    // Each row gets a folder of its own, so a file written for one row can't be taken for the kept
    // copy of the next.
    for (const Case& c : cases) {
        QTemporaryDir dir;
        ASSERT_TRUE(dir.isValid());
        const QString folder = dir.path() + QLatin1Char('/');
        if (c.onDisk)
            writeFile(folder + patchFileName(languageEnglish), *c.onDisk);
        const PatchChoice choice = choosePatch(languageEnglish, c.manifest, c.known, folder);
        EXPECT_EQ(choice.source, c.source) << c.what;
        EXPECT_EQ(choice.knownHash, c.knownAfter) << c.what;
        // The published hash is reported whatever the choice, also when the language is not
        // offered; it is 0 in the row whose manifest names none.
        EXPECT_EQ(choice.published, publishedHash(c.manifest, languageEnglish)) << c.what;
        // The pointer may be followed here because the one row that expects Kept also puts a file
        // on disk. Bytes come with Kept and an address with Download; the field that does not
        // belong to the choice must be empty.
        if (c.source == Source::Kept)
            EXPECT_EQ(choice.bytes, *c.onDisk) << c.what;
        else
            EXPECT_TRUE(choice.bytes.isEmpty()) << c.what;
        if (c.source == Source::Download)
            EXPECT_EQ(choice.url, patchUrl(c.manifest, languageEnglish)) << c.what;
        else
            EXPECT_TRUE(choice.url.isEmpty()) << c.what;
    }
}

#ifndef _WIN32
// A link or a pipe under the kept patch's name, even one leading to the published bytes, is no
// kept copy: it is never read (a pipe would hold the window for good), and the patch is fetched.
TEST(PatchSource, KeptCopyThatIsALinkOrAPipeIsFetchedAgain)
{
    const quint64 published = patchHash(kPatch);
    const nlohmann::json manifest = {{"xxhash_EN", published},
                                     {"filename_EN", "http://127.0.0.1:9/en.data"}};
    // The known and the published hash agree in both rounds, so the kind of file is the one thing
    // that can turn the copy down.
    for (const bool pipe : {false, true}) {
        SCOPED_TRACE(pipe ? "a pipe" : "a link");
        QTemporaryDir dir;
        ASSERT_TRUE(dir.isValid());
        const QString folder = dir.path() + QLatin1Char('/');
        const QString kept = folder + patchFileName(languageEnglish);
        if (pipe) {
            ASSERT_EQ(::mkfifo(QFile::encodeName(kept).constData(), 0600), 0);
        } else {
            // The link leads to the right bytes: code that followed it would find the published
            // hash and answer Kept.
            writeFile(folder + QStringLiteral("elsewhere.data"), kPatch);
            ASSERT_TRUE(QFile::link(folder + QStringLiteral("elsewhere.data"), kept));
        }
        // Opening a pipe for reading waits until somebody opens it for writing, and nobody does
        // here. The choice therefore runs on a thread of its own, where the test can stop waiting
        // for it. The lambda refers to locals declared before the future, so they outlive the
        // thread's use of them.
        auto chosen = std::async(std::launch::async, [&] {
            return choosePatch(languageEnglish, manifest, published, folder);
        });
        if (chosen.wait_for(std::chrono::seconds(20)) != std::future_status::ready) {
            // Let the stuck read end, so that the test fails instead of hanging.
            QFile writer(kept);
            // FAIL returns from the test, and the destructor of a future made by std::async waits
            // for its task. Without a writer on the pipe that wait would never end.
            writer.open(QIODevice::WriteOnly);
            FAIL() << "the kept copy's name held the choice";
        }
        const PatchChoice choice = chosen.get();
        EXPECT_EQ(choice.source, PatchChoice::Source::Download);
        EXPECT_TRUE(choice.bytes.isEmpty());
    }
}
#endif

// The reason the downloader gives outweighs the bytes: a body that matches the published hash is
// still no usable patch when the transfer is marked as failed.
TEST(PatchSource, OnlyTheAnnouncedFileIsUsable)
{
    using Kind = PatchDownloadVerdict::Kind;
    const QUrl url(QStringLiteral("http://127.0.0.1:9/en.data"));
    const QUrl moved(QStringLiteral("http://127.0.0.1:9/mirror/en.data"));
    const quint64 published = patchHash(kPatch);
    const QString tooLarge = QStringLiteral(
        "The file at http://127.0.0.1:9/en.data is larger than the 1024 MB this program accepts.");
    // The fields with defaults come last, so rows about a successful transfer can stop after
    // detail. They are copied into a DownloadResult below, while kind and detail are what the
    // verdict must say.
    struct Case
    {
        const char* what;
        bool ok;
        QByteArray body;
        quint64 published;
        Kind kind;
        QString detail; // exactly
        DownloadFailure failure = DownloadFailure::None;
        QString error = {}; // the downloader's
        int httpStatus = 0;
        QString httpReason = {};
        QUrl finalUrl = {};
    };
    const QString closed = QStringLiteral("Connection closed");
    const QString refusedHost =
        QStringLiteral("The server 127.0.0.1:9 refused the connection for "
                       "http://127.0.0.1:9/en.data.\nThe download was tried 3 times.");
    // For Failed, NotStored and NoAnswer the downloader's own text is passed on as the detail. A
    // refusal with an HTTP status gets a sentence built from status, phrase and address instead,
    // so the error "404" does not appear by itself. NoProgress also gets its own wording, without
    // the count of tries, and NotAnnounced leaves the detail empty, dropping "hash differs".
    const Case cases[] = {
        {"the announced file", true, kPatch, published, Kind::Usable, {}},
        {"no hash announced", true, kOldPatch, 0, Kind::Usable, {}},
        {"another file than announced", true, kOldPatch, published, Kind::NotAnnounced, {}},
        {"an empty answer", true, QByteArray(), published, Kind::Refused,
         QStringLiteral("The server sent an empty file for http://127.0.0.1:9/en.data.")},
        {"a failed transfer, even of the right bytes", false, kPatch, published, Kind::Failed,
         closed, DownloadFailure::Connection, closed},
        {"the downloader found the file is not the published one",
         false,
         kPatch,
         published,
         Kind::NotAnnounced,
         {},
         DownloadFailure::Mismatch,
         QStringLiteral("hash differs")},
        {"the disk refused the file", false, kPatch, published, Kind::NotStored, closed,
         DownloadFailure::Storage, closed},
        {"nothing answered",
         false,
         {},
         published,
         Kind::NoAnswer,
         refusedHost,
         DownloadFailure::NoAnswer,
         refusedHost},
        {"404",
         false,
         {},
         published,
         Kind::Refused,
         QStringLiteral("The server answered 404 (Not Found) for http://127.0.0.1:9/en.data: the "
                        "translation is not there."),
         DownloadFailure::Refused,
         QStringLiteral("404"),
         404,
         QStringLiteral("Not Found"),
         url},
        {"403 after a redirect names the address that answered",
         false,
         {},
         published,
         Kind::Refused,
         QStringLiteral("The server answered 403 (Forbidden) for "
                        "http://127.0.0.1:9/mirror/en.data: it does not let the translation be "
                        "downloaded."),
         DownloadFailure::Refused,
         QStringLiteral("403"),
         403,
         QStringLiteral("Forbidden"),
         moved},
        {"500 without a phrase",
         false,
         {},
         published,
         Kind::Refused,
         QStringLiteral("The server answered 500 for http://127.0.0.1:9/en.data: it has a problem "
                        "of its own."),
         DownloadFailure::Refused,
         QStringLiteral("500"),
         500},
        {"503",
         false,
         {},
         published,
         Kind::Refused,
         QStringLiteral("The server answered 503 (Service Unavailable) for "
                        "http://127.0.0.1:9/en.data: it is too busy or down for the moment."),
         DownloadFailure::Refused,
         QStringLiteral("503"),
         503,
         QStringLiteral("Service Unavailable"),
         url},
        {"another status",
         false,
         {},
         published,
         Kind::Refused,
         QStringLiteral("The server answered 400 (Bad Request) for http://127.0.0.1:9/en.data: "
                        "it did not send the translation."),
         DownloadFailure::Refused,
         QStringLiteral("400"),
         400,
         QStringLiteral("Bad Request"),
         url},
        {"a refusal without a status says what the downloader saw",
         false,
         {},
         published,
         Kind::Refused,
         tooLarge,
         DownloadFailure::Refused,
         tooLarge},
        {"no real progress",
         false,
         {},
         published,
         Kind::NoProgress,
         QStringLiteral("The server stopped sending the patch from http://127.0.0.1:9/en.data, or "
                        "sends it too slowly."),
         DownloadFailure::NoProgress,
         QStringLiteral("stopped\nThe download was tried 4 times.")},
    };
    for (const Case& c : cases) {
        DownloadResult result;
        result.ok = c.ok;
        result.data = c.body;
        result.error = c.error;
        result.failure = c.failure;
        result.httpStatus = c.httpStatus;
        result.httpReason = c.httpReason;
        result.finalUrl = c.finalUrl;
        // The last argument is the address that was asked for. Messages name it when the result
        // has no final address, as in the row for 500; after a redirect the final one is named, as
        // in the row for 403.
        const PatchDownloadVerdict v = judgePatchDownload(result, c.published, std::nullopt, url);
        EXPECT_EQ(v.kind, c.kind) << c.what;
        EXPECT_EQ(v.detail, c.detail) << c.what;
        // The hash is taken from the body in failed rows too, so a caller can't read a nonzero
        // hash as a sign of success.
        EXPECT_EQ(v.hash, patchHash(c.body)) << c.what;
    }
}

TEST(ByteSize, MegabytesForPlayers)
{
    // The unit is chosen from the exact byte count, before rounding: one byte short of 1 MB is
    // 1023.999 KB and shows as "1024 KB", not "1 MB". One decimal is kept and a zero decimal is
    // dropped: 3000 / 1024 = 2.93 gives "2.9 KB", while 10 MB less one byte gives "10 MB".
    const std::pair<qint64, const char*> cases[] = {
        {qint64(1) << 30, "1024 MB"},
        {1 << 20, "1 MB"},
        {3 << 19, "1.5 MB"},
        {25 << 20, "25 MB"},
        {(10 << 20) - 1, "10 MB"},
        {100 * 1024, "100 KB"},
        {3000, "2.9 KB"},
        {1024, "1 KB"},
        {(1 << 20) - 1, "1024 KB"},
        {1023, "1023 bytes"},
        {1000, "1000 bytes"},
        {0, "0 bytes"},
    };
    for (const auto& [bytes, text] : cases)
        EXPECT_EQ(megabytes(bytes), QString::fromUtf8(text)) << bytes;
}

TEST(PatchSource, KeepingACopyReplacesTheOldOneWholeOrNotAtAll)
{
    QTemporaryDir dir;
    ASSERT_TRUE(dir.isValid());
    const QString folder = dir.path() + QLatin1Char('/');
    const QString kept = folder + patchFileName(languageRussian);

    writeFile(kept, kOldPatch);
    // The return value is the hash of what was stored, and 0 means that nothing was. An older copy
    // lies in the way here, so this also shows that an existing file is replaced.
    EXPECT_EQ(keepPatch(languageRussian, kPatch, folder), patchHash(kPatch));
    EXPECT_EQ(readFile(kept), kPatch);
    EXPECT_EQ(QDir(folder).entryList(QDir::Files).size(), 1) << "no temporary file stays";

    // Nothing to keep: the copy before stays, and nothing is known of the new one.
    EXPECT_EQ(keepPatch(languageRussian, QByteArray(), folder), 0u);
    EXPECT_EQ(readFile(kept), kPatch);
    // A number past languageOriginal is turned down as well, although the bytes and the folder are
    // good.
    EXPECT_EQ(keepPatch(languageOriginal + 1, kPatch, folder), 0u);

    // A folder that can't take the file: not kept, and not counted as kept.
    EXPECT_EQ(keepPatch(languageRussian, kPatch, folder + QStringLiteral("missing/")), 0u);
    // A folder takes the place of the file. It has something inside, so it can't be swept away
    // like an empty one, and the check at the end makes sure that its content outlives the failed
    // attempt.
    const QString blocked = folder + patchFileName(languageEnglish);
    ASSERT_TRUE(QDir().mkpath(blocked + QStringLiteral("/inside")));
    EXPECT_EQ(keepPatch(languageEnglish, kPatch, folder), 0u);
    EXPECT_TRUE(QFileInfo(blocked + QStringLiteral("/inside")).isDir());
}

TEST(PatchSource, UnfinishedDownloadsThatCanNoLongerBeContinuedAreDropped)
{
    QTemporaryDir dir;
    ASSERT_TRUE(dir.isValid());
    const QString folder = dir.path() + QLatin1Char('/');
    const QString en = QStringLiteral("http://127.0.0.1:9/en.data");
    const QString enM = QStringLiteral("http://127.0.0.1:9/en_m.data");
    const QString ru = QStringLiteral("http://127.0.0.1:9/ru.data");
    // English and machine English are published with their hashes; Russian has no entry, so its
    // leftovers have nothing to be continued from.
    const nlohmann::json manifest = {{"xxhash_EN", 0x11},
                                     {"filename_EN", en.toStdString()},
                                     {"xxhash_EN_M", 0x22},
                                     {"filename_EN_M", enM.toStdString()}};
    // What an unfinished download leaves: the bytes so far and a record of what they belong to.
    const auto leave = [&](Languages lang, const QString& address, quint64 published) {
        // For each language this makes three files: the partial bytes, their record, and a
        // finished patch under the plain name.
        const QString kept = folder + patchFileName(lang) + QStringLiteral(".partial");
        writeFile(kept, QByteArray(1000, 'p'));
        // The record must match what the program itself reads back: the published hash is text of
        // 16 hex digits padded with zeros, so 0x11 becomes "0000000000000011", and the validator
        // keeps its own quotes inside the JSON string. The total of 5000 against the 1000 bytes on
        // disk makes the download an unfinished one.
        writeFile(kept + QStringLiteral(".json"),
                  QStringLiteral("{\"kind\":\"quen-dara-partial-download\",\"version\":1,"
                                 "\"address\":\"%1\",\"published\":\"%2\",\"validator\":"
                                 "\"\\\"v1\\\"\",\"total\":5000}")
                      .arg(address)
                      .arg(published, 16, 16, QLatin1Char('0'))
                      .toUtf8());
        // The finished patch must outlive the cleaning even where the partial download beside it
        // goes.
        writeFile(folder + patchFileName(lang), "a kept patch");
    };
    leave(languageEnglish, en, 0x11);         // still published: it stays
    leave(languageEnglishMachine, enM, 0x99); // a new version is published since
    leave(languageRussian, ru, 0x33);         // no longer offered
    dropStalePartialDownloads(manifest, folder);

    // Nine files were made and two languages lose their partial file and its record, which leaves
    // five. Sorting by character puts "patch_EN.data" before "patch_EN_M.data", because a dot
    // comes before an underscore.
    QStringList left = QDir(folder).entryList(QDir::Files);
    left.sort();
    EXPECT_EQ(left,
              (QStringList{QStringLiteral("patch_EN.data"), QStringLiteral("patch_EN.data.partial"),
                           QStringLiteral("patch_EN.data.partial.json"),
                           QStringLiteral("patch_EN_M.data"), QStringLiteral("patch_RU.data")}));
    // The part that stays must keep its bytes too, or the download could not go on from where it
    // stopped.
    EXPECT_EQ(readFile(folder + QStringLiteral("patch_EN.data.partial")), QByteArray(1000, 'p'));
}

TEST(PatchSource, ProgressBarDuringADownload)
{
    constexpr qint64 second = 1'000'000'000;
    // Here received counts the whole file so far, and arrived just the bytes that came in this
    // run, in elapsed nanoseconds. The field shown is the value the bar has before the call.
    struct Case
    {
        const char* what;
        qint64 received, total, arrived, elapsed;
        int shown;
        bool update;
        int maximum, value;
        const char* format;
    };
    // With a known length the bar counts bytes. Without one, given as 0 or -1, it takes a step for
    // every 16 KB and wraps after 101 steps, from 0 to 100: 3 << 19 bytes are 96 steps, and 106
    // steps leave 5. In that last row 106 * 16 KB is 1.66 Mb, and over 4 seconds 0.414 Mb/sec. A
    // received count below the shown value, as in the fourth row, still moves the bar, backwards.
    const Case cases[] = {
        {"a known length moves the bar", 2 << 20, 8 << 20, 2 << 20, 2 * second, 0, true, 8 << 20,
         2 << 20, "Downloading the patch...%p% (1 Mb/sec)"},
        {"nothing new: the bar stays", 2 << 20, 8 << 20, 2 << 20, 3 * second, 2 << 20, false,
         8 << 20, 0, ""},
        {"bytes kept from before count for the bar, not for the speed", 6 << 20, 8 << 20, 1 << 20,
         second, 5 << 20, true, 8 << 20, 6 << 20, "Downloading the patch...%p% (1 Mb/sec)"},
        {"a file that changed on the server starts the bar over", 1 << 20, 8 << 20, 7 << 20,
         7 * second, 6 << 20, true, 8 << 20, 1 << 20, "Downloading the patch...%p% (1 Mb/sec)"},
        {"an unknown length goes round and says how much came", 3 << 19, 0, 3 << 19, second, 0,
         true, 100, 96, "Downloading the patch...1.50 Mb (1.5 Mb/sec)"},
        {"an unknown length starts over after a turn", (101 << 14) + (5 << 14), -1,
         (101 << 14) + (5 << 14), 4 * second, 50, true, 100, 5,
         "Downloading the patch...1.66 Mb (0.414 Mb/sec)"},
    };
    for (const Case& c : cases) {
        const DownloadProgressView v =
            downloadProgressView(c.received, c.total, c.arrived, c.elapsed, c.shown);
        EXPECT_EQ(v.update, c.update) << c.what;
        EXPECT_EQ(v.maximum, c.maximum) << c.what;
        // Without an update the value and the text mean nothing, and the row holds mere fillers
        // for them. The maximum is checked in both cases.
        if (c.update) {
            EXPECT_EQ(v.value, c.value) << c.what;
            EXPECT_EQ(v.format, QString::fromUtf8(c.format)) << c.what;
        }
    }
}

TEST(DownloadSpeed, AverageOverWholeSecondsAndTheFirstSecond)
{
    struct Case
    {
        qint64 bytes;
        qint64 ns;
        double speed;
    };
    // The time is cut down to whole seconds, with one second as the least, so that a download that
    // has just begun does not divide by zero: 5 MB in 2.9 s give 5 / 2 = 2.5, and half a MB in
    // just under a second gives 0.5.
    const Case cases[] = {
        {5 << 20, 2'900'000'000, 2.5},                    // 2.9 s count as 2
        {3 << 20, 3'000'000'000, 1.0}, {1 << 20, 0, 1.0}, // first second: counts as one second
        {1 << 19, 999'999'999, 0.5},   {0, 5'000'000'000, 0.0},
    };
    for (const auto& c : cases)
        EXPECT_DOUBLE_EQ(downloadSpeed(c.bytes, c.ns), c.speed) << c.bytes << " " << c.ns;
    // The speed is written with three significant digits and no trailing zeros. The "%p" stays in
    // the text because QProgressBar puts the percentage there itself.
    EXPECT_EQ(downloadProgressFormat(12.345),
              QStringLiteral("Downloading the patch...%p% (12.3 Mb/sec)"));
    EXPECT_EQ(downloadProgressFormat(2.5),
              QStringLiteral("Downloading the patch...%p% (2.5 Mb/sec)"));
    EXPECT_EQ(downloadProgressFormat(0), QStringLiteral("Downloading the patch...%p% (0 Mb/sec)"));
    EXPECT_EQ(downloadResumingFormat(2, 6),
              QStringLiteral("Connection lost, resuming... (attempt 2 of 6)"));
    // Without a known length there is no true percentage, so this text has no "%p" and gives the
    // amount with two decimals: 3 << 19 bytes are 1.50 Mb.
    EXPECT_EQ(downloadBusyFormat(3 << 19, 0.25),
              QStringLiteral("Downloading the patch...1.50 Mb (0.25 Mb/sec)"));
}

} // namespace
