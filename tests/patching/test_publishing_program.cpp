// quen-dara-patch as a real process, for the players' program in a release and for the tool's own
// help: manifest lists the program with its size, SHA-256 and notes and refuses anything a patcher
// could not update itself from, writing nothing; verify names every fault of a listed program;
// each command's --help fits a terminal, and a wrong command line says so in two lines. Built for
// Linux and for Windows (run under Wine).
#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <cstdint>
#include <filesystem>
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
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>
#endif

#include "core/FileIo.h"
#include "core/ReleaseCrypto.h"
#include "core/SignedRelease.h"
#include "tests/patching/TempDir.h"
#include "tests/patching/ToolRun.h"
#include "tests/support/OurVersion.h"
#include "tests/support/TestData.h"

namespace fs = std::filesystem;
using testdata::Bytes;

namespace {

using namespace tooltest;

std::vector<std::string> linesOf(const std::string& text)
{
    std::vector<std::string> lines;
    for (std::size_t at = 0; at < text.size();) {
        std::size_t end = text.find('\n', at);
        if (end == std::string::npos)
            end = text.size();
        lines.push_back(text.substr(at, end - at));
        at = end + 1;
    }
    return lines;
}

// The line of `text` that starts with `start`; empty when there is none.
std::string lineStarting(const std::string& text, const std::string& start)
{
    for (const std::string& line : linesOf(text))
        if (line.compare(0, start.size(), start) == 0)
            return line;
    return {};
}

Bytes asBytes(const std::string& s)
{
    return Bytes(s.begin(), s.end());
}

void putLe32(Bytes& b, std::size_t at, std::uint32_t v)
{
    for (int i = 0; i < 4; ++i)
        b[at + i] = static_cast<unsigned char>(v >> (8 * i));
}

// As much of a Windows program as the tool looks at: "MZ", and at the offset the DOS header gives
// at 0x3C, "PE\0\0"; the rest is noise.
Bytes windowsProgram(std::size_t size, std::uint64_t seed, std::uint32_t peAt = 0x80)
{
    Bytes b = noise(size, seed);
    b[0] = 'M';
    b[1] = 'Z';
    putLe32(b, 0x3C, peAt);
    if (peAt + 4 <= size) {
        b[peAt] = 'P';
        b[peAt + 1] = 'E';
        b[peAt + 2] = 0;
        b[peAt + 3] = 0;
    }
    return b;
}

std::string sha256Hex(const Bytes& b)
{
    return qdt::toHex(qdt::sha256(b.data(), b.size()));
}

const std::string kWindows = qdt::kProgramPlatformWindows;
const std::string kProgramUrl = "https://files.example.org/quen/QuenDaraTranslation.exe";
// Cyrillic letters, a tab and line feeds: all a player's window shows as they are.
const std::string kNotes = u8"Что нового:\n\t- the window remembers its size\n";

// A release folder: the original archive, a patch for English and the players' program, and the
// manifest the tool writes.
class ProgramRelease : public ::testing::Test
{
protected:
    void SetUp() override
    {
        fs::create_directories(dir / "release");
        testdata::writeFile(original, source);
        testdata::writeFile(
            dir / "release" / "patch_EN.data",
            testdata::makePatch(source, testdata::translationEdits(source.size(), 20, 7)));
        testdata::writeFile(program, programBytes);
        testdata::writeFile(notes, asBytes(kNotes));
    }
    ToolRun tool(const std::vector<std::string>& args) { return runTool(args, dir.root()); }
    std::vector<std::string> manifestArgs(const std::vector<std::string>& extra = {})
    {
        std::vector<std::string> args = {"manifest", "--language",
                                         "en=http://127.0.0.1:8080/files/patch_EN.data," +
                                             u8(dir / "release" / "patch_EN.data"),
                                         "-o", u8(manifest)};
        args.insert(args.end(), extra.begin(), extra.end());
        return args;
    }
    std::vector<std::string> programArgs()
    {
        return {"--program", kWindows + "=" + kProgramUrl + "," + u8(program), "--notes",
                u8(notes)};
    }
    ToolRun verify(const std::vector<std::string>& extra = {})
    {
        std::vector<std::string> args = {"verify",     u8(manifest), "--original",
                                         u8(original), "--files",    u8(dir / "release")};
        args.insert(args.end(), extra.begin(), extra.end());
        return tool(args);
    }
    nlohmann::json manifestJson()
    {
        return nlohmann::json::parse(textOf(manifest), nullptr, false);
    }
    void setManifest(const nlohmann::json& doc)
    {
        testdata::writeFile(manifest, asBytes(doc.dump(4)));
    }

