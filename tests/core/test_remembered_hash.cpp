// The archive's hash kept between runs: a record of an earlier run is used without reading the
// archive while the archive is still that file, and anything else at the record's name, or an
// archive changed since, leads to a full read and a good record again.
#include <gtest/gtest.h>

#include <chrono>
#include <cstdio>
#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#ifndef _WIN32
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>
#endif

#include "core/FileFingerprint.h"
#include "core/FileIo.h"
#include "core/HashRecord.h"
#include "tests/patching/TempDir.h"
#include "tests/support/TestData.h"

namespace fs = std::filesystem;
using testdata::Bytes;

namespace {

// Larger than a few of the hash's read blocks, and not a multiple of any of them.
constexpr std::size_t kArchiveSize = 3 * 1024 * 1024 + 12345;

// Counts the archive's full reads: the hash's pass reports each block it reads.
struct ReadCounter
{
    int calls = 0;
    qdt::HashProgress progress()
    {
        return [this](std::uint64_t, std::uint64_t) {
            ++calls;
            return true;
        };
    }
};

std::string readText(const fs::path& p)
{
    const Bytes b = testdata::readFile(p);
    return std::string(b.begin(), b.end());
}

void writeText(const fs::path& p, const std::string& text)
{
    testdata::writeFile(p, Bytes(text.begin(), text.end()));
}

// Overwrites bytes of the file where they are, keeping its size.
void overwriteAt(const fs::path& p, std::uint64_t offset, unsigned char byte)
{
    auto f = qdt::openFile(p, qdt::FileMode::ReadWrite);
    ASSERT_TRUE(f.ok());
    ASSERT_EQ(std::fseek(f.value.get(), static_cast<long>(offset), SEEK_SET), 0);
    ASSERT_EQ(std::fputc(byte, f.value.get()), byte);
}

// Puts the last-write (and, where it can, last-access) time of `p` back to what `from` had.
void restoreTimes(const fs::path& p, const fs::path& from)
{
#ifdef _WIN32
    fs::last_write_time(p, fs::last_write_time(from));
#else
    struct stat st
    {
    };
    ASSERT_EQ(::stat(from.c_str(), &st), 0);
    const struct timespec times[2] = {st.st_atim, st.st_mtim};
    ASSERT_EQ(::utimensat(AT_FDCWD, p.c_str(), times, 0), 0);
#endif
}

class RememberedHashRecord : public ::testing::Test
{
protected:
    void SetUp() override
    {
        archive_ = dir_ / "data.lpk";
        record_ = dir_ / "archive.hash";
        content_ = testdata::makeArchive(kArchiveSize, 21);
        testdata::writeFile(archive_, content_);
    }

    // What a new run of the window knows at once, and whether finding out read the archive.
    std::optional<std::uint64_t> knownAtStart() const
    {
        qdt::RememberedHash fresh;
        fresh.keepIn(record_);
        return fresh.known(archive_);
    }

    // A run that hashes the archive (keeping the record); the reads it needed.
    int hashInNewRun(std::uint64_t expected)
    {
        qdt::RememberedHash run;
        run.keepIn(record_);
        ReadCounter reads;
        const auto h = run.hash(archive_, reads.progress());
        EXPECT_TRUE(h.ok()) << h.status.detail;
        EXPECT_EQ(h.value, expected);
        return reads.calls;
    }

