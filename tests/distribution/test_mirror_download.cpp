// A file taken from its addresses in order, with real servers on this machine: a dead or refusing
// address is passed over, each transfer's bytes stay its own, and the owner hears once; the
// players' program is taken from its mirrors the same way.
#include <gtest/gtest.h>

#include <QDir>
#include <QFile>
#include <QHostAddress>
#include <QTcpServer>
#include <QTemporaryDir>
#include <QTest>

#include "core/ReleaseCrypto.h"
#include "core/Xxh64.h"
#include "distribution/MirrorDownload.h"
#include "distribution/ProgramUpdate.h"
#include "tests/support/HttpServer.h"

namespace {

QByteArray bytesOf(int size, char seed)
{
    QByteArray bytes(size, Qt::Uninitialized);
    for (int i = 0; i < size; ++i)
        bytes[i] = static_cast<char>(seed + i * 31 + (i >> 7));
    return bytes;
}

quint64 hashOf(const QByteArray& bytes)
{
    return qdt::xxh64(bytes.constData(), static_cast<std::size_t>(bytes.size()));
}

// Everything in `folder` (files, folders, hidden ones too), by name.
QStringList entriesIn(const QString& folder)
{
    return QDir(folder).entryList(QDir::AllEntries | QDir::Hidden | QDir::System |
                                  QDir::NoDotAndDotDot);
}

// The whole of the file at `path`; empty when it cannot be read.
QByteArray contentsOf(const QString& path)
{
    QFile file(path);
    return file.open(QIODevice::ReadOnly) ? file.readAll() : QByteArray();
}

// A port on this machine where nothing listens.
QUrl closedPort()
{
    QTcpServer probe;
    EXPECT_TRUE(probe.listen(QHostAddress(QHostAddress::LocalHost), 0));
    const quint16 port = probe.serverPort();
    probe.close();
    return QUrl(QStringLiteral("http://127.0.0.1:%1/file.data").arg(port));
}

struct Transfers
{
    int finished = 0;
    DownloadResult result;
    int tried = 0;
    QUrl from;
    QStringList started; // "index/count url"
    QStringList movedOn; // "index/count why"
};

Transfers download(const QList<QUrl>& urls, const DownloadTarget& target)
{
    Transfers run;
    MirrorDownload download(
        urls, DownloadLimits(), target, [](qint64, qint64) {}, nullptr);
    QObject::connect(
        &download, &MirrorDownload::addressStarted,
        [&](int index, int count, const QUrl& url, qint64) {
            run.started << QStringLiteral("%1/%2 %3").arg(index).arg(count).arg(url.toString());
        });
    QObject::connect(&download, &MirrorDownload::movedOn,
                     [&](int index, int count, const QString& why) {
                         run.movedOn << QStringLiteral("%1/%2 %3").arg(index).arg(count).arg(why);
                     });
    QObject::connect(&download, &MirrorDownload::finished,
                     [&](const DownloadResult& result, int tried, const QUrl& from) {
                         ++run.finished;
                         run.result = result;
                         run.tried = tried;
                         run.from = from;
                     });
    download.start();
    (void)QTest::qWaitFor([&] { return run.finished > 0; }, 30000);
    // A second outcome would come within this.
    QTest::qWait(100);
    return run;
}

TEST(MirrorDownload, TakesTheFileFromTheFirstAddressThatServesIt)
{
    const QByteArray file = bytesOf(300000, 3);
    HttpServer server;
    ASSERT_TRUE(server.listen());
    server.setResponse("/missing", HttpResponse::error(404, "<html>gone</html>"));
    server.setResponse("/file", HttpResponse::ok(file));
    QTemporaryDir dir;
    ASSERT_TRUE(dir.isValid());
    const QString target = dir.filePath(QStringLiteral("file.data"));
    const QUrl dead = closedPort();
    const QList<QUrl> urls = {dead, server.url("/missing"), server.url("/file")};

    const Transfers run = download(urls, DownloadTarget{target, hashOf(file), std::nullopt});
    ASSERT_EQ(run.finished, 1);
    EXPECT_TRUE(run.result.ok) << run.result.error.toStdString();
    EXPECT_EQ(run.tried, 3);
    EXPECT_EQ(run.from, urls[2]);
    EXPECT_EQ(run.result.savedTo, target);
    EXPECT_EQ(contentsOf(target), file);
    EXPECT_EQ(run.started, (QStringList{QStringLiteral("0/3 ") + urls[0].toString(),
                                        QStringLiteral("1/3 ") + urls[1].toString(),
                                        QStringLiteral("2/3 ") + urls[2].toString()}));
    ASSERT_EQ(run.movedOn.size(), 2);
    EXPECT_TRUE(run.movedOn[0].startsWith(QStringLiteral("1/3 ") + dead.toDisplayString() +
                                          QStringLiteral(" (address 1 of 3) left: ")))
        << run.movedOn[0].toStdString();
    EXPECT_TRUE(run.movedOn[0].contains(QStringLiteral("refused the connection")));
    EXPECT_TRUE(run.movedOn[1].contains(QStringLiteral("answered 404")))
        << run.movedOn[1].toStdString();
    // One request each: no address but the last is asked twice.
    EXPECT_EQ(server.requestCount("/missing"), 1);
    EXPECT_EQ(server.requestCount("/file"), 1);
    // Nothing but the file itself is left in its folder.
    EXPECT_EQ(entriesIn(dir.path()), QStringList{QStringLiteral("file.data")});
}

// Every address fails: one outcome, after the last, with the last one's reason; nothing kept of
// a forged file, and a disk that refuses the file ends it at the first address.
TEST(MirrorDownload, EveryAddressFailingGivesOneOutcome)
{
    const QByteArray file = bytesOf(200000, 5);
    QByteArray forged = file;
    forged[1000] = static_cast<char>(forged[1000] ^ 0x55);
    HttpServer server;
    ASSERT_TRUE(server.listen());
    server.setResponse("/forged", HttpResponse::ok(forged));
    server.setResponse("/error", HttpResponse::error(503, "<html>busy</html>"));
    QTemporaryDir dir;
    ASSERT_TRUE(dir.isValid());
    const QString target = dir.filePath(QStringLiteral("file.data"));

    const Transfers run = download({server.url("/forged"), closedPort(), server.url("/error")},
                                   DownloadTarget{target, hashOf(file), std::nullopt});
    ASSERT_EQ(run.finished, 1);
    EXPECT_FALSE(run.result.ok);
    EXPECT_EQ(run.tried, 3);
    EXPECT_EQ(run.result.failure, DownloadFailure::Refused);
    EXPECT_EQ(run.result.httpStatus, 503);
    EXPECT_EQ(run.movedOn.size(), 2);
    EXPECT_TRUE(run.movedOn[0].contains(QStringLiteral("hash differs")))
        << run.movedOn[0].toStdString();
    EXPECT_TRUE(entriesIn(dir.path()).isEmpty());

    // The folder for the file is not there: no address could store it.
    server.setResponse("/file", HttpResponse::ok(file));
    const Transfers unstorable = download(
        {server.url("/file"), server.url("/file2")},
        DownloadTarget{dir.filePath(QStringLiteral("gone/file.data")), hashOf(file), std::nullopt});
    ASSERT_EQ(unstorable.finished, 1);
    EXPECT_FALSE(unstorable.result.ok);
    EXPECT_EQ(unstorable.result.failure, DownloadFailure::Storage);
    EXPECT_EQ(unstorable.tried, 1);
    EXPECT_EQ(server.requestCount("/file2"), 0);
}

// A transfer that breaks off leaves its bytes to the next address, which is asked for the rest
// only (its own validator names nothing of the other server's); the published hash of the whole
// decides, and a spliced file it refuses is taken once more from the first byte, never kept.
TEST(MirrorDownload, WhatOneAddressLeftIsContinuedFromTheNext)
{
    const QByteArray file = bytesOf(400000, 7);
    const qint64 half = file.size() / 2;
    QByteArray forgedStart = file;
    for (int i = 100; i < 200; ++i)
        forgedStart[i] = static_cast<char>(forgedStart[i] ^ 0x33);
    struct Case
    {
        const char* what;
        QByteArray first; // what the first address sends before it breaks off
        std::vector<int> secondStatuses;
        std::vector<QByteArray> secondRanges;
    };
    const QByteArray rest = "bytes=" + QByteArray::number(half) + '-';
    const Case cases[] = {
        {"the first address's bytes are the file's", file, {206}, {rest}},
        {"the first address sent other bytes", forgedStart, {206, 200}, {rest, QByteArray()}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        HttpServer server;
        ASSERT_TRUE(server.listen());
        HttpResponse breaking = HttpResponse::ok(c.first);
        breaking.ranges = true;
        breaking.headers.emplace_back("ETag", "\"first\"");
        breaking.dropAt = {half};
        server.setResponse("/a", breaking);
        HttpResponse whole = HttpResponse::ok(file);
        whole.ranges = true;
        whole.headers.emplace_back("ETag", "\"second\"");
        server.setResponse("/b", whole);
        QTemporaryDir dir;
        ASSERT_TRUE(dir.isValid());
        const QString target = dir.filePath(QStringLiteral("file.data"));

        const Transfers run = download({server.url("/a"), server.url("/b")},
                                       DownloadTarget{target, hashOf(file), std::nullopt});
        ASSERT_EQ(run.finished, 1);
        EXPECT_TRUE(run.result.ok) << run.result.error.toStdString();
        EXPECT_EQ(run.tried, 2);
        EXPECT_TRUE(contentsOf(target) == file) << "a spliced file was kept";
        EXPECT_EQ(server.requestCount("/a"), 1);
        EXPECT_EQ(server.statuses("/b"), c.secondStatuses);
        EXPECT_EQ(server.requestHeaders("/b", "Range"), c.secondRanges);
        for (const QByteArray& ifRange : server.requestHeaders("/b", "If-Range"))
            EXPECT_TRUE(ifRange.isNull()) << ifRange.constData();
        EXPECT_EQ(entriesIn(dir.path()), QStringList{QStringLiteral("file.data")});
    }
}

// The players' program comes from its mirrors like a patch: the signed SHA-256 passes over a
// forged copy, and when all fail the message says how many were tried.
TEST(MirrorDownload, TheProgramIsTakenFromItsMirrors)
{
    const QByteArray program = bytesOf(150000, 9);
    QByteArray forged = program;
    forged[77] = static_cast<char>(forged[77] ^ 1);
    HttpServer server;
    ASSERT_TRUE(server.listen());
    server.setResponse("/forged.exe", HttpResponse::ok(forged));
    server.setResponse("/missing.exe", HttpResponse::error(404, "<html>gone</html>"));
    server.setResponse("/program.exe", HttpResponse::ok(program));
    const qdt::Sha256Digest digest =
        qdt::sha256(program.constData(), static_cast<std::size_t>(program.size()));
    nlohmann::json manifest = {
        {"version", 0x00070002},
        {"program_windows", server.url("/forged.exe").toString().toStdString()},
        {"programsize_windows", program.size()},
        {"programsha256_windows", qdt::toHex(digest)},
        {"programmirrors_windows",
         {server.url("/missing.exe").toString().toStdString(), "ftp://127.0.0.1/program.exe",
          server.url("/program.exe").toString().toStdString()}}};
    const auto offer = offeredProgram(manifest, "windows");
    ASSERT_TRUE(offer);
    ASSERT_EQ(offer->urls, (QList<QUrl>{server.url("/forged.exe"), server.url("/missing.exe"),
                                        server.url("/program.exe")}));

    struct Case
    {
        const char* what;
        bool lastServes;
        QString failureStart;
    };
    const Case cases[] = {
        // The right bytes arrived and were checked: only starting a program that is no program
        // fails, after the download.
        {"the last address serves it", true, QStringLiteral("The new version can't be")},
        {"no address serves it", false,
         QStringLiteral("All 3 addresses of the new version were tried; the last one "
                        "failed:\nThe server answered 404 (Not Found) for ")},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        if (!c.lastServes)
            server.setResponse("/program.exe", HttpResponse::error(404, "<html>gone</html>"));
        QTemporaryDir dir;
        ASSERT_TRUE(dir.isValid());
        const QString work = dir.filePath(QStringLiteral("work"));
        ASSERT_TRUE(QDir().mkpath(work));
        const QString running = dir.filePath(QStringLiteral("QuenDaraTranslation.exe"));
        QFile self(running);
        ASSERT_TRUE(self.open(QIODevice::WriteOnly));
        self.write("the running program");
        self.close();

        int finished = 0;
        bool ok = true;
        QString failure;
        ProgramUpdate update(
            *offer, running, work, {}, [](qint64, qint64) {}, nullptr);
        QObject::connect(&update, &ProgramUpdate::finished, [&](bool done, const QString& why) {
            ++finished;
            ok = done;
            failure = why;
        });
        update.start();
        ASSERT_TRUE(QTest::qWaitFor([&] { return finished > 0; }, 60000));
        QTest::qWait(100);
        EXPECT_EQ(finished, 1);
        EXPECT_FALSE(ok);
        EXPECT_TRUE(failure.startsWith(c.failureStart)) << failure.toStdString();
        // The running program is untouched, and neither a download nor a staged copy is left.
        EXPECT_EQ(entriesIn(dir.path()),
                  (QStringList{QStringLiteral("QuenDaraTranslation.exe"), QStringLiteral("work")}));
        EXPECT_EQ(contentsOf(running), QByteArray("the running program"));
        EXPECT_TRUE(entriesIn(work).isEmpty())
            << entriesIn(work).join(QLatin1Char(' ')).toStdString();
    }
}

} // namespace
