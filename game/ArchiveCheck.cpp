#include "game/ArchiveCheck.h"

#include <chrono>
#include <thread>

#include <QThread>

ArchiveCheck::ArchiveCheck(const qdt::RememberedHash& memory, std::filesystem::path archive,
                           QObject* parent, int blockDelayMs)
    : QObject(parent), memory_(memory), archive_(std::move(archive)), blockDelayMs_(blockDelayMs)
{
}

ArchiveCheck::~ArchiveCheck()
{
    stop();
}

void ArchiveCheck::start()
{
    if (thread_)
        return;
    thread_ = QThread::create([this] {
        result_ = memory_.hash(archive_, [this](std::uint64_t done, std::uint64_t total) {
            done_.store(done);
            total_.store(total);
            // A slow disk for tests, in short naps so that a stop is seen at once.
            for (int slept = 0; slept < blockDelayMs_ && !stop_.load(); slept += 10)
                std::this_thread::sleep_for(std::chrono::milliseconds(10));
            return !stop_.load();
        });
    });
    // Delivered on this object's thread (the window's), after the read has ended.
    connect(thread_, &QThread::finished, this, &ArchiveCheck::finished, Qt::QueuedConnection);
    thread_->start();
}

void ArchiveCheck::stop()
{
    stop_.store(true);
    if (thread_) {
        thread_->wait();
        // Its finished() may still be queued: this object is being stopped for good.
        disconnect(thread_, nullptr, this, nullptr);
        delete thread_;
        thread_ = nullptr;
    }
}
