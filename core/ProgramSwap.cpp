/*
 * Replaces a program by a newer copy that first runs under a temporary name beside it. One name
 * format ties the steps together: it is built, recognized and turned back into the program's name
 * here, and a file is moved or removed only if its name passes that check. Starter and child talk
 * through two environment variables and a named event: the starter sets the variables just for the
 * start, then waits for the child's signal or its end. Off Windows the two starting functions only
 * report failure.
 */
#include "core/ProgramSwap.h"

#include <atomic>
#include <chrono>
#include <cstdlib>
#include <cstring>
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
    // The last dot decides: "a.b.exe" gives {"a.b", ".exe"}. A leading dot starts no extension, so
    // ".name" stays whole.
    const auto dot = name.rfind('.');
    if (dot == std::string::npos || dot == 0)
        return {name, std::string()};
    return {name.substr(0, dot), name.substr(dot)};
}

// Accepts exactly `wanted` runs of digits joined by single dashes. With 3, "12-345-0" passes;
// "12--3" fails at the second dash because no digit came since the first, and "12-3" ends with two
// groups.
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
    // The remainder below keeps the time to nine digits or fewer, and the counter keeps names
    // apart that this process makes within one tick. "App.exe", process 1234 and a remainder of
    // 567 first give "App.update-1234-567-0.exe".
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
    // The length is tested first: at least one character must lie between head and extension, so
    // the two can't overlap in a short name and the substr below gets a valid length.
    if (name.size() <= head.size() + extension.size() || name.compare(0, head.size(), head) != 0 ||
        name.compare(name.size() - extension.size(), extension.size(), extension) != 0)
        return false;
    return digitGroups(name.substr(head.size(), name.size() - head.size() - extension.size()), 3);
}