    TempDir dir{u8"программа"};
    const Bytes source = testdata::makeArchive(60000, 41);
    const Bytes programBytes = windowsProgram(30000, 5);
    const fs::path original = dir / "data.lpk";
    const fs::path program = dir / "release" / "QuenDaraTranslation.exe";
    const fs::path notes = dir / "notes.txt";
    const fs::path manifest = dir / "release" / "patch.json";
};

TEST_F(ProgramRelease, ManifestListsTheProgramWithItsSizeDigestAndNotes)
{
    // The same release without the program, to hold the other keys against.
    ASSERT_EQ(tool(manifestArgs()).exitCode, 0);
    const nlohmann::json without = manifestJson();

    const ToolRun r = tool(manifestArgs(programArgs()));
    ASSERT_EQ(r.exitCode, 0) << r.err;
    nlohmann::json doc = manifestJson();
    ASSERT_TRUE(doc.is_object()) << textOf(manifest);
    EXPECT_EQ(doc[qdt::programUrlKey(kWindows)], kProgramUrl);
    ASSERT_TRUE(doc[qdt::programSizeKey(kWindows)].is_number_unsigned()) << doc.dump();
    EXPECT_EQ(doc[qdt::programSizeKey(kWindows)].get<std::uint64_t>(), programBytes.size());
    const std::string digest = doc[qdt::programSha256Key(kWindows)].get<std::string>();
    EXPECT_EQ(digest, sha256Hex(programBytes));
    EXPECT_EQ(digest.size(), 64u);
    EXPECT_EQ(digest.find_first_not_of("0123456789abcdef"), std::string::npos) << digest;
    EXPECT_EQ(doc[qdt::kProgramNotesKey], kNotes);
    EXPECT_TRUE(contains(r.out, "1 language, the program for windows")) << r.out;
    // Unsigned, no patcher offers it: the publisher is told.
    EXPECT_TRUE(contains(r.err, "signed")) << r.err;

    // Everything a patcher without this reads is as it was.
    for (const std::string& key :
         {qdt::programUrlKey(kWindows), qdt::programSizeKey(kWindows),
          qdt::programSha256Key(kWindows), std::string(qdt::kProgramNotesKey)})
        doc.erase(key);
    EXPECT_EQ(doc, without);

    // Without --notes there are no notes; notes of exactly the bound are taken whole.
    ASSERT_EQ(tool(manifestArgs({"--program", kWindows + "=" + kProgramUrl + "," + u8(program)}))
                  .exitCode,
              0);
    EXPECT_FALSE(manifestJson().contains(qdt::kProgramNotesKey)) << textOf(manifest);
    const std::string longest(qdt::kMaxProgramNotesBytes, 'n');
    testdata::writeFile(notes, asBytes(longest));
    const ToolRun atTheBound = tool(manifestArgs(programArgs()));
    ASSERT_EQ(atTheBound.exitCode, 0) << atTheBound.err;
    EXPECT_EQ(manifestJson()[qdt::kProgramNotesKey], longest);

    // A byte order mark before the text, as Notepad writes one, marks the file: the notes are
    // the text after it.
    testdata::writeFile(notes, asBytes("\xEF\xBB\xBF" + kNotes));
    const ToolRun marked = tool(manifestArgs(programArgs()));
    ASSERT_EQ(marked.exitCode, 0) << marked.err;
    EXPECT_EQ(manifestJson()[qdt::kProgramNotesKey], kNotes);
}

// Signed, the program's keys are signed with the rest: verify with the key passes, and a size
// changed after signing breaks the signature.
TEST_F(ProgramRelease, SignedManifestSignsTheProgramsKeys)
{
    const fs::path key = dir / "release.key";
    ASSERT_EQ(tool({"keygen", "-o", u8(key)}).exitCode, 0);
    const ToolRun r = tool(manifestArgs(
        {"--program", kWindows + "=" + kProgramUrl + "," + u8(program), "--sign", u8(key)}));
    ASSERT_EQ(r.exitCode, 0) << r.err;
    EXPECT_FALSE(contains(r.err, "signed")) << r.err;
    const nlohmann::json doc = manifestJson();
    EXPECT_EQ(doc[qdt::programSizeKey(kWindows)], programBytes.size());
    EXPECT_EQ(doc[qdt::programSha256Key(kWindows)], sha256Hex(programBytes));

    const std::vector<std::string> withKey = {"--key", u8(dir / "release.key.pub")};
    const ToolRun good = verify(withKey);
    EXPECT_EQ(good.exitCode, 0) << good.out << good.err;
    EXPECT_TRUE(contains(good.out, "signature: ok\n")) << good.out;
    EXPECT_TRUE(contains(good.out, "program windows: ok: QuenDaraTranslation.exe")) << good.out;

    std::string text = textOf(manifest);
    const std::string size = std::to_string(programBytes.size());
    const auto at = text.find("\"" + qdt::programSizeKey(kWindows) + "\": " + size);
    ASSERT_NE(at, std::string::npos) << text;
    text.replace(text.find(size, at), size.size(), std::to_string(programBytes.size() + 1));
    testdata::writeFile(manifest, asBytes(text));
    const ToolRun changed = verify(withKey);
    EXPECT_EQ(changed.exitCode, 1);
    EXPECT_TRUE(contains(changed.out, "signature: FAULT")) << changed.out;
}

// Whatever is wrong with the program or its notes: refused with why, and nothing written: the
// manifest already there stays as it was, and no signature or other file appears.
TEST_F(ProgramRelease, ManifestRefusalsWriteNothing)
{
    testdata::writeFile(manifest, asBytes("previous"));
    const fs::path other = dir / "other";
    fs::create_directories(other / "folder.exe");
    testdata::writeFile(other / "page.exe", asBytes("<html>not found</html>"));
    testdata::writeFile(other / "empty.exe", {});
    Bytes noPe = windowsProgram(4000, 6);
    noPe[0x80] = 'X';
    testdata::writeFile(other / "no-pe.exe", noPe);
    testdata::writeFile(other / "pe-past-the-end.exe", windowsProgram(4000, 7, 3998));
    testdata::writeFile(other / "cut.exe", asBytes("MZ\x90"));
    testdata::writeFile(other / "long.txt",
                        asBytes(std::string(qdt::kMaxProgramNotesBytes + 1, 'n')));
    testdata::writeFile(other / "huge.txt", noise(100000, 8));
    testdata::writeFile(other / "escape.txt", asBytes("New:\n\x1b[31mred\x1b[0m\n"));
    testdata::writeFile(other / "crlf.txt", asBytes("New:\r\nmore\r\n"));
    testdata::writeFile(other / "c1.txt", asBytes("New: \xC2\x85 next line\n"));
    testdata::writeFile(other / "latin1.txt", asBytes("Nouveaut\xE9s\n"));
    testdata::writeFile(other / "overlong.txt", asBytes("a\xC0\xAF"
                                                        "b\n"));
    testdata::writeFile(other / "surrogate.txt", asBytes("a\xED\xA0\x80"
                                                         "b\n"));
    testdata::writeFile(other / "cut-letter.txt", asBytes("\xD0\x9F\xD1"));
    testdata::writeFile(other / "two-marks.txt", asBytes("\xEF\xBB\xBF\xEF\xBB\xBFNew\n"));
    testdata::writeFile(other / "empty.txt", {});
    testdata::writeFile(other / "blank.txt", asBytes(" \n\t\n"));
#ifndef _WIN32
    ASSERT_EQ(::mkfifo((other / "fifo.exe").c_str(), 0600), 0);
    ASSERT_EQ(::mkfifo((other / "fifo.txt").c_str(), 0600), 0);
#endif

    const std::string good = kWindows + "=" + kProgramUrl + "," + u8(program);
    auto programFrom = [&](const fs::path& file) {
        return std::vector<std::string>{"--program", kWindows + "=" + kProgramUrl + "," + u8(file)};
    };
    auto notesFrom = [&](const std::string& name) {
        return std::vector<std::string>{"--program", good, "--notes", u8(other / name)};
    };
    struct Case
    {
        std::string what;
        std::vector<std::string> args;
        int exitCode; // 2: the command line, 1: what it names
        std::string says;
    };
    std::vector<Case> cases = {
        {"unknown platform",
         {"--program", "linux=" + kProgramUrl + "," + u8(program)},
         2,
         "the platforms are windows"},
        {"no platform", {"--program", kProgramUrl + "," + u8(program)}, 2, "PLATFORM=URL,FILE"},
        {"program twice with another file",
         {"--program", good, "--program", "WINDOWS=http://h/Q.exe," + u8(notes)},
         2,
         "different files"},
        {"program twice at one address",
         {"--program", good, "--program", "WINDOWS=" + kProgramUrl + "," + u8(program)},
         2,
         "twice at the address"},
        {"ftp address", {"--program", "windows=ftp://h/Q.exe," + u8(program)}, 1, "http"},
        {"address with a blank",
         {"--program", "windows=http://h/Q D.exe," + u8(program)},
         1,
         "blank"},
        {"address ends in a folder",
         {"--program", "windows=http://h/files/," + u8(program)},
         1,
         "file name"},
        {"address names a device",
         {"--program", "windows=http://h/aux.exe," + u8(program)},
         1,
         "device"},
        {"missing file", programFrom(other / "missing.exe"), 1, "missing.exe"},
        {"folder as the program", programFrom(other / "folder.exe"), 1, "not a regular file"},
        {"a web page", programFrom(other / "page.exe"), 1, "does not start with \"MZ\""},
        {"empty file", programFrom(other / "empty.exe"), 1, "is empty"},
        {"MZ cut off", programFrom(other / "cut.exe"), 1, "cut off"},
        {"MZ without PE", programFrom(other / "no-pe.exe"), 1, "no \"PE\" header"},
        {"PE header past the end", programFrom(other / "pe-past-the-end.exe"), 1,
         "no \"PE\" header"},
        {"manifest over the program", {"--program", good, "-o", u8(program)}, 1, "overwrite"},
        {"notes too long", notesFrom("long.txt"), 1, "more than the 2000 bytes"},
        {"notes far too long", notesFrom("huge.txt"), 1, "more than the 2000 bytes"},
        {"notes with an escape", notesFrom("escape.txt"), 1, "control character U+001B (line 2)"},
        {"notes with carriage returns", notesFrom("crlf.txt"), 1, "carriage return"},
        {"notes with a C1 control", notesFrom("c1.txt"), 1, "control character U+0085"},
        {"notes in Latin-1", notesFrom("latin1.txt"), 1, "not UTF-8"},
        {"notes with an over-long letter", notesFrom("overlong.txt"), 1, "not UTF-8"},
        {"notes with a surrogate", notesFrom("surrogate.txt"), 1, "not UTF-8"},
        {"notes ending inside a letter", notesFrom("cut-letter.txt"), 1, "not UTF-8"},
        {"notes with a second byte order mark", notesFrom("two-marks.txt"), 1, "byte order mark"},
        {"empty notes", notesFrom("empty.txt"), 1, "empty"},
        {"blank notes", notesFrom("blank.txt"), 1, "no text"},
        {"missing notes", notesFrom("missing.txt"), 1, "missing.txt"},
        {"notes without a program", {"--notes", u8(notes)}, 2, "--program"},
        {"notes twice",
         {"--program", good, "--notes", u8(notes), "--notes", u8(notes)},
         2,
         "twice"},
    };
#ifndef _WIN32
    cases.push_back(
        {"FIFO as the program", programFrom(other / "fifo.exe"), 1, "not a regular file"});
    cases.push_back({"FIFO as the notes", notesFrom("fifo.txt"), 1, "not a regular file"});
#endif
    const std::set<std::string> before = namesIn(dir / "release");
    const std::set<std::string> othersBefore = namesIn(other);
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        const ToolRun r = tool(manifestArgs(c.args));
        EXPECT_EQ(r.exitCode, c.exitCode) << r.err;
        EXPECT_TRUE(contains(r.err, c.says)) << r.err;
        EXPECT_EQ(r.out, "");
        EXPECT_EQ(textOf(manifest), "previous");
        EXPECT_EQ(testdata::readFile(program), programBytes);
        EXPECT_EQ(namesIn(dir / "release"), before);
        EXPECT_EQ(namesIn(other), othersBefore);
    }
}

