#include "tools/ProgramListing.h"

#include <cstdint>
#include <cstdio>

#include "core/SignedRelease.h"

namespace tool {

const std::vector<std::string>& programPlatforms()
{
    static const std::vector<std::string> platforms = {qdt::kProgramPlatformWindows};
    return platforms;
}

std::string programPlatformsText()
{
    const auto& platforms = programPlatforms();
    std::string text;
    for (std::size_t i = 0; i < platforms.size(); ++i) {
        if (i > 0)
            text += i + 1 == platforms.size() ? " and " : ", ";
        text += platforms[i];
    }
    return text;
}

std::string whyNotWindowsProgram(const unsigned char* data, std::size_t size)
{
    // The DOS header is 64 bytes; its last four give where the PE header starts.
    constexpr std::size_t kDosHeaderBytes = 64, kNewHeaderOffsetAt = 0x3C;
    if (size < 2 || data[0] != 'M' || data[1] != 'Z')
        return "it is not a Windows program (it does not start with \"MZ\")";
    if (size < kDosHeaderBytes)
        return "it is not a Windows program (its header is cut off after " + std::to_string(size) +
               " bytes)";
    const std::uint32_t at = static_cast<std::uint32_t>(data[kNewHeaderOffsetAt]) |
                             static_cast<std::uint32_t>(data[kNewHeaderOffsetAt + 1]) << 8 |
                             static_cast<std::uint32_t>(data[kNewHeaderOffsetAt + 2]) << 16 |
                             static_cast<std::uint32_t>(data[kNewHeaderOffsetAt + 3]) << 24;
    if (at > size || size - at < 4 || data[at] != 'P' || data[at + 1] != 'E' || data[at + 2] != 0 ||
        data[at + 3] != 0)
        return "it is not a Windows program (its \"MZ\" header points at no \"PE\" header, at "
               "byte " +
               std::to_string(at) + ")";
    return {};
}

namespace {

// The length of the UTF-8 sequence at `s[i]` and the character it encodes; 0 when it is no
// well-formed sequence (a stray continuation byte, an over-long form, a UTF-16 surrogate, past
// U+10FFFF, or cut off by the end).
std::size_t decodeUtf8(const std::string& s, std::size_t i, std::uint32_t& character)
{
    const auto byte = [&](std::size_t k) { return static_cast<unsigned char>(s[i + k]); };
    const unsigned char lead = byte(0);
    std::size_t length = 0;
    unsigned char low = 0x80, high = 0xBF; // the range of the second byte
    if (lead < 0x80) {
        character = lead;
        return 1;
    } else if (lead >= 0xC2 && lead <= 0xDF) {
        length = 2;
        character = lead & 0x1F;
    } else if (lead >= 0xE0 && lead <= 0xEF) {
        length = 3;
        character = lead & 0x0F;
        if (lead == 0xE0)
            low = 0xA0;
        if (lead == 0xED)
            high = 0x9F;
    } else if (lead >= 0xF0 && lead <= 0xF4) {
        length = 4;
        character = lead & 0x07;
        if (lead == 0xF0)
            low = 0x90;
        if (lead == 0xF4)
            high = 0x8F;
    } else {
        return 0;
    }
    if (s.size() - i < length)
        return 0;
    for (std::size_t k = 1; k < length; ++k) {
        const unsigned char c = byte(k);
        if (k == 1 ? (c < low || c > high) : (c < 0x80 || c > 0xBF))
            return 0;
        character = character << 6 | (c & 0x3F);
    }
    return length;
}

} // namespace

std::string whyNotProgramNotes(const std::string& text)
{
    if (text.size() > qdt::kMaxProgramNotesBytes)
        return "the notes are " + std::to_string(text.size()) + " bytes, more than the " +
               std::to_string(qdt::kMaxProgramNotesBytes) + " bytes a patcher shows";
    // A patcher reads the notes through Qt, which drops a byte order mark at the start: the text
    // it then holds is not the one that was signed, and it leaves the notes out.
    if (text.compare(0, 3, "\xEF\xBB\xBF") == 0)
        return "the notes start with a byte order mark (U+FEFF), for which a patcher leaves them "
               "out";
    bool blank = true;
    std::size_t line = 1;
    for (std::size_t i = 0; i < text.size();) {
        std::uint32_t c = 0;
        const std::size_t length = decodeUtf8(text, i, c);
        if (length == 0)
            return "the notes are not UTF-8 text (line " + std::to_string(line) + ")";
        // A player's window shows the notes as they are: a control character would show as a
        // box, or as nothing, or move what follows.
        const bool control = c < 0x20 || (c >= 0x7F && c <= 0x9F);
        if (c == '\r')
            return "the notes hold a carriage return (line " + std::to_string(line) +
                   "): write their lines with line feeds only";
        if (control && c != '\n' && c != '\t') {
            char code[8];
            std::snprintf(code, sizeof code, "U+%04X", static_cast<unsigned>(c));
            return "the notes hold the control character " + std::string(code) + " (line " +
                   std::to_string(line) + "); only line feeds and tabs may be in them";
        }
        if (c == '\n')
            ++line;
        if (c != '\n' && c != '\t' && c != ' ')
            blank = false;
        i += length;
    }
    if (blank)
        return text.empty() ? "the notes are empty" : "the notes hold no text, only blanks";
    return {};
}

} // namespace tool
