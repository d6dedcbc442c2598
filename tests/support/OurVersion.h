// This build's own patcher version, which the configuration sets (-DQDT_VERSION=MAJOR.MINOR). A
// test that means "the version of this program" names it through these, so that it holds for
// whatever version the project is built as; a version a test writes out as a literal is a vector
// of its own, never ours.
#pragma once

#include <cstdint>
#include <string>

namespace ourversion {

// As the manifest stores it: MAJOR * 65536 + MINOR.
constexpr std::uint32_t number()
{
    return (std::uint32_t{QDT_VERSION_MAJOR} << 16) + std::uint32_t{QDT_VERSION_MINOR};
}

// As quen-dara-patch takes and prints it, and the window's title shows it: "MAJOR.MINOR".
inline std::string text()
{
    return QDT_VERSION_TEXT;
}

// `json` with each "@VERSION@" in it replaced by number(): a manifest written out in a test names
// this program's version where it says @VERSION@.
inline std::string json(std::string json)
{
    static const std::string mark = "@VERSION@";
    const std::string value = std::to_string(number());
    for (auto at = json.find(mark); at != std::string::npos;
         at = json.find(mark, at + value.size()))
        json.replace(at, mark.size(), value);
    return json;
}

} // namespace ourversion