TEST_F(ProgramRelease, VerifyPassesAReleaseWithAProgram)
{
    ASSERT_EQ(tool(manifestArgs(programArgs())).exitCode, 0);
    const ToolRun r = verify();
    EXPECT_EQ(r.exitCode, 0) << r.out << r.err;
    EXPECT_TRUE(contains(r.out, "en (Human English): ok: patch_EN.data")) << r.out;
    EXPECT_EQ(lineStarting(r.out, "program windows:"),
              "program windows: ok: QuenDaraTranslation.exe, " +
                  std::to_string(programBytes.size()) + " bytes")
        << r.out;

    // The program given again at another address: a mirror, listed after the first and held
    // to the address rule by verify.
    const std::string mirror = "http://127.0.0.1:9/QuenDaraTranslation.exe";
    ASSERT_EQ(tool(manifestArgs({"--program", kWindows + "=" + kProgramUrl + "," + u8(program),
                                 "--program", kWindows + "=" + mirror + "," + u8(program)}))
                  .exitCode,
              0);
    nlohmann::json doc = manifestJson();
    EXPECT_EQ(doc[qdt::programUrlKey(kWindows)], kProgramUrl);
    EXPECT_EQ(doc[qdt::programMirrorsKey(kWindows)], nlohmann::json::array({mirror}));
    const ToolRun mirrored = verify();
    EXPECT_EQ(mirrored.exitCode, 0) << mirrored.out;
    EXPECT_EQ(lineStarting(mirrored.out, "program windows:"),
              "program windows: ok: QuenDaraTranslation.exe, " +
                  std::to_string(programBytes.size()) + " bytes, 1 more address")
        << mirrored.out;
    doc[qdt::programMirrorsKey(kWindows)] = nlohmann::json::array({"file:///c:/Q.exe"});
    setManifest(doc);
    const ToolRun unfetchable = verify();
    EXPECT_EQ(unfetchable.exitCode, 1) << unfetchable.out;
    EXPECT_TRUE(contains(lineStarting(unfetchable.out, "program windows:"), "FAULT"))
        << unfetchable.out;

    // A release without a program says so, as for a language left out.
    ASSERT_EQ(tool(manifestArgs()).exitCode, 0);
    const ToolRun without = verify();
    EXPECT_EQ(without.exitCode, 0) << without.out;
    EXPECT_EQ(lineStarting(without.out, "program windows:"), "program windows: not listed")
        << without.out;
}

