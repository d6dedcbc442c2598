// The platform layer on Windows: the registry through advapi32, the process list through kernel32
// and starting a program with CreateProcessW.
#include "game/platform/Platform.h"

#include <windows.h>

#include <psapi.h>

#include <cstring>
#include <filesystem>
#include <string>
#include <system_error>
#include <vector>

#include "core/FileIo.h"
#include "core/ProgramSwap.h"

namespace qdt {

namespace {

// Also used for text that is no path, such as registry key and value names, which the W functions
// take as UTF-16.
std::wstring wide(const std::string& utf8)
{
    return pathFromUtf8(utf8).wstring();
}

std::string utf8(const std::wstring& text)
{
    return displayPath(std::filesystem::path(text));
}

} // namespace

// Fetches the raw bytes together with their type, closes the key, and then converts by type. Types
// other than the two strings and two numbers below give an empty result.
std::string readRegistryString(RegistryHive hive, const std::string& key, const std::string& value)
{
    HKEY root = hive == RegistryHive::CurrentUser ? HKEY_CURRENT_USER : HKEY_LOCAL_MACHINE;
    HKEY handle = nullptr;
    if (RegOpenKeyExW(root, wide(key).c_str(), 0, KEY_READ, &handle) != ERROR_SUCCESS)
        return {};
    const std::wstring name = wide(value);
    std::vector<BYTE> data(512);
    DWORD type = 0;
    LONG rc = ERROR_MORE_DATA;
    // The value may grow between the two calls; a few rounds settle it.
    for (int round = 0; round < 8 && rc == ERROR_MORE_DATA; ++round) {
        // The call uses size both ways: it takes the room in bytes and returns the bytes stored or
        // needed. It therefore has to be set anew in each round.
        DWORD size = static_cast<DWORD>(data.size());
        rc = RegQueryValueExW(handle, name.c_str(), nullptr, &type, data.data(), &size);
        // Cutting the buffer to the stored length lets the size checks below judge the real data
        // and not the 512 bytes it started with.
        if (rc == ERROR_SUCCESS)
            data.resize(size);
        else if (rc == ERROR_MORE_DATA)
            data.resize(static_cast<std::size_t>(size) + sizeof(wchar_t));
    }
    RegCloseKey(handle);
    // Also reached when the value still didn't fit after the eighth round.
    if (rc != ERROR_SUCCESS)
        return {};
    switch (type) {
    case REG_SZ:
    case REG_EXPAND_SZ: {
        // The stored length may include a terminator, several or none, so the text is taken by
        // length and then cut at the first null. Ten bytes holding "game" and a null make five
        // characters, cut to four. References such as %ProgramFiles% in a REG_EXPAND_SZ stay
        // unexpanded.
        std::wstring text(reinterpret_cast<const wchar_t*>(data.data()),
                          data.size() / sizeof(wchar_t));
        const auto end = text.find(L'\0');
        if (end != std::wstring::npos)
            text.resize(end);
        return utf8(text);
    }
    case REG_DWORD:
        // The type doesn't guarantee the length: a value marked REG_DWORD can hold fewer than four
        // bytes, and the copy would then read past the data.
        if (data.size() >= 4) {
            DWORD v = 0;
            memcpy(&v, data.data(), 4);
            return std::to_string(v);
        }
        return {};
    case REG_QWORD:
        if (data.size() >= 8) {
            unsigned long long v = 0;
            memcpy(&v, data.data(), 8);
            return std::to_string(v);
        }
        return {};
    default:
        return {};
    }
}

Result<std::vector<std::string>> runningProcessPaths()
{
    using R = Result<std::vector<std::string>>;
    // A fixed buffer silently drops processes on a busy machine: grow it until the list fits,
    // that is until the system fills less than all of it.
    std::vector<DWORD> ids(1024);
    DWORD bytes = 0;
    for (;;) {
        // Both room and bytes count bytes, not ids: the first round offers 1024 ids, which is 4096
        // bytes. If all 4096 are filled there may be more processes, and the next round offers
        // 2048 ids.
        const DWORD room = static_cast<DWORD>(ids.size() * sizeof(DWORD));
        if (!EnumProcesses(ids.data(), room, &bytes))
            return R::failure(ErrorKind::ReadFailed,
                              "Can't list the running processes (Windows error " +
                                  std::to_string(GetLastError()) + ")");
        // The upper bound of 4194304 ids ends the doubling even if the list never seems to fit.
        if (bytes < room || ids.size() >= (std::size_t(1) << 22))
            break;
        ids.resize(ids.size() * 2);
    }
    // Drops the unused tail, whose zeros are not processes.
    ids.resize(bytes / sizeof(DWORD));

    std::vector<std::string> paths;
    // Room for the longest path Windows allows, about 32767 characters, allocated once and reused
    // for each process.
    std::vector<wchar_t> buffer(32768);
    for (DWORD id : ids) {
        // Id 0 is the system's idle process, which can't be opened.
        if (id == 0)
            continue;
        // The limited right is granted for more processes than PROCESS_QUERY_INFORMATION with
        // PROCESS_VM_READ, and the call has no 260-character limit.
        HANDLE process = OpenProcess(PROCESS_QUERY_LIMITED_INFORMATION, FALSE, id);
        // A process that has ended since the listing, or that denies even the limited right, is
        // left out and is no error.
        if (!process)
            continue;
        // Goes in as the buffer's capacity and comes back as the path's length without the
        // terminator, so it is set again for each process.
        DWORD length = static_cast<DWORD>(buffer.size());
        if (QueryFullProcessImageNameW(process, 0, buffer.data(), &length) && length > 0)
            paths.push_back(utf8(std::wstring(buffer.data(), length)));
        CloseHandle(process);
    }
    return R::success(std::move(paths));
}

Status startDetached(const std::string& program, const std::vector<std::string>& arguments)
{
    std::error_code ec;
    // If the path can't be made absolute, the program is tried as given, and the empty folder
    // below becomes a null pointer, which means the caller's working folder.
    const std::filesystem::path absolute = std::filesystem::absolute(pathFromUtf8(program), ec);
    const std::wstring file = ec ? wide(program) : absolute.wstring();
    const std::wstring folder = ec ? std::wstring() : absolute.parent_path().wstring();
    // CreateProcessW may write into the command line, so it needs a modifiable string of its own.
    // The program is also passed separately as the first argument, so Windows doesn't have to
    // guess from the spaces in the line where its name ends.
    std::wstring line = windowsCommandLine(file, arguments);
    STARTUPINFOW startup{};
    startup.cb = sizeof startup;
    PROCESS_INFORMATION info{};
    if (!CreateProcessW(file.c_str(), line.data(), nullptr, nullptr, FALSE,
                        CREATE_UNICODE_ENVIRONMENT | DETACHED_PROCESS, nullptr,
                        folder.empty() ? nullptr : folder.c_str(), &startup, &info)) {
        // Read at once, before another system call can replace it.
        const DWORD err = GetLastError();
        const ErrorKind kind = err == ERROR_FILE_NOT_FOUND || err == ERROR_PATH_NOT_FOUND
                                   ? ErrorKind::NotFound
                               : err == ERROR_ACCESS_DENIED ? ErrorKind::AccessDenied
                                                            : ErrorKind::Other;
        return Status::failure(kind, "Can't start " + program + " (Windows error " +
                                         std::to_string(err) + ")");
    }
    // Closing the handles doesn't end the program. Kept open, they would hold its process and
    // thread objects in memory after it exits.
    CloseHandle(info.hThread);
    CloseHandle(info.hProcess);
    return Status::success();
}

} // namespace qdt
