// Our own program replaced by a newer one so that the program's name holds a whole program at
// every moment, whatever stops the update (a kill, a power cut, a failed start):
//  1. the running (old) program writes the new one beside itself under a staged name
//     ("<stem>.update-<pid>-<time>-<n><extension>"), flushed to disk, and checks it;
//  2. it starts the staged copy and ends once the staged copy has told it that it runs;
//  3. the staged copy waits for the old program to end, then moves itself into the program's name
//     in one rename that replaces the old file. A running program's file may be renamed but not
//     replaced or deleted on Windows, so the old one must have ended, and the new one, though
//     running, may move;
//  4. it starts the program under its own name again and ends; every start removes the staged
//     copies that nothing runs from.
// Stopped before the rename, the old program is in place and a staged copy is left for the next
// start to remove; stopped after it, the new one is.
#pragma once

#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <string>
#include <vector>

#include "core/Status.h"

namespace qdt {

// A staged name beside `program` that no earlier update can hold: it carries the process id, the
// time and a counter, and is made with a create that fails on any name that exists.
std::filesystem::path stagedProgramPath(const std::filesystem::path& program);

// Whether `name` is exactly what stagedProgramPath makes for a program named `programName`.
bool isStagedProgramName(const std::string& name, const std::string& programName);

// The program that `staged` is a staged copy of: the same folder, the name without its
// ".update-…" part. Empty when `staged` is no staged name.
std::filesystem::path programOfStagedCopy(const std::filesystem::path& staged);

// Writes `size` bytes as the new file `staged` (nothing may have that name, a link included) and
// flushes them to disk. On failure nothing is left under that name.
Status stageProgram(const std::filesystem::path& staged, const void* data, std::size_t size);

// Moves the staged copy into the program's name in one rename, replacing the old program, which
// must no longer run (InUse while it does; the staged copy is left as it is then). Both must be
// in one folder, and the staged copy a regular file with one name.
Status moveStagedIntoPlace(const std::filesystem::path& staged,
                           const std::filesystem::path& program);

// Removes the staged copies of `program` in its folder that nothing runs from, never `keep`: a
// regular file with a staged name only (a link or a folder of that name is left alone), and on
// Windows a running one can't be removed and stays. The names removed.
std::vector<std::filesystem::path> removeStagedCopies(const std::filesystem::path& program,
                                                      const std::filesystem::path& keep = {});

// Waits until process `pid` has ended, at most `timeoutMs` milliseconds. True when it has ended
// or never ran; false when it still runs.
bool waitForProcessEnd(std::uint64_t pid, int timeoutMs);

// This process's id.
std::uint64_t currentProcessId();

} // namespace qdt
