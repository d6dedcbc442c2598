// The players' program as a manifest lists it: what manifest accepts as the program and its notes,
// and what verify holds a listed program to. A patcher that finds a higher version in a verified
// release downloads this program to replace itself, so what is listed must be a program players
// can run, and notes it can show as they are.
#pragma once

#include <cstddef>
#include <string>
#include <vector>

namespace tool {

// The platforms --program names, in the order help and messages list them.
const std::vector<std::string>& programPlatforms();

// "windows", or "windows and linux" once there are more, for messages.
std::string programPlatformsText();

// Why `data` is not a Windows program; empty when it starts like one: "MZ", and "PE\0\0" at the
// offset that header gives (e_lfanew). A web page saved under the program's name, an archive or a
// truncated download fail here, long before a player would run it.
std::string whyNotWindowsProgram(const unsigned char* data, std::size_t size);

// Why `text` can't be the notes players are shown; empty when it can: UTF-8 plain text (line
// feeds and tabs, no other control character), not blank, not starting with a byte order mark,
// at most kMaxProgramNotesBytes.
std::string whyNotProgramNotes(const std::string& text);

} // namespace tool
