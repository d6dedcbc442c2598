// The archive's hash kept between runs: a small file in the work folder that says which file the
// hash was taken from (its path, fingerprint and a hash of a few blocks spread over it), so that a
// start does not read 2 GiB again while the archive is still that file.
#pragma once

#include <cstdint>
#include <cstdio>
#include <filesystem>
#include <optional>
#include <string>

#include "core/FileFingerprint.h"
#include "core/Status.h"

namespace qdt {

constexpr unsigned kHashRecordVersion = 1;
// Larger than any record we write (its path included); anything larger is not ours.
constexpr std::size_t kMaxHashRecordBytes = 4096;

// A few blocks read where a repair is most likely to show: the first (the archive's header) and
// the last block (its end), and others spread evenly between, read in the order of the file so
// that a disk's head moves one way.
constexpr unsigned kSampleBlocks = 8;
constexpr std::size_t kSampleBlockSize = 16 * 1024;

struct HashRecord
{
    std::filesystem::path archive; // as the caller named it
    FileFingerprint fingerprint;
    std::uint64_t samples = 0; // sampleHashOf the file
    std::uint64_t hash = 0;    // XXH64 of the whole file
};

// The hash of the sampled blocks of an open file of `size` bytes (and of the size), read at their
// offsets without moving the stream. Nothing when a block can't be read whole.
std::optional<std::uint64_t> sampleHashOf(std::FILE* file, std::uint64_t size);

// The record as written: a versioned text ending in a checksum of everything before it. Empty
// when the archive's path can't be written in it (a line break in it, or too long).
std::string hashRecordText(const HashRecord& record, unsigned version = kHashRecordVersion);

// The record in `text` when it is exactly what hashRecordText writes for this version.
std::optional<HashRecord> parseHashRecord(const std::string& text);

// The record kept at `file`, when there is a valid one: a regular file of its own, not a link, a
// pipe or a folder, of a bounded size, never waited on.
std::optional<HashRecord> readHashRecord(const std::filesystem::path& file);

// Replaces the record at `file` whole (whatever is at that name, a folder moved aside).
Status writeHashRecord(const std::filesystem::path& file, const HashRecord& record);

// Takes the record at `file` away so that no run uses it; a folder there is left as it is (it is
// no record). True when nothing usable is left at that name.
bool removeHashRecord(const std::filesystem::path& file);

} // namespace qdt
