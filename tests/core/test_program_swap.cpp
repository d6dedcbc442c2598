// Replacing our own program: the staged names, the move into place, the clean-up of what a
// stopped update leaves, and waiting for the old program to end. Under Wine a program's file
// mapped as a running image is used to show what Windows allows while a program runs.
#include <gtest/gtest.h>

#include <algorithm>

#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#ifdef _WIN32
#include <windows.h>
#else
#include <sys/wait.h>
#include <unistd.h>
#endif

#include "core/FileIo.h"
#include "core/ProgramSwap.h"

namespace fs = std::filesystem;

namespace {

// Gives each test an empty folder of its own, whose name joins the process id and the test's name,
// so tests run side by side can't touch each other's files. program_ is only a path at first: a
// test that needs the old program there writes it itself.
class ProgramSwap : public ::testing::Test
{
protected:
    void SetUp() override
    {
        dir_ = fs::temp_directory_path() /
               qdt::pathFromUtf8("qdt-swap-" + std::to_string(qdt::currentProcessId()) + "-" +
                                 ::testing::UnitTest::GetInstance()->current_test_info()->name());
        // Process ids are reused, so a folder of the same name may remain from a run that was
        // killed. names() lists the whole folder, and a leftover file would upset the comparison.
        fs::remove_all(dir_);
        fs::create_directories(dir_);
        program_ = dir_ / qdt::pathFromUtf8("QuenDaraTranslation.exe");
    }
    void TearDown() override
    {
        // With an error code the removal doesn't throw, so a file still held open can't turn the
        // clean-up into a failure of its own.
        std::error_code ec;
        fs::remove_all(dir_, ec);
    }
    static void write(const fs::path& p, const std::string& text)
    {
        // The unnamed stream is closed at the end of this statement, so the text is in the file
        // before the next call looks at it.
        std::ofstream(p, std::ios::binary) << text;
    }
    static std::string read(const fs::path& p)
    {
        std::ifstream in(p, std::ios::binary);
        return std::string(std::istreambuf_iterator<char>(in), {});
    }
    std::vector<std::string> names() const
    {
        std::vector<std::string> found;
        for (const auto& e : fs::directory_iterator(dir_))
            found.push_back(e.path().filename().u8string());
        // A directory iterator gives entries in no set order; sorting lets the result be compared
        // with a fixed list.
        std::sort(found.begin(), found.end());
        return found;
    }
    fs::path dir_;
    fs::path program_;
};

TEST_F(ProgramSwap, StagedNamesAreOursAndNothingElse)
{
    // Neither path is written to between the two calls, so the names must differ even while no
    // staged file exists yet.
    const fs::path a = qdt::stagedProgramPath(program_);
    const fs::path b = qdt::stagedProgramPath(program_);
    EXPECT_NE(a, b) << "two updates never share a name";
    EXPECT_EQ(a.parent_path(), program_.parent_path());
    EXPECT_TRUE(qdt::isStagedProgramName(a.filename().u8string(), "QuenDaraTranslation.exe"));
    EXPECT_EQ(qdt::programOfStagedCopy(a), program_);

    struct Case
    {
        const char* name;
        bool staged;
    };
    // The accepted form is the program's stem, ".update-", three groups of digits joined by "-",
    // then the program's extension. So "12-34-0" passes, while "12-34" has a group too few,
    // "12-34-0-1" one too many, "1a" a letter and "--34-0" an empty group.
    const Case cases[] = {
        {"QuenDaraTranslation.update-12-34-0.exe", true},
        {"QuenDaraTranslation.update-12-34.exe", false},
        {"QuenDaraTranslation.update-12-34-0-1.exe", false},
        {"QuenDaraTranslation.update-1a-34-0.exe", false},
        {"QuenDaraTranslation.update--34-0.exe", false},
        {"QuenDaraTranslation.update-12-34-0.exe.exe", false},
        {"QuenDaraTranslation.update-12-34-0", false},
        {"QuenDaraTranslation.exe", false},
        {"Other.update-12-34-0.exe", false},
        {"QuenDaraTranslation.update-12-34-0.dll", false},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(qdt::isStagedProgramName(c.name, "QuenDaraTranslation.exe"), c.staged) << c.name;
        // Compares two truth values: a staged name must lead back to program_, and for the others
        // it is enough that the result is some other path.
        EXPECT_EQ(qdt::programOfStagedCopy(dir_ / c.name) == program_, c.staged) << c.name;
    }
}

TEST_F(ProgramSwap, TheNewProgramTakesTheNameInOneStep)
{
    write(program_, "old program");
    const fs::path staged = qdt::stagedProgramPath(program_);
    const std::string fresh = "new program, a little longer";
    ASSERT_TRUE(qdt::stageProgram(staged, fresh.data(), fresh.size()));
    EXPECT_EQ(read(staged), fresh);
    // A second stage under the same name is refused: nothing is written over.
    EXPECT_FALSE(qdt::stageProgram(staged, "x", 1));
    EXPECT_EQ(read(staged), fresh);

    ASSERT_TRUE(qdt::moveStagedIntoPlace(staged, program_));
    EXPECT_EQ(read(program_), fresh);
    // The staged name is gone and no backup of the old program stays beside the new one.
    EXPECT_EQ(names(), std::vector<std::string>{"QuenDaraTranslation.exe"});
}

TEST_F(ProgramSwap, OnlyAStagedCopyOfThisProgramMovesIntoPlace)
{
    write(program_, "old program");
    const fs::path other = dir_ / "Other.exe";
    write(other, "other");
    EXPECT_FALSE(qdt::moveStagedIntoPlace(other, program_));
    const fs::path elsewhere = dir_ / "sub";
    fs::create_directories(elsewhere);
    // The name itself has the staged form, so the folder is the only ground for refusing it.
    const fs::path foreign = elsewhere / "QuenDaraTranslation.update-1-2-3.exe";
    write(foreign, "new");
    EXPECT_FALSE(qdt::moveStagedIntoPlace(foreign, program_)) << "another folder";
    // Here both name and folder fit, and only the kind of entry is wrong.
    const fs::path folder = dir_ / "QuenDaraTranslation.update-1-2-4.exe";
    fs::create_directories(folder);
    EXPECT_FALSE(qdt::moveStagedIntoPlace(folder, program_)) << "a folder";
    EXPECT_EQ(read(program_), "old program");
}

TEST_F(ProgramSwap, WhatAStoppedUpdateLeftIsRemovedAndNothingElse)
{
    write(program_, "program");
    const fs::path stale1 = dir_ / "QuenDaraTranslation.update-11-22-0.exe";
    const fs::path stale2 = dir_ / "QuenDaraTranslation.update-11-22-1.exe";
    const fs::path keep = dir_ / "QuenDaraTranslation.update-33-44-0.exe";
    write(stale1, "half a program");
    write(stale2, "a whole program");
    write(keep, "the one that runs now");
    // "notes" is not three groups of digits, so this file must survive although it shares the
    // prefix.
    write(dir_ / "QuenDaraTranslation.update-notes.exe", "not ours");
    write(dir_ / "README.txt", "text");
    fs::create_directories(dir_ / "QuenDaraTranslation.update-55-66-0.exe");
#ifndef _WIN32
    const fs::path outside = dir_ / "outside.txt";
    write(outside, "kept");
    // The link's name has the staged form, but neither the link nor the file it points to may be
    // removed.
    fs::create_symlink(outside, dir_ / "QuenDaraTranslation.update-77-88-0.exe");
#endif
    const auto removed = qdt::removeStagedCopies(program_, keep);
    // Just stale1 and stale2: the copy passed as keep, the folder and, where it is made, the link
    // have matching names but don't count.
    EXPECT_EQ(removed.size(), 2u);
    EXPECT_FALSE(fs::exists(stale1));
    EXPECT_FALSE(fs::exists(stale2));
    EXPECT_EQ(read(keep), "the one that runs now");
    EXPECT_EQ(read(program_), "program");
    EXPECT_TRUE(fs::exists(dir_ / "QuenDaraTranslation.update-notes.exe"));
    EXPECT_TRUE(fs::is_directory(dir_ / "QuenDaraTranslation.update-55-66-0.exe"));
#ifndef _WIN32
    EXPECT_TRUE(fs::is_symlink(dir_ / "QuenDaraTranslation.update-77-88-0.exe"));
    EXPECT_EQ(read(outside), "kept");
#endif
}

TEST_F(ProgramSwap, WaitsForTheOldProgramToEnd)
{
    EXPECT_FALSE(qdt::waitForProcessEnd(qdt::currentProcessId(), 50)) << "this one runs";
#ifdef _WIN32
    STARTUPINFOW startup{};
    startup.cb = sizeof startup;
    PROCESS_INFORMATION info{};
    // CreateProcessW may write into its command line, so this has to be a writable array and not a
    // pointer to a literal.
    wchar_t line[] = L"cmd.exe /c exit 0";
    ASSERT_TRUE(CreateProcessW(nullptr, line, nullptr, nullptr, FALSE, 0, nullptr, nullptr,
                               &startup, &info));
    const std::uint64_t child = info.dwProcessId;
    CloseHandle(info.hThread);
    WaitForSingleObject(info.hProcess, 60000);
    CloseHandle(info.hProcess);
#else
    const pid_t pid = ::fork();
    ASSERT_GE(pid, 0);
    // The child leaves through _exit, which skips exit handlers and stream flushing, so it neither
    // goes on with the tests nor prints buffered output twice.
    if (pid == 0)
        ::_exit(0);
    // Until it is waited for, an ended child stays as a zombie and its id still exists; collecting
    // it here frees the id.
    int status = 0;
    ::waitpid(pid, &status, 0);
    const std::uint64_t child = static_cast<std::uint64_t>(pid);
#endif
    EXPECT_TRUE(qdt::waitForProcessEnd(child, 5000)) << "an ended program";
}

#ifdef _WIN32
// What Windows allows while a program runs, shown with its file mapped as an image the way the
// loader maps a running program: the old program's file can't be replaced (so the staged copy
// waits for it to end), the running staged copy can move, and a staged copy that runs is not
// removed.
TEST_F(ProgramSwap, ARunningProgramIsReplacedOnlyOnceItHasEnded)
{
    wchar_t self[MAX_PATH];
    ASSERT_GT(GetModuleFileNameW(nullptr, self, MAX_PATH), 0u);
    // Both files are copies of the test's own executable, since the loader maps only a real
    // program image, not a text file as in the other tests.
    ASSERT_TRUE(CopyFileW(self, program_.c_str(), FALSE));
    const fs::path staged = qdt::stagedProgramPath(program_);
    ASSERT_TRUE(CopyFileW(self, staged.c_str(), FALSE));
    // The new program differs by its last byte.
    {
        // Opening for both reading and writing keeps the content; for writing alone the stream
        // would empty the file.
        std::fstream f(staged, std::ios::in | std::ios::out | std::ios::binary | std::ios::ate);
        f.seekp(-1, std::ios::end);
        f.put('\x5a');
    }
    const std::string fresh = read(staged);

    // The flag maps the file as an image without running any of its code, and the mapping lasts
    // until FreeLibrary.
    HMODULE oldRunning = LoadLibraryExW(program_.c_str(), nullptr, LOAD_LIBRARY_AS_IMAGE_RESOURCE);
    ASSERT_NE(oldRunning, nullptr);
    EXPECT_FALSE(qdt::moveStagedIntoPlace(staged, program_)) << "the old program still runs";
    EXPECT_TRUE(fs::exists(staged));
    FreeLibrary(oldRunning);

    HMODULE newRunning = LoadLibraryExW(staged.c_str(), nullptr, LOAD_LIBRARY_AS_IMAGE_RESOURCE);
    ASSERT_NE(newRunning, nullptr);
    // No copy to keep is named here, so only the mapping stands between the staged file and its
    // removal.
    EXPECT_TRUE(qdt::removeStagedCopies(program_).empty()) << "a running staged copy stays";
    EXPECT_TRUE(qdt::moveStagedIntoPlace(staged, program_)) << "the new one runs and moves";
    // Released only after the move, so that the move took place while the image was still mapped.
    FreeLibrary(newRunning);
    EXPECT_EQ(read(program_), fresh);
    EXPECT_FALSE(fs::exists(staged));
}
#endif

} // namespace
