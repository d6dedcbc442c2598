// The publisher's commands of quen-dara-patch (make, manifest, verify) run as real processes:
// patches made for many shapes of change apply and restore, manifests hold what the patcher
// reads, every fault of a release is named, and refusals write nothing. Built for Linux and for
// Windows (run under Wine).
#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <cstdint>
#include <filesystem>
#include <optional>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include <nlohmann/json.hpp>

#ifdef _WIN32
#include <windows.h>
#else
#include <fcntl.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>
#endif

#include "core/FileIo.h"
#include "core/ReleaseCrypto.h"
#include "core/SignedRelease.h"
#include "core/Xxh64.h"
#include "patching/PatchFormat.h"
#include "tests/patching/TempDir.h"
#include "tests/patching/ToolRun.h"
#include "tests/support/OurVersion.h"
#include "tests/support/TestData.h"

namespace fs = std::filesystem;
using testdata::Bytes;

namespace {

using namespace tooltest;

Bytes concat(std::initializer_list<Bytes> parts)
{
    Bytes out;
    for (const auto& p : parts)
        out.insert(out.end(), p.begin(), p.end());
    return out;
}

Bytes slice(const Bytes& b, std::size_t from, std::size_t to)
{
    return Bytes(b.begin() + static_cast<std::ptrdiff_t>(from),
                 b.begin() + static_cast<std::ptrdiff_t>(to));
}

// A shape of change: the two archives, and the most a patch for it may cost (a record's head and
// the bytes that really differ, so that a patch that rewrites shifted content fails).
struct Shape
{
    std::string name;
    Bytes original;
    Bytes translated;
    std::uint64_t maxPatchSize;
};

std::vector<Shape> shapes()
{
    const Bytes base = testdata::makeArchive(300000, 7);
    const Bytes block = noise(5000, 99);
    const std::size_t mid = 150000;
    std::vector<Shape> v;
    const std::uint64_t head = qdt::kPatchHeaderSize, rec = qdt::kPatchRecordHeadSize;

    Bytes inPlace = base;
    for (std::size_t i = 0; i < 40; ++i)
        inPlace[mid + i] = static_cast<unsigned char>(~inPlace[mid + i]);
    v.push_back({"in place", base, inPlace, head + rec + 40});
    v.push_back({"insertion", base, concat({slice(base, 0, mid), block, slice(base, mid, 300000)}),
                 head + rec + block.size()});
    v.push_back({"deletion", base, concat({slice(base, 0, mid), slice(base, mid + 7000, 300000)}),
                 head + rec});
    v.push_back({"insertion at the start", base, concat({block, base}), head + rec + 5000});
    v.push_back({"deletion at the start", base, slice(base, 3000, 300000), head + rec});
    v.push_back({"appended at the end", base, concat({base, block}), head + rec + 5000});
    v.push_back({"cut at the end", base, slice(base, 0, 290000), head + rec});
    v.push_back({"changed last bytes", base, concat({slice(base, 0, 299990), noise(30, 3)}),
                 head + rec + 30});
    v.push_back({"empty original", {}, base, head + rec + base.size()});
    v.push_back({"empty translation", base, {}, head + rec});
    v.push_back({"both empty", {}, {}, head});
    v.push_back({"identical", base, base, head});
    v.push_back(
        {"completely different", noise(200000, 1), noise(180000, 2), head + 2 * rec + 180000});
    // The format cannot copy: a moved block is deleted where it was and inserted where it goes.
    const Bytes a = slice(base, 0, 100000), b = slice(base, 100000, 120000),
                c = slice(base, 120000, 300000);
    v.push_back({"moved block", base, concat({a, c, b}), head + 2 * rec + b.size()});
    {
        // The moved block's first bytes recur a little after where it goes: following that
        // repeat would skip original bytes that are still to come.
        const Bytes p = noise(200000, 21), x = noise(300000, 22), q = noise(200000, 23);
        const Bytes r = concat({noise(10000, 24), slice(x, 0, 30000), noise(600000, 25)});
        v.push_back({"moved block whose start recurs", concat({p, x, q, r}), concat({p, q, x, r}),
                     head + 2 * rec + x.size()});
    }
    {
        // Moved farther than the widest search window (8 MiB): still paid for once.
        const Bytes p = noise(1u << 20, 31), x = noise(9u << 20, 32), q = noise(10u << 20, 33),
                    r = noise(1u << 20, 34);
        v.push_back({"block moved farther than the search window", concat({p, x, q, r}),
                     concat({p, q, x, r}), head + 2 * rec + x.size()});
    }
    {
        const auto edits = testdata::translationEdits(base.size(), 60, 11);
        std::uint64_t cost = head;
        for (const auto& e : edits)
            cost += rec + e.newBytes.size();
        v.push_back({"translation", base, testdata::applyEdits(base, edits), cost});
    }
    {
        // Random noise: a few hundred single-byte changes, insertions and deletions scattered
        // over random data, some closer together than a record's head.
        const Bytes data = noise(100000, 5);
        std::vector<testdata::Edit> edits;
        std::uint64_t cost = head, pos = 0, seed = 17;
        while (true) {
            seed = seed * 6364136223846793005ULL + 1442695040888963407ULL;
            pos += 5 + (seed >> 33) % 600;
            if (pos + 10 >= data.size())
                break;
            testdata::Edit e;
            e.offset = static_cast<std::int64_t>(pos);
            e.oldLength = static_cast<std::int64_t>((seed >> 20) % 4);
            e.newBytes = noise((seed >> 40) % 4, seed);
            if (e.oldLength == 0 && e.newBytes.empty())
                e.newBytes = {0x5A};
            pos += static_cast<std::uint64_t>(e.oldLength);
            cost += rec + e.newBytes.size();
            edits.push_back(e);
        }
        v.push_back({"random noise", data, testdata::applyEdits(data, edits), cost});
    }
    return v;
}

class Publishing : public ::testing::Test
{
protected:
    TempDir dir{u8"публикация"};
    ToolRun tool(const std::vector<std::string>& args) { return runTool(args, dir.root()); }
};

// For every shape: make, then apply gives the translation byte for byte, its reverse patch gives
// the original back, and the patch costs no more than the change itself.
TEST_F(Publishing, MakeThenApplyAndRestoreForEveryShapeOfChange)
{
    for (const Shape& shape : shapes()) {
        SCOPED_TRACE(shape.name);
        const fs::path original = dir / "original.lpk", translated = dir / "translated.lpk",
                       patch = dir / "patch.data", archive = dir / "data.lpk",
                       reverse = dir / "patch_KR.data";
        testdata::writeFile(original, shape.original);
        testdata::writeFile(translated, shape.translated);
        testdata::writeFile(archive, shape.original);
        const ToolRun made = tool(
            {"make", u8(original), u8(translated), "-o", u8(patch), "--header-word", "51440001"});
        ASSERT_EQ(made.exitCode, 0) << made.err;
        const Bytes patchBytes = testdata::readFile(patch);
        EXPECT_LE(patchBytes.size(), shape.maxPatchSize);
        ASSERT_GE(patchBytes.size(), qdt::kPatchHeaderSize);
        const Bytes word(patchBytes.begin() + 4, patchBytes.begin() + 8);
        EXPECT_EQ(word, (Bytes{0x01, 0x00, 0x44, 0x51}));
        EXPECT_EQ(qdt::readLe64(patchBytes.data() + 8), testdata::hashOf(shape.original));
        EXPECT_EQ(qdt::readLe64(patchBytes.data() + 16), testdata::hashOf(shape.translated));

        const ToolRun applied = tool({"apply", u8(archive), u8(patch), "--reverse", u8(reverse)});
        ASSERT_EQ(applied.exitCode, 0) << applied.err;
        EXPECT_EQ(testdata::readFile(archive), shape.translated);
        const ToolRun restored = tool({"apply", u8(archive), u8(reverse)});
        ASSERT_EQ(restored.exitCode, 0) << restored.err;
        EXPECT_EQ(testdata::readFile(archive), shape.original);
        EXPECT_EQ(namesIn(dir.path()),
                  (std::set<std::string>{"original.lpk", "translated.lpk", "patch.data", "data.lpk",
                                         "patch_KR.data"}));
        for (const auto& name : namesIn(dir.path()))
            fs::remove(dir / name);
    }
}

// The output named as an input in any way, or where it can't be written: refused with a message,
// nothing written anywhere, both inputs as they were.
TEST_F(Publishing, MakeRefusesAndWritesNothing)
{
    const Bytes original = testdata::makeArchive(50000, 3);
    const Bytes translated =
        testdata::applyEdits(original, testdata::translationEdits(50000, 5, 3));
    fs::create_directory(dir / "in");
    const fs::path a = dir / "in" / "original.lpk", b = dir / "in" / "translated.lpk";
    testdata::writeFile(a, original);
    testdata::writeFile(b, translated);
    testdata::writeFile(dir / "in" / "old.data", Bytes{'o', 'l', 'd'});
    std::error_code hardLinkError, symlinkError;
    fs::create_hard_link(a, dir / "in" / "hard-link.lpk", hardLinkError);
    fs::create_symlink(b, dir / "in" / "link-to-translated.lpk", symlinkError);
    testdata::writeFile(dir / "a-file", Bytes{'f'});

    struct Case
    {
        std::string what;
        std::vector<std::string> args;
        std::string says;
    };
    std::vector<Case> cases = {
        {"output = original", {u8(a), u8(b), "-o", u8(a)}, "overwrite"},
        {"output = translated, spelled otherwise",
         {u8(a), u8(b), "-o", u8(dir / "in" / "." / "translated.lpk")},
         "overwrite"},
        {"missing original",
         {u8(dir / "in" / "nothing.lpk"), u8(b), "-o", u8(dir / "in" / "p")},
         "nothing.lpk"},
        {"missing translation",
         {u8(a), u8(dir / "in" / "nothing.lpk"), "-o", u8(dir / "in" / "p")},
         "nothing.lpk"},
        {"output folder missing",
         {u8(a), u8(b), "-o", u8(dir / "no-folder" / "p.data")},
         "no-folder"},
        {"output folder is a file", {u8(a), u8(b), "-o", u8(dir / "a-file" / "p.data")}, "a-file"},
        {"output is a folder", {u8(a), u8(b), "-o", u8(dir / "in")}, "folder"},
    };
    if (!hardLinkError)
        cases.push_back({"output = original through a hard link",
                         {u8(a), u8(b), "-o", u8(dir / "in" / "hard-link.lpk")},
                         "overwrite"});
    if (!symlinkError)
        cases.push_back({"output = translated through a symbolic link",
                         {u8(a), u8(b), "-o", u8(dir / "in" / "link-to-translated.lpk")},
                         "overwrite"});
    const std::set<std::string> before = namesIn(dir / "in");
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        std::vector<std::string> args = {"make"};
        args.insert(args.end(), c.args.begin(), c.args.end());
        const ToolRun r = tool(args);
        EXPECT_EQ(r.exitCode, 1) << r.err;
        EXPECT_TRUE(contains(r.err, c.says)) << r.err;
        EXPECT_EQ(testdata::readFile(a), original);
        EXPECT_EQ(testdata::readFile(b), translated);
        EXPECT_EQ(namesIn(dir / "in"), before);
        EXPECT_EQ(namesIn(dir.path()), (std::set<std::string>{"in", "a-file"}));
    }

