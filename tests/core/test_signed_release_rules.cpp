// The rules of signed releases without a window or a server: keys and signatures from OpenSSL,
// base64 as keys and signatures travel, the release number and the expiry, the number kept
// between runs.
#include <gtest/gtest.h>

#include <filesystem>
#include <string>

#include "core/FileIo.h"
#include "core/ReleaseCrypto.h"
#include "core/SignedRelease.h"

namespace fs = std::filesystem;

namespace {

std::string signatureText(const qdt::SecretKey& key, const std::string& text)
{
    const auto signature =
        key.sign(reinterpret_cast<const unsigned char*>(text.data()), text.size());
    EXPECT_TRUE(signature.ok());
    return qdt::base64Encode(signature.value.data(), signature.value.size()) + "\n";
}

qdt::ReleaseCheck check(const std::string& manifest, const std::string& signature,
                        const std::vector<qdt::PublicKey>& keys, std::uint64_t highest,
                        std::int64_t now)
{
    return qdt::checkRelease(reinterpret_cast<const unsigned char*>(manifest.data()),
                             manifest.size(), signature, keys, highest, now);
}

TEST(ReleaseCrypto, KnownAnswers)
{
    // SHA-256 of "abc" and of nothing, as published with the algorithm.
    EXPECT_EQ(qdt::toHex(qdt::sha256("abc", 3)),
              "ba7816bf8f01cfea414140de5dae2223b00361a396177a9cb410ff61f20015ad");
    EXPECT_EQ(qdt::toHex(qdt::sha256("", 0)),
              "e3b0c44298fc1c149afbf4c8996fb92427ae41e4649b934ca495991b7852b855");
    // Pieces give the digest of the whole.
    qdt::Sha256 pieces;
    pieces.add("a", 1);
    pieces.add("bc", 2);
    EXPECT_EQ(pieces.finish(), qdt::sha256("abc", 3));

    // The Ed25519 test vector of RFC 8032 (test 1: the empty message).
    qdt::PublicKey key{};
    std::string why;
    std::vector<unsigned char> raw;
    ASSERT_TRUE(qdt::base64Decode("11qYAYKxCrfVS/7TyWQHOg7hcvPapiMlrwIaaPcHURo=", raw));
    std::copy(raw.begin(), raw.end(), key.begin());
    std::vector<unsigned char> signature;
    ASSERT_TRUE(qdt::base64Decode("5VZDAMNgrHKQhuLMgG6CioSHfx645dl02HPgZSJJAVVfuIIVkKM7rMYeOXAc+bRr"
                                  "0lv18FlbviRlUUFDjnoQCw==",
                                  signature));
    EXPECT_TRUE(qdt::verifySignature(key, nullptr, 0, signature.data(), signature.size()));
    signature[10] ^= 1;
    EXPECT_FALSE(qdt::verifySignature(key, nullptr, 0, signature.data(), signature.size()));
}

TEST(ReleaseCrypto, Base64IsStrict)
{
    const unsigned char bytes[] = {0xff, 0x00, 0x10, 0x80};
    for (std::size_t n = 0; n <= 4; ++n) {
        const std::string text = qdt::base64Encode(bytes, n);
        std::vector<unsigned char> back;
        if (n == 0) {
            EXPECT_FALSE(qdt::base64Decode(text, back));
            continue;
        }
        ASSERT_TRUE(qdt::base64Decode(" " + text + "\r\n", back)) << text;
        EXPECT_EQ(back, std::vector<unsigned char>(bytes, bytes + n));
    }
    std::vector<unsigned char> out;
    for (const char* bad : {"AAA", "AA=A", "A===", "AB==AB==", "AA A", "AB*=", "AB==\nX", "AR=="})
        EXPECT_FALSE(qdt::base64Decode(bad, out)) << bad;
}

TEST(ReleaseCrypto, KeysSignAndVerifyAndSurviveTheirPemText)
{
    auto key = qdt::SecretKey::generate();
    ASSERT_TRUE(key.ok());
    const std::string pem = key.value.pem();
    EXPECT_EQ(pem.rfind("-----BEGIN PRIVATE KEY-----", 0), 0u);
    auto again = qdt::SecretKey::fromPem(pem);
    ASSERT_TRUE(again.ok()) << again.status.detail;
    EXPECT_EQ(again.value.publicKey(), key.value.publicKey());

    const std::string text = "{\"version\": 4}";
    const auto signature =
        again.value.sign(reinterpret_cast<const unsigned char*>(text.data()), text.size());
    ASSERT_TRUE(signature.ok());
    EXPECT_TRUE(qdt::verifySignature(key.value.publicKey(),
                                     reinterpret_cast<const unsigned char*>(text.data()),
                                     text.size(), signature.value.data(), signature.value.size()));

    for (const std::string& bad :
         {std::string(), std::string("not a key"), pem.substr(0, pem.size() / 2)}) {
        EXPECT_FALSE(qdt::SecretKey::fromPem(bad).ok());
    }
    qdt::PublicKey parsed{};
    std::string why;
    const auto pub = key.value.publicKey();
    EXPECT_TRUE(qdt::parsePublicKey(qdt::base64Encode(pub.data(), pub.size()), parsed, why));
    EXPECT_EQ(parsed, pub);
    EXPECT_FALSE(qdt::parsePublicKey(qdt::base64Encode(pub.data(), 31), parsed, why));
    EXPECT_FALSE(qdt::parsePublicKey("####", parsed, why));
}

TEST(SignedReleaseRules, EachFaultIsNamed)
{
    auto key = qdt::SecretKey::generate();
    auto other = qdt::SecretKey::generate();
    ASSERT_TRUE(key.ok() && other.ok());
    const std::vector<qdt::PublicKey> keys = {other.value.publicKey(), key.value.publicKey()};
    const std::int64_t now = 1800000000;
    const std::string expires = qdt::formatUtc(now + 3600);
    const std::string good = "{\"version\": 4, \"serial\": 50, \"expires\": \"" + expires + "\"}\n";
    using Fault = qdt::ReleaseCheck::Fault;

    const auto ok = check(good, signatureText(key.value, good), keys, 50, now);
    EXPECT_TRUE(ok.ok()) << ok.detail;
    EXPECT_EQ(ok.serial, 50u);
    ASSERT_TRUE(ok.expires);
    EXPECT_EQ(*ok.expires, now + 3600);

    std::string flipped = good;
    flipped[flipped.find("50")] = '9';
    const std::string noSerial = "{\"version\": 4}";
    const std::string negative = "{\"version\": 4, \"serial\": -1}";
    const std::string badExpiry = "{\"version\": 4, \"serial\": 1, \"expires\": \"tomorrow\"}";
    const std::string noExpiry = "{\"version\": 4, \"serial\": 7}";
    // Serials are whole numbers of up to 18 digits, as the tool has always written them.
    const std::string highest = "{\"version\": 4, \"serial\": 999999999999999999}";
    const std::string aboveRange = "{\"version\": 4, \"serial\": 1000000000000000000}";
    const std::string largest64 = "{\"version\": 4, \"serial\": 18446744073709551615}";
    const std::string fraction = "{\"version\": 4, \"serial\": 7.5}";
    struct Case
    {
        const char* what;
        std::string manifest;
        std::string signature;
        std::uint64_t highest;
        std::int64_t now;
        Fault fault;
    };
    const Case cases[] = {
        {"flipped byte", flipped, signatureText(key.value, good), 0, now, Fault::NotSigned},
        {"another key", good, signatureText(qdt::SecretKey::generate().value, good), 0, now,
         Fault::NotSigned},
        {"no keys at all", good, signatureText(key.value, good), 0, now, Fault::None},
        {"empty signature", good, "", 0, now, Fault::NoSignature},
        {"blank signature", good, " \r\n", 0, now, Fault::NoSignature},
        {"signature not base64", good, "%%%%", 0, now, Fault::BadSignature},
        {"signature too short", good,
         qdt::base64Encode(reinterpret_cast<const unsigned char*>(good.data()), 63), 0, now,
         Fault::BadSignature},
        {"oversized signature", good, signatureText(key.value, good) + std::string(2000, ' '), 0,
         now, Fault::BadSignature},
        {"older release", good, signatureText(key.value, good), 51, now, Fault::Replayed},
        {"expired", good, signatureText(key.value, good), 0, now + 3600, Fault::Expired},
        {"no serial", noSerial, signatureText(key.value, noSerial), 0, now, Fault::NoSerial},
        {"negative serial", negative, signatureText(key.value, negative), 0, now, Fault::NoSerial},
        {"highest serial", highest, signatureText(key.value, highest), qdt::kMaxSerial, now,
         Fault::None},
        {"serial above the range", aboveRange, signatureText(key.value, aboveRange), 0, now,
         Fault::NoSerial},
        {"largest 64-bit serial", largest64, signatureText(key.value, largest64), 0, now,
         Fault::NoSerial},
        {"fractional serial", fraction, signatureText(key.value, fraction), 0, now,
         Fault::NoSerial},
        {"unreadable expiry", badExpiry, signatureText(key.value, badExpiry), 0, now,
         Fault::BadExpiry},
        {"no expiry never expires", noExpiry, signatureText(key.value, noExpiry), 7,
         std::int64_t(1) << 40, Fault::None},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        const std::vector<qdt::PublicKey> used =
            std::string(c.what) == "no keys at all" ? std::vector<qdt::PublicKey>{} : keys;
        const auto result = check(c.manifest, c.signature, used, c.highest, c.now);
        // No keys verify nothing: a build with keys never gets here without one.
        const Fault expected = std::string(c.what) == "no keys at all" ? Fault::NotSigned : c.fault;
        EXPECT_EQ(result.fault, expected) << result.detail;
        if (expected != Fault::None) {
            EXPECT_FALSE(result.detail.empty());
        }
    }
}

TEST(SignedReleaseRules, UtcTimesRoundTripAndOnlyOneFormIsRead)
{
    for (std::int64_t t : {std::int64_t(0), std::int64_t(951782400) /* 2000-02-29 */,
                           std::int64_t(1800000000), std::int64_t(4102444799)}) {
        const std::string text = qdt::formatUtc(t);
        EXPECT_EQ(qdt::parseUtc(text), t) << text;
    }
    EXPECT_EQ(qdt::formatUtc(951782400), "2000-02-29T00:00:00Z");
    for (const char* bad : {"2027-01-10", "2027-01-10T12:00:00", "2027-01-10T12:00:00+01:00",
                            "2027-13-01T00:00:00Z", "2027-02-29T00:00:00Z", "2027-04-31T00:00:00Z",
                            "2027-01-10T24:00:00Z", "2027-01-10 12:00:00Z", ""})
        EXPECT_FALSE(qdt::parseUtc(bad)) << bad;
}

TEST(SignedReleaseRules, TheAcceptedNumberIsKeptAndWhatIsNotOursReadsAsNone)
{
    const fs::path dir =
        fs::temp_directory_path() /
        ("qdt-serial-" + std::to_string(::testing::UnitTest::GetInstance()->random_seed()));
    fs::remove_all(dir);
    fs::create_directories(dir);
    const fs::path file = dir / qdt::kAcceptedSerialFileName;
    EXPECT_EQ(qdt::readAcceptedSerial(file), 0u);
    ASSERT_TRUE(qdt::writeAcceptedSerial(file, 1796982461).ok());
    EXPECT_EQ(qdt::readAcceptedSerial(file), 1796982461u);
    ASSERT_TRUE(qdt::writeAcceptedSerial(file, 18446744073709551615ull).ok());
    EXPECT_EQ(qdt::readAcceptedSerial(file), 18446744073709551615ull);

    for (const char* damaged : {"12x\n", "", "\n", "99999999999999999999\n"}) {
        const std::string text = damaged;
        ASSERT_TRUE(qdt::writeFileAtomically(file, text.data(), text.size()).ok());
        EXPECT_EQ(qdt::readAcceptedSerial(file), 0u) << damaged;
    }
    // A folder in the way is moved aside, and the number is kept all the same.
    fs::remove(file);
    fs::create_directories(file / "inside");
    ASSERT_TRUE(qdt::writeAcceptedSerial(file, 12).ok());
    EXPECT_EQ(qdt::readAcceptedSerial(file), 12u);
    fs::remove_all(dir);
}

} // namespace