fs::path programOfStagedCopy(const fs::path& staged)
{
    const std::string name = staged.filename().u8string();
    // The last mark is taken, so a program whose own name contains the mark keeps that part. The
    // rebuilt name must then pass the full check: "App.update-1-2-3.exe" gives "App.exe",
    // "App.update-x.exe" an empty path.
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
    // Returns before the cleanup below: when the name could not be created, a file already there
    // is not ours to remove.
    if (!made)
        return made.status;
    const bool written = made.value.append(data, size) && made.value.flush();
    // Closed before the removal, since Windows can refuse to delete a file that is open.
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
    // First the names, then what is on the disk; nothing is renamed until all the checks have
    // passed. Testing for empty first keeps an empty path out of sameEntry.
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
    // A bare file name has an empty parent path; "." stands for the current folder then.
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

std::wstring windowsCommandLine(const std::wstring& program,
                                const std::vector<std::string>& arguments)
{
    // Quoted but not escaped: a Windows file name can't contain a quote.
    std::wstring line = L"\"" + program + L"\"";
    for (const auto& utf8 : arguments) {
        const std::wstring arg = pathFromUtf8(utf8).wstring();
        line += L' ';
        // One argument as the C runtime's command-line parser will read it back.
        if (!arg.empty() && arg.find_first_of(L" \t\n\v\"") == std::wstring::npos) {
            line += arg;
            continue;
        }
        line += L'"';
        // Backslashes are held back until the next character shows what they mean. Before a quote
        // each is doubled and one more escapes the quote; elsewhere they stay single. So a\"b
        // becomes "a\\\"b".
        std::size_t backslashes = 0;
        for (wchar_t c : arg) {
            if (c == L'\\') {
                ++backslashes;
                continue;
            }
            if (c == L'"')
                line.append(backslashes * 2 + 1, L'\\');
            else
                line.append(backslashes, L'\\');
            backslashes = 0;
            line += c;
        }
        // The closing quote follows, so trailing backslashes are doubled; otherwise the parser
        // would take that quote as part of the argument.
        line.append(backslashes * 2, L'\\');
        line += L'"';
    }
    return line;
}

namespace {

// What a program started for an update is told, in its environment: the process it updates (and
// waits for), and the event that tells that process it runs.
const char* const kUpdatedProcessVariable = "QDT_UPDATE_OF";
const char* const kRunningEventVariable = "QDT_UPDATE_EVENT";

#ifdef _WIN32
std::wstring wideName(const char* name)
{
    return std::wstring(name, name + std::strlen(name));
}

void setVariable(const char* name, const std::wstring& value)
{
    // Null removes the variable, so an empty value and an unset variable look the same to the
    // reader.
    SetEnvironmentVariableW(wideName(name).c_str(), value.empty() ? nullptr : value.c_str());
}

std::wstring variable(const char* name)
{
    wchar_t buffer[256];
    const DWORD n = GetEnvironmentVariableW(wideName(name).c_str(), buffer, 256);
    // 0 means unset or empty; 256 or more is the size needed for a value that does not fit. Both
    // are read as empty.
    return n > 0 && n < 256 ? std::wstring(buffer, n) : std::wstring();
}

// Starts `program` with `arguments` and the update variables set to `updated` and `event` (those
// not given left out); the process handle, or null with the Windows error.
HANDLE startWith(const fs::path& program, const std::vector<std::string>& arguments,
                 const std::wstring& updated, const std::wstring& event, DWORD& error)
{
    // The child inherits this process's environment, so the variables are set just for the call
    // and removed again below, whether or not it worked. The whole process shares them: two starts
    // must not overlap.
    setVariable(kUpdatedProcessVariable, updated);
    setVariable(kRunningEventVariable, event);
    const std::wstring file = systemPath(program).wstring();
    // CreateProcessW may write into the command line it is given, so this must be a writable
    // string.
    std::wstring line = windowsCommandLine(program.wstring(), arguments);
    const std::wstring folder = program.parent_path().wstring();
    STARTUPINFOW startup{};
    startup.cb = sizeof startup;
    PROCESS_INFORMATION info{};
    const BOOL started = CreateProcessW(file.c_str(), line.data(), nullptr, nullptr, FALSE,
                                        CREATE_UNICODE_ENVIRONMENT, nullptr,
                                        folder.empty() ? nullptr : folder.c_str(), &startup, &info);
    // Read before the variables are cleared, as those calls can overwrite the last error.
    error = started ? 0 : GetLastError();
    setVariable(kUpdatedProcessVariable, std::wstring());
    setVariable(kRunningEventVariable, std::wstring());
    if (!started)
        return nullptr;
    CloseHandle(info.hThread);
    return info.hProcess;
}
#endif

} // namespace

Status startStagedCopy(const fs::path& staged, const std::vector<std::string>& arguments,
                       int timeoutMs)
{
#ifdef _WIN32
    static std::atomic<unsigned> counter{0};
    const std::wstring eventName = L"Local\\QuenDaraTranslationUpdate-" +
                                   std::to_wstring(GetCurrentProcessId()) + L"-" +
                                   std::to_wstring(counter++);
    // Made before the child, which opens it by name. It is a manual-reset event, so a signal given
    // before the wait begins is not lost.
    HANDLE running = CreateEventW(nullptr, TRUE, FALSE, eventName.c_str());
    if (!running)
        return Status::failure(ErrorKind::Other, "Can't prepare the start of the new version "
                                                 "(Windows error " +
                                                     std::to_string(GetLastError()) + ")");
    DWORD error = 0;
    HANDLE process =
        startWith(staged, arguments, std::to_wstring(GetCurrentProcessId()), eventName, error);
    if (!process) {
        CloseHandle(running);
        return Status::failure(error == ERROR_ACCESS_DENIED ? ErrorKind::AccessDenied
                                                            : ErrorKind::Other,
                               "Can't start " + displayPath(staged) + " (Windows error " +
                                   std::to_string(error) + ")");
    }
    // The event comes first because the lowest index is reported when both are signaled: a copy
    // that announced itself and then ended still counts as started.
    const HANDLE both[] = {running, process};
    const DWORD waited = WaitForMultipleObjects(2, both, FALSE, static_cast<DWORD>(timeoutMs));
    Status status;
    if (waited == WAIT_OBJECT_0) {
        status = Status::success();
    } else if (waited == WAIT_OBJECT_0 + 1) {
        DWORD code = 0;
        GetExitCodeProcess(process, &code);
        status = Status::failure(ErrorKind::Other, "The new version ended at once (exit code " +
                                                       std::to_string(code) + ")");
    } else {
        // Reached on a timeout and also on a failed wait. Termination is only begun by this call,
        // so the wait gives the process up to 5 s to end and let go of its file.
        TerminateProcess(process, 1);
        WaitForSingleObject(process, 5000);
        status = Status::failure(ErrorKind::Other, "The new version did not start within " +
                                                       std::to_string(timeoutMs / 1000) + " s");
    }
    CloseHandle(process);
    CloseHandle(running);
    return status;
#else
    (void)staged;
    (void)arguments;
    (void)timeoutMs;
    return Status::failure(ErrorKind::Unsupported, "Updating the program is for Windows only");
#endif
}

std::uint64_t updatedProcessId()
{
#ifdef _WIN32
    const std::wstring text = variable(kUpdatedProcessVariable);
#else
    const char* raw = std::getenv(kUpdatedProcessVariable);
    const std::string text = raw ? raw : "";
#endif
    // A 32-bit process id has at most ten digits (4294967295), and ten digits can't overflow 64
    // bits. A longer text, or one with anything but digits, counts as no id.
    if (text.empty() || text.size() > 10)
        return 0;
    std::uint64_t pid = 0;
    for (const auto c : text) {
        if (c < '0' || c > '9')
            return 0;
        pid = pid * 10 + static_cast<std::uint64_t>(c - '0');
    }
    return pid;
}

void announceStagedCopyRuns()
{
#ifdef _WIN32
    const std::wstring name = variable(kRunningEventVariable);
    // Only a name that begins the way startStagedCopy builds it is opened; any other value is
    // ignored.
    if (!name.empty() && name.rfind(L"Local\\QuenDaraTranslationUpdate-", 0) == 0) {
        if (HANDLE event = OpenEventW(EVENT_MODIFY_STATE, FALSE, name.c_str())) {
            SetEvent(event);
            CloseHandle(event);
        }
    }
    // Cleared even when no event was opened. The process id variable stays, so updatedProcessId
    // still answers afterwards.
    setVariable(kRunningEventVariable, std::wstring());
#endif
}

Status startFinishedProgram(const fs::path& program, const std::vector<std::string>& arguments)
{
#ifdef _WIN32
    DWORD error = 0;
    // The empty event name leaves that variable unset: nobody waits for this program to announce
    // itself.
    HANDLE process = startWith(program, arguments, std::to_wstring(GetCurrentProcessId()),
                               std::wstring(), error);
    if (!process)
        return Status::failure(ErrorKind::Other, "Can't start " + displayPath(program) +
                                                     " (Windows error " + std::to_string(error) +
                                                     ")");
    CloseHandle(process);
    return Status::success();
#else
    (void)program;
    (void)arguments;
    return Status::failure(ErrorKind::Unsupported, "Updating the program is for Windows only");
#endif
}

bool waitForProcessEnd(std::uint64_t pid, int timeoutMs)
{
    if (pid == 0)
        return true;
#ifdef _WIN32
    HANDLE process = OpenProcess(SYNCHRONIZE, FALSE, static_cast<DWORD>(pid));
    // Refused access proves that the process exists, so it counts as still running; any other
    // error counts as ended.
    if (!process)
        return GetLastError() != ERROR_ACCESS_DENIED; // gone, or never was
    const DWORD waited = WaitForSingleObject(process, static_cast<DWORD>(timeoutMs));
    CloseHandle(process);
    return waited == WAIT_OBJECT_0;
#else
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(timeoutMs);
    for (;;) {
        // Signal 0 sends nothing and only asks whether the process exists. Only ESRCH means it has
        // ended; a refusal (EPERM) means it is still there. The deadline is tested afterwards, so
        // a timeout of 0 still looks once.
        if (::kill(static_cast<pid_t>(pid), 0) != 0 && errno == ESRCH)
            return true;
        if (std::chrono::steady_clock::now() >= deadline)
            return false;
        std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
#endif
}

} // namespace qdt