// Each fault of a listed program fails verify with its line naming it; the languages still pass.
TEST_F(ProgramRelease, VerifyNamesEachFaultOfTheProgram)
{
    ASSERT_EQ(tool(manifestArgs(programArgs())).exitCode, 0);
    const nlohmann::json good = manifestJson();
    const std::string sizeKey = qdt::programSizeKey(kWindows);
    const std::string digestKey = qdt::programSha256Key(kWindows);
    const std::string urlKey = qdt::programUrlKey(kWindows);
    const std::string notesKey = qdt::kProgramNotesKey;
    const Bytes sameSizeOtherBytes = windowsProgram(programBytes.size(), 6);
    const Bytes page = asBytes("<html>not found</html>");
    const std::string otherDigest = sha256Hex(sameSizeOtherBytes);

    struct Case
    {
        std::string what;
        Bytes file;                   // the program as uploaded (empty: missing)
        bool listTheFilesOwn = false; // size and SHA-256 of `file` go into the manifest
        std::vector<std::pair<std::string, nlohmann::json>> set; // then these keys ...
        std::vector<std::string> erase;                          // ... and these go
        std::string says;
    };
    const Case cases[] = {
        {"wrong size",
         programBytes,
         false,
         {{sizeKey, programBytes.size() + 1}},
         {},
         "is " + std::to_string(programBytes.size()) + " bytes, the manifest lists"},
        {"wrong digest", programBytes, false, {{digestKey, otherDigest}}, {}, "has the SHA-256"},
        {"other bytes of the same size", sameSizeOtherBytes, false, {}, {}, "has the SHA-256"},
        {"missing file", {}, false, {}, {}, "QuenDaraTranslation.exe is missing from"},
        {"not a program", page, true, {}, {}, "does not start with \"MZ\""},
        {"size as text",
         programBytes,
         false,
         {{sizeKey, std::to_string(programBytes.size())}},
         {},
         "\"" + sizeKey + "\" is missing or not a whole number"},
        {"size negative", programBytes, false, {{sizeKey, -1}}, {}, "not a whole number"},
        {"size a fraction", programBytes, false, {{sizeKey, 1.5}}, {}, "not a whole number"},
        {"size missing", programBytes, false, {}, {sizeKey}, "not a whole number"},
        {"size beyond what a patcher downloads",
         programBytes,
         false,
         {{sizeKey, qdt::kMaxProgramBytes + 1}},
         {},
         "more than"},
        {"digest missing",
         programBytes,
         false,
         {},
         {digestKey},
         "\"" + digestKey + "\" is missing or not 64 hexadecimal digits"},
        {"digest cut short",
         programBytes,
         false,
         {{digestKey, otherDigest.substr(1)}},
         {},
         "not 64 hexadecimal digits"},
        {"digest as a number",
         programBytes,
         false,
         {{digestKey, 12}},
         {},
         "not 64 hexadecimal digits"},
        {"address the patcher won't fetch",
         programBytes,
         false,
         {{urlKey, "ftp://h/QuenDaraTranslation.exe"}},
         {},
         "would not fetch"},
        {"address naming a device",
         programBytes,
         false,
         {{urlKey, "http://h/CON.exe"}},
         {},
         "device"},
        {"address naming the parent folder",
         programBytes,
         false,
         {{urlKey, "http://h/q/.."}},
         {},
         "\"..\""},
        {"notes with a control character",
         programBytes,
         false,
         {{notesKey, "new\x07 things"}},
         {},
         "control character U+0007"},
        {"notes too long",
         programBytes,
         false,
         {{notesKey, std::string(qdt::kMaxProgramNotesBytes + 1, 'n')}},
         {},
         "more than the"},
        {"notes not a text", programBytes, false, {{notesKey, 5}}, {}, "not a text"},
        {"notes starting with a byte order mark",
         programBytes,
         false,
         {{notesKey, "\xEF\xBB\xBFNew"}},
         {},
         "byte order mark"},
        {"notes without a program", programBytes, false, {}, {urlKey}, "no program"},
    };
    const fs::path file = program;
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        std::error_code ec;
        fs::remove(file, ec);
        if (!c.file.empty())
            testdata::writeFile(file, c.file);
        nlohmann::json doc = good;
        if (c.listTheFilesOwn) {
            doc[sizeKey] = c.file.size();
            doc[digestKey] = sha256Hex(c.file);
        }
        for (const auto& [key, value] : c.set)
            doc[key] = value;
        for (const auto& key : c.erase)
            doc.erase(key);
        setManifest(doc);
        const ToolRun r = verify();
        EXPECT_EQ(r.exitCode, 1) << r.out;
        const std::string line = lineStarting(r.out, "program windows:");
        EXPECT_EQ(line.rfind("program windows: FAULT: ", 0), 0u) << r.out;
        EXPECT_TRUE(contains(line, c.says)) << line;
        EXPECT_TRUE(contains(r.out, "en (Human English): ok")) << r.out;
    }
    testdata::writeFile(file, programBytes);
    setManifest(good);
    EXPECT_EQ(verify().exitCode, 0);
}

