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

// The command line that gives a Windows program `program` and then `arguments` (UTF-8) back as
// the C runtime parses it.
std::wstring windowsCommandLine(const std::wstring& program,
                                const std::vector<std::string>& arguments);

// Starts the staged copy `staged` with `arguments` (this program's own, UTF-8), telling it which
// process it updates and how to say that it runs, and waits up to `timeoutMs` for that. Ok: it
// runs, and finishes the update once this process has ended. Otherwise what failed; a copy that
// started but did not say so in time is stopped. Windows only (Unsupported elsewhere).
Status startStagedCopy(const std::filesystem::path& staged,
                       const std::vector<std::string>& arguments, int timeoutMs);

// In a program started by startStagedCopy (or by a staged copy that finished): the process it
// updates, which it waits for; 0 otherwise.
std::uint64_t updatedProcessId();

// In a staged copy: tells the program that started it that it runs (nothing when none did), and
// forgets how, so that programs it starts are not told they update anything.
void announceStagedCopyRuns();

// In a staged copy that has moved into place: starts `program` with `arguments`, telling it to
// wait for this process to end before it clears staged copies. Windows only.
Status startFinishedProgram(const std::filesystem::path& program,
                            const std::vector<std::string>& arguments);

} // namespace qdt