    TempDir dir_{"remembered-hash"};
    fs::path archive_;
    fs::path record_;
    Bytes content_;
};

TEST_F(RememberedHashRecord, AnEarlierRunsHashIsUsedWithoutReadingTheArchive)
{
    const std::uint64_t expected = testdata::hashOf(content_);
    EXPECT_EQ(knownAtStart(), std::nullopt);
    EXPECT_GT(hashInNewRun(expected), 0);
    ASSERT_TRUE(fs::is_regular_file(record_));

    EXPECT_EQ(knownAtStart(), std::optional<std::uint64_t>(expected));
    EXPECT_EQ(hashInNewRun(expected), 0);
    // Without the record nothing is known, so the answer above came from it.
    qdt::RememberedHash withoutRecord;
    EXPECT_EQ(withoutRecord.known(archive_), std::nullopt);
}

TEST_F(RememberedHashRecord, OurOwnWriteIsKeptAndAStoppedReadIsNot)
{
    qdt::RememberedHash run;
    run.keepIn(record_);
    const auto stopped = run.hash(archive_, [](std::uint64_t, std::uint64_t) { return false; });
    EXPECT_EQ(stopped.status.kind, qdt::ErrorKind::Cancelled);
    EXPECT_FALSE(fs::exists(record_));

    Bytes written = content_;
    written[4096] ^= 0x5a;
    testdata::writeFile(archive_, written);
    run.remember(archive_, testdata::hashOf(written));
    EXPECT_EQ(knownAtStart(), std::optional<std::uint64_t>(testdata::hashOf(written)));
    EXPECT_EQ(hashInNewRun(testdata::hashOf(written)), 0);
}

TEST_F(RememberedHashRecord, ForgettingVoidsTheRecord)
{
    qdt::RememberedHash run;
    run.keepIn(record_);
    ASSERT_TRUE(run.hash(archive_).ok());
    ASSERT_TRUE(knownAtStart().has_value());
    run.forget();
    EXPECT_EQ(run.known(archive_), std::nullopt);
    EXPECT_EQ(knownAtStart(), std::nullopt);
    EXPECT_FALSE(fs::exists(record_));
}

// The launcher changes the archive between two runs: the record no longer holds, the next run
// reads the archive and keeps a record of what it is now.
TEST_F(RememberedHashRecord, AnArchiveChangedSinceIsReadAgain)
{
    struct Case
    {
        const char* what;
        std::function<Bytes(const fs::path& archive, const Bytes& before)> change;
    };
    const std::vector<Case> cases = {
        {"rewritten in place, same size, its times put back",
         [this](const fs::path& a, const Bytes& before) {
             const fs::path times = dir_ / "times";
             testdata::writeFile(times, {});
             restoreTimes(times, a);
             // The change time moves by the clock's grain: a little later is surely another.
             std::this_thread::sleep_for(std::chrono::milliseconds(50));
             Bytes after = before;
             after[kArchiveSize / 2 + 7] ^= 0xff;
             overwriteAt(a, kArchiveSize / 2 + 7, after[kArchiveSize / 2 + 7]);
             restoreTimes(a, times);
             EXPECT_EQ(fs::file_size(a), before.size());
             return after;
         }},
        {"replaced by another file of the same content",
         [](const fs::path& a, const Bytes& before) {
             const fs::path other = a.parent_path() / "new.lpk";
             testdata::writeFile(other, before);
             fs::rename(other, a);
             return before;
         }},
        {"grown by a byte",
         [](const fs::path& a, const Bytes& before) {
             Bytes after = before;
             after.push_back(0x42);
             testdata::writeFile(a, after);
             return after;
         }},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        testdata::writeFile(archive_, content_);
        hashInNewRun(testdata::hashOf(content_));
        ASSERT_TRUE(knownAtStart().has_value());

        const Bytes after = c.change(archive_, content_);
        EXPECT_EQ(knownAtStart(), std::nullopt);
        EXPECT_GT(hashInNewRun(testdata::hashOf(after)), 0);
        EXPECT_EQ(knownAtStart(), std::optional<std::uint64_t>(testdata::hashOf(after)));
    }
}

// Where the fingerprint can be made to match (a system whose change time can be set back), the
// sampled blocks still tell a changed archive: a record whose fingerprint is forged to the file's
// present one holds only when the sampled blocks are as they were.
TEST_F(RememberedHashRecord, SampledBlocksTellAChangeTheFingerprintMisses)
{
    const std::uint64_t lastBlock = kArchiveSize - qdt::kSampleBlockSize;
    struct Case
    {
        const char* what;
        std::optional<std::uint64_t> changedByte; // nothing: only the times changed
        bool stillKnown;
    };
    const std::vector<Case> cases = {
        {"first block", 10, false},
        {"last byte", kArchiveSize - 1, false},
        {"start of the last block", lastBlock, false},
        {"a block between", lastBlock / (qdt::kSampleBlocks - 1) * 3 / 4096 * 4096 + 5, false},
        {"only the times", std::nullopt, true},
        // What the samples can't see: a byte between them.
        {"a byte between the blocks", qdt::kSampleBlockSize + 100, true},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        testdata::writeFile(archive_, content_);
        hashInNewRun(testdata::hashOf(content_));
        const auto kept = qdt::readHashRecord(record_);
        ASSERT_TRUE(kept.has_value());

        std::this_thread::sleep_for(std::chrono::milliseconds(20));
        if (c.changedByte)
            overwriteAt(archive_, *c.changedByte, content_[*c.changedByte] ^ 0x01);
        else
            fs::last_write_time(archive_, fs::last_write_time(archive_) + std::chrono::seconds(1));
        EXPECT_EQ(knownAtStart(), std::nullopt);
        qdt::HashRecord forged = *kept;
        forged.fingerprint = qdt::fingerprintOf(archive_).value;
        ASSERT_TRUE(qdt::writeHashRecord(record_, forged).ok());
        EXPECT_EQ(knownAtStart().has_value(), c.stillKnown);
    }
}

// Whatever is at the record's name that is not a record of ours for this archive counts as none:
// the archive is read, and a good record takes the name.
TEST_F(RememberedHashRecord, AnythingButOurRecordForThisArchiveCountsAsNone)
{
    const std::uint64_t expected = testdata::hashOf(content_);
    hashInNewRun(expected);
    const std::string good = readText(record_);
    const auto kept = qdt::parseHashRecord(good);
    ASSERT_TRUE(kept.has_value());

    struct Case
    {
        const char* what;
        std::function<void()> put;
    };
    const auto text = [this](const std::string& t) { return [this, t] { writeText(record_, t); }; };
    std::string damaged = good;
    damaged[damaged.find("\nhash ") + 7] ^= 0x01;
    qdt::HashRecord otherArchive = *kept;
    otherArchive.archive = dir_ / "other.lpk";
    std::vector<Case> cases = {
        {"empty", text("")},
        {"one character changed", text(damaged)},
        {"cut short", text(good.substr(0, good.size() / 2))},
        {"without its last line break", text(good.substr(0, good.size() - 1))},
        {"with a line more", text(good + "extra\n")},
        {"garbage", text(std::string("\x7f\x45\x4c\x46\x02\x01\x01\0\0\0", 10))},
        {"too large", text(good + std::string(qdt::kMaxHashRecordBytes, '#'))},
        {"another format", text(qdt::hashRecordText(*kept, qdt::kHashRecordVersion + 1))},
        {"for another archive", text(qdt::hashRecordText(otherArchive))},
        {"a folder", [this] { fs::create_directories(record_ / "inside"); }},
#ifndef _WIN32
        {"a link to a good record",
         [this, good] {
             writeText(dir_ / "elsewhere", good);
             fs::create_symlink(dir_ / "elsewhere", record_);
         }},
        {"a second name of a good record",
         [this, good] {
             writeText(dir_ / "elsewhere", good);
             fs::create_hard_link(dir_ / "elsewhere", record_);
         }},
        {"a pipe", [this] { ASSERT_EQ(::mkfifo(record_.c_str(), 0600), 0); }},
#endif
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        fs::remove_all(record_);
        fs::remove(dir_ / "elsewhere");
        c.put();
        EXPECT_EQ(knownAtStart(), std::nullopt);
        EXPECT_GT(hashInNewRun(expected), 0);
        EXPECT_EQ(readText(record_), good);
        EXPECT_EQ(knownAtStart(), std::optional<std::uint64_t>(expected));
    }
}

// A record that can't be written costs the next start a read, never this hash.
TEST_F(RememberedHashRecord, ARecordThatCantBeWrittenFailsNothing)
{
    const std::uint64_t expected = testdata::hashOf(content_);
    testdata::writeFile(dir_ / "a file", {});
    std::vector<fs::path> records = {dir_ / "missing" / "archive.hash",
                                     dir_ / "a file" / "archive.hash"};
#ifndef _WIN32
    // Only where the folder's permissions bind us (not as root).
    if (::geteuid() != 0) {
        fs::create_directories(dir_ / "read-only");
        fs::permissions(dir_ / "read-only", fs::perms::owner_read | fs::perms::owner_exec);
        records.push_back(dir_ / "read-only" / "archive.hash");
    }
#endif
    for (const auto& record : records) {
        SCOPED_TRACE(qdt::displayPath(record));
        qdt::RememberedHash run;
        run.keepIn(record);
        const auto h = run.hash(archive_);
        ASSERT_TRUE(h.ok()) << h.status.detail;
        EXPECT_EQ(h.value, expected);
        EXPECT_EQ(run.known(archive_), std::optional<std::uint64_t>(expected));
        run.remember(archive_, expected);
        EXPECT_EQ(run.known(archive_), std::optional<std::uint64_t>(expected));
        std::error_code ec;
        EXPECT_FALSE(fs::exists(record, ec));
    }
}

TEST(HashRecordText, ReadsBackWhatItWritesAndRefusesPathsItCantHold)
{
    qdt::HashRecord r;
    r.archive = qdt::pathFromUtf8(u8"/home/Иван/Games/Quen Dara/ZNGame/data.lpk");
    r.fingerprint = {1, 2, 3, -4, 5};
    r.samples = 0x0123456789abcdefULL;
    r.hash = 0xfedcba9876543210ULL;
    const auto back = qdt::parseHashRecord(qdt::hashRecordText(r));
    ASSERT_TRUE(back.has_value());
    EXPECT_EQ(back->archive, r.archive);
    EXPECT_EQ(back->fingerprint, r.fingerprint);
    EXPECT_EQ(back->samples, r.samples);
    EXPECT_EQ(back->hash, r.hash);

    for (const std::string& path : {std::string("/a\nb/data.lpk"),
                                    std::string(qdt::kMaxHashRecordBytes, 'x'), std::string()}) {
        r.archive = qdt::pathFromUtf8(path);
        EXPECT_EQ(qdt::hashRecordText(r), "");
    }
}

} // namespace