// The tool's help and its answers to a command line it can't use.
class ToolHelp : public ::testing::Test
{
protected:
    ToolRun tool(const std::vector<std::string>& args) { return runTool(args, dir.root()); }
    TempDir dir{u8"помощь"};
};

const char* const kCommands[] = {"apply", "status", "info", "make", "keygen", "manifest", "verify"};

void expectFitsATerminal(const std::string& text)
{
    for (const std::string& line : linesOf(text))
        EXPECT_LE(line.size(), 80u) << line;
}

// Each command's --help (or -h, or "help COMMAND") shows that command's usage and no other's,
// within 80 columns, on standard output with exit status 0.
TEST_F(ToolHelp, EachCommandsHelpShowsOnlyItsUsage)
{
    for (const std::string command : kCommands) {
        for (const std::vector<std::string>& args : {std::vector<std::string>{command, "--help"},
                                                     {command, "-h"},
                                                     {"help", command},
                                                     {"--help", command}}) {
            SCOPED_TRACE(args[0] + " " + args[1]);
            const ToolRun r = tool(args);
            EXPECT_EQ(r.exitCode, 0) << r.err;
            EXPECT_EQ(r.err, "");
            EXPECT_EQ(r.out.rfind("Usage:\n  quen-dara-patch " + command + " ", 0), 0u) << r.out;
            for (const std::string other : kCommands) {
                if (other == command)
                    continue;
                EXPECT_FALSE(contains(r.out, "quen-dara-patch " + other + " ")) << r.out;
            }
            expectFitsATerminal(r.out);
        }
    }
    // Asked for with other arguments, help wins, and nothing is written.
    const fs::path manifest = dir / "patch.json";
    const ToolRun help = tool({"manifest", "-o", u8(manifest), "--help"});
    EXPECT_EQ(help.exitCode, 0);
    EXPECT_TRUE(contains(help.out, "--program windows=URL,FILE")) << help.out;
    EXPECT_FALSE(fs::exists(manifest));
}

