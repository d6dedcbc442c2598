// Running quen-dara-patch (QDT_TOOL) as a real process in the publishing tests, and the small
// helpers they share for reading what it wrote.
#pragma once

#include <chrono>
#include <cstdint>
#include <filesystem>
#include <set>
#include <string>
#include <thread>
#include <vector>

#ifdef _WIN32
#include <windows.h>
#else
#include <fcntl.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>
#endif

#include "core/FileIo.h"
#include "tests/support/TestData.h"

namespace tooltest {

namespace fs = std::filesystem;
using testdata::Bytes;

struct ToolRun
{
    int exitCode = -1;
    std::string out;
    std::string err;
};

inline std::string textOf(const fs::path& p)
{
    std::error_code ec;
    if (!fs::exists(p, ec))
        return {};
    const Bytes b = testdata::readFile(p);
    return std::string(b.begin(), b.end());
}

// Runs quen-dara-patch with UTF-8 arguments, its output in files under `scratch`; a run that
// takes longer than two minutes is ended and reported as -1.
inline ToolRun runTool(const std::vector<std::string>& args, const fs::path& scratch)
{
    const fs::path outFile = scratch / "tool-stdout", errFile = scratch / "tool-stderr";
    ToolRun r;
#ifdef _WIN32
    const fs::path tool = qdt::pathFromUtf8(QDT_TOOL);
    std::wstring commandLine = L"\"" + tool.wstring() + L"\"";
    for (const auto& a : args) {
        // No argument here holds a quote or ends in a backslash, so plain quoting is exact.
        commandLine += L" \"" + qdt::pathFromUtf8(a).wstring() + L"\"";
    }
    SECURITY_ATTRIBUTES inherit{sizeof(inherit), nullptr, TRUE};
    HANDLE out = CreateFileW(outFile.c_str(), GENERIC_WRITE, FILE_SHARE_READ, &inherit,
                             CREATE_ALWAYS, FILE_ATTRIBUTE_NORMAL, nullptr);
    HANDLE err = CreateFileW(errFile.c_str(), GENERIC_WRITE, FILE_SHARE_READ, &inherit,
                             CREATE_ALWAYS, FILE_ATTRIBUTE_NORMAL, nullptr);
    STARTUPINFOW startup{};
    startup.cb = sizeof(startup);
    startup.dwFlags = STARTF_USESTDHANDLES;
    startup.hStdOutput = out;
    startup.hStdError = err;
    startup.hStdInput = INVALID_HANDLE_VALUE;
    PROCESS_INFORMATION process{};
    BOOL started = FALSE;
    DWORD startError = 0;
    // A fresh Wine prefix has been seen to refuse a start now and then while it settles.
    for (int attempt = 0; attempt < 3 && !started; ++attempt) {
        if (attempt > 0)
            Sleep(1000);
        started = CreateProcessW(tool.c_str(), commandLine.data(), nullptr, nullptr, TRUE, 0,
                                 nullptr, nullptr, &startup, &process);
        if (!started)
            startError = GetLastError();
    }
    CloseHandle(out);
    CloseHandle(err);
    if (started) {
        CloseHandle(process.hThread);
        if (WaitForSingleObject(process.hProcess, 120000) != WAIT_OBJECT_0) {
            TerminateProcess(process.hProcess, 99);
            WaitForSingleObject(process.hProcess, 10000);
        } else {
            DWORD code = 0;
            GetExitCodeProcess(process.hProcess, &code);
            r.exitCode = static_cast<int>(code);
        }
        CloseHandle(process.hProcess);
    } else {
        r.err = "the tool could not be started (error " + std::to_string(startError) + ")";
        return r;
    }
#else
    std::vector<std::string> copies = {QDT_TOOL};
    copies.insert(copies.end(), args.begin(), args.end());
    std::vector<char*> argv;
    for (auto& a : copies)
        argv.push_back(a.data());
    argv.push_back(nullptr);
    const pid_t pid = ::fork();
    if (pid == 0) {
        const int o = ::open(outFile.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
        const int e = ::open(errFile.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
        ::dup2(o, 1);
        ::dup2(e, 2);
        ::execv(argv[0], argv.data());
        ::_exit(127);
    }
    int status = 0;
    bool ended = false;
    for (int i = 0; i < 12000 && !ended; ++i) {
        ended = ::waitpid(pid, &status, WNOHANG) == pid;
        if (!ended)
            std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    if (!ended) {
        ::kill(pid, SIGKILL);
        ::waitpid(pid, &status, 0);
    }
    r.exitCode = ended && WIFEXITED(status) ? WEXITSTATUS(status) : -1;
#endif
    // Windows writes text lines with CR LF.
    r.out = textOf(outFile);
    r.err = textOf(errFile);
    for (std::string* text : {&r.out, &r.err})
        text->erase(std::remove(text->begin(), text->end(), '\r'), text->end());
    std::error_code ec;
    fs::remove(outFile, ec);
    fs::remove(errFile, ec);
    return r;
}

inline std::string u8(const fs::path& p)
{
    return qdt::displayPath(p);
}

inline std::set<std::string> namesIn(const fs::path& dir)
{
    std::set<std::string> names;
    for (const auto& e : fs::directory_iterator(dir))
        names.insert(u8(e.path().filename()));
    return names;
}

inline bool contains(const std::string& text, const std::string& part)
{
    return text.find(part) != std::string::npos;
}

// Random bytes from a seed, for noise and for blocks that occur nowhere else.
inline Bytes noise(std::size_t size, std::uint64_t seed)
{
    Bytes out(size);
    std::uint64_t s = seed * 0x9E3779B97F4A7C15ULL + 1;
    for (auto& b : out) {
        s ^= s << 13;
        s ^= s >> 7;
        s ^= s << 17;
        b = static_cast<unsigned char>(s >> 24);
    }
    return out;
}

} // namespace tooltest
