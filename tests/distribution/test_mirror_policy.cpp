// The policy over a file's addresses, alone: which failures send it to the next address, the
// bounds each transfer gets, what it notes of each address left; and the addresses a manifest
// gives for a language.
#include <gtest/gtest.h>

#include <nlohmann/json.hpp>

#include "core/SignedRelease.h"
#include "distribution/Manifest.h"
#include "distribution/MirrorPolicy.h"

namespace {

const QList<QUrl> kThree = {QUrl(QStringLiteral("http://a.example/p.data")),
                            QUrl(QStringLiteral("https://b.example/x/p.data")),
                            QUrl(QStringLiteral("http://127.0.0.1:9/p.data"))};

DownloadResult failed(DownloadFailure kind, const QString& why)
{
    DownloadResult r;
    r.failure = kind;
    r.error = why;
    return r;
}

TEST(MirrorPolicy, WhatSendsItToTheNextAddress)
{
    struct Case
    {
        const char* what;
        DownloadFailure kind;
        bool next;
    };
    const Case cases[] = {
        {"lost connection", DownloadFailure::Connection, true},
        {"no answer", DownloadFailure::NoAnswer, true},
        {"silent or crawling", DownloadFailure::NoProgress, true},
        {"refused (HTTP error, size limit)", DownloadFailure::Refused, true},
        {"other bytes than published", DownloadFailure::Mismatch, true},
        // The disk would refuse the file from any address.
        {"not stored", DownloadFailure::Storage, false},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        MirrorPolicy policy(kThree);
        EXPECT_EQ(policy.moveOn(failed(c.kind, QStringLiteral("why"))), c.next);
        EXPECT_EQ(policy.index(), c.next ? 1 : 0);
        EXPECT_EQ(policy.current(), kThree[c.next ? 1 : 0]);
    }
    // A file that arrived is the outcome.
    MirrorPolicy policy(kThree);
    DownloadResult ok;
    ok.ok = true;
    EXPECT_FALSE(policy.moveOn(ok));
    EXPECT_EQ(policy.index(), 0);
}

TEST(MirrorPolicy, TheLastAddressEndsItAndEachAddressLeftIsNoted)
{
    MirrorPolicy policy(kThree);
    EXPECT_EQ(policy.count(), 3);
    ASSERT_TRUE(policy.moveOn(failed(DownloadFailure::NoAnswer,
                                     QStringLiteral("Refused.\nThe download was tried once."))));
    ASSERT_TRUE(policy.moveOn(failed(DownloadFailure::Refused, QStringLiteral("404"))));
    EXPECT_EQ(policy.current(), kThree[2]);
    EXPECT_FALSE(policy.moveOn(failed(DownloadFailure::Refused, QStringLiteral("404"))));
    EXPECT_EQ(policy.index(), 2);
    ASSERT_EQ(policy.left().size(), 2);
    EXPECT_EQ(policy.left()[0], QStringLiteral("http://a.example/p.data (address 1 of 3) left: "
                                               "Refused. The download was tried once."));
    EXPECT_EQ(policy.left()[1],
              QStringLiteral("https://b.example/x/p.data (address 2 of 3) left: 404"));

    // One address: its result is the outcome, whatever it is.
    MirrorPolicy single({kThree[0]});
    EXPECT_FALSE(single.moveOn(failed(DownloadFailure::NoAnswer, QStringLiteral("down"))));
    EXPECT_TRUE(single.left().isEmpty());
}

// While another address follows, the first failure ends a transfer; the last one gets every
// attempt the caller's bounds allow.
TEST(MirrorPolicy, OnlyTheLastAddressGetsRepeatedAttempts)
{
    DownloadLimits base;
    base.maxBytes = 1234;
    base.unansweredAttempts = 5;
    base.retryPausesMs = std::vector<int>{10, 20};
    MirrorPolicy policy(kThree);
    for (int i = 0; i < 3; ++i) {
        SCOPED_TRACE(i);
        const DownloadLimits limits = policy.limitsFor(base);
        EXPECT_EQ(limits.maxBytes, 1234);
        if (i < 2) {
            EXPECT_EQ(limits.unansweredAttempts, 1);
            ASSERT_TRUE(limits.retryPausesMs.has_value());
            EXPECT_TRUE(limits.retryPausesMs->empty());
        } else {
            EXPECT_EQ(limits.unansweredAttempts, 5);
            EXPECT_EQ(limits.retryPausesMs, (std::vector<int>{10, 20}));
        }
        policy.moveOn(failed(DownloadFailure::Connection, QStringLiteral("lost")));
    }
}

// The first address, then the mirrors the patcher fetches, each once; mirrors without a first
// address are no offer.
TEST(MirrorPolicy, AddressesOfALanguageFromTheManifest)
{
    nlohmann::json manifest = {
        {"version", 4},
        {"filename_EN", "http://a.example/p.data"},
        {"xxhash_EN", 1},
        {"mirrors_EN",
         {"https://b.example/x/p.data", "ftp://c.example/p.data", 7, "http://a.example/p.data",
          "http://127.0.0.1:9/p.data", "https://b.example/x/p.data", "http:///p.data"}},
        {"mirrors_RU", {"http://d.example/p.data"}}};
    EXPECT_EQ(patchUrls(manifest, languageEnglish), kThree);
    EXPECT_TRUE(patchUrls(manifest, languageRussian).isEmpty());
    manifest["mirrors_EN"] = "http://b.example/p.data";
    EXPECT_EQ(patchUrls(manifest, languageEnglish), QList<QUrl>{kThree[0]});
    manifest.erase("mirrors_EN");
    EXPECT_EQ(patchUrls(manifest, languageEnglish), QList<QUrl>{kThree[0]});

    // A list longer than players try is cut after the first addresses, in order.
    nlohmann::json many = nlohmann::json::array();
    for (int i = 0; i < 20; ++i)
        many.push_back("http://m" + std::to_string(i) + ".example/p.data");
    manifest["mirrors_EN"] = many;
    const QList<QUrl> cut = patchUrls(manifest, languageEnglish);
    ASSERT_EQ(static_cast<std::size_t>(cut.size()), qdt::kMaxFileAddresses);
    EXPECT_EQ(cut.front(), kThree[0]);
    EXPECT_EQ(cut.back(),
              QUrl(QStringLiteral("http://m%1.example/p.data").arg(qdt::kMaxFileAddresses - 2)));
}

} // namespace