    // A patch over the 1 GiB the patcher accepts is refused before it is written. The translation
    // is sparse: it costs no disk.
    {
        testdata::makeSparseFile(dir / "huge.lpk", qdt::kMaxPatchSize);
        testdata::writeFile(dir / "empty.lpk", {});
        const ToolRun r =
            tool({"make", u8(dir / "empty.lpk"), u8(dir / "huge.lpk"), "-o", u8(dir / "big.data")});
        EXPECT_EQ(r.exitCode, 1);
        EXPECT_TRUE(contains(r.err, "larger than 1073741824 bytes")) << r.err;
        EXPECT_FALSE(fs::exists(dir / "big.data"));
        EXPECT_EQ(namesIn(dir.path()),
                  (std::set<std::string>{"in", "a-file", "huge.lpk", "empty.lpk"}));
    }

    // An existing patch is replaced whole.
    const ToolRun ok = tool({"make", u8(a), u8(b), "-o", u8(dir / "in" / "old.data")});
    ASSERT_EQ(ok.exitCode, 0) << ok.err;
    EXPECT_EQ(qdt::readLe64(testdata::readFile(dir / "in" / "old.data").data() + 16),
              testdata::hashOf(translated));
    EXPECT_EQ(namesIn(dir / "in"), before);
}

#ifndef _WIN32
// make killed at random moments: the patch's name holds the previous patch, whole, or nothing;
// never part of a new one.
TEST_F(Publishing, KilledMakeNeverLeavesPartOfAPatch)
{
    const std::uint64_t size = 24u << 20;
    const fs::path original = dir / "original.lpk", translated = dir / "translated.lpk",
                   patch = dir / "patch.data";
    testdata::writeArchive(original, size, 9);
    const Bytes truePatch = testdata::makePatchForFile(
        original, testdata::translationEdits(size, 3000, 9), 0, translated);
    const Bytes previous = {'P', 'T', 'C', 'H', 0, 0, 0, 0};
    testdata::writeFile(patch, previous);

    const auto t0 = std::chrono::steady_clock::now();
    ASSERT_EQ(tool({"make", u8(original), u8(translated), "-o", u8(dir / "whole.data")}).exitCode,
              0);
    const auto fullRun =
        std::chrono::duration_cast<std::chrono::microseconds>(std::chrono::steady_clock::now() - t0)
            .count();
    const Bytes whole = testdata::readFile(dir / "whole.data");
    fs::remove(dir / "whole.data");

    std::uint64_t seed = 4242;
    int killedBeforeTheEnd = 0;
    for (int round = 0; round < 12; ++round) {
        seed = seed * 6364136223846793005ULL + 1442695040888963407ULL;
        const auto delay =
            static_cast<long>((seed >> 33) % static_cast<std::uint64_t>(fullRun + 1));
        std::string program = QDT_TOOL;
        std::vector<std::string> args = {program,        "make", u8(original),
                                         u8(translated), "-o",   u8(patch)};
        std::vector<char*> argv;
        for (auto& a : args)
            argv.push_back(a.data());
        argv.push_back(nullptr);
        const pid_t pid = ::fork();
        if (pid == 0) {
            const int null = ::open("/dev/null", O_WRONLY);
            ::dup2(null, 1);
            ::dup2(null, 2);
            ::execv(argv[0], argv.data());
            ::_exit(127);
        }
        std::this_thread::sleep_for(std::chrono::microseconds(delay));
        ::kill(pid, SIGKILL);
        int status = 0;
        ::waitpid(pid, &status, 0);
        if (WIFSIGNALED(status))
            ++killedBeforeTheEnd;
        const Bytes now = testdata::readFile(patch);
        EXPECT_TRUE(now == previous || now == whole) << "round " << round << ": " << now.size();
        // What a killed run leaves is its temporary file beside the patch, never under its name.
        for (const auto& name : namesIn(dir.path())) {
            if (name == "original.lpk" || name == "translated.lpk" || name == "patch.data")
                continue;
            EXPECT_EQ(name.rfind("patch.data.tmp-", 0), 0u) << name;
            fs::remove(dir / name);
        }
        testdata::writeFile(patch, previous);
    }
    EXPECT_GT(killedBeforeTheEnd, 0);
    EXPECT_LE(whole.size(), truePatch.size());
}
#endif