TEST_F(ToolHelp, WholeHelpNamesEveryCommandAndFitsATerminal)
{
    const ToolRun r = tool({"--help"});
    EXPECT_EQ(r.exitCode, 0);
    for (const std::string command : kCommands)
        EXPECT_TRUE(contains(r.out, "  quen-dara-patch " + command + " ")) << command;
    for (const char* option :
         {"--program windows=URL,FILE", "--notes FILE", "--version", "COMMAND --help"})
        EXPECT_TRUE(contains(r.out, option)) << option;
    expectFitsATerminal(r.out);
    EXPECT_EQ(tool({"-h"}).out, r.out);
    EXPECT_EQ(tool({"help"}).out, r.out);
}

// A command line the tool can't use: its reason and where the help is, two lines on standard
// error, exit status 2, and nothing on standard output.
TEST_F(ToolHelp, AWrongCommandLineSaysWhyInTwoLines)
{
    struct Case
    {
        std::vector<std::string> args;
        std::string says;
        std::string pointsTo;
    };
    const Case cases[] = {
        {{}, "no command given", "quen-dara-patch --help"},
        {{"frobnicate"}, "unknown command frobnicate", "quen-dara-patch --help"},
        {{"help", "frobnicate"}, "unknown command frobnicate", "quen-dara-patch --help"},
        {{"--version", "extra"}, "extra", "quen-dara-patch --help"},
        {{"apply", "data.lpk"}, "needs ARCHIVE and PATCH", "quen-dara-patch apply --help"},
        {{"status", "a", "b", "--frob"}, "--frob", "quen-dara-patch status --help"},
        {{"info"}, "info needs PATCH", "quen-dara-patch info --help"},
        {{"make", "a", "b"}, "-o PATCH", "quen-dara-patch make --help"},
        {{"keygen", "--force"}, "--force", "quen-dara-patch keygen --help"},
        {{"manifest", "--languages", "en=http://h/p.data,p.data"},
         "--languages",
         "quen-dara-patch manifest --help"},
        {{"manifest", "-o"}, "-o needs a value", "quen-dara-patch manifest --help"},
        {{"verify", "patch.json"}, "--original", "quen-dara-patch verify --help"},
    };
    for (const Case& c : cases) {
        std::string shown;
        for (const auto& a : c.args)
            shown += a + " ";
        SCOPED_TRACE(shown);
        const ToolRun r = tool(c.args);
        EXPECT_EQ(r.exitCode, 2) << r.err;
        EXPECT_EQ(r.out, "");
        const std::vector<std::string> lines = linesOf(r.err);
        ASSERT_EQ(lines.size(), 2u) << r.err;
        EXPECT_TRUE(contains(lines[0], c.says)) << r.err;
        EXPECT_TRUE(contains(lines[1], "\"" + c.pointsTo + "\"")) << r.err;
    }
}

TEST_F(ToolHelp, VersionNamesTheBuildsVersion)
{
    const ToolRun r = tool({"--version"});
    EXPECT_EQ(r.exitCode, 0) << r.err;
    EXPECT_EQ(r.out, "quen-dara-patch " + ourversion::text() + "\n");
    EXPECT_EQ(r.err, "");
}

} // namespace
