// Which releases offer this program an update: the program's entry read from the manifest, and
// the conditions under which the version gate asks instead of saying the program is too old.
#include <gtest/gtest.h>

#include "core/ReleaseCrypto.h"
#include "core/SignedRelease.h"
#include "distribution/ProgramUpdate.h"

namespace {

// Two steps are checked here: offeredProgram reads one platform's entry from a manifest and gives
// nothing if a needed field is malformed, and updateOffered then weighs that entry against keys,
// verification and version numbers. The manifests come from withProgram, which starts from a
// well-formed entry and changes the named fields. The digest is 64 hex digits, the length of a
// SHA-256.
const std::string kDigest(64, 'a');

nlohmann::json withProgram(nlohmann::json fields)
{
    nlohmann::json manifest = {{"version", 5},
                               {"program_windows", "https://127.0.0.1/QuenDaraTranslation.exe"},
                               {"programsize_windows", 123456},
                               {"programsha256_windows", kDigest},
                               {"programnotes", "Fixes.\nMore fixes."}};
    // A null value removes the field instead of storing a null, which is how the rows for a
    // missing address, size or digest are made. Empty fields leave the entry as it is.
    for (auto it = fields.begin(); it != fields.end(); ++it) {
        if (it->is_null())
            manifest.erase(it.key());
        else
            manifest[it.key()] = *it;
    }
    return manifest;
}

TEST(ProgramOffer, ReadsAWellFormedEntryOnly)
{
    const auto offer = offeredProgram(withProgram({}), "windows");
    ASSERT_TRUE(offer);
    EXPECT_EQ(offer->url.toString(), QStringLiteral("https://127.0.0.1/QuenDaraTranslation.exe"));
    EXPECT_EQ(offer->size, 123456);
    EXPECT_EQ(qdt::toHex(offer->digest), kDigest);
    EXPECT_EQ(offer->notes, QStringLiteral("Fixes.\nMore fixes."));
    EXPECT_EQ(offer->version, 5);
    EXPECT_FALSE(offeredProgram(withProgram({}), "")) << "a platform we publish no program for";
    // The platform's name is the ending of the keys, and this manifest has them for "windows"
    // alone.
    EXPECT_FALSE(offeredProgram(withProgram({}), "linux"));

    struct Case
    {
        const char* what;
        nlohmann::json fields;
    };
    // Each row spoils one field of an otherwise good entry, so the refusal can't come from another
    // one.
    const Case refused[] = {
        {"no address", {{"program_windows", nullptr}}},
        {"no size", {{"programsize_windows", nullptr}}},
        {"no digest", {{"programsha256_windows", nullptr}}},
        {"a file: address", {{"program_windows", "file:///C:/x.exe"}}},
        {"an ftp address", {{"program_windows", "ftp://127.0.0.1/x.exe"}}},
        {"an address without host", {{"program_windows", "http:///x.exe"}}},
        {"an address as a number", {{"program_windows", 5}}},
        {"size zero", {{"programsize_windows", 0}}},
        {"size negative", {{"programsize_windows", -1}}},
        {"size as text", {{"programsize_windows", "123"}}},
        {"size as a fraction", {{"programsize_windows", 12.5}}},
        {"size over the bound", {{"programsize_windows", qdt::kMaxProgramBytes + 1}}},
        {"a short digest", {{"programsha256_windows", std::string(63, 'a')}}},
        {"a digest with other letters", {{"programsha256_windows", std::string(64, 'g')}}},
    };
    for (const auto& c : refused)
        EXPECT_FALSE(offeredProgram(withProgram(c.fields), "windows")) << c.what;

    // Notes that break the rules are left out; the program is still offered.
    const Case badNotes[] = {
        {"too long", {{"programnotes", std::string(qdt::kMaxProgramNotesBytes + 1, 'x')}}},
        {"control characters", {{"programnotes", "a\x1b[31mred"}}},
        {"not text", {{"programnotes", 5}}},
    };
    for (const auto& c : badNotes) {
        const auto withBadNotes = offeredProgram(withProgram(c.fields), "windows");
        // The offer must be there before its notes are looked at: reading through an empty
        // optional is undefined.
        ASSERT_TRUE(withBadNotes) << c.what;
        EXPECT_TRUE(withBadNotes->notes.isEmpty()) << c.what;
    }
}

TEST(ProgramOffer, OnlyAVerifiedHigherReleaseWithAProgramIsOffered)
{
    // The entry takes its version, 5, from the manifest, which is why the offered row below
    // publishes 5.
    const auto program = offeredProgram(withProgram({}), "windows");
    ASSERT_TRUE(program);
    struct Case
    {
        const char* what;
        bool keys;
        bool verified;
        qint32 published;
        quint32 ours;
        bool offered;
    };
    // The first row is the one that meets the conditions; each of the others breaks a single one.
    // Equal versions are refused like lower ones, so the published number has to be strictly
    // higher than ours.
    const Case cases[] = {
        {"a verified higher release", true, true, 5, 4, true},
        {"a build without keys", false, true, 5, 4, false},
        {"an unverified manifest", true, false, 5, 4, false},
        {"a lower version: never a downgrade", true, true, 5, 6, false},
        {"our own version", true, true, 5, 5, false},
        {"no version", true, true, 0, 4, false},
    };
    for (const auto& c : cases)
        EXPECT_EQ(updateOffered(c.keys, c.verified, c.published, c.ours, program), c.offered)
            << c.what;
    EXPECT_FALSE(updateOffered(true, true, 5, 4, std::nullopt)) << "no program for us";
    // The program listed must be the manifest's version.
    auto other = *program;
    // Version 6 is also higher than our 4, so the mismatch with the published 5 alone causes the
    // refusal.
    other.version = 6;
    EXPECT_FALSE(updateOffered(true, true, 5, 4, other));
}

} // namespace
