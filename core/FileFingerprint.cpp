/*
 * Takes a file's identity, size and times from the system, and uses them to decide whether a hash
 * computed earlier still holds. RememberedHash keeps one hash in memory and, after keepIn, in a
 * record file as well. hash() asks known() first and reads the file when that gives nothing;
 * keep() then stores the result, and remember() takes a hash from the caller instead of reading
 * for it. Fingerprints are taken both through the open handle and by path, so that a file replaced
 * or rewritten during the work is noticed.
 */
#include "core/FileFingerprint.h"

#ifdef _WIN32
#include <io.h>
#include <windows.h>
#else
#include <sys/stat.h>
#endif

#include "core/FileIo.h"
#include "core/HashRecord.h"
#include "core/LongPath.h"
#include "core/Xxh64.h"

namespace qdt {

namespace {

using R = Result<FileFingerprint>;

#ifdef _WIN32
R fromHandle(HANDLE h, const std::string& name)
{
    BY_HANDLE_FILE_INFORMATION info{};
    if (h == INVALID_HANDLE_VALUE || !GetFileInformationByHandle(h, &info))
        return R::failure(ErrorKind::ReadFailed, "Can't read the attributes of " + name);
    // Windows gives 64-bit values in two halves: high 1 and low 5 make 4294967301. Without the
    // cast the shift would be done in 32 bits.
    const auto join = [](DWORD high, DWORD low) {
        return (static_cast<std::uint64_t>(high) << 32) | low;
    };
    FileFingerprint f;
    f.device = info.dwVolumeSerialNumber;
    f.file = join(info.nFileIndexHigh, info.nFileIndexLow);
    f.size = join(info.nFileSizeHigh, info.nFileSizeLow);
    f.modified = static_cast<std::int64_t>(
        join(info.ftLastWriteTime.dwHighDateTime, info.ftLastWriteTime.dwLowDateTime));
    // The change time moves with every write and every change of the file's times or
    // attributes, and no common tool sets it back: a launcher that repairs the archive in place
    // and puts its last-write time back still changes it. The creation time, used where the
    // system can't say, is what our own attribute keeping copies between files.
    FILE_BASIC_INFO basic{};
    if (GetFileInformationByHandleEx(h, FileBasicInfo, &basic, sizeof basic))
        f.changed = static_cast<std::int64_t>(basic.ChangeTime.QuadPart);
    else
        f.changed = static_cast<std::int64_t>(
            join(info.ftCreationTime.dwHighDateTime, info.ftCreationTime.dwLowDateTime));
    return R::success(f);
}
#else
FileFingerprint fromStat(const struct stat& st)
{
    FileFingerprint f;
    f.device = static_cast<std::uint64_t>(st.st_dev);
    f.file = static_cast<std::uint64_t>(st.st_ino);
    f.size = static_cast<std::uint64_t>(st.st_size);
    // Seconds and nanoseconds become one count of nanoseconds: 2 s and 5 ns give 2000000005.
    f.modified = static_cast<std::int64_t>(st.st_mtim.tv_sec) * 1000000000 + st.st_mtim.tv_nsec;
    f.changed = static_cast<std::int64_t>(st.st_ctim.tv_sec) * 1000000000 + st.st_ctim.tv_nsec;
    return f;
}
#endif

} // namespace

Result<FileFingerprint> fingerprintOf(const std::filesystem::path& path)
{
#ifdef _WIN32
    // Asking for the attributes alone, with all sharing allowed, works while another program has
    // the file open and does not get in its way.
    HANDLE h = CreateFileW(systemPath(path).c_str(), FILE_READ_ATTRIBUTES,
                           FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE, nullptr,
                           OPEN_EXISTING, FILE_FLAG_BACKUP_SEMANTICS, nullptr);
    if (h == INVALID_HANDLE_VALUE)
        return R::failure(ErrorKind::NotFound, "Can't find " + displayPath(path));
    R r = fromHandle(h, displayPath(path));
    CloseHandle(h);
    return r;
#else
    struct stat st
    {
    };
    if (::stat(path.c_str(), &st) != 0)
        return R::failure(ErrorKind::NotFound, "Can't find " + displayPath(path));
    return R::success(fromStat(st));
#endif
}

Result<FileFingerprint> fingerprintOf(std::FILE* file)
{
#ifdef _WIN32
    return fromHandle(reinterpret_cast<HANDLE>(_get_osfhandle(_fileno(file))), "an open file");
#else
    struct stat st
    {
    };
    if (::fstat(::fileno(file), &st) != 0)
        return R::failure(ErrorKind::ReadFailed, "Can't read the attributes of an open file");
    return R::success(fromStat(st));
#endif
}

void RememberedHash::keepIn(const std::filesystem::path& recordFile)
{
    // The mark left by forget() belonged to the record used until now, so it is cleared along with
    // the change of name. A hash in memory stays valid.
    recordFile_ = recordFile;
    recordVoid_ = false;
}

std::optional<std::uint64_t> RememberedHash::known(const std::filesystem::path& path) const
{
    // Memory is tried first and costs one look at the attributes. When the path or the fingerprint
    // differs, the record may still match, so this goes on instead of giving up.
    if (valid_ && path == path_) {
        const auto now = fingerprintOf(path);
        if (now && now.value == fingerprint_)
            return hash_;
    }
    if (recordFile_.empty() || recordVoid_)
        return std::nullopt;
    const auto record = readHashRecord(recordFile_);
    if (!record || record->archive != path)
        return std::nullopt;
    // The file opened is the one checked: its fingerprint and its blocks, and the path still
    // names it when we are done.
    auto file = openFile(path, FileMode::Read);
    if (!file)
        return std::nullopt;
    const auto opened = fingerprintOf(file.value.get());
    if (!opened || opened.value != record->fingerprint)
        return std::nullopt;
    const auto samples = sampleHashOf(file.value.get(), opened.value.size);
    const auto named = fingerprintOf(path);
    if (!samples || *samples != record->samples || !named || named.value != record->fingerprint)
        return std::nullopt;
    // This method is const, yet it fills the mutable fields, so that the next call is answered
    // from memory. That is why even known() must not run on two threads at once.
    path_ = path;
    fingerprint_ = record->fingerprint;
    hash_ = record->hash;
    valid_ = true;
    return hash_;
}

void RememberedHash::keep(const std::filesystem::path& path, std::FILE* file,
                          const FileFingerprint& now, std::uint64_t hash)
{
    // Memory is set before the record is tried: when sampling or writing fails below, the hash
    // still serves this run.
    path_ = path;
    fingerprint_ = now;
    hash_ = hash;
    valid_ = true;
    if (recordFile_.empty())
        return;
    HashRecord record;
    record.archive = path;
    record.fingerprint = now;
    record.hash = hash;
    const auto samples = sampleHashOf(file, now.size);
    const auto after = fingerprintOf(file);
    // Blocks read from a file that changed meanwhile would describe neither state.
    if (!samples || !after || after.value != now)
        return;
    record.samples = *samples;
    // A record written now replaces the one that forget() could not remove, so the record may be
    // believed again.
    if (writeHashRecord(recordFile_, record).ok())
        recordVoid_ = false;
}

Result<std::uint64_t> RememberedHash::hash(const std::filesystem::path& path,
                                           const HashProgress& progress)
{
    if (const auto remembered = known(path))
        return Result<std::uint64_t>::success(*remembered);
    // Cleared before the long read, so that a failed or cancelled read leaves no older hash
    // behind.
    valid_ = false;
    auto file = openFile(path, FileMode::Read);
    if (!file)
        return Result<std::uint64_t>::failure(file.status);
    const auto before = fingerprintOf(file.value.get());
    const auto digest =
        hashOpenFile(file.value.get(), displayPath(path), progress, before ? before.value.size : 0);
    if (!digest)
        return digest;
    const auto after = fingerprintOf(file.value.get());
    const auto named = fingerprintOf(path);
    // Equal fingerprints before and after show that the content held still during the read, and
    // the one by path shows that the name was not given to another file. When one is missing or
    // differs, the caller still gets the digest, but nothing is kept.
    if (before && after && named && before.value == after.value && after.value == named.value)
        keep(path, file.value.get(), after.value, digest.value);
    return digest;
}

void RememberedHash::remember(const std::filesystem::path& path, std::uint64_t hash)
{
    valid_ = false;
    const auto named = fingerprintOf(path);
    if (!named)
        return;
    if (auto file = openFile(path, FileMode::Read)) {
        const auto opened = fingerprintOf(file.value.get());
        // The file opened must be the one seen by name just before; otherwise the given hash would
        // be recorded for a different state.
        if (opened && opened.value == named.value) {
            keep(path, file.value.get(), opened.value, hash);
            return;
        }
    }
    // A file we can't open again just now is still known for this run.
    path_ = path;
    // This is also reached when the opened file did not match. The fingerprint kept is the first
    // one taken, so known() won't give this hash from memory for a later state of the file.
    fingerprint_ = named.value;
    hash_ = hash;
    valid_ = true;
}

void RememberedHash::forget()
{
    valid_ = false;
    // With the mark set, known() ignores the record that stayed behind, until keepIn() is called
    // or a new record is written.
    if (!recordFile_.empty() && !removeHashRecord(recordFile_))
        recordVoid_ = true;
}

} // namespace qdt