// A release folder: the original archive and one patch per language, with the manifest made by
// the tool.
class Release : public Publishing
{
protected:
    void SetUp() override
    {
        fs::create_directories(dir / "release");
        testdata::writeFile(original, source);
        int seed = 1;
        for (const char* name : {"patch_EN.data", "patch_EN_M.data", "patch_RU.data"}) {
            const auto edits = testdata::translationEdits(source.size(), 30, ++seed);
            testdata::writeFile(dir / "release" / name,
                                testdata::makePatch(source, edits, 0x51440001));
        }
    }
    ToolRun writeManifest(const fs::path& target = {})
    {
        return tool({"manifest", "--version", ourversion::text(), "--language",
                     "en=http://127.0.0.1:8080/files/patch_EN.data," +
                         u8(dir / "release" / "patch_EN.data"),
                     "--language",
                     "en_m=https://cdn.example.org/q/patch_EN_M.data?x=1," +
                         u8(dir / "release" / "patch_EN_M.data"),
                     "--language",
                     "ru=http://127.0.0.1:8080/redirect/patch_RU.data," +
                         u8(dir / "release" / "patch_RU.data"),
                     "-o", u8(target.empty() ? manifest : target)});
    }
    ToolRun verify()
    {
        return tool(
            {"verify", u8(manifest), "--original", u8(original), "--files", u8(dir / "release")});
    }
    nlohmann::json manifestJson()
    {
        return nlohmann::json::parse(textOf(manifest), nullptr, false);
    }
    void setManifest(const nlohmann::json& doc)
    {
        testdata::writeFile(manifest, asBytes(doc.dump(4)));
    }
    static Bytes asBytes(const std::string& s) { return Bytes(s.begin(), s.end()); }

    const Bytes source = testdata::makeArchive(120000, 31);
    const fs::path original = dir / "data.lpk";
    const fs::path manifest = dir / "release" / "patch.json";
};

TEST_F(Release, ManifestHoldsVersionAddressesAndHashes)
{
    const ToolRun r = writeManifest();
    ASSERT_EQ(r.exitCode, 0) << r.err;
    const nlohmann::json doc = manifestJson();
    ASSERT_TRUE(doc.is_object()) << textOf(manifest);
    EXPECT_EQ(doc["version"], ourversion::number());
    EXPECT_EQ(doc["filename_EN"], "http://127.0.0.1:8080/files/patch_EN.data");
    EXPECT_EQ(doc["filename_EN_M"], "https://cdn.example.org/q/patch_EN_M.data?x=1");
    EXPECT_EQ(doc["filename_RU"], "http://127.0.0.1:8080/redirect/patch_RU.data");
    for (const char* suffix : {"EN", "EN_M", "RU"}) {
        const Bytes file =
            testdata::readFile(dir / "release" / ("patch_" + std::string(suffix) + ".data"));
        ASSERT_TRUE(doc["xxhash_" + std::string(suffix)].is_number_unsigned());
        EXPECT_EQ(doc["xxhash_" + std::string(suffix)].get<std::uint64_t>(), testdata::hashOf(file))
            << suffix;
        // The game the patch applies to and the game it makes, as its header says: the patcher
        // tells a player whose game is neither before any download.
        const auto header = qdt::readPatchHeader(file.data(), file.size());
        ASSERT_TRUE(header) << suffix;
        EXPECT_EQ(header.value.sourceHash, testdata::hashOf(source));
        EXPECT_EQ(doc["sourcexxhash_" + std::string(suffix)], header.value.sourceHash) << suffix;
        EXPECT_EQ(doc["resultxxhash_" + std::string(suffix)], header.value.resultHash) << suffix;
    }
    EXPECT_EQ(doc.size(), 13u);

    // Versions: MAJOR.MINOR or the encoded number; a language may be left out.
    struct Version
    {
        const char* given;
        std::int64_t stored;
    };
    for (const Version& v : {Version{"1.5", 65541}, Version{"4", 4}, Version{"0.12", 12}}) {
        const ToolRun one =
            tool({"manifest", "--version", v.given, "--language",
                  "RU=http://h/patch_RU.data," + u8(dir / "release" / "patch_RU.data"), "-o",
                  u8(dir / "one.json")});
        ASSERT_EQ(one.exitCode, 0) << one.err;
        const auto parsed = nlohmann::json::parse(textOf(dir / "one.json"), nullptr, false);
        EXPECT_EQ(parsed["version"], v.stored) << v.given;
        EXPECT_EQ(parsed.size(), 5u) << v.given;
        EXPECT_TRUE(parsed.contains("xxhash_RU"));
    }
}

// A publisher who leaves --version out gets the version the patcher built with this tool
// accepts, and --help says which that is.
TEST_F(Release, ManifestWithoutVersionNamesTheToolsOwn)
{
    const ToolRun r = tool(
        {"manifest", "--language",
         "ru=http://127.0.0.1:8080/files/patch_RU.data," + u8(dir / "release" / "patch_RU.data"),
         "-o", u8(manifest)});
    ASSERT_EQ(r.exitCode, 0) << r.err;
    const nlohmann::json doc = manifestJson();
    ASSERT_TRUE(doc.is_object()) << textOf(manifest);
    ASSERT_TRUE(doc["version"].is_number_unsigned()) << doc.dump();
    EXPECT_EQ(doc["version"].get<std::uint64_t>(),
              (std::uint64_t{QDT_VERSION_MAJOR} << 16) + QDT_VERSION_MINOR);
    EXPECT_TRUE(contains(r.out, "version " + ourversion::text() + ", 1 language")) << r.out;
    // Our own version needs no note that players are sent elsewhere.
    EXPECT_FALSE(contains(r.err, "asks its players")) << r.err;
    const ToolRun verified = verify();
    EXPECT_TRUE(contains(verified.out, "version: " + ourversion::text() + ": ok\n"))
        << verified.out;

    const ToolRun help = tool({"--help"});
    EXPECT_EQ(help.exitCode, 0) << help.err;
    EXPECT_TRUE(contains(help.out, "own version (" + ourversion::text() + ")")) << help.out;
}

