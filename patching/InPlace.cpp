#include "patching/InPlace.h"

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <cinttypes>
#include <cstring>
#include <functional>
#include <iterator>
#include <sstream>
#include <system_error>
#include <vector>

#include "core/CheckedFile.h"
#include "core/FileFingerprint.h"
#include "core/FileIo.h"
#include "core/FileUsers.h"
#include "core/LongPath.h"
#include "core/Xxh64.h"
#include "patching/HashingFileInput.h"
#include "patching/PatchFormat.h"

#ifdef _WIN32
#include <fcntl.h>
#include <io.h>
#include <windows.h>
#else
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>
#endif

namespace qdt {

namespace {

constexpr char kJournalFirstLine[] = "Quen Dara Translation in-place write 3";
// What a program before the kept patches wrote; still settled, from the whole contents alone.
constexpr char kJournalFirstLineBefore[] = "Quen Dara Translation in-place write 2";
constexpr std::size_t kMaxJournalBytes = 64 * 1024;
constexpr std::uint64_t kProgressStep = 8u << 20;

struct Journal
{
    std::string resultName; // a temporary name beside the archive
    std::uint64_t resultHash = 0;
    std::uint64_t sourceHash = 0;
    std::filesystem::path backup;
    std::filesystem::path resultCopy;
    ResultContent content = ResultContent::Patched;
    // The archive when the write began: only a file that can still be our half-written one is
    // finished or undone, never one the launcher has updated or repaired since.
    FileFingerprint archiveBefore;
    std::uint64_t resultSize = 0;
    // The kept patches, one temporary beside the archive: the patch applied (redoSize bytes),
    // then the one that undoes it. Empty name: none kept.
    std::string patchesName;
    std::uint64_t patchesHash = 0;
    std::uint64_t redoSize = 0;
};

std::string hex(std::uint64_t value)
{
    char text[17];
    std::snprintf(text, sizeof text, "%016" PRIx64, value);
    return text;
}

const char* contentKey(ResultContent c)
{
    switch (c) {
    case ResultContent::Translation:
        return "translation";
    case ResultContent::Original:
        return "original";
    case ResultContent::Patched:
        break;
    }
    return "patched";
}

// What the archive holds when the write is complete, and what it held before, for the player.
std::string contentText(ResultContent c)
{
    switch (c) {
    case ResultContent::Translation:
        return "the translation";
    case ResultContent::Original:
        return "the original game content";
    case ResultContent::Patched:
        break;
    }
    return "the patched content";
}

std::string contentBeforeText(ResultContent c)
{
    switch (c) {
    case ResultContent::Translation:
        return "the original game content";
    case ResultContent::Original:
        return "the translation";
    case ResultContent::Patched:
        break;
    }
    return "the content it had before";
}

std::string journalText(const Journal& j)
{
    const FileFingerprint& a = j.archiveBefore;
    return std::string(kJournalFirstLine) + "\nresult " + j.resultName + "\nresult-hash " +
           hex(j.resultHash) + "\nsource-hash " + hex(j.sourceHash) + "\nbackup " +
           displayPath(j.backup) + "\ncontent " + contentKey(j.content) + "\narchive " +
           std::to_string(a.device) + " " + std::to_string(a.file) + " " + std::to_string(a.size) +
           " " + std::to_string(a.modified) + "\nresult-size " + std::to_string(j.resultSize) +
           "\nresult-copy " + displayPath(j.resultCopy) + "\npatches " + j.patchesName +
           "\npatches-hash " + hex(j.patchesHash) + "\nredo-size " + std::to_string(j.redoSize) +
           "\n";
}

bool decimal(const std::string& text, std::uint64_t& value)
{
    if (text.empty() || text.size() > 20 ||
        text.find_first_not_of("0123456789") != std::string::npos)
        return false;
    errno = 0;
    value = std::strtoull(text.c_str(), nullptr, 10);
    return errno == 0;
}

// What a journal of ours at the journal's name says. A pipe, a folder or a link there is never
// opened for reading (nothing can hold us up), and a file that is not exactly what we write is
// someone else's and is never acted on.
bool readJournal(const std::filesystem::path& archive, Journal& out)
{
    auto data = readSmallRegularFile(inPlaceJournalPath(archive), kMaxJournalBytes);
    if (!data)
        return false;
    std::istringstream in(std::string(data.value.begin(), data.value.end()));
    std::string first;
    if (!std::getline(in, first) ||
        (first != kJournalFirstLine && first != kJournalFirstLineBefore))
        return false;
    const bool kept = first == kJournalFirstLine;
    const char* keys[] = {"result",  "result-hash",  "source-hash", "backup",
                          "content", "archive",      "result-size", "result-copy",
                          "patches", "patches-hash", "redo-size"};
    const std::size_t count = kept ? std::size(keys) : 7;
    std::string values[std::size(keys)];
    for (std::size_t i = 0; i < count; ++i) {
        std::string line;
        const std::string prefix = std::string(keys[i]) + " ";
        if (!std::getline(in, line) || line.compare(0, prefix.size(), prefix) != 0)
            return false;
        values[i] = line.substr(prefix.size());
    }
    auto hash = [](const std::string& text, std::uint64_t& value) {
        if (text.size() != 16 || text.find_first_not_of("0123456789abcdef") != std::string::npos)
            return false;
        value = std::strtoull(text.c_str(), nullptr, 16);
        return true;
    };
    out.resultName = values[0];
    if (!hash(values[1], out.resultHash) || !hash(values[2], out.sourceHash) ||
        !decimal(values[6], out.resultSize))
        return false;
    const std::string& content = values[4];
    if (content == "translation")
        out.content = ResultContent::Translation;
    else if (content == "original")
        out.content = ResultContent::Original;
    else if (content == "patched")
        out.content = ResultContent::Patched;
    else
        return false;
    std::istringstream fields(values[5]);
    std::string device, file, size, modified, rest;
    std::uint64_t modifiedValue = 0;
    if (!(fields >> device >> file >> size >> modified) || (fields >> rest) ||
        !decimal(device, out.archiveBefore.device) || !decimal(file, out.archiveBefore.file) ||
        !decimal(size, out.archiveBefore.size) || !decimal(modified, modifiedValue))
        return false;
    out.archiveBefore.modified = static_cast<std::int64_t>(modifiedValue);
    // The result and the kept patches are only ever our temporaries beside the archive: a
    // journal can't point us at any other file there to read, move or remove.
    const std::string archiveName = displayPath(archive.filename());
    if (!isTemporarySiblingName(out.resultName, archiveName))
        return false;
    if (kept) {
        out.patchesName = values[8];
        if (!out.patchesName.empty() &&
            (!isTemporarySiblingName(out.patchesName, archiveName) ||
             out.patchesName == out.resultName || !hash(values[9], out.patchesHash) ||
             !decimal(values[10], out.redoSize)))
            return false;
        out.resultCopy = pathFromUtf8(values[7]);
    }
    out.backup = pathFromUtf8(values[3]);
    return true;
}

// Whether the archive can still be the one our write stopped in: the same file, no older than
// when the write began, and of a size the write passes through (it writes from the first byte
// over the old content and cuts the file to the result's size at the end).
bool canStillBeOurs(const std::filesystem::path& archive, const Journal& j)
{
    const auto now = fingerprintOf(archive);
    if (!now)
        return false;
    const FileFingerprint& before = j.archiveBefore;
    const std::uint64_t low = std::min(before.size, j.resultSize);
    const std::uint64_t high = std::max(before.size, j.resultSize);
    return now.value.device == before.device && now.value.file == before.file &&
           now.value.modified >= before.modified && now.value.size >= low && now.value.size <= high;
}

// A file that a journal names, opened so that what is used is exactly what was checked: a
// regular file, not a link, and, where the system says who made a file, made by us; beside the
// archive also with one name and on the archive's disk. Anything else is not ours to read, move
// or give away. A pipe or device is never waited on.
Result<FilePtr> openOurFile(const std::filesystem::path& path, std::uint64_t archiveDevice,
                            bool besideTheArchive = true)
{
    const std::string notOurs =
        displayPath(path) + " is not a file this program made beside the archive";
    auto opened = openRegularFile(path);
    if (!opened)
        return Result<FilePtr>::failure(
            opened.status.kind == ErrorKind::NotFound ? ErrorKind::NotFound
                                                      : ErrorKind::AccessDenied,
            opened.status.kind == ErrorKind::Unsupported ? notOurs : opened.status.detail);
    std::FILE* f = opened.value.file.get();
#ifdef _WIN32
    BY_HANDLE_FILE_INFORMATION info{};
    const bool ours =
        GetFileInformationByHandle(reinterpret_cast<HANDLE>(_get_osfhandle(_fileno(f))), &info) &&
        (!besideTheArchive ||
         (info.nNumberOfLinks == 1 && info.dwVolumeSerialNumber == archiveDevice));
#else
    struct stat st
    {
    };
    const bool ours =
        ::fstat(::fileno(f), &st) == 0 && st.st_uid == ::geteuid() &&
        (!besideTheArchive ||
         (st.st_nlink == 1 && static_cast<std::uint64_t>(st.st_dev) == archiveDevice));
#endif
    if (!ours)
        return Result<FilePtr>::failure(ErrorKind::AccessDenied, notOurs);
    return Result<FilePtr>::success(std::move(opened.value.file));
}

// Whether an open file has the size and its whole content, read from its first byte, the hash.
// A file of another size is not read at all: a journal's claims lead to no reading of anything
// else.
bool openFileHas(std::FILE* file, std::uint64_t size, std::uint64_t expected)
{
    const auto now = fingerprintOf(file);
    if (!now || now.value.size != size || std::fseek(file, 0, SEEK_SET) != 0)
        return false;
    const auto hash = hashOpenFile(file, "the file");
    return hash && hash.value == expected;
}

void removeQuietly(const std::filesystem::path& path)
{
    std::error_code ignored;
    std::filesystem::remove(systemPath(path), ignored);
}

// Cuts the open file to `size` bytes; its stream must be flushed.
bool truncateOpenFile(std::FILE* file, std::uint64_t size)
{
#ifdef _WIN32
    HANDLE h = reinterpret_cast<HANDLE>(_get_osfhandle(_fileno(file)));
    LARGE_INTEGER end;
    end.QuadPart = static_cast<LONGLONG>(size);
    return h != INVALID_HANDLE_VALUE && SetFilePointerEx(h, end, nullptr, FILE_BEGIN) &&
           SetEndOfFile(h);
#else
    return ::ftruncate(::fileno(file), static_cast<off_t>(size)) == 0;
#endif
}

// Copies the whole of the open `from` over the content of the open `target` from its first
// byte, cuts the target to that size and flushes it to disk. Fails with ResultMismatch, after the
// copy, when what was copied does not have `expectedHash`.
Status overwriteContent(std::FILE* from, const std::string& fromName, std::uint64_t expectedHash,
                        std::FILE* target, const std::filesystem::path& targetPath,
                        const ProgressFunction& progress)
{
    std::uint64_t total = 0;
    if (const auto size = fingerprintOf(from))
        total = size.value.size;
    auto writeError = [&](int err) {
        return Status::failure(err == ENOSPC ? ErrorKind::NoSpace : ErrorKind::WriteFailed,
                               "Can't write " + displayPath(targetPath) + ": " +
                                   std::strerror(err));
    };
    if (std::fseek(from, 0, SEEK_SET) != 0)
        return Status::failure(ErrorKind::ReadFailed, "Can't read " + fromName);
    if (std::fseek(target, 0, SEEK_SET) != 0)
        return writeError(errno);
    Xxh64Stream hash;
    std::vector<unsigned char> block(kIoBlockSize);
    std::uint64_t done = 0, reported = 0;
    for (;;) {
        const std::size_t n = std::fread(block.data(), 1, block.size(), from);
        hash.update(block.data(), n);
        if (n > 0 && std::fwrite(block.data(), 1, n, target) != n)
            return writeError(errno);
        done += n;
        if (progress && done - reported >= kProgressStep) {
            reported = done;
            progress(done, total);
        }
        if (n < block.size())
            break;
    }
    if (std::ferror(from))
        return Status::failure(ErrorKind::ReadFailed, "Can't read " + fromName);
    if (std::fflush(target) != 0)
        return writeError(errno);
    if (!truncateOpenFile(target, done))
        return Status::failure(ErrorKind::WriteFailed,
                               "Can't set the size of " + displayPath(targetPath));
    if (Status flushed = flushToDisk(target, targetPath); !flushed)
        return flushed;
    if (hash.digest() != expectedHash)
        return Status::failure(ErrorKind::ResultMismatch,
                               fromName + " changed on the disk before it was copied");
    return Status::success();
}

// Puts the content of the open `from` (which has `expectedHash`) in place of the archive's: by a
// rename when the archive may be replaced (the file is then the archive), else over the
// archive's own content. The owner and attributes go through the open file, never a name.
Status putInPlace(const std::filesystem::path& archive, std::FILE* from,
                  const std::filesystem::path& fromPath, std::uint64_t expectedHash, bool mayRename)
{
    if (mayRename) {
        copyOwnership(archive, from, true);
        if (replaceFile(fromPath, archive))
            return Status::success();
    }
    auto target = openFile(archive, FileMode::ReadWrite);
    if (!target)
        return target.status;
    return overwriteContent(from, displayPath(fromPath), expectedHash, target.value.get(), archive,
                            {});
}

// The journal is set aside under a name of its own, so that it is never acted on again and a
// person can still read what it said.
void setJournalAside(const std::filesystem::path& archive)
{
    std::filesystem::path aside = inPlaceJournalPath(archive);
    aside += ".set-aside-" + std::to_string(std::chrono::duration_cast<std::chrono::milliseconds>(
                                                std::chrono::system_clock::now().time_since_epoch())
                                                .count());
    std::error_code ec;
    std::filesystem::rename(systemPath(inPlaceJournalPath(archive)), systemPath(aside), ec);
    if (ec)
        std::filesystem::remove(systemPath(inPlaceJournalPath(archive)), ec);
}

// A whole content, produced from its first byte on: a file, or a patch streamed over a file.
// The sink takes each piece in order and answers false once it has seen enough.
using ContentSink = std::function<bool(const unsigned char*, std::size_t)>;
using Content = std::function<bool(const ContentSink&)>; // false: it could not be produced

Content fileContent(std::FILE* file)
{
    return [file](const ContentSink& sink) {
        if (std::fseek(file, 0, SEEK_SET) != 0)
            return false;
        std::vector<unsigned char> block(kIoBlockSize);
        for (;;) {
            const std::size_t n = std::fread(block.data(), 1, block.size(), file);
            if (n > 0 && !sink(block.data(), n))
                return true;
            if (n < block.size())
                return !std::ferror(file);
        }
    };
}

Content patchedContent(const unsigned char* patch, std::size_t patchSize, std::FILE* base)
{
    return [=](const ContentSink& sink) {
        const auto fingerprint = fingerprintOf(base);
        if (!fingerprint || std::fseek(base, 0, SEEK_SET) != 0)
            return false;
        const auto summary =
            checkPatch(patch, patchSize, static_cast<std::int64_t>(fingerprint.value.size));
        if (!summary)
            return false;
        class SinkOutput : public ByteOutput
        {
        public:
            explicit SinkOutput(const ContentSink& sink) : sink_(sink) {}
            bool write(const unsigned char* data, std::size_t size) override
            {
                if (size > 0 && !sink_(data, size))
                    enough = true;
                return !enough;
            }
            bool enough = false;

        private:
            const ContentSink& sink_;
        } output(sink);
        HashingFileInput input(base);
        const StreamResult streamed =
            streamPatch(patch, patchSize, summary.value, fingerprint.value.size, input, output);
        return streamed.status.ok() || output.enough;
    };
}

// Whether the archive is what a write of `result` over `source` from the first byte on leaves
// when it stops anywhere: the result's bytes up to some point, the source's after it (with the
// size either had, or the result's once cut). Shown from the bytes: the source's bytes up to the
// end of the archive's longest prefix in common with the result, followed by the archive's bytes
// from there on, must be the source, by its hash. Then completing gives exactly the result and
// undoing exactly the source, and nothing anybody else wrote is in the archive.
bool isStoppedWriteOf(std::FILE* archive, const Content& result, const Content& source,
                      std::uint64_t sourceHash)
{
    // The common prefix of the archive and the result.
    if (std::fseek(archive, 0, SEEK_SET) != 0)
        return false;
    std::vector<unsigned char> mine(kIoBlockSize);
    std::uint64_t common = 0;
    const bool producedResult = result([&](const unsigned char* data, std::size_t size) {
        while (size > 0) {
            const std::size_t want = std::min(size, mine.size());
            const std::size_t got = std::fread(mine.data(), 1, want, archive);
            std::size_t same = 0;
            while (same < got && mine[same] == data[same])
                ++same;
            common += same;
            if (same < want)
                return false;
            data += want;
            size -= want;
        }
        return true;
    });
    if (!producedResult || std::ferror(archive))
        return false;

    // The source's first `common` bytes, then the archive's from there on.
    Xxh64Stream spliced;
    std::uint64_t wanted = common;
    const bool producedSource = source([&](const unsigned char* data, std::size_t size) {
        const auto n = static_cast<std::size_t>(std::min<std::uint64_t>(size, wanted));
        spliced.update(data, n);
        wanted -= n;
        return wanted > 0;
    });
    // A source shorter than the common part gives itself whole, and the hash decides.
    if (!producedSource || std::fseek(archive, 0, SEEK_SET) != 0)
        return false;
    // Read up to there: the position may not fit the C library's long.
    std::uint64_t skip = common;
    while (skip > 0) {
        const auto n = static_cast<std::size_t>(std::min<std::uint64_t>(skip, mine.size()));
        if (std::fread(mine.data(), 1, n, archive) != n)
            return false;
        skip -= n;
    }
    for (;;) {
        const std::size_t n = std::fread(mine.data(), 1, mine.size(), archive);
        spliced.update(mine.data(), n);
        if (n < mine.size())
            break;
    }
    return !std::ferror(archive) && spliced.digest() == sourceHash;
}

// The kept patches as the journal names them: (redo, undo), each checked to be a patch between
// the journal's two contents; empty where it is not there or not whole.
struct KeptPatches
{
    std::vector<unsigned char> bytes;
    std::size_t redoSize = 0;
    bool redoFits = false;
    bool undoFits = false;
};

KeptPatches readKeptPatches(const std::filesystem::path& folder, const Journal& journal,
                            std::uint64_t archiveDevice)
{
    KeptPatches kept;
    if (journal.patchesName.empty())
        return kept;
    auto file = openOurFile(folder / pathFromUtf8(journal.patchesName), archiveDevice);
    if (!file)
        return kept;
    const auto size = fingerprintOf(file.value.get());
    if (!size || size.value.size > 2 * static_cast<std::uint64_t>(kMaxPatchSize) ||
        journal.redoSize > size.value.size)
        return kept;
    kept.bytes.resize(static_cast<std::size_t>(size.value.size));
    if (!kept.bytes.empty() &&
        std::fread(kept.bytes.data(), 1, kept.bytes.size(), file.value.get()) != kept.bytes.size())
        return {};
    if (xxh64(kept.bytes.data(), kept.bytes.size()) != journal.patchesHash)
        return {};
    kept.redoSize = static_cast<std::size_t>(journal.redoSize);
    const auto redo = readPatchHeader(kept.bytes.data(), kept.redoSize);
    const auto undo =
        readPatchHeader(kept.bytes.data() + kept.redoSize, kept.bytes.size() - kept.redoSize);
    kept.redoFits = redo && redo.value.sourceHash == journal.sourceHash &&
                    redo.value.resultHash == journal.resultHash;
    kept.undoFits = undo && undo.value.sourceHash == journal.resultHash &&
                    undo.value.resultHash == journal.sourceHash;
    return kept;
}

void removeJournalAndItsFiles(const std::filesystem::path& archive, const Journal& journal)
{
    const std::filesystem::path folder =
        archive.has_parent_path() ? archive.parent_path() : std::filesystem::path(".");
    removeQuietly(inPlaceJournalPath(archive));
    removeQuietly(folder / pathFromUtf8(journal.resultName));
    if (!journal.patchesName.empty())
        removeQuietly(folder / pathFromUtf8(journal.patchesName));
}

} // namespace

std::filesystem::path inPlaceJournalPath(const std::filesystem::path& archive)
{
    std::filesystem::path journal = archive;
    journal += ".patching";
    return journal;
}

std::vector<std::string> pendingNames(const std::filesystem::path& archive)
{
    Journal journal;
    if (!readJournal(archive, journal))
        return {};
    std::vector<std::string> names{journal.resultName};
    if (!journal.patchesName.empty())
        names.push_back(journal.patchesName);
    return names;
}

RecoveryReport recoverInPlaceWrite(const std::filesystem::path& archive)
{
    using Outcome = RecoveryReport::Outcome;
    Journal journal;
    if (!readJournal(archive, journal))
        return {};
    const std::filesystem::path folder =
        archive.has_parent_path() ? archive.parent_path() : std::filesystem::path(".");
    const std::filesystem::path result = folder / pathFromUtf8(journal.resultName);
    const std::string name = displayPath(archive);
    const std::string stopped = "Patching " + name + " was stopped while " +
                                contentText(journal.content) + " was being written into it. ";
    const std::string holds = name + " holds " + contentText(journal.content) + ".";

    const auto report = [&](Outcome outcome, std::string message) {
        RecoveryReport told;
        told.outcome = outcome;
        told.message = std::move(message);
        told.content = journal.content;
        told.archive = name;
        return told;
    };
    auto settle = [&](Outcome outcome, std::string message) {
        removeJournalAndItsFiles(archive, journal);
        return report(outcome, std::move(message));
    };
    auto leaveAlone = [&](const std::string& why) {
        setJournalAside(archive);
        return report(
            Outcome::LeftAlone,
            stopped + why + ", so " + name +
                " was left as it is. If the game does not start, repair the game files with the "
                "game's launcher.");
    };
    const std::string changedSince = "The game files have been changed by another program since "
                                     "(most likely the launcher updated or repaired the game)";
    // An archive that is whole again needs nothing: the write had ended, had not begun, or the
    // player has had the game repaired to that content.
    const auto archiveHash = hashFile(archive);
    if (archiveHash && archiveHash.value == journal.resultHash)
        return settle(Outcome::Completed, stopped + "All of it had been written: " + holds);
    if (archiveHash && archiveHash.value == journal.sourceHash)
        return settle(Outcome::Undone, stopped + "Nothing had been written yet: " + name +
                                           " holds " + contentBeforeText(journal.content) +
                                           " as before.");
    // Another program has replaced the archive since, or written it so that it can't be our
    // half-written file any more: its work is never undone with ours.
    if (!canStillBeOurs(archive, journal))
        return leaveAlone(changedSince);

    const auto archiveNow = fingerprintOf(archive);
    if (!archiveNow)
        return report(Outcome::Failed,
                      stopped + "It could be neither completed nor undone (" +
                          archiveNow.status.detail +
                          "). Close every program that uses the game and start "
                          "again; if this message comes back, repair the game files "
                          "with the game's launcher.");
    // Whole copies of the result and of the source, each only when it has its hash.
    std::string missing = "the patched copy " + displayPath(result) + " is missing or damaged";
    FilePtr resultFile, sourceFile;
    std::filesystem::path resultPath;
    for (const auto& [path, beside] :
         {std::pair{result, true}, std::pair{journal.resultCopy, false}}) {
        if (path.empty() || resultFile)
            continue;
        auto ours = openOurFile(path, archiveNow.value.device, beside);
        if (!ours) {
            if (beside && ours.status.kind != ErrorKind::NotFound)
                missing = ours.status.detail;
            continue;
        }
        if (openFileHas(ours.value.get(), journal.resultSize, journal.resultHash)) {
            resultFile = std::move(ours.value);
            resultPath = path;
        }
    }
    if (!journal.backup.empty()) {
        auto backup = openOurFile(journal.backup, archiveNow.value.device, false);
        if (backup &&
            openFileHas(backup.value.get(), journal.archiveBefore.size, journal.sourceHash))
            sourceFile = std::move(backup.value);
    }
    const KeptPatches kept = readKeptPatches(folder, journal, archiveNow.value.device);
    const Content resultContent =
        resultFile ? fileContent(resultFile.get())
        : sourceFile && kept.redoFits
            ? patchedContent(kept.bytes.data(), kept.redoSize, sourceFile.get())
            : Content();
    const Content sourceContent =
        sourceFile ? fileContent(sourceFile.get())
        : resultFile && kept.undoFits
            ? patchedContent(kept.bytes.data() + kept.redoSize, kept.bytes.size() - kept.redoSize,
                             resultFile.get())
            : Content();

    if (!resultContent || !sourceContent) {
        if (!resultFile && !sourceFile)
            return report(
                Outcome::Failed,
                stopped + "It could be neither completed nor undone (" + missing +
                    "). Close every program that uses the game and start again; if this "
                    "message comes back, repair the game files with the game's launcher.");
        // Too little is left to tell our half-written file from another program's.
        return leaveAlone("What is left of that write can't show that " + name +
                          " is still its file");
    }
    {
        auto archiveFile = openFile(archive, FileMode::Read);
        if (!archiveFile || !isStoppedWriteOf(archiveFile.value.get(), resultContent, sourceContent,
                                              journal.sourceHash))
            return leaveAlone(changedSince);
    }

    Status put = Status::failure(ErrorKind::NotFound, missing);
    if (resultFile) {
        put = putInPlace(archive, resultFile.get(), resultPath, journal.resultHash,
                         resultPath == result);
        if (put)
            return settle(Outcome::Completed, stopped + "It has now been completed: " + holds);
    }
    if (sourceFile) {
        put = putInPlace(archive, sourceFile.get(), journal.backup, journal.sourceHash, false);
        if (put)
            return settle(Outcome::Undone, stopped + "It has been undone: " + name + " holds " +
                                               contentBeforeText(journal.content) +
                                               " as before, copied back from " +
                                               displayPath(journal.backup) + ".");
    }
    std::string why =
        put.kind == ErrorKind::InUse ? anotherProgramUses(archive, "the game files") : put.detail;
    return report(Outcome::Failed,
                  stopped + "It could be neither completed nor undone (" + why +
                      "). Close every "
                      "program that uses the game and start again; if this message comes back, "
                      "repair the game files with the game's launcher.");
}

Status writeInPlace(const InPlaceWrite& write, std::FILE* archiveFile,
                    const ProgressFunction& progress)
{
    const auto journalPath = inPlaceJournalPath(write.archive);
    {
        // Whatever holds the journal's name without being a journal of ours (a pipe, a folder, a
        // link, a stranger's file) is moved aside, kept for whoever made it, never read.
        Journal existing;
        if (entryAt(journalPath).kind != EntryKind::Missing &&
            !readJournal(write.archive, existing) && !setAside(journalPath))
            return Status::failure(ErrorKind::Other, displayPath(journalPath) +
                                                         " is in the way; move it elsewhere "
                                                         "and try again. Nothing was changed.");
    }
    Journal journal;
    journal.resultName = displayPath(write.result.filename());
    journal.resultHash = write.resultHash;
    journal.sourceHash = write.sourceHash;
    journal.backup =
        write.backup.empty() ? std::filesystem::path() : std::filesystem::absolute(write.backup);
    journal.resultCopy = write.resultCopy.empty() ? std::filesystem::path()
                                                  : std::filesystem::absolute(write.resultCopy);
    journal.content = write.content;
    const auto before = fingerprintOf(archiveFile);
    if (!before)
        return before.status;
    journal.archiveBefore = before.value;
    auto result = openFile(write.result, FileMode::Read);
    if (!result)
        return result.status;
    if (const auto size = fingerprintOf(result.value.get()))
        journal.resultSize = size.value.size;

    // The two patches beside the archive, flushed before the journal names them.
    std::filesystem::path patches;
    if (write.redo && write.undo) {
        std::vector<unsigned char> bytes(write.redo, write.redo + write.redoSize);
        bytes.insert(bytes.end(), write.undo->begin(), write.undo->end());
        patches = temporarySibling(write.archive);
        if (Status kept = writeFileFlushed(patches, bytes.data(), bytes.size(), patches); !kept)
            return kept;
        journal.patchesName = displayPath(patches.filename());
        journal.patchesHash = xxh64(bytes.data(), bytes.size());
        journal.redoSize = write.redoSize;
    }
    const std::string text = journalText(journal);
    if (Status written = writeFileAtomically(journalPath, text.data(), text.size()); !written) {
        if (!patches.empty())
            removeQuietly(patches);
        return written;
    }

    // From here on the archive changes; until the journal is gone, a stopped run is finished or
    // undone by the next one.
    Status copied = overwriteContent(result.value.get(), displayPath(write.result),
                                     write.resultHash, archiveFile, write.archive, progress);
    result.value.reset();
    if (!copied) {
        const RecoveryReport report = recoverInPlaceWrite(write.archive);
        if (report.outcome == RecoveryReport::Outcome::Failed)
            return Status::failure(ErrorKind::LeftDamaged,
                                   displayPath(write.archive) + " could not be written in place (" +
                                       copied.detail + "). " + report.message)
                .about(displayPath(write.archive));
        if (report.outcome == RecoveryReport::Outcome::Completed)
            return Status::success();
        copied.detail += ". " + report.message;
        return copied;
    }
    removeJournalAndItsFiles(write.archive, journal);
    return Status::success();
}

} // namespace qdt
