#include "core/ProgramSwap.h"

#include <atomic>
#include <chrono>
#include <thread>

#ifdef _WIN32
#include <windows.h>
#else
#include <cerrno>
#include <csignal>
#include <sys/types.h>
#include <unistd.h>
#endif

#include "core/CheckedFile.h"
#include "core/FileIo.h"
#include "core/LongPath.h"

namespace qdt {

namespace fs = std::filesystem;

namespace {

const std::string kStagedMark = ".update-";

// "QuenDaraTranslation.exe" -> {"QuenDaraTranslation", ".exe"}; a name without a dot has no
// extension.
std::pair<std::string, std::string> stemAndExtension(const std::string& name)
{
    const auto dot = name.rfind('.');
    if (dot == std::string::npos || dot == 0)
        return {name, std::string()};
    return {name.substr(0, dot), name.substr(dot)};
}

bool digitGroups(const std::string& text, int wanted)
{
    int groups = 1;
    bool digitSeen = false;
    for (const char c : text) {
        if (c >= '0' && c <= '9') {
            digitSeen = true;
        } else if (c == '-' && digitSeen && groups < wanted) {
            ++groups;
            digitSeen = false;
        } else {
            return false;
        }
    }
    return groups == wanted && digitSeen;
}

} // namespace

std::uint64_t currentProcessId()
{
#ifdef _WIN32
    return GetCurrentProcessId();
#else
    return static_cast<std::uint64_t>(::getpid());
#endif
}

fs::path stagedProgramPath(const fs::path& program)
{
    static std::atomic<unsigned> counter{0};
    const auto [stem, extension] = stemAndExtension(program.filename().u8string());
    const auto stamp = std::chrono::system_clock::now().time_since_epoch().count();
    const std::string name =
        stem + kStagedMark + std::to_string(currentProcessId()) + "-" +
        std::to_string(static_cast<unsigned long long>(stamp) % 1000000000ULL) + "-" +
        std::to_string(counter++) + extension;
    return program.parent_path() / pathFromUtf8(name);
}

bool isStagedProgramName(const std::string& name, const std::string& programName)
{
    const auto [stem, extension] = stemAndExtension(programName);
    const std::string head = stem + kStagedMark;
    if (name.size() <= head.size() + extension.size() || name.compare(0, head.size(), head) != 0 ||
        name.compare(name.size() - extension.size(), extension.size(), extension) != 0)
        return false;
    return digitGroups(name.substr(head.size(), name.size() - head.size() - extension.size()), 3);
}

fs::path programOfStagedCopy(const fs::path& staged)
{
    const std::string name = staged.filename().u8string();
    const auto mark = name.rfind(kStagedMark);
    if (mark == std::string::npos || mark == 0)
        return {};
    const auto [stem, extension] = stemAndExtension(name);
    (void)stem;
    const std::string programName = name.substr(0, mark) + extension;
    if (!isStagedProgramName(name, programName))
        return {};
    return staged.parent_path() / pathFromUtf8(programName);
}

Status stageProgram(const fs::path& staged, const void* data, std::size_t size)
{
    auto made = NewFile::create(staged);
    if (!made)
        return made.status;
    const bool written = made.value.append(data, size) && made.value.flush();
    made.value.close();
    if (!written) {
        std::error_code ec;
        fs::remove(systemPath(staged), ec);
        return Status::failure(ErrorKind::WriteFailed,
                               "Can't write " + displayPath(staged) + " (is the disk full?)");
    }
    return Status::success();
}

Status moveStagedIntoPlace(const fs::path& staged, const fs::path& program)
{
    if (programOfStagedCopy(staged).empty() || !sameEntry(programOfStagedCopy(staged), program))
        return Status::failure(ErrorKind::Unsupported, displayPath(staged) +
                                                           " is no staged copy of " +
                                                           displayPath(program));
    const Entry entry = entryAt(staged);
    if (entry.kind != EntryKind::OwnFile)
        return Status::failure(ErrorKind::Unsupported,
                               displayPath(staged) + " is not a file of its own");
    const Entry target = entryAt(program);
    if (target.kind == EntryKind::Folder)
        return Status::failure(ErrorKind::Unsupported, displayPath(program) + " is a folder");
    return replaceFile(staged, program);
}

std::vector<fs::path> removeStagedCopies(const fs::path& program, const fs::path& keep)
{
    std::vector<fs::path> removed;
    const fs::path folder = program.parent_path().empty() ? fs::path(".") : program.parent_path();
    const auto entries = folderEntries(folder);
    if (!entries)
        return removed;
    const std::string programName = program.filename().u8string();
    for (const auto& name : entries.value) {
        if (!isStagedProgramName(name.filename().u8string(), programName))
            continue;
        const fs::path path = folder / name.filename();
        if (!keep.empty() && sameEntry(path, keep))
            continue;
        if (entryAt(path).kind != EntryKind::OwnFile)
            continue;
#ifdef _WIN32
        // A program that runs can't be deleted: that one is somebody's update still going on.
        if (DeleteFileW(systemPath(path).c_str()))
            removed.push_back(path);
#else
        std::error_code ec;
        if (fs::remove(path, ec))
            removed.push_back(path);
#endif
    }
    return removed;
}

bool waitForProcessEnd(std::uint64_t pid, int timeoutMs)
{
    if (pid == 0)
        return true;
#ifdef _WIN32
    HANDLE process = OpenProcess(SYNCHRONIZE, FALSE, static_cast<DWORD>(pid));
    if (!process)
        return GetLastError() != ERROR_ACCESS_DENIED; // gone, or never was
    const DWORD waited = WaitForSingleObject(process, static_cast<DWORD>(timeoutMs));
    CloseHandle(process);
    return waited == WAIT_OBJECT_0;
#else
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(timeoutMs);
    for (;;) {
        if (::kill(static_cast<pid_t>(pid), 0) != 0 && errno == ESRCH)
            return true;
        if (std::chrono::steady_clock::now() >= deadline)
            return false;
        std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
#endif
}

} // namespace qdt
