#include "core/KeptAttributes.h"

#include <sstream>
#include <string>
#include <system_error>

#ifdef _WIN32
#include <io.h>
#include <windows.h>
#endif

#include "core/CheckedFile.h"
#include "core/FileIo.h"
#include "core/LongPath.h"

namespace qdt {

std::filesystem::path keptAttributesNotePath(const std::filesystem::path& archive)
{
    std::filesystem::path note = archive;
    note += ".attributes";
    return note;
}

#ifdef _WIN32

namespace {

constexpr char kNoteFirstLine[] = "Quen Dara Translation kept attributes 1";

// What a run put back had it been stopped: the attributes and creation time, and the file that
// was the archive when the run began and the one prepared to take its place (zero: none yet).
struct Note
{
    std::uint64_t volume = 0;
    std::uint64_t file = 0;
    std::uint64_t successorVolume = 0;
    std::uint64_t successorFile = 0;
    std::uint32_t attributes = 0;
    std::int64_t created = 0;
};

std::string noteText(const Note& n)
{
    return std::string(kNoteFirstLine) + "\nfile " + std::to_string(n.volume) + " " +
           std::to_string(n.file) + "\nsuccessor " + std::to_string(n.successorVolume) + " " +
           std::to_string(n.successorFile) + "\nattributes " + std::to_string(n.attributes) +
           "\ncreated " + std::to_string(static_cast<std::uint64_t>(n.created)) + "\n";
}

// The note beside `archive`, when there is one of ours: exactly what noteText writes.
bool readNote(const std::filesystem::path& archive, Note& n)
{
    // Never through a link, and a pipe in its place can't hold us up.
    const auto data = readSmallRegularFile(keptAttributesNotePath(archive), 4096);
    if (!data)
        return false;
    const std::string text(data.value.begin(), data.value.end());
    std::istringstream in(text);
    std::string first, fileKey, successorKey, attributesKey, createdKey;
    std::uint64_t attributes = 0, created = 0;
    if (!std::getline(in, first) || first != kNoteFirstLine ||
        !(in >> fileKey >> n.volume >> n.file >> successorKey >> n.successorVolume >>
          n.successorFile >> attributesKey >> attributes >> createdKey >> created) ||
        fileKey != "file" || successorKey != "successor" || attributesKey != "attributes" ||
        createdKey != "created" || attributes > 0xFFFFFFFFu)
        return false;
    n.attributes = static_cast<std::uint32_t>(attributes);
    n.created = static_cast<std::int64_t>(created);
    // Nothing else may follow: a note we did not write whole is no note of ours.
    return noteText(n) == text;
}

void removeNote(const std::filesystem::path& archive)
{
    std::error_code ignored;
    std::filesystem::remove(systemPath(keptAttributesNotePath(archive)), ignored);
}

constexpr DWORD kKeptMask = FILE_ATTRIBUTE_READONLY | FILE_ATTRIBUTE_HIDDEN |
                            FILE_ATTRIBUTE_SYSTEM | FILE_ATTRIBUTE_ARCHIVE |
                            FILE_ATTRIBUTE_NOT_CONTENT_INDEXED;

struct Identity
{
    std::uint64_t volume = 0;
    std::uint64_t file = 0;
};

bool identityOf(HANDLE h, Identity& id)
{
    BY_HANDLE_FILE_INFORMATION info{};
    if (!GetFileInformationByHandle(h, &info))
        return false;
    id.volume = info.dwVolumeSerialNumber;
    id.file = (static_cast<std::uint64_t>(info.nFileIndexHigh) << 32) | info.nFileIndexLow;
    return true;
}

// Replaces the kept attributes of the open file by `kept` (others stay) and, when `created` is
// not zero, sets its creation time; the other times are left alone.
bool setBasicInfo(HANDLE h, DWORD kept, std::int64_t created)
{
    FILE_BASIC_INFO info{};
    if (!GetFileInformationByHandleEx(h, FileBasicInfo, &info, sizeof info))
        return false;
    DWORD attributes = (info.FileAttributes & ~kKeptMask) | (kept & kKeptMask);
    if (attributes == 0)
        attributes = FILE_ATTRIBUTE_NORMAL;
    FILE_BASIC_INFO change{};
    change.FileAttributes = attributes;
    change.CreationTime.QuadPart = created;
    return SetFileInformationByHandle(h, FileBasicInfo, &change, sizeof change) != 0;
}

// Opens the file at `path` for its attributes only, so that a holder that shares neither reading
// nor writing does not stand in the way, and without following a link put there meanwhile.
HANDLE openForAttributes(const std::filesystem::path& path)
{
    return CreateFileW(systemPath(path).c_str(), FILE_READ_ATTRIBUTES | FILE_WRITE_ATTRIBUTES,
                       FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE, nullptr,
                       OPEN_EXISTING, FILE_FLAG_OPEN_REPARSE_POINT, nullptr);
}

// Puts back what the note of a stopped run says, on the file at `archive` when that is one of the
// two files the note names; a file put there since by another program is left as it is. The note
// goes once nothing is left to do.
void settleNote(const std::filesystem::path& archive)
{
    Note n;
    if (!readNote(archive, n))
        return;
    bool settled = true;
    HANDLE h = openForAttributes(archive);
    if (h != INVALID_HANDLE_VALUE) {
        Identity id;
        if (identityOf(h, id)) {
            if (id.volume == n.volume && id.file == n.file)
                settled = setBasicInfo(h, n.attributes, 0);
            else if (n.successorFile != 0 && id.volume == n.successorVolume &&
                     id.file == n.successorFile)
                settled = setBasicInfo(h, n.attributes, n.created);
        }
        CloseHandle(h);
    }
    if (settled)
        removeNote(archive);
}

} // namespace

void KeptAttributes::writeNote()
{
    Note n;
    n.volume = volume_;
    n.file = file_;
    if (successorPrepared_) {
        n.successorVolume = successorVolume_;
        n.successorFile = successorFile_;
    }
    n.attributes = attributes_;
    n.created = created_;
    const std::string text = noteText(n);
    noted_ =
        writeFileAtomically(keptAttributesNotePath(path_), text.data(), text.size()).ok() || noted_;
}

KeptAttributes::KeptAttributes(const std::filesystem::path& file) : path_(file)
{
    settleNote(file);
    HANDLE h = openForAttributes(file);
    if (h == INVALID_HANDLE_VALUE)
        return;
    FILE_BASIC_INFO info{};
    Identity id;
    if (GetFileInformationByHandleEx(h, FileBasicInfo, &info, sizeof info) && identityOf(h, id) &&
        !(info.FileAttributes & FILE_ATTRIBUTE_REPARSE_POINT)) {
        known_ = true;
        attributes_ = info.FileAttributes & kKeptMask;
        created_ = info.CreationTime.QuadPart;
        volume_ = id.volume;
        file_ = id.file;
        if (attributes_ & FILE_ATTRIBUTE_READONLY) {
            // Where no note can be written (a full disk, say) read-only is cleared all the same:
            // the run puts it back however it ends, unless it is killed.
            writeNote();
            setBasicInfo(h, attributes_ & ~FILE_ATTRIBUTE_READONLY, 0);
        }
    }
    CloseHandle(h);
}

KeptAttributes::~KeptAttributes()
{
    if (!known_)
        return;
    const std::uint64_t volume = successorReady_ ? successorVolume_ : volume_;
    const std::uint64_t file = successorReady_ ? successorFile_ : file_;
    bool settled = true;
    HANDLE h = openForAttributes(path_);
    if (h != INVALID_HANDLE_VALUE) {
        Identity id;
        FILE_BASIC_INFO now{};
        // Attributes that are already what they were need nothing: setting them again would
        // still move the file's change time, and with it the fingerprint that tells the next
        // start whether the archive must be read again.
        const bool unchanged =
            !successorReady_ && GetFileInformationByHandleEx(h, FileBasicInfo, &now, sizeof now) &&
            (now.FileAttributes & kKeptMask) == attributes_;
        if (identityOf(h, id) && id.volume == volume && id.file == file && !unchanged)
            settled = setBasicInfo(h, attributes_, successorReady_ ? created_ : 0);
        CloseHandle(h);
    }
    // Kept when the attributes could not be put back, for the next run to try again.
    if (noted_ && settled)
        removeNote(path_);
}

void KeptAttributes::prepareSuccessor(std::FILE* successor)
{
    if (!known_)
        return;
    HANDLE h = reinterpret_cast<HANDLE>(_get_osfhandle(_fileno(successor)));
    Identity id;
    if (h == INVALID_HANDLE_VALUE || !identityOf(h, id))
        return;
    if (setBasicInfo(h, attributes_ & ~FILE_ATTRIBUTE_READONLY, created_)) {
        successorVolume_ = id.volume;
        successorFile_ = id.file;
        successorPrepared_ = true;
        if (attributes_ & FILE_ATTRIBUTE_READONLY)
            writeNote();
    }
}

void KeptAttributes::successorInPlace()
{
    successorReady_ = successorPrepared_;
}

void KeptAttributes::followReplacement()
{
    if (!known_ || successorReady_)
        return;
    HANDLE h = openForAttributes(path_);
    if (h == INVALID_HANDLE_VALUE)
        return;
    Identity id;
    FILE_BASIC_INFO info{};
    if (identityOf(h, id) && (id.volume != volume_ || id.file != file_) &&
        GetFileInformationByHandleEx(h, FileBasicInfo, &info, sizeof info) &&
        !(info.FileAttributes & FILE_ATTRIBUTE_REPARSE_POINT)) {
        volume_ = id.volume;
        file_ = id.file;
        // The note names the new file before anything of it changes.
        if (attributes_ & FILE_ATTRIBUTE_READONLY)
            writeNote();
        setBasicInfo(h, attributes_ & ~FILE_ATTRIBUTE_READONLY, created_);
    }
    CloseHandle(h);
}

#else

KeptAttributes::KeptAttributes(const std::filesystem::path& file) : path_(file) {}
KeptAttributes::~KeptAttributes() = default;
void KeptAttributes::prepareSuccessor(std::FILE*) {}
void KeptAttributes::successorInPlace() {}
void KeptAttributes::followReplacement() {}

#endif

} // namespace qdt
