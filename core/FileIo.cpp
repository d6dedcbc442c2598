/*
 * Opens, reads, writes, flushes and replaces files, and turns the system's errors into the
 * program's own kinds and messages. An atomic write goes from writeFileAtomically to
 * replaceAtomically, which picks a temporary name beside the target, has writeFileFlushed fill it,
 * and renames it with replaceFile. The content must be on the disk before the rename, or a crash
 * could leave the target's name on an incomplete file. Other helpers compare paths, list folders,
 * copy owners and permissions, and provide memory suited to large pages.
 */
#include "core/FileIo.h"

#include <atomic>
#include <cerrno>
#include <chrono>
#include <cstdlib>
#include <cstring>
#include <new>
#include <system_error>

#ifdef _WIN32
#include <io.h>
#include <windows.h>
#else
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>
#ifdef __linux__
#include <sys/mman.h>
#include <sys/xattr.h>
#endif
#endif

#include "core/LongPath.h"

namespace qdt {

namespace {

// A path that runs through something that is not a folder (ENOTDIR) counts as not found, just like
// a missing file. A busy file counts as access denied, because the file is there but can't be had
// now.
ErrorKind kindForErrno(int err)
{
    switch (err) {
    case ENOENT:
    case ENOTDIR:
        return ErrorKind::NotFound;
    case EACCES:
    case EPERM:
    case EROFS:
    case EBUSY:
#ifdef ETXTBSY
    case ETXTBSY:
#endif
        return ErrorKind::AccessDenied;
    default:
        return ErrorKind::Other;
    }
}

} // namespace

std::string displayPath(const std::filesystem::path& path)
{
#if defined(__cpp_char8_t)
    // With char8_t in the language, u8string() gives a string of another character type, so the
    // bytes are copied over one by one; they stay UTF-8.
    auto s = path.u8string();
    return std::string(s.begin(), s.end());
#else
    return path.u8string();
#endif
}

std::filesystem::path pathFromUtf8(const std::string& utf8)
{
#if defined(__cpp_char8_t)
    return std::filesystem::path(std::u8string(utf8.begin(), utf8.end()));
#else
    return std::filesystem::u8path(utf8);
#endif
}

Result<FilePtr> openFile(const std::filesystem::path& path, FileMode mode)
{
    // Each failure carries the path in `status.file` as well as in its text, so a caller need not
    // take the message apart.
    const auto failure = [&path](ErrorKind kind, std::string detail) {
        auto failed = Result<FilePtr>::failure(kind, std::move(detail));
        failed.status.file = displayPath(path);
        return failed;
    };
    // Only regular files hold archives and patches. A FIFO would block the open itself, a device
    // such as /dev/zero never ends, and a folder can't be read: all are refused before opening.
    if (mode != FileMode::Create) {
        // The type is that of a link's target, so a link to a regular file passes. A missing file
        // passes too, so that the open itself fails and its errno gives NotFound.
        std::error_code ec;
        const auto type = std::filesystem::status(systemPath(path), ec).type();
        if (!ec && type != std::filesystem::file_type::regular &&
            type != std::filesystem::file_type::not_found)
            return failure(ErrorKind::AccessDenied,
                           "Can't open " + displayPath(path) + ": it is not a regular file");
    }
    std::FILE* f = nullptr;
#ifdef _WIN32
    // The "b" keeps Windows from translating line ends and so changing binary data. "r+b" needs an
    // existing file and keeps its content, while "wb" makes the file or empties it.
    const wchar_t* m = mode == FileMode::Read        ? L"rb"
                       : mode == FileMode::ReadWrite ? L"r+b"
                                                     : L"wb";
    errno = 0;
    f = _wfopen(systemPath(path).c_str(), m);
#else
    const char* m = mode == FileMode::Read ? "rb" : mode == FileMode::ReadWrite ? "r+b" : "wb";
    errno = 0;
    f = std::fopen(path.c_str(), m);
#endif
    if (!f) {
        // Saved at once, because building the message below calls functions that may change errno.
        const int err = errno;
        std::string what = mode == FileMode::Read ? "reading" : "writing";
#ifdef _WIN32
        // Windows says "permission denied" too when another program holds the file without
        // sharing it; the system's own error code tells the two apart.
        const unsigned long systemError = _doserrno;
        if (systemError == ERROR_SHARING_VIOLATION || systemError == ERROR_LOCK_VIOLATION)
            return failure(ErrorKind::InUse, "Can't open " + displayPath(path) + " for " + what +
                                                 ": another program is using it");
#endif
        return failure(kindForErrno(err), "Can't open " + displayPath(path) + " for " + what +
                                              ": " + std::strerror(err));
    }
    return Result<FilePtr>::success(FilePtr(f));
}

#ifdef __linux__
// The size of a transparent huge page on x86-64 and of the common arm64 setting.
constexpr std::size_t kLargePage = 2u << 20;
#endif

void adviseLargePages(void* data, std::size_t size)
{
#ifdef __linux__
    // Only whole large pages inside the buffer can be backed by one.
    const auto begin = reinterpret_cast<std::uintptr_t>(data);
    // The start is rounded up and the end down to a multiple of 2 MiB; the masks work because that
    // size is a power of two. A buffer from 1 MiB to 7 MiB gives 2 MiB to 6 MiB, and one from 1
    // MiB to 3 MiB gives nothing.
    const std::uintptr_t first = (begin + kLargePage - 1) & ~(kLargePage - 1);
    const std::uintptr_t last = (begin + size) & ~(kLargePage - 1);
    if (data && last > first)
        ::madvise(reinterpret_cast<void*>(first), last - first, MADV_HUGEPAGE);
#else
    (void)data;
    (void)size;
#endif
}

LargeBuffer::LargeBuffer(std::size_t size) : size_(size)
{
#ifdef __linux__
    // aligned_alloc wants a size that is a multiple of the alignment, so 3 MiB becomes 4 MiB.
    // `size_` keeps the size that was asked for.
    const std::size_t rounded = (size + kLargePage - 1) / kLargePage * kLargePage;
    data_ = static_cast<unsigned char*>(std::aligned_alloc(kLargePage, rounded));
    if (!data_)
        throw std::bad_alloc();
    adviseLargePages(data_, rounded);
#else
    data_ = new unsigned char[size];
#endif
}

LargeBuffer::~LargeBuffer()
{
#ifdef __linux__
    // Must match the constructor: memory from aligned_alloc goes back with free, memory from new[]
    // with delete[].
    std::free(data_);
#else
    delete[] data_;
#endif
}

Result<std::vector<unsigned char>> readWholeFile(const std::filesystem::path& path,
                                                 std::uint64_t maxSize)
{
    using R = Result<std::vector<unsigned char>>;
    // A failure to open is passed on whole, with its kind and file. The limit is checked once
    // against the size the system reports and again while reading.
    auto file = openFile(path, FileMode::Read);
    if (!file)
        return R::failure(file.status);
    const std::string tooLarge =
        displayPath(path) + " is larger than " + std::to_string(maxSize) + " bytes";
    std::error_code ec;
    const std::uint64_t size = std::filesystem::file_size(systemPath(path), ec);
    if (!ec && size > maxSize)
        return R::failure(ErrorKind::Unsupported, tooLarge);
    // One allocation of the file's size; reading goes on past it only if the file grows.
    const std::size_t expected = ec ? 0 : static_cast<std::size_t>(size);
    std::vector<unsigned char> data;
    // The order matters: reserve gets the memory without touching it, the advice is given, and
    // then resize writes the zeros. Advice given after that would come too late for pages already
    // in use.
    data.reserve(expected);
    adviseLargePages(data.data(), data.capacity());
    data.resize(expected);
    std::size_t got = data.empty() ? 0 : std::fread(data.data(), 1, data.size(), file.value.get());
    // Cuts off the zeros left by resize when the file turned out shorter than its reported size.
    data.resize(got);
    std::vector<unsigned char> block(64 * 1024);
    while (got == data.size() && !std::ferror(file.value.get())) {
        const std::size_t n = std::fread(block.data(), 1, block.size(), file.value.get());
        if (n == 0)
            break;
        // Checked before the block is added, so the result never grows past the limit, even when
        // the size was unknown or the file grew. With a limit of 100 and 90 bytes held, a block of
        // 20 is refused.
        if (data.size() + n > maxSize)
            return R::failure(ErrorKind::Unsupported, tooLarge);
        data.insert(data.end(), block.begin(), block.begin() + static_cast<std::ptrdiff_t>(n));
        got = data.size();
    }
    if (std::ferror(file.value.get()))
        return R::failure(ErrorKind::ReadFailed, "Can't read " + displayPath(path));
    return R::success(std::move(data));
}

Status flushToDisk(std::FILE* file, const std::filesystem::path& pathForMessages)
{
    // Two steps in this order: fflush hands the C library's buffer to the system, and the call
    // below has the system put it on the disk. The second alone would miss bytes still in the
    // buffer.
    if (std::fflush(file) != 0)
        return Status::failure(ErrorKind::WriteFailed, "Can't write " +
                                                           displayPath(pathForMessages) + ": " +
                                                           std::strerror(errno));
#ifdef _WIN32
    HANDLE h = reinterpret_cast<HANDLE>(_get_osfhandle(_fileno(file)));
    if (h == INVALID_HANDLE_VALUE || !FlushFileBuffers(h))
        return Status::failure(ErrorKind::WriteFailed,
                               "Can't flush " + displayPath(pathForMessages) + " to disk");
#else
    if (::fsync(fileno(file)) != 0)
        return Status::failure(ErrorKind::WriteFailed, "Can't flush " +
                                                           displayPath(pathForMessages) +
                                                           " to disk: " + std::strerror(errno));
#endif
    return Status::success();
}

Status replaceFile(const std::filesystem::path& from, const std::filesystem::path& to)
{
#ifdef _WIN32
    // Write-through makes the call return only after the move has reached the disk, the
    // counterpart of the folder's fsync in the other branch.
    if (!MoveFileExW(systemPath(from).c_str(), systemPath(to).c_str(),
                     MOVEFILE_REPLACE_EXISTING | MOVEFILE_WRITE_THROUGH)) {
        const DWORD err = GetLastError();
        // A file that another program holds open without delete sharing can't be replaced, and
        // Windows reports that as "access denied" as often as a sharing violation.
        const ErrorKind kind = (err == ERROR_SHARING_VIOLATION || err == ERROR_LOCK_VIOLATION)
                                   ? ErrorKind::InUse
                               : err == ERROR_ACCESS_DENIED ? ErrorKind::AccessDenied
                               : err == ERROR_DISK_FULL     ? ErrorKind::NoSpace
                                                            : ErrorKind::WriteFailed;
        return Status::failure(kind, "Can't replace " + displayPath(to) + " (Windows error " +
                                         std::to_string(err) + ")");
    }
#else
    if (std::rename(from.c_str(), to.c_str()) != 0) {
        const int err = errno;
        // An errno without a kind of its own is reported as a failed write here: EXDEV, for a
        // rename across file systems, becomes WriteFailed.
        return Status::failure(kindForErrno(err) == ErrorKind::Other ? ErrorKind::WriteFailed
                                                                     : kindForErrno(err),
                               "Can't replace " + displayPath(to) + ": " + std::strerror(err));
    }
    // Make the rename itself durable.
    const auto dir = to.parent_path().empty() ? std::filesystem::path(".") : to.parent_path();
    const int fd = ::open(dir.c_str(), O_RDONLY | O_DIRECTORY);
    // The rename has already happened, so a folder that can't be opened or flushed does not turn
    // the result into a failure.
    if (fd >= 0) {
        ::fsync(fd);
        ::close(fd);
    }
#endif
    return Status::success();
}

bool heldAgainstReplacement(const std::filesystem::path& path)
{
#ifdef _WIN32
    // Asks for the right to delete, which replacing needs too, without deleting anything. Windows
    // refuses with a sharing violation when a program holds the file without delete sharing; other
    // errors, such as a missing file, give false.
    HANDLE h = CreateFileW(systemPath(path).c_str(), DELETE,
                           FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE, nullptr,
                           OPEN_EXISTING, FILE_ATTRIBUTE_NORMAL, nullptr);
    if (h == INVALID_HANDLE_VALUE)
        return GetLastError() == ERROR_SHARING_VIOLATION;
    CloseHandle(h);
    return false;
#else
    (void)path;
    // On POSIX systems an open file does not keep its name from being replaced.
    return false;
#endif
}

bool sameFile(const std::filesystem::path& a, const std::filesystem::path& b)
{
    std::error_code ec;
    // sameEntry comes first because it can also say yes for a file that does not exist yet.
    // equivalent then finds two names of one file, through links or hard links; an error there
    // counts as not the same.
    return sameEntry(a, b) || std::filesystem::equivalent(systemPath(a), systemPath(b), ec);
}

// Compares names in folders, not contents: two hard links to one file in the same folder are
// different entries. The last component is not resolved, so a link is not the same entry as its
// target.
bool sameEntry(const std::filesystem::path& a, const std::filesystem::path& b)
{
    namespace fs = std::filesystem;
    std::error_code ec;
    const fs::path absA = fs::absolute(a, ec);
    const fs::path absB = fs::absolute(b, ec);
    const fs::path nameA = absA.filename(), nameB = absB.filename();
#ifdef _WIN32
    // Windows file names match without regard to case.
    if (_wcsicmp(nameA.c_str(), nameB.c_str()) != 0)
        return false;
#else
    if (nameA != nameB)
        return false;
#endif
    // The same name in one folder, however the folder is spelled or reached.
    std::error_code sameError;
    // The folders are compared by what they are on the disk, so "data/x" and "./data/x" match, and
    // so does a path that reaches the folder through a link.
    const bool sameFolder =
        fs::equivalent(systemPath(absA.parent_path()), systemPath(absB.parent_path()), sameError);
    if (!sameError)
        return sameFolder;
    // Used when the system could not compare the folders, for example because they don't exist
    // yet: the part that exists is resolved and the rest is compared as text.
    return fs::weakly_canonical(absA.parent_path(), ec) ==
           fs::weakly_canonical(absB.parent_path(), ec);
}

// Text that differs when the file's write time or size differs; POSIX systems add the time of the
// last metadata change. It is empty when the attributes can't be read, so two failures compare
// equal and callers must check for that.
std::string changeStamp(std::FILE* file)
{
#ifdef _WIN32
    BY_HANDLE_FILE_INFORMATION info{};
    HANDLE h = reinterpret_cast<HANDLE>(_get_osfhandle(_fileno(file)));
    if (h == INVALID_HANDLE_VALUE || !GetFileInformationByHandle(h, &info))
        return {};
    return std::to_string(info.ftLastWriteTime.dwHighDateTime) + ":" +
           std::to_string(info.ftLastWriteTime.dwLowDateTime) + ":" +
           std::to_string(info.nFileSizeHigh) + ":" + std::to_string(info.nFileSizeLow);
#else
    struct stat st
    {
    };
    if (::fstat(::fileno(file), &st) != 0)
        return {};
    return std::to_string(st.st_mtim.tv_sec) + ":" + std::to_string(st.st_mtim.tv_nsec) + ":" +
           std::to_string(st.st_ctim.tv_sec) + ":" + std::to_string(st.st_ctim.tv_nsec) + ":" +
           std::to_string(st.st_size);
#endif
}

void copyOwnership(const std::filesystem::path& from, const std::filesystem::path& to,
                   bool withAttributes)
{
    // Through the file once it is open: what is opened is what gets the owner.
    auto file = openFile(to, FileMode::Read);
    if (file)
        copyOwnership(from, file.value.get(), withAttributes);
}

void copyOwnership(const std::filesystem::path& from, std::FILE* to, bool withAttributes)
{
#ifdef _WIN32
    (void)from;
    (void)to;
    (void)withAttributes;
#else
    struct stat st
    {
    };
    const int fd = ::fileno(to);
    if (::stat(from.c_str(), &st) != 0)
        return;
    // The owner goes first, because a change of owner can clear the set-user-ID and set-group-ID
    // bits, which the fchmod below then sets. Without attributes the mask drops those and the
    // execute bits: 0755 becomes 0644.
    if (::fchown(fd, st.st_uid, st.st_gid) != 0) {
        // Only root may give a file away; for anyone else it stays theirs.
    }
    ::fchmod(fd, st.st_mode & (withAttributes ? 07777 : 0666));
#ifdef __linux__
    if (!withAttributes)
        return;
    // The first call, without a buffer, gives the size needed. Zero means no attributes and a
    // negative value that they can't be listed; either way there is nothing to copy.
    const ssize_t listSize = ::listxattr(from.c_str(), nullptr, 0);
    if (listSize <= 0)
        return;
    std::vector<char> names(static_cast<std::size_t>(listSize));
    const ssize_t got = ::listxattr(from.c_str(), names.data(), names.size());
    for (ssize_t i = 0; got > 0 && i < got;) {
        const char* name = names.data() + i;
        const ssize_t valueSize = ::getxattr(from.c_str(), name, nullptr, 0);
        if (valueSize >= 0) {
            std::vector<char> value(static_cast<std::size_t>(valueSize));
            // An attribute whose size changed between the two calls is skipped, so that a cut or
            // padded value is not stored.
            if (::getxattr(from.c_str(), name, value.data(), value.size()) == valueSize)
                ::fsetxattr(fd, name, value.data(), value.size(), 0);
        }
        // The names lie one after another, each ended by a zero byte: from "user.a" the step is 6
        // + 1 = 7 to the next name.
        i += static_cast<ssize_t>(std::strlen(name)) + 1;
    }
#endif
#endif
}

// Gives bare names, not paths, in the order the system lists them; an empty `folder` means the
// current one. A folder that can't be listed is reported as NotFound, whatever the cause.
Result<std::vector<std::filesystem::path>> folderEntries(const std::filesystem::path& folder)
{
    using R = Result<std::vector<std::filesystem::path>>;
    std::vector<std::filesystem::path> names;
#ifdef _WIN32
    const std::filesystem::path pattern = systemPath(folder.empty() ? L"." : folder) / L"*";
    WIN32_FIND_DATAW found{};
    HANDLE h = FindFirstFileExW(pattern.c_str(), FindExInfoBasic, &found, FindExSearchNameMatch,
                                nullptr, 0);
    if (h == INVALID_HANDLE_VALUE)
        return R::failure(ErrorKind::NotFound, "Can't list " + displayPath(folder));
    do {
        const std::wstring name = found.cFileName;
        // Windows lists the folder itself and its parent as entries; directory_iterator in the
        // other branch leaves them out by itself.
        if (name != L"." && name != L"..")
            names.emplace_back(name);
    } while (FindNextFileW(h, &found));
    FindClose(h);
#else
    std::error_code ec;
    for (std::filesystem::directory_iterator it(folder.empty() ? "." : folder, ec), end;
         !ec && it != end; it.increment(ec))
        names.push_back(it->path().filename());
    if (ec)
        return R::failure(ErrorKind::NotFound, "Can't list " + displayPath(folder));
#endif
    return R::success(std::move(names));
}

// Recognises the names that temporarySibling makes: the target's name, ".tmp-" and three groups of
// digits. For "a.bin", "a.bin.tmp-12-345-0" matches, while "a.bin.tmp-12-345" has too few groups
// and "a.bin.tmp-12--0" has an empty one. A change to the format there must be made here too.
bool isTemporarySiblingName(const std::string& name, const std::string& targetName)
{
    const std::string stem = targetName + ".tmp-";
    if (name.size() <= stem.size() || name.compare(0, stem.size(), stem) != 0)
        return false;
    int groups = 1;
    bool digitSeen = false;
    for (std::size_t i = stem.size(); i < name.size(); ++i) {
        const char c = name[i];
        if (c >= '0' && c <= '9') {
            digitSeen = true;
        } else if (c == '-' && digitSeen && groups < 3) {
            ++groups;
            digitSeen = false;
        } else {
            return false;
        }
    }
    // The last group needs a digit as well, so a name that ends in a dash is refused.
    return groups == 3 && digitSeen;
}

std::filesystem::path temporarySibling(const std::filesystem::path& target)
{
    // Shared by all calls in the process and atomic, so two threads that ask in the same instant
    // still get different names; the process number keeps two running programs apart.
    static std::atomic<unsigned> counter{0};
    const auto stamp = std::chrono::steady_clock::now().time_since_epoch().count();
#ifdef _WIN32
    const unsigned long pid = GetCurrentProcessId();
#else
    const unsigned long pid = static_cast<unsigned long>(::getpid());
#endif
    // The name is extended in place, so the file lies in the target's folder and the later rename
    // stays within one file system.
    std::filesystem::path tmp = target;
    tmp += pathFromUtf8(".tmp-" + std::to_string(pid) + "-" + std::to_string(stamp % 1000000) +
                        "-" + std::to_string(counter++));
    return tmp;
}

Status writeFileFlushed(const std::filesystem::path& path, const void* data, std::size_t size,
                        const std::filesystem::path& nameForMessages)
{
    Status status;
    {
        auto file = openFile(path, FileMode::Create);
        if (!file)
            return file.status;
        // With size 0 nothing is written and `data` may be null; the result is an empty file.
        if (size > 0 && std::fwrite(data, 1, size, file.value.get()) != size)
            status = Status::failure(ErrorKind::WriteFailed, "Can't write " +
                                                                 displayPath(nameForMessages) +
                                                                 ": " + std::strerror(errno));
        if (status.ok())
            status = flushToDisk(file.value.get(), nameForMessages);
        // Closed by hand to learn of an error that shows only at closing. release() takes the file
        // out of its owner, which would otherwise close it a second time. An earlier failure is
        // kept as the one reported.
        if (std::fclose(file.value.release()) != 0 && status.ok())
            status = Status::failure(ErrorKind::WriteFailed,
                                     "Can't write " + displayPath(nameForMessages));
    }
    if (!status.ok()) {
        std::error_code ec;
        std::filesystem::remove(systemPath(path), ec);
    }
    return status;
}

// `make` must create its content at the path it is given and have it flushed and closed when it
// returns, because the rename follows at once. The target is not touched before that, so a failed
// `make` leaves it as it was.
Status replaceAtomically(const std::filesystem::path& target,
                         const std::function<Status(const std::filesystem::path&)>& make)
{
    const auto tmp = temporarySibling(target);
    Status status = make(tmp);
    if (status.ok())
        status = replaceFile(tmp, target);
    if (!status.ok()) {
        std::error_code ec;
        // Errors of the removal are ignored, so that the caller learns why the write failed and
        // not why the cleanup did.
        std::filesystem::remove(systemPath(tmp), ec);
    }
    return status;
}

Status writeFileAtomically(const std::filesystem::path& target, const void* data, std::size_t size)
{
    return replaceAtomically(target, [&](const std::filesystem::path& tmp) {
        // Messages name the target, since the temporary name would mean nothing to the user.
        return writeFileFlushed(tmp, data, size, target);
    });
}

} // namespace qdt
