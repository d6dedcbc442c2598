// Reading the manifest and judging its arrival, as tables: no window.
#include <gtest/gtest.h>

#include "core/ReleaseCrypto.h"
#include "core/SignedRelease.h"
#include "distribution/Manifest.h"

namespace {

// Each expectation pins how one odd value in the manifest is read, so that malformed input gives a
// neutral answer (0, an empty address, an empty object) and not an exception.
TEST(ManifestReading, HashesAndAddresses)
{
    // The values sit on the edges: the largest unsigned 64-bit number, a fraction, a number
    // written as text, a percent-encoded path and an address that is not on the web.
    const nlohmann::json manifest = {{"xxhash_EN", 18446744073709551615ull},
                                     {"xxhash_EN_M", 12.9},
                                     {"xxhash_RU", "12"},
                                     {"filename_EN", "http://127.0.0.1:9/a%20b"},
                                     {"filename_EN_M", "qrc:/x"},
                                     {"filename_RU", "https://127.0.0.1/ru"}};
    // The largest 64-bit value must come back digit for digit. A detour through a double would
    // round it, as a double holds 53 significant bits.
    EXPECT_EQ(publishedHash(manifest, languageEnglish), 18446744073709551615ull);
    // A fraction is cut, not rounded: 12.9 gives 12.
    EXPECT_EQ(publishedHash(manifest, languageEnglishMachine), 12u);
    // Text is not converted, even when it spells a number, so "12" counts as no hash and gives 0.
    EXPECT_EQ(publishedHash(manifest, languageRussian), 0u);
    // A root that is not an object has no keys to look up and must still answer 0.
    EXPECT_EQ(publishedHash(nlohmann::json::array(), languageEnglish), 0u);
    // path() returns the decoded form, hence the space where the manifest has %20.
    EXPECT_EQ(patchUrl(manifest, languageEnglish).path(), QStringLiteral("/a b"));
    // An address with a scheme such as qrc is dropped and comes back empty, while http and https
    // pass.
    EXPECT_TRUE(patchUrl(manifest, languageEnglishMachine).isEmpty());
    EXPECT_EQ(patchUrl(manifest, languageRussian).scheme(), QStringLiteral("https"));
    // Empty input parses to a manifest without a version, and that reads as 0.
    EXPECT_EQ(manifestVersion(parseManifest(QByteArray())), 0);
    // "[1]" is valid JSON but not an object. The parser swaps it for an empty object, so callers
    // can look up keys without checking the root's type first.
    EXPECT_TRUE(parseManifest("[1]").is_object());
    EXPECT_TRUE(parseManifest("[1]").empty());
}

// The game a translation is made for: both hashes as whole numbers, or nothing at all.
TEST(ManifestReading, ArchiveHashesCountOnlyAsAPairOfWholeNumbers)
{
    // Only English has two usable numbers. The machine translation's result is negative and the
    // Russian source is text, and one bad half is enough to lose the pair.
    const nlohmann::json manifest = {{"sourcexxhash_EN", 18446744073709551615ull},
                                     {"resultxxhash_EN", 7},
                                     {"sourcexxhash_EN_M", 5},
                                     {"resultxxhash_EN_M", -5},
                                     {"sourcexxhash_RU", "5"},
                                     {"resultxxhash_RU", 6}};
    const auto english = publishedArchive(manifest, languageEnglish);
    // The optional is dereferenced below, so the test has to stop here if it is empty.
    ASSERT_TRUE(english);
    EXPECT_EQ(english->source, 18446744073709551615ull);
    EXPECT_EQ(english->result, 7u);
    EXPECT_FALSE(publishedArchive(manifest, languageEnglishMachine));
    EXPECT_FALSE(publishedArchive(manifest, languageRussian));
    // Half a pair is no pair: the source is there but the result is missing.
    EXPECT_FALSE(publishedArchive({{"sourcexxhash_EN", 5}}, languageEnglish));
    // 5.0 is refused although its value is whole, because it is stored as a floating-point number.
    // publishedHash is more lenient and cuts 12.9 to 12.
    EXPECT_FALSE(publishedArchive({{"sourcexxhash_EN", 5.0}, {"resultxxhash_EN", 6}},
                                  languageEnglish));
    EXPECT_FALSE(publishedArchive(nlohmann::json::array(), languageEnglish));
}

// Builds a finished download. The failure argument counts only when ok is false; a successful
// result gets None and an empty error whatever was passed.
DownloadResult answer(bool ok, const QByteArray& body,
                      DownloadFailure failure = DownloadFailure::Connection)
{
    DownloadResult r;
    r.ok = ok;
    r.data = body;
    // The text of a plain connection failure must not turn up in a verdict: the rows that carry it
    // expect an empty refusal.
    r.error = ok ? QString() : QStringLiteral("Connection refused by 127.0.0.1");
    r.failure = ok ? DownloadFailure::None : failure;
    return r;
}

// A refusal with an error page as its body. The page makes sure the verdict takes its words from
// the error and not from what was received.
DownloadResult refused(const QString& error)
{
    DownloadResult r = answer(false, "<html>go away</html>", DownloadFailure::Refused);
    r.error = error;
    return r;
}

TEST(ManifestVerdict, TheVersionGateAndWhatTheProgramGoesOnWith)
{
    using Kind = ManifestVerdict::Kind;
    // judgeManifest judges against the version it is given, not the build's: this table keeps
    // 0.4 as its own, so it reads the same whatever version the project is configured as. The
    // version the window passes is checked below.
    constexpr quint32 ours = (0u << 16) + 4u;
    // The manifest held before the download. Its hash of 7 differs from the 9 in the first row, so
    // a verdict that wrongly kept the old manifest would be noticed even though both have version
    // 4.
    const nlohmann::json before = {{"version", 4}, {"xxhash_EN", 7}};
    const QString notFound =
        QStringLiteral("The server answered 404 (Not Found) for http://127.0.0.1:9/patch.json.");
    // The body breaks off in the middle of a key, as in a transfer that stalled. The error set
    // next is expected word for word as the refusal.
    DownloadResult stalled = answer(false, "{\"ver", DownloadFailure::NoProgress);
    stalled.error = QStringLiteral("The server stopped sending http://127.0.0.1:9/patch.json, or "
                                   "sends it too slowly: less than 64 KB arrived in 150 seconds.");
    DownloadResult emptyAnswer = answer(true, "");
    // The refusal for an empty list names the address that answered, and it takes that from
    // finalUrl.
    emptyAnswer.finalUrl = QUrl(QStringLiteral("http://127.0.0.1:9/patch.json"));
    struct Case
    {
        const char* what;
        DownloadResult result;
        Kind kind;
        quint32 major, minor;
        // Whether the verdict carries the manifest from before. If false, the loop demands that it
        // differs from it.
        bool keepsBefore;
        bool empty;
        // The defaults let most rows leave out the last two fields: no refusal, and a manifest
        // held before.
        QString refusal = {};
        bool noneBefore = false; // judged as the first manifest of a run
    };
    const nlohmann::json nothingBefore = nlohmann::json::object();
    // A version packs major into the high 16 bits: 131077 is 2 * 65536 + 5, so 2.5. 65827 is 65536
    // + 0x123, and the minor shown is its low byte, 0x23. The version written as text is
    // unreachable yet not empty, because the parsed object is still handed back. The row with the
    // zero byte gives its length, 14 + 1 + 4 = 19, since a QByteArray built from a plain string
    // would end at the zero.
    const Case cases[] = {
        {"our version", answer(true, R"({"version": 4, "xxhash_EN": 9})"), Kind::Current, 0, 4,
         false, false},
        {"a lower version is too old as well", answer(true, R"({"version": 3})"), Kind::Outdated, 0,
         3, false, false},
        {"a newer major version", answer(true, R"({"version": 131077})"), Kind::Outdated, 2, 5,
         false, false},
        {"the minor number is shown from its low byte", answer(true, R"({"version": 65827})"),
         Kind::Outdated, 1, 0x23, false, false},
        {"a failed transfer, even with a manifest in its body", answer(false, R"({"version": 4})"),
         Kind::Unreachable, 0, 0, false, true},
        {"a server that stopped sending says so", stalled, Kind::Unreachable, 0, 0, false, true,
         stalled.error},
        {"a refused connection is for the window to word",
         answer(false, "", DownloadFailure::NoAnswer), Kind::Unreachable, 0, 0, false, true},
        {"a refusal says what the server did", refused(notFound), Kind::Unreachable, 0, 0, false,
         true, notFound},
        {"an error page", answer(true, "<html>busy</html>"), Kind::Unreachable, 0, 0, false, true},
        {"a version that is no integer", answer(true, R"({"version": "4"})"), Kind::Unreachable, 0,
         0, false, false},
        {"text after a zero byte is not read",
         answer(true, QByteArray("{\"version\": 4}\0junk", 19)), Kind::Current, 0, 4, false, false},
        {"an empty answer keeps the manifest before", answer(true, ""), Kind::Current, 0, 4, true,
         false},
        {"an empty answer with none before says the server sent nothing", emptyAnswer,
         Kind::Unreachable, 0, 0, true, true,
         QStringLiteral("The server at http://127.0.0.1:9/patch.json answered, but sent an empty "
                        "list of translations."),
         true},
    };
    for (const Case& c : cases) {
        const nlohmann::json& was = c.noneBefore ? nothingBefore : before;
        const ManifestVerdict v = judgeManifest(c.result, was, ours);
        EXPECT_EQ(v.kind, c.kind) << c.what;
        // The numbers are compared only for an outdated verdict; in the other rows they just fill
        // their columns.
        if (c.kind == Kind::Outdated) {
            EXPECT_EQ(v.latestMajor, c.major) << c.what;
            EXPECT_EQ(v.latestMinor, c.minor) << c.what;
        }
        // A failed transfer must not fall back on the manifest from before, while an empty answer
        // must. With none before, both sides are the same empty object.
        if (c.keepsBefore)
            EXPECT_EQ(v.manifest, was) << c.what;
        else
            EXPECT_NE(v.manifest, was) << c.what;
        EXPECT_EQ(v.manifest.empty(), c.empty) << c.what;
        // Even a failed verdict holds an object and not null, so the window can read keys from it
        // without a check.
        EXPECT_TRUE(v.manifest.is_object()) << c.what;
        EXPECT_EQ(v.refusal, c.refusal) << c.what;
    }
}

// The signature lies beside the manifest, under the manifest's own name as written; an address
// that names no file has none.
TEST(ManifestReading, TheSignatureAddressIsTheManifestsNamePlusSig)
{
    struct Case
    {
        const char* manifest;
        const char* signature; // empty: none
    };
    // The name is extended inside the path, so a query stays behind it and a fragment is dropped.
    // Escapes must survive as written: decoding %2F would turn one folder name into two. The last
    // four rows have no file name, either because the path is empty or because it ends in a slash.
    const Case cases[] = {
        {"http://host/patch.json", "http://host/patch.json.sig"},
        {"https://host:8443/dir/patch.json", "https://host:8443/dir/patch.json.sig"},
        {"http://host/a%2Fb/patch.json", "http://host/a%2Fb/patch.json.sig"},
        {"http://host/a%20b/patch%20list.json", "http://host/a%20b/patch%20list.json.sig"},
        {"http://host/patch.json?v=3&mirror=2", "http://host/patch.json.sig?v=3&mirror=2"},
        {"http://host/patch.json#latest", "http://host/patch.json.sig"},
        {"http://host/patch.json?v=3#latest", "http://host/patch.json.sig?v=3"},
        {"http://host", ""},
        {"http://host/", ""},
        {"http://host/dir/", ""},
        {"http://host/?v=3", ""},
    };
    for (const auto& c : cases) {
        const QUrl address(QString::fromLatin1(c.manifest), QUrl::TolerantMode);
        const QUrl signature = signatureUrl(address);
        // The fully encoded form is compared because a decoded one could hide a changed escape.
        EXPECT_EQ(signature.toString(QUrl::FullyEncoded), QString::fromLatin1(c.signature))
            << c.manifest;
        // An invalid address also prints as empty text, so emptiness is asked for separately.
        EXPECT_EQ(signature.isEmpty(), *c.signature == '\0') << c.manifest;
    }
}

// Makes a fresh key pair for each test, signs manifests with it and judges them against its public
// half. Tests pass the results of manifestOf and signatureOf, or a broken answer in place of the
// latter, to judge.
class SignedManifestVerdict : public ::testing::Test
{
protected:
    void SetUp() override
    {
        auto made = qdt::SecretKey::generate();
        // A fatal failure in SetUp keeps the test body from running, so no test signs with a key
        // that was not made.
        ASSERT_TRUE(made.ok());
        key = std::move(made.value);
    }

