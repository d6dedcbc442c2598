// The archive's Windows attributes (read-only, hidden, system, archive, not indexed) and its
// creation time, kept across a run that replaces the archive by a new file or writes into it. A
// read-only archive can be neither replaced nor written, so read-only is cleared for the run and
// put back afterwards, on whichever file then holds the archive's content. Elsewhere the owner
// and mode travel with copyOwnership, and this does nothing.
//
// While read-only is cleared, a note beside the archive ("<archive>.attributes") says what to put
// back on which file, so that a run killed at any moment loses nothing: the next run (or recovery
// of a killed run) puts the attributes back before it does anything else. Only the files the note
// names are touched, checked by their identity on the disk, never by their name alone.
#pragma once

#include <cstdint>
#include <cstdio>
#include <filesystem>

namespace qdt {

// The note beside `archive` that a run leaves while the archive's read-only attribute is cleared.
std::filesystem::path keptAttributesNotePath(const std::filesystem::path& archive);

class KeptAttributes
{
public:
    // Puts back what a killed run's note says, then takes note of what `file` has and, when it is
    // read-only, writes the note and clears read-only through the open file (also where the note
    // could not be written: the run still puts it back however it ends, unless it is killed).
    explicit KeptAttributes(const std::filesystem::path& file);
    // Puts everything back on the file at the path: the original, or the successor once
    // successorInPlace was called. Whatever the path leads to by now is checked to be that file
    // first; another file is never touched. The note goes once that is done.
    ~KeptAttributes();
    KeptAttributes(const KeptAttributes&) = delete;
    KeptAttributes& operator=(const KeptAttributes&) = delete;

    // Gives the open file that is to take the original's place its creation time and attributes,
    // all but read-only, which would keep it from being removed when the run fails.
    void prepareSuccessor(std::FILE* successor);
    // The prepared successor has been renamed over the original.
    void successorInPlace();
    // The recovery of a stopped write may have renamed that run's own patched copy over the
    // archive: the file now at the path is then the one whose attributes are kept.
    void followReplacement();

private:
    void writeNote();

    std::filesystem::path path_;
    bool known_ = false;
    bool noted_ = false;
    std::uint32_t attributes_ = 0;
    std::int64_t created_ = 0;
    std::uint64_t volume_ = 0;
    std::uint64_t file_ = 0;
    std::uint64_t successorVolume_ = 0;
    std::uint64_t successorFile_ = 0;
    bool successorPrepared_ = false;
    bool successorReady_ = false;
};

} // namespace qdt
