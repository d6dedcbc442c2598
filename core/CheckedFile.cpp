/*
 * Looks at, opens, creates and moves files so that a link, folder, pipe or device standing at a
 * name is noticed instead of being followed or overwritten. Reading goes through openRegularFile,
 * which checks the opened handle rather than the name, and readSmallRegularFile adds a size bound
 * on top. Writing goes through NewFile, whose create succeeds only on a name that does not exist
 * yet, followed by append, flush and close. freeName clears an occupied name: it asks entryAt what
 * is there, deletes it or hands it to setAside, which renames it without replacing anything. Each
 * step has a Windows and a POSIX form that keep the same rules.
 */
#include "core/CheckedFile.h"

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <chrono>
#include <cstring>
#include <string>

#ifdef _WIN32
#include <fcntl.h>
#include <io.h>
#include <windows.h>
#else
#include <fcntl.h>
#include <stdio.h>
#include <sys/stat.h>
#include <unistd.h>
#endif

#include "core/FileIo.h"
#include "core/LongPath.h"

namespace qdt {

namespace {

// The name gets a suffix with the time in milliseconds, so "data.lpk" becomes
// "data.lpk.broken-1700000000000". A later attempt also appends a counter, as in "-0", because two
// calls within one millisecond would otherwise build the same name.
std::filesystem::path asideName(const std::filesystem::path& path, int attempt)
{
    // Atomic and shared by the whole process, so threads that retry at the same moment still draw
    // different numbers.
    static std::atomic<unsigned> counter{0};
    const auto ms = std::chrono::duration_cast<std::chrono::milliseconds>(
                        std::chrono::system_clock::now().time_since_epoch())
                        .count();
    std::filesystem::path aside = path;
    aside += pathFromUtf8(".broken-" + std::to_string(ms) +
                          (attempt == 0 ? std::string() : "-" + std::to_string(counter++)));
    return aside;
}

} // namespace

// Renames only if nothing is at the target. On Windows, flags of 0 leave out both replacing and
// copying to another volume, so either case fails.
bool renameToFreeName(const std::filesystem::path& from, const std::filesystem::path& to)
{
#ifdef _WIN32
    return MoveFileExW(systemPath(from).c_str(), systemPath(to).c_str(), 0) != 0;
#else
#if defined(__linux__) && defined(RENAME_NOREPLACE)
    if (::renameat2(AT_FDCWD, from.c_str(), AT_FDCWD, to.c_str(), RENAME_NOREPLACE) == 0)
        return true;
    // These two errors mean that the file system or the kernel does not know the flag, and only
    // they lead on to the fallback. Any other error, such as a target that exists, is a real
    // refusal.
    if (errno != EINVAL && errno != ENOSYS)
        return false;
#endif
    // A file system that can't promise it: the name was free a moment ago.
    if (entryAt(to).kind != EntryKind::Missing)
        return false;
    return ::rename(from.c_str(), to.c_str()) == 0;
#endif
}

namespace {

std::string refusedWhy(const std::filesystem::path& path, const char* what)
{
    return displayPath(path) + " is " + what;
}

} // namespace

// Tells what stands at the name itself, without following a link there. OwnFile means a regular
// file with exactly one name: a file with a second hard link counts as Other, because its content
// is shared with that other name. Size is filled in for OwnFile only.
Entry entryAt(const std::filesystem::path& path)
{
    Entry entry;
#ifdef _WIN32
    const DWORD attributes = GetFileAttributesW(systemPath(path).c_str());
    if (attributes == INVALID_FILE_ATTRIBUTES) {
        const DWORD error = GetLastError();
        // Only a definite "not found" counts as Missing. A name that can't be examined, for
        // example for lack of rights, is Other, so that no caller takes it for free.
        entry.kind = error == ERROR_FILE_NOT_FOUND || error == ERROR_PATH_NOT_FOUND
                         ? EntryKind::Missing
                         : EntryKind::Other;
        return entry;
    }
    // Tested before the folder attribute, because a junction carries both and would otherwise pass
    // for a plain folder.
    if (attributes & FILE_ATTRIBUTE_REPARSE_POINT) {
        entry.kind = EntryKind::Other;
        return entry;
    }
    if (attributes & FILE_ATTRIBUTE_DIRECTORY) {
        entry.kind = EntryKind::Folder;
        return entry;
    }
    // Other is the answer until the handle proves more, so a failed open or query below needs no
    // handling of its own.
    entry.kind = EntryKind::Other;
    HANDLE h =
        CreateFileW(systemPath(path).c_str(), FILE_READ_ATTRIBUTES,
                    FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE, nullptr, OPEN_EXISTING,
                    FILE_FLAG_OPEN_REPARSE_POINT | FILE_FLAG_BACKUP_SEMANTICS, nullptr);
    if (h == INVALID_HANDLE_VALUE)
        return entry;
    BY_HANDLE_FILE_INFORMATION info{};
    // The attributes are checked again on the handle, since the entry may have been swapped after
    // the first look at its name.
    if (GetFileType(h) == FILE_TYPE_DISK && GetFileInformationByHandle(h, &info) &&
        !(info.dwFileAttributes & (FILE_ATTRIBUTE_DIRECTORY | FILE_ATTRIBUTE_REPARSE_POINT)) &&
        info.nNumberOfLinks == 1) {
        entry.kind = EntryKind::OwnFile;
        // The size comes in two 32-bit halves: a high part of 1 and a low part of 5 make
        // 4294967301 bytes.
        entry.size = (static_cast<std::uint64_t>(info.nFileSizeHigh) << 32) | info.nFileSizeLow;
    }
    CloseHandle(h);
#else
    struct stat st
    {
    };
    if (::lstat(path.c_str(), &st) != 0) {
        // ENOTDIR means that a parent in the path is not a folder, so nothing can exist under this
        // name either.
        entry.kind = errno == ENOENT || errno == ENOTDIR ? EntryKind::Missing : EntryKind::Other;
        return entry;
    }
    if (S_ISDIR(st.st_mode)) {
        entry.kind = EntryKind::Folder;
    } else if (S_ISREG(st.st_mode) && st.st_nlink == 1) {
        entry.kind = EntryKind::OwnFile;
        entry.size = static_cast<std::uint64_t>(st.st_size);
    } else {
        entry.kind = EntryKind::Other;
    }
#endif
    return entry;
}

// Moves the entry to a fresh name in the same folder, keeping its content. It makes three
// attempts, each with a newly built name, and returns false if all of them fail.
bool setAside(const std::filesystem::path& path)
{
    for (int attempt = 0; attempt < 3; ++attempt)
        if (renameToFreeName(path, asideName(path, attempt)))
            return true;
    return false;
}

// Returns true once nothing is left at the name. Anything but a folder is deleted, which for a
// link or a hard-linked file removes this name only; whatever can't be deleted is moved aside
// instead.
bool freeName(const std::filesystem::path& path)
{
    const EntryKind kind = entryAt(path).kind;
    if (kind == EntryKind::Missing)
        return true;
    // A folder's content is never deleted: it moves aside whole.
    if (kind != EntryKind::Folder) {
#ifdef _WIN32
        // A link to a folder (or a junction) is removed as a folder is, and only the link goes.
        const DWORD attributes = GetFileAttributesW(systemPath(path).c_str());
        const bool linkedFolder = attributes != INVALID_FILE_ATTRIBUTES &&
                                  (attributes & FILE_ATTRIBUTE_REPARSE_POINT) &&
                                  (attributes & FILE_ATTRIBUTE_DIRECTORY);
        if (linkedFolder ? RemoveDirectoryW(systemPath(path).c_str()) != 0
                         : DeleteFileW(systemPath(path).c_str()) != 0)
            return true;
#else
        if (::unlink(path.c_str()) == 0)
            return true;
#endif
    }
    // The last look covers an entry that someone else removed in the meantime: deleting and
    // renaming both fail then, yet the name is free.
    return setAside(path) || entryAt(path).kind == EntryKind::Missing;
}

// The checks run on the open handle, so what was checked is what gets read, even if the name is
// replaced afterwards. Unlike entryAt, this accepts a file with several hard links, since reading
// does not change it.
Result<OpenedFile> openRegularFile(const std::filesystem::path& path)
{
    using R = Result<OpenedFile>;
    OpenedFile opened;
#ifdef _WIN32
    // Without backup semantics a folder can't be opened; a link or junction is opened as itself
    // and refused below, and so is a pipe or a device, by the type of what was opened.
    HANDLE h = CreateFileW(systemPath(path).c_str(), GENERIC_READ,
                           FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE, nullptr,
                           OPEN_EXISTING, FILE_FLAG_OPEN_REPARSE_POINT, nullptr);
    if (h == INVALID_HANDLE_VALUE) {
        // Kept at once, because the attribute query below sets the last error anew.
        const DWORD error = GetLastError();
        if (error == ERROR_FILE_NOT_FOUND || error == ERROR_PATH_NOT_FOUND)
            return R::failure(ErrorKind::NotFound, displayPath(path) + " does not exist");
        const DWORD attributes = GetFileAttributesW(systemPath(path).c_str());
        if (attributes != INVALID_FILE_ATTRIBUTES && (attributes & FILE_ATTRIBUTE_DIRECTORY))
            return R::failure(ErrorKind::Unsupported, refusedWhy(path, "a folder"));
        return R::failure(ErrorKind::AccessDenied, "Can't open " + displayPath(path) +
                                                       " (Windows error " + std::to_string(error) +
                                                       ")");
    }
    BY_HANDLE_FILE_INFORMATION info{};
    Status status;
    if (GetFileType(h) != FILE_TYPE_DISK || !GetFileInformationByHandle(h, &info))
        status = Status::failure(ErrorKind::Unsupported,
                                 refusedWhy(path, "not a regular file (a pipe or a device)"));
    else if (info.dwFileAttributes & FILE_ATTRIBUTE_REPARSE_POINT)
        status = Status::failure(ErrorKind::Unsupported, refusedWhy(path, "a link"));
    else if (info.dwFileAttributes & FILE_ATTRIBUTE_DIRECTORY)
        status = Status::failure(ErrorKind::Unsupported, refusedWhy(path, "a folder"));
    if (!status.ok()) {
        CloseHandle(h);
        return R::failure(status);
    }
    opened.size = (static_cast<std::uint64_t>(info.nFileSizeHigh) << 32) | info.nFileSizeLow;
    // From here the descriptor owns the handle, so a later failure closes the descriptor alone;
    // closing both would close the handle twice. After _fdopen the stream owns the descriptor in
    // the same way.
    const int fd = _open_osfhandle(reinterpret_cast<intptr_t>(h), _O_RDONLY | _O_BINARY);
    if (fd < 0) {
        CloseHandle(h);
        return R::failure(ErrorKind::ReadFailed, "Can't open " + displayPath(path));
    }
    std::FILE* f = _fdopen(fd, "rb");
    if (!f) {
        _close(fd);
        return R::failure(ErrorKind::ReadFailed, "Can't open " + displayPath(path));
    }
#else
    // Non-blocking, so that a pipe put in its place can't hold the open; never through a link.
    const int fd = ::open(path.c_str(), O_RDONLY | O_NONBLOCK | O_NOFOLLOW | O_CLOEXEC | O_NOCTTY);
    if (fd < 0) {
        // Saved before other calls can overwrite errno.
        const int error = errno;
        if (error == ENOENT || error == ENOTDIR)
            return R::failure(ErrorKind::NotFound, displayPath(path) + " does not exist");
        // This is how O_NOFOLLOW reports a link as the last part of the path.
        if (error == ELOOP)
            return R::failure(ErrorKind::Unsupported, refusedWhy(path, "a link"));
        return R::failure(ErrorKind::AccessDenied,
                          "Can't open " + displayPath(path) + ": " + std::strerror(error));
    }
    struct stat st
    {
    };
    Status status;
    if (::fstat(fd, &st) != 0)
        status = Status::failure(ErrorKind::ReadFailed, "Can't read " + displayPath(path));
    else if (S_ISDIR(st.st_mode))
        status = Status::failure(ErrorKind::Unsupported, refusedWhy(path, "a folder"));
    else if (!S_ISREG(st.st_mode))
        status = Status::failure(ErrorKind::Unsupported,
                                 refusedWhy(path, "not a regular file (a pipe or a device)"));
    if (!status.ok()) {
        ::close(fd);
        return R::failure(status);
    }
    // The size at the time of the check. The file may still grow or shrink, so readers must not
    // rely on it as the amount they will get.
    opened.size = static_cast<std::uint64_t>(st.st_size);
    // A regular file: reads may block as usual again.
    ::fcntl(fd, F_SETFL, ::fcntl(fd, F_GETFL) & ~O_NONBLOCK);
    std::FILE* f = ::fdopen(fd, "rb");
    if (!f) {
        ::close(fd);
        return R::failure(ErrorKind::ReadFailed, "Can't open " + displayPath(path));
    }
#endif
    opened.file.reset(f);
    return R::success(std::move(opened));
}

// Returns the whole content, or fails if it exceeds maxBytes; a file of exactly maxBytes passes
// and an empty one gives an empty vector. The size is checked before allocating, so a huge file
// costs no memory, and again after reading, in case it grew.
Result<std::vector<unsigned char>> readSmallRegularFile(const std::filesystem::path& path,
                                                        std::size_t maxBytes)
{
    using R = Result<std::vector<unsigned char>>;
    const std::string tooLarge =
        displayPath(path) + " is larger than " + std::to_string(maxBytes) + " bytes";
    auto opened = openRegularFile(path);
    if (!opened)
        return R::failure(opened.status);
    if (opened.value.size > maxBytes)
        return R::failure(ErrorKind::Unsupported, tooLarge);
    std::FILE* file = opened.value.file.get();
    // One allocation of the file's size as it was checked, and one byte more, which tells a file
    // that grew since from one that fits.
    std::vector<unsigned char> data;
    // The cast loses nothing, as the size was just found to be at most maxBytes.
    const std::size_t expected = static_cast<std::size_t>(opened.value.size);
    data.reserve(expected + 1);
    // Comes between reserve and resize because resize writes zeros through the buffer, and the
    // advice has to precede that first use.
    adviseLargePages(data.data(), data.capacity());
    data.resize(expected + 1);
    std::size_t got = 0;
    while (got < data.size()) {
        // For a steady file of 100 bytes the buffer holds 101: the first read brings 100, the next
        // brings 0 and ends the loop. If 101 arrive, the file has grown; with a bound of 1000 the
        // buffer then becomes 1001, and filling that too proves the file too large.
        const std::size_t n = std::fread(data.data() + got, 1, data.size() - got, file);
        got += n;
        if (n == 0 || std::ferror(file))
            break;
        // Grown while it was read: on, in steps, up to one byte past the bound.
        if (got == data.size() && data.size() <= maxBytes)
            data.resize(std::min<std::size_t>(data.size() + 64 * 1024, maxBytes + 1));
    }
    if (std::ferror(file))
        return R::failure(ErrorKind::ReadFailed, "Can't read " + displayPath(path));
    // Cuts off the spare byte, and also the zeros left over if the file shrank.
    data.resize(got);
    if (data.size() > maxBytes)
        return R::failure(ErrorKind::Unsupported, tooLarge);
    return R::success(std::move(data));
}

// The assignment closes this object first, so the member's initial value has to mean "not open".
NewFile::NewFile(NewFile&& other) noexcept
{
    *this = std::move(other);
}

// Closes the file held so far, then takes over the other's handle and leaves the other closed, so
// that each handle is closed once.
NewFile& NewFile::operator=(NewFile&& other) noexcept
{
    if (this != &other) {
        close();
#ifdef _WIN32
        handle_ = other.handle_;
        other.handle_ = nullptr;
#else
        fd_ = other.fd_;
        other.fd_ = -1;
#endif
    }
    return *this;
}

NewFile::~NewFile()
{
    close();
}

// Makes a new, empty file open for appending, and fails if the name is taken. With ownerOnly the
// POSIX mode is 0600, otherwise 0666 less the process's umask; Windows ignores the flag.
Result<NewFile> NewFile::create(const std::filesystem::path& path, bool ownerOnly)
{
    NewFile file;
#ifdef _WIN32
    (void)ownerOnly;
    // CREATE_NEW fails on any name that exists, a link included, so nothing is opened through one.
    HANDLE h =
        CreateFileW(systemPath(path).c_str(), FILE_APPEND_DATA | FILE_READ_ATTRIBUTES,
                    FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE, nullptr, CREATE_NEW,
                    FILE_ATTRIBUTE_NORMAL | FILE_FLAG_OPEN_REPARSE_POINT, nullptr);
    if (h == INVALID_HANDLE_VALUE)
        return Result<NewFile>::failure(ErrorKind::AccessDenied,
                                        "Can't make " + displayPath(path) + " (Windows error " +
                                            std::to_string(GetLastError()) + ")");
    // Handed to the object before the checks, so that its destructor closes the handle on the
    // failure return below.
    file.handle_ = h;
    BY_HANDLE_FILE_INFORMATION info{};
    if (!GetFileInformationByHandle(h, &info) || info.nNumberOfLinks != 1 ||
        (info.dwFileAttributes & (FILE_ATTRIBUTE_DIRECTORY | FILE_ATTRIBUTE_REPARSE_POINT)))
        return Result<NewFile>::failure(ErrorKind::AccessDenied,
                                        displayPath(path) + " is not a file of its own");
#else
    // O_EXCL fails on any name that exists, a link included.
    const int fd = ::open(
        path.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_APPEND | O_CLOEXEC | O_NOCTTY,
        ownerOnly ? 0600 : 0666);
    if (fd < 0)
        return Result<NewFile>::failure(ErrorKind::AccessDenied, "Can't make " + displayPath(path) +
                                                                     ": " + std::strerror(errno));
    file.fd_ = fd;
    struct stat st
    {
    };
    if (::fstat(fd, &st) != 0 || !S_ISREG(st.st_mode) || st.st_nlink != 1)
        return Result<NewFile>::failure(ErrorKind::AccessDenied,
                                        displayPath(path) + " is not a file of its own");
#endif
    return Result<NewFile>::success(std::move(file));
}

bool NewFile::isOpen() const
{
#ifdef _WIN32
    return handle_ != nullptr;
#else
    return fd_ >= 0;
#endif
}

// Writes all the bytes or returns false, in which case part of them may already be in the file. A
// single system call may take fewer bytes than offered, so the loop goes on from where it stopped.
// A size of 0 succeeds on an open file.
bool NewFile::append(const void* data, std::size_t size)
{
    const auto* bytes = static_cast<const unsigned char*>(data);
#ifdef _WIN32
    if (!handle_)
        return false;
    while (size > 0) {
        DWORD n = 0;
        if (!WriteFile(static_cast<HANDLE>(handle_), bytes, static_cast<DWORD>(size), &n,
                       nullptr) ||
            n == 0)
            return false;
        bytes += n;
        size -= n;
    }
#else
    if (fd_ < 0)
        return false;
    while (size > 0) {
        const ssize_t n = ::write(fd_, bytes, size);
        // A signal interrupted the call before anything was written, so the same bytes are offered
        // again.
        if (n < 0 && errno == EINTR)
            continue;
        if (n <= 0)
            return false;
        bytes += n;
        size -= static_cast<std::size_t>(n);
    }
#endif
    return true;
}

// Asks the system to put the written data on the disk. append keeps no buffer of its own, so
// nothing else has to be emptied first. Returns false on a closed file.
bool NewFile::flush()
{
#ifdef _WIN32
    return handle_ && FlushFileBuffers(static_cast<HANDLE>(handle_));
#else
    return fd_ >= 0 && ::fsync(fd_) == 0;
#endif
}

// May be called repeatedly, since the member is reset each time. It reports no error and does not
// flush, so a caller that needs the data on disk calls flush first and checks its result.
void NewFile::close()
{
#ifdef _WIN32
    if (handle_)
        CloseHandle(static_cast<HANDLE>(handle_));
    handle_ = nullptr;
#else
    if (fd_ >= 0)
        ::close(fd_);
    fd_ = -1;
#endif
}

} // namespace qdt