    DownloadResult manifestOf(const QByteArray& text) const
    {
        DownloadResult r = answer(true, text);
        r.finalUrl = QUrl(QStringLiteral("http://127.0.0.1:9/patch.json"));
        return r;
    }

    // Signs the exact bytes of the text and returns the signature as base64, the way a server
    // would send it. It verifies only if manifestOf was given the very same bytes.
    DownloadResult signatureOf(const QByteArray& text) const
    {
        const auto signature = key.sign(reinterpret_cast<const unsigned char*>(text.constData()),
                                        static_cast<std::size_t>(text.size()));
        DownloadResult r = answer(true, QByteArray::fromStdString(qdt::base64Encode(
                                            signature.value.data(), signature.value.size())));
        r.finalUrl = QUrl(QStringLiteral("http://127.0.0.1:9/patch.json.sig"));
        return r;
    }

    // The time is an argument, so results don't depend on the clock of the computer running the
    // tests. There is no manifest from before, and 4 is the program's own version, which makes a
    // verified manifest with version 4 current.
    ManifestVerdict judge(const DownloadResult& manifest, const DownloadResult& signature,
                          std::int64_t now) const
    {
        return judgeSignedManifest(manifest, signature, {key.publicKey()}, 0, now,
                                   nlohmann::json::object(), 4);
    }

