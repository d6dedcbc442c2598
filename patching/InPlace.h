// Writing a verified result into the archive's own file. Windows refuses to replace a file that
// another program holds open without sharing its deletion (the launcher may hold the archive that
// way while we patch), even when that program lets others write to it. Then the result is copied
// over the archive's content instead. A journal beside the archive says that such a write is under
// way, so that the next run finishes it, or undoes it from the backup, whenever it was stopped.
#pragma once

#include <cstdint>
#include <cstdio>
#include <filesystem>
#include <string>
#include <vector>

#include "core/Status.h"
#include "patching/PatchEngine.h"

namespace qdt {

struct InPlaceWrite
{
    std::filesystem::path archive; // the archive's real file (not a link)
    std::filesystem::path result;  // the verified result, complete and flushed, beside the archive
    std::uint64_t resultHash = 0;
    std::uint64_t sourceHash = 0;
    std::filesystem::path backup; // a copy of the archive as it is now, of its own; or empty
    // Another file that holds the whole result (a restore writes the kept original), or empty:
    // the way to finish the write when the patched copy is lost.
    std::filesystem::path resultCopy;
    ResultContent content = ResultContent::Patched;
    // The patch being applied (source to result) and the patch that undoes it (result to
    // source). Kept beside the archive for the write's duration: with either whole content they
    // give the other, so a stopped write can be proven ours and settled from what is left.
    const unsigned char* redo = nullptr;
    std::size_t redoSize = 0;
    const std::vector<unsigned char>* undo = nullptr;
};

// The journal of an in-place write of `archive`: "<archive>.patching" beside it.
std::filesystem::path inPlaceJournalPath(const std::filesystem::path& archive);

// Writes the journal, copies the result over the content of `archiveFile` (the archive opened
// for reading and writing), cuts it to the result's size and flushes it; then removes the
// journal and the result file. A failure part-way is finished or undone at once where possible;
// the journal stays only when neither could be done.
Status writeInPlace(const InPlaceWrite& write, std::FILE* archiveFile,
                    const ProgressFunction& progress);

// Settles an in-place write of `archive` that was stopped half-way. Nothing is written until the
// archive's own bytes have shown that it is that write's file: its first bytes the result's and
// the rest the source's, so that completing gives exactly the result and undoing exactly the
// source. An archive that is neither is someone else's work (the launcher updated or repaired it
// in place) and is left as it is; the journal's claim on it is dropped. The caller holds the
// archive's lock.
RecoveryReport recoverInPlaceWrite(const std::filesystem::path& archive);

// The names of the files beside `archive` that its journal still needs (the patched copy and the
// kept patches): they are not leftovers to clear away.
std::vector<std::string> pendingNames(const std::filesystem::path& archive);

} // namespace qdt