// What the patcher would not read, or a file that is no patch: refused, and a manifest already
// there stays as it was.
TEST_F(Release, ManifestRefusals)
{
    testdata::writeFile(manifest, asBytes("previous"));
    testdata::writeFile(dir / "junk.data", asBytes("<html>"));
    const std::string en = u8(dir / "release" / "patch_EN.data");
    const std::string ours = ourversion::text();
    const Bytes enBefore = testdata::readFile(dir / "release" / "patch_EN.data");
    struct Case
    {
        std::string what;
        std::vector<std::string> args;
        std::string says;
    };
    const Case cases[] = {
        {"unknown language", {"--version", ours, "--language", "de=http://h/p.data," + en}, "de"},
        {"language twice with another file",
         {"--version", ours, "--language", "en=http://h/p.data," + en, "--language",
          "EN=http://h/q.data," + u8(dir / "release" / "patch_RU.data")},
         "different files"},
        {"language twice at one address",
         {"--version", ours, "--language", "en=http://h/p.data," + en, "--language",
          "en=http://g/p.data," + en, "--language", "EN=http://h/p.data," + en},
         "twice at the address http://h/p.data"},
        {"mirror the patcher won't fetch",
         {"--version", ours, "--language", "en=http://h/p.data," + en, "--language",
          "en=ftp://g/p.data," + en},
         "http"},
        {"ftp address", {"--version", ours, "--language", "en=ftp://h/p.data," + en}, "http"},
        {"file address", {"--version", ours, "--language", "en=file:///tmp/p.data," + en}, "http"},
        {"no host", {"--version", ours, "--language", "en=http:///p.data," + en}, "host"},
        {"blank in the address",
         {"--version", ours, "--language", "en=http://h/a b.data," + en},
         "blank"},
        {"address ends in a folder",
         {"--version", ours, "--language", "en=http://h/files/," + en},
         "file name"},
        {"address names a device",
         {"--version", ours, "--language", "en=http://h/con.data," + en},
         "device"},
        {"host with an empty label",
         {"--version", ours, "--language", "en=http://files..example.org/p.data," + en},
         "empty label"},
        {"version 0", {"--version", "0", "--language", "en=http://h/p.data," + en}, "version 0"},
        {"version not a number",
         {"--version", "four", "--language", "en=http://h/p.data," + en},
         "four"},
        {"minor the patcher can't show",
         {"--version", "0.300", "--language", "en=http://h/p.data," + en},
         "0.300"},
        {"missing file",
         {"--version", ours, "--language", "en=http://h/p.data," + u8(dir / "missing.data")},
         "missing.data"},
        {"file that is no patch",
         {"--version", ours, "--language", "en=http://h/p.data," + u8(dir / "junk.data")},
         "PTCH"},
        {"no value", {"--version", ours, "--language", "en"}, "KEY=URL,FILE"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        std::vector<std::string> args = {"manifest"};
        args.insert(args.end(), c.args.begin(), c.args.end());
        args.push_back("-o");
        args.push_back(u8(manifest));
        const ToolRun r = tool(args);
        EXPECT_NE(r.exitCode, 0);
        EXPECT_TRUE(contains(r.err, c.says)) << r.err;
        EXPECT_EQ(textOf(manifest), "previous");
    }
    // The manifest written over one of the patches it lists.
    const ToolRun over = tool(
        {"manifest", "--version", ours, "--language", "en=http://h/patch_EN.data," + en, "-o", en});
    EXPECT_EQ(over.exitCode, 1);
    EXPECT_TRUE(contains(over.err, "overwrite")) << over.err;
    EXPECT_EQ(testdata::readFile(dir / "release" / "patch_EN.data"), enBefore);
    EXPECT_EQ(
        namesIn(dir / "release"),
        (std::set<std::string>{"patch.json", "patch_EN.data", "patch_EN_M.data", "patch_RU.data"}));
}

// One language at several addresses: the first stays where every patcher reads it, the others
// follow in the order given; verify holds each to the address rule.
TEST_F(Release, MirrorsAreFurtherAddressesOfTheSameFile)
{
    const std::string en = u8(dir / "release" / "patch_EN.data");
    const ToolRun r =
        tool({"manifest", "--language", "en=http://a.example/patch_EN.data," + en, "--language",
              "ru=http://a.example/patch_RU.data," + u8(dir / "release" / "patch_RU.data"),
              "--language", "EN=https://b.example/x/patch_EN.data," + en, "--language",
              "en=http://127.0.0.1:9/patch_EN.data," + en, "-o", u8(manifest)});
    ASSERT_EQ(r.exitCode, 0) << r.err;
    EXPECT_TRUE(contains(r.out, "2 languages")) << r.out;
    nlohmann::json doc = manifestJson();
    EXPECT_EQ(doc["filename_EN"], "http://a.example/patch_EN.data");
    EXPECT_EQ(doc["mirrors_EN"], nlohmann::json::array({"https://b.example/x/patch_EN.data",
                                                        "http://127.0.0.1:9/patch_EN.data"}));
    EXPECT_FALSE(doc.contains("mirrors_RU")) << doc.dump();
    const ToolRun good = verify();
    EXPECT_EQ(good.exitCode, 0) << good.out;
    EXPECT_TRUE(contains(good.out, "en (Human English): ok: patch_EN.data")) << good.out;
    EXPECT_TRUE(contains(good.out, "2 more addresses\n")) << good.out;

    struct Case
    {
        std::string what;
        nlohmann::json mirrors;
        std::string says;
    };
    const Case cases[] = {
        {"not a list", "http://b.example/patch_EN.data", "not a list of addresses"},
        {"not an address", nlohmann::json::array({12}), "not an address"},
        {"empty address", nlohmann::json::array({""}), "not an address"},
        {"address the patcher won't fetch", nlohmann::json::array({"ftp://b.example/p.data"}),
         "http"},
        {"the first address again", nlohmann::json::array({"http://a.example/patch_EN.data"}),
         "again"},
        {"more addresses than players try",
         nlohmann::json::array({"http://m1.example/p", "http://m2.example/p", "http://m3.example/p",
                                "http://m4.example/p", "http://m5.example/p", "http://m6.example/p",
                                "http://m7.example/p", "http://m8.example/p"}),
         "9 addresses in all; players try only the first 8"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        nlohmann::json changed = doc;
        changed["mirrors_EN"] = c.mirrors;
        setManifest(changed);
        const ToolRun bad = verify();
        EXPECT_EQ(bad.exitCode, 1) << bad.out;
        EXPECT_TRUE(contains(bad.out, "en (Human English): FAULT: ")) << bad.out;
        EXPECT_TRUE(contains(bad.out, c.says)) << bad.out;
        EXPECT_TRUE(contains(bad.out, "ru (Russian): ok")) << bad.out;
    }
    // Seven mirrors are as many as the tool writes; an eighth is refused, and nothing is written.
    std::vector<std::string> many = {"manifest", "-o", u8(dir / "many.json")};
    for (int i = 0; i <= 8; ++i) {
        many.push_back("--language");
        many.push_back("en=http://m" + std::to_string(i) + ".example/patch_EN.data," + en);
        if (i == 7) {
            const ToolRun most = tool(many);
            EXPECT_EQ(most.exitCode, 0) << most.err;
            fs::remove(dir / "many.json");
        }
    }
    const ToolRun tooMany = tool(many);
    EXPECT_NE(tooMany.exitCode, 0);
    EXPECT_TRUE(contains(tooMany.err, "is given at more than 8 addresses")) << tooMany.err;
    EXPECT_FALSE(fs::exists(dir / "many.json"));

    // Mirrors of a language the manifest does not list: a patcher would never read them.
    nlohmann::json orphan = doc;
    orphan["mirrors_EN_M"] = nlohmann::json::array({"http://b.example/patch_EN_M.data"});
    setManifest(orphan);
    const ToolRun lost = verify();
    EXPECT_EQ(lost.exitCode, 1) << lost.out;
    EXPECT_TRUE(contains(lost.out, "en_m (Human + Machine English): FAULT: \"mirrors_EN_M\" is "
                                   "listed, but no \"filename_EN_M\""))
        << lost.out;
}

TEST_F(Release, VerifyPassesAGoodReleaseAndLeavesTheOriginalAlone)
{
    ASSERT_EQ(writeManifest().exitCode, 0);
    const auto stamp = fs::last_write_time(original);
    const ToolRun r = verify();
    EXPECT_EQ(r.exitCode, 0) << r.out << r.err;
    for (const std::string& line :
         {"version: " + ourversion::text() + ": ok\n",
          std::string("en (Human English): ok: patch_EN.data"),
          std::string("en_m (Human + Machine English): ok: patch_EN_M.data"),
          std::string("ru (Russian): ok: patch_RU.data")})
        EXPECT_TRUE(contains(r.out, line)) << line << "\n" << r.out;
    EXPECT_EQ(testdata::readFile(original), source);
    EXPECT_EQ(fs::last_write_time(original), stamp);

    // A language left out is no fault.
    nlohmann::json doc = manifestJson();
    doc.erase("filename_EN_M");
    setManifest(doc);
    const ToolRun without = verify();
    EXPECT_EQ(without.exitCode, 0) << without.out;
    EXPECT_TRUE(contains(without.out, "en_m (Human + Machine English): not listed")) << without.out;
}

// Each fault of a release fails verify with a line naming the language and the fault; the other
// languages still pass.
TEST_F(Release, VerifyNamesEachFault)
{
    ASSERT_EQ(writeManifest().exitCode, 0);
    const nlohmann::json good = manifestJson();
    const fs::path ru = dir / "release" / "patch_RU.data";
    const Bytes ruPatch = testdata::readFile(ru);
    const Bytes otherOriginal = testdata::makeArchive(120000, 32);
    const Bytes forOther = testdata::makePatch(
        otherOriginal, testdata::translationEdits(otherOriginal.size(), 10, 4), 0x51440001);
    Bytes cut = ruPatch;
    cut.resize(cut.size() - 3);
    // A record that reaches past the end of the original, in a patch whose header names it.
    const Bytes outside =
        testdata::buildPatch(1, testdata::hashOf(source), 5, {{119990, 20, {'x'}}});
    // Well-formed and for this original, but its result hash is not what it makes.
    const Bytes liar =
        testdata::buildPatch(1, testdata::hashOf(source), 12345, {{10, 2, {'a', 'b', 'c'}}});

    struct Case
    {
        std::string what;
        Bytes file;                   // the Russian file as uploaded (empty: missing)
        std::string address;          // replaces filename_RU when given
        bool listTheFilesHash = true; // the manifest lists the file's own hash
        std::string says;
    };
    const Case cases[] = {
        {"missing file", {}, "", true, "patch_RU.data is missing"},
        {"wrong hash", ruPatch, "", false, "the manifest lists"},
        {"patch for another original", forOther, "", true, "another original"},
        {"cut patch", cut, "", true, "damaged"},
        {"record outside the original", outside, "", true, "damaged"},
        {"result not as promised", liar, "", true, "it promises"},
        {"not a patch", asBytes("<html>"), "", true, "not a patch"},
        {"address naming the parent folder", ruPatch, "http://h/files/..", true, "\"..\""},
        {"address with an encoded separator", ruPatch, "http://h/a%2Fpatch_RU.data", true,
         "separator"},
        {"address the patcher won't fetch", ruPatch, "ftp://h/patch_RU.data", true, "http"},
        {"host the patcher won't fetch", ruPatch, "http://files..example.org/patch_RU.data", true,
         "empty label"},
        // Names Windows keeps for devices, in any case, with or without an extension: a release
        // folder can't hold such a file, and opening it reaches a device instead.
        {"address naming a device", ruPatch, "http://h/CON", true, "device"},
        {"address naming a device, lower case", ruPatch, "http://h/files/nul", true, "device"},
        {"address naming a device with an extension", ruPatch, "http://h/Aux.data", true, "device"},
        {"address naming a port with two extensions", ruPatch, "http://h/com1.tar.gz", true,
         "device"},
        {"address naming a printer port", ruPatch, "http://h/LPT9.data?x=1", true, "device"},
        {"address naming a printer", ruPatch, "http://h/prn%20.data", true, "device"},
        {"address naming a port with a superscript digit", ruPatch, "http://h/COM%C2%B9.data", true,
         "device"},
        {"address ending in a dot", ruPatch, "http://h/patch_RU.data.", true, "dot or a blank"},
        {"address ending in an encoded blank", ruPatch, "http://h/patch_RU.data%20", true,
         "dot or a blank"},
        {"address with a character Windows refuses", ruPatch, "http://h/patch%7CRU.data", true,
         "Windows refuses"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        nlohmann::json doc = good;
        std::error_code ec;
        fs::remove(ru, ec);
        if (!c.file.empty())
            testdata::writeFile(ru, c.file);
        if (!c.address.empty())
            doc["filename_RU"] = c.address;
        doc["xxhash_RU"] = c.listTheFilesHash && !c.file.empty() ? testdata::hashOf(c.file)
                                                                 : testdata::hashOf(ruPatch) + 1;
        setManifest(doc);
        const ToolRun r = verify();
        EXPECT_EQ(r.exitCode, 1) << r.out;
        std::string ruLine;
        for (std::size_t at = 0, next; at < r.out.size(); at = next + 1) {
            next = r.out.find('\n', at);
            if (next == std::string::npos)
                next = r.out.size();
            if (r.out.compare(at, 3, "ru ") == 0)
                ruLine = r.out.substr(at, next - at);
        }
        EXPECT_TRUE(contains(ruLine, "ru (Russian): FAULT: ")) << r.out;
        EXPECT_TRUE(contains(ruLine, c.says)) << ruLine;
        EXPECT_TRUE(contains(r.out, "en (Human English): ok")) << r.out;
        EXPECT_EQ(testdata::readFile(original), source);
    }
    testdata::writeFile(ru, ruPatch);

    // The game hashes the patcher judges a player's game by must be the patch's own; an older
    // manifest without them passes, with a note.
    for (const char* key : {"sourcexxhash_RU", "resultxxhash_RU"}) {
        SCOPED_TRACE(key);
        nlohmann::json doc = good;
        doc[key] = doc[key].get<std::uint64_t>() ^ 1;
        setManifest(doc);
        const ToolRun wrong = verify();
        EXPECT_EQ(wrong.exitCode, 1) << wrong.out;
        EXPECT_TRUE(contains(wrong.out, "ru (Russian): FAULT: \"" + std::string(key) + "\" is "))
            << wrong.out;
        doc[key] = "12";
        setManifest(doc);
        EXPECT_EQ(verify().exitCode, 1);
    }
    nlohmann::json older = good;
    older.erase("sourcexxhash_RU");
    older.erase("resultxxhash_RU");
    setManifest(older);
    const ToolRun withoutHashes = verify();
    EXPECT_EQ(withoutHashes.exitCode, 0) << withoutHashes.out;
    EXPECT_TRUE(contains(withoutHashes.out, "ru (Russian): note: \"sourcexxhash_RU\""))
        << withoutHashes.out;
    EXPECT_TRUE(contains(withoutHashes.out, "ru (Russian): ok")) << withoutHashes.out;

    // A manifest the patcher can't read at all.
    testdata::writeFile(manifest, asBytes(ourversion::json("{\"version\": @VERSION@,")));
    const ToolRun broken = verify();
    EXPECT_EQ(broken.exitCode, 1);
    EXPECT_TRUE(contains(broken.err, "not a manifest")) << broken.err;
    // No whole-number version: the patcher would end at once.
    nlohmann::json doc = good;
    doc["version"] = static_cast<double>(ourversion::number());
    setManifest(doc);
    const ToolRun floatVersion = verify();
    EXPECT_EQ(floatVersion.exitCode, 1);
    EXPECT_TRUE(contains(floatVersion.out, "version: FAULT")) << floatVersion.out;
}

} // namespace

namespace {

std::string firstLine(const std::string& text)
{
    return text.substr(0, text.find('\n'));
}

} // namespace

// A signed release from the key to the check: keygen, manifest --sign, verify --key; every fault
// of a signed release fails verify with a line that says which.
TEST_F(Release, SignedReleaseFromKeyToVerify)
{
    const fs::path key = dir / "keys" / "release.key";
    fs::create_directories(key.parent_path());
    const ToolRun made = tool({"keygen", "-o", u8(key)});
    ASSERT_EQ(made.exitCode, 0) << made.err;
    const std::string publicKey = firstLine(made.out);
    EXPECT_EQ(publicKey.size(), 44u) << made.out;
    EXPECT_EQ(textOf(dir / "keys" / "release.key.pub"), publicKey + "\n");
    EXPECT_EQ(textOf(key).rfind("-----BEGIN PRIVATE KEY-----", 0), 0u);
#ifndef _WIN32
    EXPECT_EQ(fs::status(key).permissions() & fs::perms::all,
              fs::perms::owner_read | fs::perms::owner_write);
#endif
    // A key is never written over.
    const std::string secretBefore = textOf(key);
    const ToolRun again = tool({"keygen", "-o", u8(key)});
    EXPECT_EQ(again.exitCode, 1);
    EXPECT_TRUE(contains(again.err, "never written over")) << again.err;
    EXPECT_EQ(textOf(key), secretBefore);
    EXPECT_EQ(textOf(dir / "keys" / "release.key.pub"), publicKey + "\n");

    const ToolRun unsignedSerial =
        tool({"manifest", "--version", ourversion::text(), "--serial", "5", "-o", u8(manifest)});
    EXPECT_EQ(unsignedSerial.exitCode, 2) << unsignedSerial.err;

    const std::vector<std::string> signArgs = {
        "manifest",
        "--version",
        ourversion::text(),
        "--language",
        "en=http://127.0.0.1:8080/files/patch_EN.data," + u8(dir / "release" / "patch_EN.data"),
        "--language",
        "ru=http://127.0.0.1:8080/files/patch_RU.data," + u8(dir / "release" / "patch_RU.data"),
        "-o",
        u8(manifest),
        "--sign",
        u8(key),
        "--serial",
        "77",
        "--valid-days",
        "30"};
    const ToolRun signedRun = tool(signArgs);
    ASSERT_EQ(signedRun.exitCode, 0) << signedRun.err;
    const nlohmann::json doc = manifestJson();
    EXPECT_EQ(doc["serial"], 77);
    ASSERT_TRUE(doc["expires"].is_string());
    const auto expires = qdt::parseUtc(doc["expires"].get<std::string>());
    ASSERT_TRUE(expires);
    const auto now = std::chrono::duration_cast<std::chrono::seconds>(
                         std::chrono::system_clock::now().time_since_epoch())
                         .count();
    EXPECT_NEAR(static_cast<double>(*expires - now), 30.0 * 86400, 600);
    for (const char* suffix : {"EN", "RU"}) {
        const Bytes file =
            testdata::readFile(dir / "release" / ("patch_" + std::string(suffix) + ".data"));
        EXPECT_EQ(doc["sha256_" + std::string(suffix)],
                  qdt::toHex(qdt::sha256(file.data(), file.size())));
    }
    fs::path signature = manifest;
    signature += ".sig";
    EXPECT_EQ(textOf(signature).size(), 89u);

    const fs::path pub = dir / "keys" / "release.key.pub";
    auto verifyWith = [&](const fs::path& keyFile) {
        return tool({"verify", u8(manifest), "--original", u8(original), "--files",
                     u8(dir / "release"), "--key", u8(keyFile)});
    };
    const ToolRun good = verifyWith(pub);
    EXPECT_EQ(good.exitCode, 0) << good.out << good.err;
    for (const std::string& line : std::vector<std::string>{
             "signature: ok\n", "serial: 77, signed " + doc["signed"].get<std::string>() + "\n",
             "expires: " + doc["expires"].get<std::string>() + ": ok\n",
             std::string("ru (Russian): ok")})
        EXPECT_TRUE(contains(good.out, line)) << line << "\n" << good.out;

    // Another key's public half does not verify it.
    const ToolRun otherKey = tool({"keygen", "-o", u8(dir / "keys" / "other.key")});
    ASSERT_EQ(otherKey.exitCode, 0);
    const ToolRun wrongKey = verifyWith(dir / "keys" / "other.key.pub");
    EXPECT_EQ(wrongKey.exitCode, 1);
    EXPECT_TRUE(contains(wrongKey.out, "signature: FAULT")) << wrongKey.out;

    // One byte of the manifest changed after signing.
    const std::string signedText = textOf(manifest);
    std::string changed = signedText;
    changed[changed.find("77")] = '8';
    testdata::writeFile(manifest, asBytes(changed));
    const ToolRun flipped = verifyWith(pub);
    EXPECT_EQ(flipped.exitCode, 1);
    EXPECT_TRUE(contains(flipped.out, "signature: FAULT: it is not signed")) << flipped.out;
    testdata::writeFile(manifest, asBytes(signedText));

    // A patch swapped for one with the same XXH64 but other bytes.
    const fs::path ru = dir / "release" / "patch_RU.data";
    const Bytes ruPatch = testdata::readFile(ru);
    testdata::writeFile(ru, testdata::xxh64Twin(ruPatch));
    const ToolRun twin = verifyWith(pub);
    EXPECT_EQ(twin.exitCode, 1);
    EXPECT_TRUE(contains(twin.out, "ru (Russian): FAULT: patch_RU.data has the SHA-256"))
        << twin.out;
    EXPECT_TRUE(contains(twin.out, "en (Human English): ok")) << twin.out;
    testdata::writeFile(ru, ruPatch);

    // No signature beside the manifest.
    ASSERT_TRUE(fs::remove(signature));
    const ToolRun noSignature = verifyWith(pub);
    EXPECT_EQ(noSignature.exitCode, 1);
    EXPECT_TRUE(contains(noSignature.out, "signature: FAULT")) << noSignature.out;

    // Signing never writes over the key itself.
    const ToolRun overKey =
        tool({"manifest", "--version", ourversion::text(), "-o", u8(key), "--sign", u8(key)});
    EXPECT_EQ(overKey.exitCode, 1);
    EXPECT_EQ(textOf(key), secretBefore);
}

namespace {

// A release key made by the tool, for the tests of signed releases below.
class SignedRelease : public Release
{
protected:
    void SetUp() override
    {
        Release::SetUp();
        fs::create_directories(key.parent_path());
        const ToolRun made = tool({"keygen", "-o", u8(key)});
        ASSERT_EQ(made.exitCode, 0) << made.err;
    }
    ToolRun sign(const std::vector<std::string>& options)
    {
        std::vector<std::string> args = {"manifest",
                                         "--version",
                                         ourversion::text(),
                                         "--language",
                                         "en=http://127.0.0.1:8080/files/patch_EN.data," +
                                             u8(dir / "release" / "patch_EN.data"),
                                         "-o",
                                         u8(manifest),
                                         "--sign",
                                         u8(key)};
        args.insert(args.end(), options.begin(), options.end());
        return tool(args);
    }
    ToolRun verifyWithKey()
    {
        return tool({"verify", u8(manifest), "--original", u8(original), "--files",
                     u8(dir / "release"), "--key", u8(publicKey)});
    }
    // `text` as the manifest, signed with the release key as the tool signs.
    void writeSigned(const std::string& text)
    {
        testdata::writeFile(manifest, asBytes(text));
        auto secret = qdt::SecretKey::fromPem(textOf(key));
        ASSERT_TRUE(secret.ok()) << secret.status.detail;
        const auto signature =
            secret.value.sign(reinterpret_cast<const unsigned char*>(text.data()), text.size());
        ASSERT_TRUE(signature.ok());
        testdata::writeFile(
            signatureFile,
            asBytes(qdt::base64Encode(signature.value.data(), signature.value.size()) + "\n"));
    }
    static std::int64_t secondsNow()
    {
        return std::chrono::duration_cast<std::chrono::seconds>(
                   std::chrono::system_clock::now().time_since_epoch())
            .count();
    }
    static std::size_t lineCount(const std::string& text)
    {
        return static_cast<std::size_t>(std::count(text.begin(), text.end(), '\n'));
    }

    const fs::path key = dir / "keys" / "release.key";
    const fs::path publicKey = dir / "keys" / "release.key.pub";
    const fs::path signatureFile = dir / "release" / "patch.json.sig";
};

// A signed release never gets a lower number than the release it replaces unless the publisher
// asks for it: every player who saw that one would refuse it. A refusal leaves the manifest and
// its signature as they were, byte for byte; what passes is written and signed, with its signing
// time.
TEST_F(SignedRelease, SerialIsHeldToTheReleaseItReplaces)
{
    const std::string max = std::to_string(qdt::kMaxSerial);
    const std::string earlierSignature = "the earlier release's signature\n";
    struct Case
    {
        std::string what;
        std::string earlier; // the manifest already there (empty: none)
        std::vector<std::string> options;
        int exitCode;
        std::string says;          // on standard error, "" when nothing may be said there
        std::uint64_t serial = 0;  // written when it passes (0: the time now)
        bool saysHowToGoOn = true; // a refusal's second line
    };
    const Case cases[] = {
        {"no earlier manifest", "", {"--serial", "5"}, 0, "", 5},
        {"the highest serial, no earlier manifest", "", {"--serial", max}, 0, "", qdt::kMaxSerial},
        {"earlier unsigned manifest", "{\"version\": 4}\n", {"--serial", "5"}, 0, "", 5},
        {"earlier serial that is no number", "{\"serial\": \"1000\"}", {"--serial", "5"}, 0, "", 5},
        {"earlier file that is no manifest",
         "<html>",
         {"--serial", "5"},
         0,
         "not one JSON object: the new release number is compared with none",
         5},
        {"higher", "{\"serial\": 1000}", {"--serial", "1001"}, 0, "", 1001},
        {"the time now, higher", "{\"serial\": 1000}", {}, 0, "", 0},
        {"equal",
         "{\"serial\": 1000}",
         {"--serial", "1000"},
         0,
         "warning: release 1000 has the same number as the one in",
         1000},
        {"lower",
         "{\"serial\": 1000}",
         {"--serial", "999"},
         1,
         "release 999 is lower than release 1000 in " + u8(manifest) +
             ", the manifest it replaces: players who saw release 1000 refuse every lower one"},
        {"zero", "{\"serial\": 1}", {"--serial", "0"}, 1, "release 0 is lower than release 1"},
        {"the time now, lower (a release signed with a clock ahead)",
         "{\"serial\": 9000000000000}",
         {},
         1,
         "(the default, the time in seconds) is lower than release 9000000000000"},
        {"earlier serial above the range (written by hand)",
         "{\"serial\": 18446744073709551615}",
         {"--serial", max},
         1,
         "No higher number fits"},
        {"lower, allowed",
         "{\"serial\": 1000}",
         {"--serial", "999", "--allow-lower-serial"},
         0,
         "warning: release 999 is lower than release 1000",
         999},
        {"the time now, lower, allowed",
         "{\"serial\": 9000000000000}",
         {"--allow-lower-serial"},
         0,
         "warning: release ",
         0},
        {"higher, allowed",
         "{\"serial\": 1000}",
         {"--allow-lower-serial", "--serial", "2000"},
         0,
         "",
         2000},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        std::error_code ec;
        fs::remove(manifest, ec);
        fs::remove(signatureFile, ec);
        if (!c.earlier.empty()) {
            testdata::writeFile(manifest, asBytes(c.earlier));
            testdata::writeFile(signatureFile, asBytes(earlierSignature));
        }
        const auto namesBefore = namesIn(dir / "release");
        const std::int64_t before = secondsNow();
        const ToolRun r = sign(c.options);
        const std::int64_t after = secondsNow();
        EXPECT_EQ(r.exitCode, c.exitCode) << r.err;
        if (c.says.empty())
            EXPECT_EQ(r.err, "");
        else
            EXPECT_TRUE(contains(r.err, c.says)) << r.err;
        if (c.exitCode != 0) {
            // What and why, then how to go on.
            EXPECT_EQ(lineCount(r.err), 2u) << r.err;
            EXPECT_TRUE(contains(r.err, "\nGive --serial 1001 or higher") ||
                        contains(r.err, "\nGive --serial 9000000000001 or higher") ||
                        contains(r.err, "\nGive --serial 2 or higher") ||
                        contains(r.err, "\nNo higher number fits"))
                << r.err;
            EXPECT_TRUE(contains(r.err, "--allow-lower-serial")) << r.err;
            EXPECT_EQ(textOf(manifest), c.earlier);
            EXPECT_EQ(textOf(signatureFile), earlierSignature);
            EXPECT_EQ(namesIn(dir / "release"), namesBefore);
            EXPECT_EQ(r.out, "");
            continue;
        }
        const nlohmann::json doc = manifestJson();
        ASSERT_TRUE(doc.is_object()) << textOf(manifest);
        ASSERT_TRUE(doc["serial"].is_number_unsigned()) << doc.dump();
        if (c.serial != 0) {
            EXPECT_EQ(doc["serial"].get<std::uint64_t>(), c.serial);
        } else {
            EXPECT_GE(doc["serial"].get<std::uint64_t>(), static_cast<std::uint64_t>(before));
            EXPECT_LE(doc["serial"].get<std::uint64_t>(), static_cast<std::uint64_t>(after));
        }
        // Signed when it was written, as "expires" is written.
        ASSERT_TRUE(doc["signed"].is_string()) << doc.dump();
        const auto signedAt = qdt::parseUtc(doc["signed"].get<std::string>());
        ASSERT_TRUE(signedAt) << doc.dump();
        EXPECT_GE(*signedAt, before);
        EXPECT_LE(*signedAt, after);
        const ToolRun verified = verifyWithKey();
        EXPECT_EQ(verified.exitCode, 0) << verified.out;
        EXPECT_TRUE(contains(verified.out, "serial: " + doc["serial"].dump() + ", signed " +
                                               doc["signed"].get<std::string>() + "\n"))
            << verified.out;
    }

#ifndef _WIN32
    // A link under the manifest's name is not read through: said, and compared with nothing.
    fs::remove(manifest);
    testdata::writeFile(dir / "elsewhere.json", asBytes("{\"serial\": 1000}"));
    fs::create_symlink(dir / "elsewhere.json", manifest);
    const ToolRun throughLink = sign({"--serial", "5"});
    EXPECT_EQ(throughLink.exitCode, 0) << throughLink.err;
    EXPECT_TRUE(contains(throughLink.err, "can't be read")) << throughLink.err;
    EXPECT_EQ(textOf(dir / "elsewhere.json"), "{\"serial\": 1000}");
#endif
}

// One range of serials, up to 18 digits: manifest refuses
// any other on its command line, and verify names a signed release with another as a fault.
TEST_F(SignedRelease, SerialsOutsideTheRange)
{
    testdata::writeFile(manifest, asBytes("previous"));
    for (const std::string given : {"1000000000000000000", "18446744073709551615",
                                    "99999999999999999999", "-1", "1e3", "0x10", "", " 5"}) {
        SCOPED_TRACE(given);
        const ToolRun r = sign({"--serial", given});
        EXPECT_EQ(r.exitCode, 2);
        EXPECT_EQ(lineCount(r.err), 2u) << r.err;
        EXPECT_TRUE(contains(r.err, "--serial takes a whole number from 0 to 999999999999999999, "
                                    "not \"" +
                                        given + "\"\n"))
            << r.err;
        EXPECT_EQ(textOf(manifest), "previous");
        EXPECT_FALSE(fs::exists(signatureFile));
    }

    const std::string head = ourversion::json("{\"version\": @VERSION@, \"serial\": ");
    struct Case
    {
        std::string serial; // as the manifest writes it
        bool inRange;
    };
    for (const Case& c :
         {Case{"999999999999999999", true}, Case{"0", true}, Case{"9007199254740993", true},
          Case{"1000000000000000000", false}, Case{"18446744073709551615", false},
          Case{"-1", false}, Case{"1.5", false}, Case{"1e3", false}, Case{"\"7\"", false}}) {
        SCOPED_TRACE(c.serial);
        writeSigned(head + c.serial + "}\n");
        const ToolRun r = verifyWithKey();
        EXPECT_TRUE(contains(r.out, "signature: ok\n")) << r.out;
        if (c.inRange) {
            EXPECT_EQ(r.exitCode, 0) << r.out;
            EXPECT_TRUE(contains(r.out, "serial: " + c.serial + "\n")) << r.out;
        } else {
            EXPECT_EQ(r.exitCode, 1) << r.out;
            EXPECT_TRUE(contains(r.out, "serial: FAULT: its release number (\"serial\") is not a "
                                        "whole number from 0 to 999999999999999999\n"))
                << r.out;
        }
    }
    // A signing time verify can't read is said, and fails nothing: players refuse nothing for it.
    writeSigned(head + "12, \"signed\": \"yesterday\"}\n");
    const ToolRun badTime = verifyWithKey();
    EXPECT_EQ(badTime.exitCode, 0) << badTime.out;
    EXPECT_TRUE(contains(badTime.out, "serial: 12 (note: \"signed\" is not a UTC time"))
        << badTime.out;
}

// verify reads the signature from the file beside the manifest: each of its faults names that
// file and says how to make it again, and none blames a server.
TEST_F(SignedRelease, SignatureFileFaultsNameTheFile)
{
    ASSERT_EQ(sign({}).exitCode, 0);
    const std::string name = u8(signatureFile);
    const std::string signAgain =
        "sign the manifest again with quen-dara-patch manifest --sign KEY";
    struct Case
    {
        std::string what;
        std::optional<std::string> signature; // the file's text; none: no file
        std::string says;
    };
    const Case cases[] = {
        {"empty", std::string(), name + " is empty: " + signAgain},
        {"blank", std::string(" \n\n"), name + " is empty: " + signAgain},
        {"missing", std::nullopt, name + " is missing beside the manifest: " + signAgain},
        {"not base64", std::string("%%%%\n"), name + " is not a signature"},
        {"too short", std::string("AAAA\n"), name + " is not a signature"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        std::error_code ec;
        fs::remove(signatureFile, ec);
        if (c.signature)
            testdata::writeFile(signatureFile, asBytes(*c.signature));
        const ToolRun r = verifyWithKey();
        EXPECT_EQ(r.exitCode, 1) << r.out;
        EXPECT_TRUE(contains(r.out, "signature: FAULT: " + c.says)) << r.out;
        EXPECT_TRUE(contains(r.out, "manifest --sign")) << r.out;
        EXPECT_FALSE(contains(r.out, "server")) << r.out;
    }
}

} // namespace
