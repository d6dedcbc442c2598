// Telling whether a file is still the one we looked at, without reading it: which file it is and
// when and how large it was last written. The launcher replaces or rewrites the game's archive
// between and during our runs; what we learnt about the archive holds only while its fingerprint
// stays the same.
#pragma once

#include <cstdint>
#include <cstdio>
#include <filesystem>
#include <optional>

#include "core/Status.h"
#include "core/Xxh64.h"

namespace qdt {

struct FileFingerprint
{
    std::uint64_t device = 0; // the disk (volume serial on Windows)
    std::uint64_t file = 0;   // the file's number on that disk (inode, file index)
    std::uint64_t size = 0;
    std::int64_t modified = 0; // last write, in the system's finest unit
    std::int64_t changed = 0;  // last change of the file's content or metadata (its times too)

    bool operator==(const FileFingerprint& o) const
    {
        return device == o.device && file == o.file && size == o.size && modified == o.modified &&
               changed == o.changed;
    }
    bool operator!=(const FileFingerprint& o) const { return !(*this == o); }
};

// The fingerprint of the file at `path` (a link is followed), or of an open file.
Result<FileFingerprint> fingerprintOf(const std::filesystem::path& path);
Result<FileFingerprint> fingerprintOf(std::FILE* file);

// A file's XXH64, kept for as long as the file keeps its fingerprint, so that a 2 GiB archive is
// read once and not again for every question about it. Kept in a record file too, it is also not
// read again at the next start while the archive is still the same file. One thread at a time.
class RememberedHash
{
public:
    // From now on the hash is also kept in `recordFile`, and a hash kept there by an earlier run
    // is used while the file it names has the fingerprint and the sampled blocks it had then.
    void keepIn(const std::filesystem::path& recordFile);

    // The hash from memory, or else from the record, while `path` is still the file it was taken
    // from; nothing otherwise. Reading the record costs a few blocks of the file, never all of it.
    std::optional<std::uint64_t> known(const std::filesystem::path& path) const;

    // The hash, from memory, the record or by reading the file. What was read is remembered (and
    // the record written, as far as it can be: a record that can't be written fails nothing) only
    // when the file kept its fingerprint while it was read, and the path still names it.
    // `progress` is told of the read (and may stop it: the result is then Cancelled and nothing
    // is remembered).
    Result<std::uint64_t> hash(const std::filesystem::path& path,
                               const HashProgress& progress = {});

    // The file at `path` was just written by us with a content of this hash.
    void remember(const std::filesystem::path& path, std::uint64_t hash);

    // Nothing is known any more, in memory or in the record.
    void forget();

private:
    // Keeps what the open `file`, named `path`, is now, with its hash: in memory, and in the
    // record when there is one.
    void keep(const std::filesystem::path& path, std::FILE* file, const FileFingerprint& now,
              std::uint64_t hash);

    mutable std::filesystem::path path_;
    mutable FileFingerprint fingerprint_;
    mutable std::uint64_t hash_ = 0;
    mutable bool valid_ = false;
    std::filesystem::path recordFile_;
    // After forget(), a record that could not be removed is not believed again in this run.
    bool recordVoid_ = false;
};

} // namespace qdt
