// Status: the small result value that core functions return instead of throwing.
#pragma once

#include <cstdint>
#include <string>
#include <utility>

namespace qdt {

// What went wrong, coarse enough for a caller to choose a message. The detail string carries the
// specifics (file, address, byte position) for the human reading it.
enum class ErrorKind
{
    None,
    NotFound,       // a file or folder that should exist does not
    AccessDenied,   // the file exists but cannot be opened as asked
    InUse,          // another program holds the file open and does not share it as asked
    NoSpace,        // not enough free space on the disk for the work
    ReadFailed,     // an I/O error while reading
    WriteFailed,    // an I/O error while writing (disk full, file too large, ...)
    BadMagic,       // not a patch at all
    Malformed,      // a patch whose structure is broken
    SourceMismatch, // the archive is not the one the patch was built for
    ResultMismatch, // applying the patch did not produce the content it promises
    BackupFailed,   // the safety copy of the archive could not be made
    LeftDamaged,    // a write into the archive stopped half-way and could not be put right
    Cancelled,
    Unsupported,
    Other,
};

struct Status
{
    ErrorKind kind = ErrorKind::None;
    // The whole story in English, for the run log and the command-line tool.
    std::string detail;
    // The values a caller needs to tell the story in its own words (the window speaks the
    // player's language); empty or 0 where not known.
    std::string file;            // the file or folder concerned, as displayPath shows it
    std::string holder;          // InUse: the programs that hold the file, comma-separated
    std::uint64_t needed = 0;    // NoSpace: bytes the work needs on that disk
    std::uint64_t available = 0; // NoSpace: bytes free there

    bool ok() const { return kind == ErrorKind::None; }
    explicit operator bool() const { return ok(); }

    static Status success() { return {}; }
    static Status failure(ErrorKind k, std::string d)
    {
        Status s;
        s.kind = k;
        s.detail = std::move(d);
        return s;
    }
    // The same failure, naming `f` as the file concerned where it names none yet.
    Status about(const std::string& f) &&
    {
        if (file.empty())
            file = f;
        return std::move(*this);
    }
};

// A value or the reason there is none.
template <typename T> struct Result
{
    T value{};
    Status status;

    bool ok() const { return status.ok(); }
    explicit operator bool() const { return ok(); }

    static Result success(T v) { return {std::move(v), Status{}}; }
    static Result failure(ErrorKind k, std::string d)
    {
        return {T{}, Status::failure(k, std::move(d))};
    }
    static Result failure(Status s) { return {T{}, std::move(s)}; }
};

} // namespace qdt
