// The journal an in-place write leaves beside the archive, as the engine writes it, for tests that
// stage what a stopped run left (or forge what an attacker would).
#pragma once

#include <cinttypes>
#include <cstdint>
#include <cstdio>
#include <filesystem>
#include <string>

#include "core/FileFingerprint.h"
#include "core/FileIo.h"

namespace testjournal {

// What a journal of today's engine adds: another copy of the result, and the kept patches (the
// patch applied, then the one that undoes it) in one file beside the archive.
struct Kept
{
    std::filesystem::path resultCopy;
    std::string patchesName; // empty: none
    std::uint64_t patchesHash = 0;
    std::uint64_t redoSize = 0;
};

// A journal for the archive as it is now (its file, size and time are taken from the disk), naming
// the patched copy `resultName` beside it. Without `kept`, as the engine before kept patches wrote
// it.
inline std::string forArchive(const std::filesystem::path& archive, const std::string& resultName,
                              std::uint64_t resultHash, std::uint64_t sourceHash,
                              const std::filesystem::path& backup, std::uint64_t resultSize,
                              const char* content = "translation", const Kept* kept = nullptr)
{
    const auto now = qdt::fingerprintOf(archive);
    const qdt::FileFingerprint f = now ? now.value : qdt::FileFingerprint{};
    char hashes[96];
    std::snprintf(hashes, sizeof hashes, "result-hash %016" PRIx64 "\nsource-hash %016" PRIx64 "\n",
                  resultHash, sourceHash);
    std::string text = std::string("Quen Dara Translation in-place write ") + (kept ? "3" : "2") +
                       "\nresult " + resultName + "\n" + hashes + "backup " +
                       (backup.empty() ? std::string() : qdt::displayPath(backup)) + "\ncontent " +
                       content + "\narchive " + std::to_string(f.device) + " " +
                       std::to_string(f.file) + " " + std::to_string(f.size) + " " +
                       std::to_string(f.modified) + "\nresult-size " + std::to_string(resultSize) +
                       "\n";
    if (kept) {
        char patchesHash[17];
        std::snprintf(patchesHash, sizeof patchesHash, "%016" PRIx64, kept->patchesHash);
        text += "result-copy " + qdt::displayPath(kept->resultCopy) + "\npatches " +
                kept->patchesName + "\npatches-hash " + patchesHash + "\nredo-size " +
                std::to_string(kept->redoSize) + "\n";
    }
    return text;
}

} // namespace testjournal
