#include "core/HashRecord.h"

#include <algorithm>
#include <cerrno>
#include <charconv>
#include <iterator>
#include <system_error>
#include <vector>

#ifdef _WIN32
#include <io.h>
#include <windows.h>
#else
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>
#endif

#include "core/CheckedFile.h"
#include "core/FileIo.h"
#include "core/LongPath.h"
#include "core/Xxh64.h"

namespace qdt {

namespace {

constexpr char kFirstLine[] = "Quen Dara Translation archive hash ";
// Offsets of the sampled blocks between the first and the last fall on this grain, the page and
// sector size of every disk the game is installed on.
constexpr std::uint64_t kSampleAlignment = 4096;

bool readAt(std::FILE* file, std::uint64_t offset, unsigned char* buffer, std::size_t size)
{
    std::size_t done = 0;
    while (done < size) {
#ifdef _WIN32
        OVERLAPPED at{};
        const std::uint64_t where = offset + done;
        at.Offset = static_cast<DWORD>(where & 0xFFFFFFFFu);
        at.OffsetHigh = static_cast<DWORD>(where >> 32);
        DWORD got = 0;
        if (!ReadFile(reinterpret_cast<HANDLE>(_get_osfhandle(_fileno(file))), buffer + done,
                      static_cast<DWORD>(size - done), &got, &at) ||
            got == 0)
            return false;
        done += got;
#else
        const ssize_t got =
            ::pread(::fileno(file), buffer + done, size - done, static_cast<off_t>(offset + done));
        if (got < 0 && errno == EINTR)
            continue;
        if (got <= 0)
            return false;
        done += static_cast<std::size_t>(got);
#endif
    }
    return true;
}

// Whether the open file has no other name: a record that is a second name of some other file is
// not one we wrote.
bool hasOneName(std::FILE* file)
{
#ifdef _WIN32
    BY_HANDLE_FILE_INFORMATION info{};
    return GetFileInformationByHandle(reinterpret_cast<HANDLE>(_get_osfhandle(_fileno(file))),
                                      &info) &&
           info.nNumberOfLinks == 1;
#else
    struct stat st
    {
    };
    return ::fstat(::fileno(file), &st) == 0 && st.st_nlink == 1;
#endif
}

std::string hex16(std::uint64_t v)
{
    static const char digits[] = "0123456789abcdef";
    std::string s(16, '0');
    for (int i = 15; i >= 0; --i, v >>= 4)
        s[static_cast<std::size_t>(i)] = digits[v & 0xF];
    return s;
}

template <typename T> bool number(const std::string& text, T& value, int base = 10)
{
    const char* end = text.data() + text.size();
    const auto [ptr, ec] = std::from_chars(text.data(), end, value, base);
    return !text.empty() && ec == std::errc() && ptr == end;
}

} // namespace

std::optional<std::uint64_t> sampleHashOf(std::FILE* file, std::uint64_t size)
{
    std::vector<std::uint64_t> offsets;
    std::size_t length = kSampleBlockSize;
    if (size <= kSampleBlockSize) {
        offsets.push_back(0);
        length = static_cast<std::size_t>(size);
    } else {
        const std::uint64_t last = size - kSampleBlockSize;
        for (unsigned i = 0; i + 1 < kSampleBlocks; ++i)
            offsets.push_back(last / (kSampleBlocks - 1) * i / kSampleAlignment * kSampleAlignment);
        offsets.push_back(last);
    }
#if !defined(_WIN32) && defined(POSIX_FADV_WILLNEED)
    // All blocks asked for at once: the disk gets them as one batch it can take in one sweep,
    // not one seek after another's wait.
    for (const std::uint64_t offset : offsets)
        ::posix_fadvise(::fileno(file), static_cast<off_t>(offset), static_cast<off_t>(length),
                        POSIX_FADV_WILLNEED);
#endif
    Xxh64Stream hash;
    unsigned char sizeBytes[8];
    for (int i = 0; i < 8; ++i)
        sizeBytes[i] = static_cast<unsigned char>(size >> (8 * i));
    hash.update(sizeBytes, sizeof sizeBytes);
    std::vector<unsigned char> block(length);
    for (const std::uint64_t offset : offsets) {
        if (length > 0 && !readAt(file, offset, block.data(), length))
            return std::nullopt;
        hash.update(block.data(), length);
    }
    return hash.digest();
}

std::string hashRecordText(const HashRecord& record, unsigned version)
{
    const std::string archive = displayPath(record.archive);
    if (archive.empty() || archive.find_first_of(std::string("\r\n\0", 3)) != std::string::npos)
        return {};
    const FileFingerprint& f = record.fingerprint;
    std::string text = kFirstLine + std::to_string(version) + "\narchive " + archive + "\ndevice " +
                       std::to_string(f.device) + "\nfile " + std::to_string(f.file) + "\nsize " +
                       std::to_string(f.size) + "\nmodified " + std::to_string(f.modified) +
                       "\nchanged " + std::to_string(f.changed) + "\nsamples " +
                       hex16(record.samples) + "\nhash " + hex16(record.hash) + "\n";
    text += "check " + hex16(xxh64(text.data(), text.size())) + "\n";
    if (text.size() > kMaxHashRecordBytes)
        return {};
    return text;
}

std::optional<HashRecord> parseHashRecord(const std::string& text)
{
    if (text.size() > kMaxHashRecordBytes)
        return std::nullopt;
    std::vector<std::string> lines;
    std::size_t start = 0;
    while (start < text.size()) {
        const std::size_t end = text.find('\n', start);
        if (end == std::string::npos)
            return std::nullopt; // a record ends with its line break: this one was cut short
        lines.push_back(text.substr(start, end - start));
        start = end + 1;
    }
    const char* keys[] = {"archive", "device",  "file", "size", "modified",
                          "changed", "samples", "hash", "check"};
    if (lines.size() != 1 + std::size(keys) ||
        lines[0] != kFirstLine + std::to_string(kHashRecordVersion))
        return std::nullopt;
    std::string values[std::size(keys)];
    for (std::size_t i = 0; i < std::size(keys); ++i) {
        const std::string prefix = std::string(keys[i]) + " ";
        if (lines[i + 1].compare(0, prefix.size(), prefix) != 0)
            return std::nullopt;
        values[i] = lines[i + 1].substr(prefix.size());
    }
    HashRecord r;
    r.archive = pathFromUtf8(values[0]);
    FileFingerprint& f = r.fingerprint;
    std::uint64_t check = 0;
    if (!number(values[1], f.device) || !number(values[2], f.file) || !number(values[3], f.size) ||
        !number(values[4], f.modified) || !number(values[5], f.changed) ||
        !number(values[6], r.samples, 16) || !number(values[7], r.hash, 16) ||
        !number(values[8], check, 16))
        return std::nullopt;
    // Exactly what we write, its checksum included: one changed or added character and it is
    // none of ours.
    if (hashRecordText(r) != text)
        return std::nullopt;
    return r;
}

std::optional<HashRecord> readHashRecord(const std::filesystem::path& file)
{
    // Never through a link; a pipe or a device at the name is refused without waiting on it.
    auto opened = openRegularFile(file);
    if (!opened || opened.value.size > kMaxHashRecordBytes || !hasOneName(opened.value.file.get()))
        return std::nullopt;
    std::string text(kMaxHashRecordBytes + 1, '\0');
    // One byte more than a record may hold tells a file that grew since it was checked.
    const std::size_t got = std::fread(&text[0], 1, text.size(), opened.value.file.get());
    if (std::ferror(opened.value.file.get()) || got > kMaxHashRecordBytes)
        return std::nullopt;
    text.resize(got);
    return parseHashRecord(text);
}

Status writeHashRecord(const std::filesystem::path& file, const HashRecord& record)
{
    const std::string text = hashRecordText(record);
    if (text.empty())
        return Status::failure(ErrorKind::Unsupported,
                               "The archive's path can't be kept in " + displayPath(file));
    // A folder under the name would refuse the rename; it is moved aside, nothing in it lost.
    if (entryAt(file).kind == EntryKind::Folder)
        setAside(file);
    return writeFileAtomically(file, text.data(), text.size());
}

bool removeHashRecord(const std::filesystem::path& file)
{
    const EntryKind kind = entryAt(file).kind;
    if (kind == EntryKind::Missing || kind == EntryKind::Folder)
        return true;
    // The name goes, not what a link there leads to.
    std::error_code ignored;
    std::filesystem::remove(systemPath(file), ignored);
    return entryAt(file).kind == EntryKind::Missing;
}

} // namespace qdt
