// Reading and hashing the game's archive off the window's thread: a 2 GiB archive takes a hard
// disk 15 to 20 seconds, during which the window must repaint, show how far the check is and
// close at once when the player closes it.
#pragma once

#include <atomic>
#include <cstdint>
#include <filesystem>

#include <QObject>

#include "core/FileFingerprint.h"
#include "core/Status.h"

class QThread;

class ArchiveCheck : public QObject
{
    Q_OBJECT

public:
    // Works on a copy of `memory`, so that the window's own copy is never touched from two
    // threads; the caller takes memory() back once finished() has come. `blockDelayMs` slows each
    // block read (0 in what players get: tests use it to see the check under way).
    ArchiveCheck(const qdt::RememberedHash& memory, std::filesystem::path archive,
                 QObject* parent = nullptr, int blockDelayMs = 0);
    // Stops the read and waits for it (one block at most).
    ~ArchiveCheck() override;

    void start();
    // Asks the read to end after the block it is reading, and waits for that.
    void stop();

    // How far the read is, from any thread: bytes read and the archive's size (0: not known yet).
    std::uint64_t done() const { return done_.load(); }
    std::uint64_t total() const { return total_.load(); }

    // Once finished() has come: the hash, or why there is none (Cancelled after stop()).
    const qdt::Result<std::uint64_t>& result() const { return result_; }
    const qdt::RememberedHash& memory() const { return memory_; }

signals:
    void finished();

private:
    qdt::RememberedHash memory_;
    std::filesystem::path archive_;
    int blockDelayMs_;
    QThread* thread_ = nullptr;
    std::atomic<bool> stop_{false};
    std::atomic<std::uint64_t> done_{0};
    std::atomic<std::uint64_t> total_{0};
    qdt::Result<std::uint64_t> result_ =
        qdt::Result<std::uint64_t>::failure(qdt::ErrorKind::Cancelled, "not started");
};