    qdt::SecretKey key;
};

// The text must be a valid UTC time, as the parsed optional is dereferenced unchecked. The result
// is in seconds, which the day length used further down relies on.
std::int64_t utc(const char* text)
{
    return *qdt::parseUtc(text);
}

// What came instead of a signature is named for what it is, with a size a player can read; an
// address without a file name says that no signature can be beside it.
TEST_F(SignedManifestVerdict, WhatCameInsteadOfASignatureIsNamed)
{
    const DownloadResult manifest = manifestOf(R"({"version": 4, "serial": 7})");
    const QString at = QStringLiteral("The server sent no signature at "
                                      "http://127.0.0.1:9/patch.json.sig, but something else: ");
    // Stands for a download stopped because the file was over the limit. It hides the function of
    // the same name above. An announced size of -1 means that the server gave none.
    const auto refused = [](qint64 announced, const QByteArray& type) {
        DownloadResult r = answer(false, "", DownloadFailure::Refused);
        // This text is not expected in the refusal: the verdict words its own from the type and
        // size below.
        r.error = QStringLiteral("The file at http://127.0.0.1:9/patch.json.sig is larger than "
                                 "the 1 KB this program accepts.");
        r.finalUrl = QUrl(QStringLiteral("http://127.0.0.1:9/patch.json.sig"));
        r.tooLarge = true;
        r.announcedBytes = announced;
        r.contentType = type;
        return r;
    };
    // This page is under the limit, so the download succeeds and its body is what fails as a
    // signature. Its 31 bytes are the size the refusal must name.
    DownloadResult smallPage = answer(true, "<html><body>Moved</body></html>");
    smallPage.finalUrl = QUrl(QStringLiteral("http://127.0.0.1:9/patch.json.sig"));
    smallPage.contentType = "text/html; charset=utf-8";
    // With no signature address to ask for, the downloader refuses an empty one. The player should
    // read about the manifest's address instead of this message.
    DownloadResult neverAsked = answer(false, "", DownloadFailure::Refused);
    neverAsked.error = QStringLiteral("Only http and https addresses can be downloaded, not \"\".");
    // Copies the manifest and changes only its address to one that ends in a slash, for which
    // signatureUrl gives nothing.
    const DownloadResult rootManifest = [&] {
        DownloadResult r = manifest;
        r.finalUrl = QUrl(QStringLiteral("http://127.0.0.1:9/"));
        return r;
    }();
    struct Case
    {
        const char* name;
        DownloadResult manifest;
        DownloadResult signature;
        QString refusal;
    };
    // Sizes are scaled by 1024: 3000 / 1024 is 2.93, shown as 2.9 KB, and 5 << 20 bytes are 5 MB.
    // Without an announced size only the limit can be named. The type is matched whatever its case
    // and despite a charset behind it.
    const Case cases[] = {
        {"a web page of 3 KB", manifest, refused(3000, "text/html"),
         at + QStringLiteral("a web page of 2.9 KB.")},
        {"a web page of unknown size", manifest, refused(-1, "TEXT/HTML; charset=utf-8"),
         at + QStringLiteral("a web page larger than 1 KB.")},
        {"a large file", manifest, refused(5 << 20, "application/octet-stream"),
         at + QStringLiteral("a file of 5 MB.")},
        {"a file of unknown size", manifest, refused(-1, QByteArray()),
         at + QStringLiteral("a file larger than 1 KB.")},
        {"a small web page", manifest, smallPage, at + QStringLiteral("a web page of 31 bytes.")},
        {"an address without a file name", rootManifest, neverAsked,
         QStringLiteral("Its address http://127.0.0.1:9/ names no file, so it has no signature "
                        "beside it.")},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        const ManifestVerdict v = judge(c.manifest, c.signature, utc("2026-12-13T12:00:00Z"));
        EXPECT_EQ(v.kind, ManifestVerdict::Kind::Unverified);
        EXPECT_EQ(v.refusal, c.refusal);
        // A small size shown in too large a unit would come out as 0.000.
        EXPECT_FALSE(v.refusal.contains(QStringLiteral("0.000"))) << v.refusal.toStdString();
        EXPECT_EQ(v.advice,
                  QStringLiteral("Please try again later; if it goes on, tell the translators."));
        // A manifest that was not verified hands out no serial, though its text contains 7.
        EXPECT_FALSE(v.serial);
    }
}

// An expired release names both dates as a player reads them; a computer whose clock is far past
// the release's life is told to check its clock, while a release that is really a little out of
// date is not blamed on the clock.
TEST_F(SignedManifestVerdict, AnExpiredReleaseNamesBothDatesAndSuspectsAClockFarAhead)
{
    const char* tryLater = "Please try again later; if it goes on, tell the translators.";
    const char* checkClock = "This computer's date is most likely wrong: it is far past the "
                             "release's. Please set the computer's date and time right, then "
                             "start the patcher again.";
    struct Case
    {
        const char* name;
        QByteArray keys; // the release's own keys besides the version
        const char* now;
        // The signing time expected in the verdict; empty where neither "signed" nor the serial
        // gives one.
        std::optional<std::int64_t> signedAt;
        QString refusal;
        const char* advice;
    };
    // The signing time as a plain number of seconds, used as a serial in the row for older
    // releases.
    const std::int64_t timeSerial = utc("2026-11-10T08:00:00Z");
    // The release lives 30 days. On 2026-12-13 it is 3 days late, which is ordinary; on 2027-12-13
    // it is 368 days late, which points to the clock. With no signing time known, 2028-01-13 is
    // 399 days late and gives the same advice. A serial of 1000 is too small to be taken for a
    // signing time, and an unreadable "signed" leaves the first date out of the sentence.
    const Case cases[] = {
        {"a clock a year ahead",
         R"("serial": 7, "signed": "2026-11-10T08:00:00Z", "expires": "2026-12-10T08:00:00Z")",
         "2027-12-13T12:00:00Z", utc("2026-11-10T08:00:00Z"),
         QStringLiteral("It was signed on 2026-11-10 and expired on 2026-12-10; this computer's "
                        "date is 2027-12-13."),
         checkClock},
        {"a release a few days out of date",
         R"("serial": 7, "signed": "2026-11-10T08:00:00Z", "expires": "2026-12-10T08:00:00Z")",
         "2026-12-13T12:00:00Z", utc("2026-11-10T08:00:00Z"),
         QStringLiteral("It was signed on 2026-11-10 and expired on 2026-12-10; this computer's "
                        "date is 2026-12-13."),
         tryLater},
        {"an older release: its serial is its signing time",
         R"("serial": )" + QByteArray::number(static_cast<qint64>(timeSerial)) +
             R"(, "expires": "2026-12-10T08:00:00Z")",
         "2027-12-13T12:00:00Z", timeSerial,
         QStringLiteral("It was signed on 2026-11-10 and expired on 2026-12-10; this computer's "
                        "date is 2027-12-13."),
         checkClock},
        {"a hand-picked serial is no time", R"("serial": 1000, "expires": "2026-12-10T08:00:00Z")",
         "2026-12-13T12:00:00Z", std::nullopt,
         QStringLiteral("It expired on 2026-12-10; this computer's date is 2026-12-13."), tryLater},
        {"no signing time, over a year past the expiry",
         R"("serial": 1000, "expires": "2026-12-10T08:00:00Z")", "2028-01-13T12:00:00Z",
         std::nullopt,
         QStringLiteral("It expired on 2026-12-10; this computer's date is 2028-01-13."),
         checkClock},
        {"a signing time that can't be read is none",
         R"("serial": 1000, "signed": "yesterday", "expires": "2026-12-10T08:00:00Z")",
         "2026-12-13T12:00:00Z", std::nullopt,
         QStringLiteral("It expired on 2026-12-10; this computer's date is 2026-12-13."), tryLater},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        // The row's keys are pasted in as raw JSON, so they must come without a leading or
        // trailing comma.
        const QByteArray text = R"({"version": 4, )" + c.keys + "}";
        // Both helpers get the same text, so the signature matches and the expiry is what makes
        // the release unverified.
        const ManifestVerdict v = judge(manifestOf(text), signatureOf(text), utc(c.now));
        EXPECT_EQ(v.kind, ManifestVerdict::Kind::Unverified);
        EXPECT_EQ(v.refusal, c.refusal);
        EXPECT_EQ(v.advice, QString::fromLatin1(c.advice));
        // The details of the expiry are dereferenced below, so a missing one has to end the test
        // here.
        ASSERT_TRUE(v.expiry);
        EXPECT_EQ(v.expiry->expires, utc("2026-12-10T08:00:00Z"));
        EXPECT_EQ(v.expiry->now, utc(c.now));
        EXPECT_EQ(v.expiry->signedAt, c.signedAt);
        // This compares pointers, not text. It works because each row stores one of the two
        // variables above; a row with its own copy of the sentence could compare unequal.
        EXPECT_EQ(v.expiry->clockAhead, c.advice == checkClock);
        // A capital T would mean that a full timestamp slipped into the sentence in place of a
        // plain date.
        EXPECT_FALSE(v.refusal.contains(QLatin1Char('T'))) << v.refusal.toStdString();
    }
    // Before its expiry the same release is used.
    const QByteArray text =
        R"({"version": 4, "serial": 7, "signed": "2026-11-10T08:00:00Z", "expires": "2026-12-10T08:00:00Z"})";
    // Same release, nine days before its expiry: the outcome depends on the time passed in.
    const ManifestVerdict fresh =
        judge(manifestOf(text), signatureOf(text), utc("2026-12-01T00:00:00Z"));
    EXPECT_EQ(fresh.kind, ManifestVerdict::Kind::Current);
    EXPECT_FALSE(fresh.expiry);
    // Once verified, the serial is handed out, unlike in the refused cases.
    EXPECT_EQ(fresh.serial, std::optional<std::uint64_t>(7));
}

// The line between a release that is out of date and a clock that is ahead.
TEST(ManifestVerdict, AClockIsSuspectedOnlyFarPastTheReleasesLife)
{
    constexpr std::int64_t day = 86400;
    const std::int64_t signedAt = utc("2026-01-01T00:00:00Z");
    struct Case
    {
        const char* name;
        std::int64_t validity; // days from signing to expiry
        std::int64_t late;     // days past the expiry
        bool known;            // the signing time is known
        bool ahead;
    };
    // The allowance grows with the release's life: 61 days late is suspicious for a 30-day
    // release, yet 300 days are not for one that lived 365. Without a signing time the life is
    // unknown, so 330 days still pass and 366 do not. The rows of 60 and 61 days pin the boundary
    // to the day.
    const Case cases[] = {
        {"a month's release, a week late", 30, 7, true, false},
        {"a month's release, two months late", 30, 60, true, false},
        {"a month's release, two months and a day late", 30, 61, true, true},
        {"a year's release, ten months late", 365, 300, true, false},
        {"a year's release, more than a year late", 365, 366, true, true},
        {"unknown signing, eleven months late", 30, 330, false, false},
        {"unknown signing, more than a year late", 30, 366, false, true},
    };
    for (const auto& c : cases) {
        // For the third row, 30 days from 2026-01-01 give an expiry on 2026-01-31, and 61 more
        // days put the clock at 2026-04-02.
        const std::int64_t expires = signedAt + c.validity * day;
        const std::int64_t now = expires + c.late * day;
        // When the signing time is unknown it still shapes the expiry above, but the function is
        // not told about it.
        EXPECT_EQ(clockLooksAhead(now, expires,
                                  c.known ? std::optional<std::int64_t>(signedAt) : std::nullopt),
                  c.ahead)
            << c.name;
    }
}

TEST(ManifestVerdict, OurVersionIsTheBuildsVersion)
{
    // Packs the version by hand as the manifest does, so 2.5 would be 131077. The braces make the
    // compiler reject a major number that does not fit, such as a negative one.
    EXPECT_EQ(ourManifestVersion(), (quint32{QDT_VERSION_MAJOR} << 16) + QDT_VERSION_MINOR);
}

} // namespace
