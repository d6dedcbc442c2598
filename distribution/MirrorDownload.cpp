/*
 * Runs one FileDownloader at a time over a list of addresses and lets policy_ decide after each
 * result whether to go on. startTransfer() creates the transfer for the current address, and its
 * result comes back to transferFinished(), which either reports the outcome or queues the next
 * start through the event loop. cancelled_ is never reset, so a cancelled object cannot be started
 * again.
 */
#include "distribution/MirrorDownload.h"

#include <utility>

MirrorDownload::MirrorDownload(QList<QUrl> addresses, DownloadLimits limits, DownloadTarget target,
                               FileDownloader::ProgressCallback progress, QObject* parent)
    : QObject(parent), policy_(std::move(addresses)), limits_(std::move(limits)),
      target_(std::move(target)), progress_(std::move(progress))
{
    // Every address serves the same file, so what one of them left may be continued from the
    // next; the published hash of the whole decides.
    target_.sameFileAt = policy_.addresses();
}

void MirrorDownload::start()
{
    if (!transfer_ && !cancelled_)
        startTransfer();
}

MirrorDownload::~MirrorDownload()
{
    cancel();
}

void MirrorDownload::cancel()
{
    cancelled_ = true;
    if (transfer_) {
        transfer_->cancel();
        transfer_->deleteLater();
        transfer_ = nullptr;
    }
}

qint64 MirrorDownload::resumedFrom() const
{
    // Between two addresses there is no transfer, so this gives 0.
    return transfer_ ? transfer_->resumedFrom() : 0;
}

qint64 MirrorDownload::bytesArrived() const
{
    return transfer_ ? transfer_->bytesArrived() : 0;
}

void MirrorDownload::startTransfer()
{
    auto* transfer =
        new FileDownloader(policy_.current(), progress_, this, policy_.limitsFor(limits_), target_);
    transfer_ = transfer;
    connect(transfer, &FileDownloader::retrying, this, &MirrorDownload::retrying);
    connect(transfer, &FileDownloader::finished, this, &MirrorDownload::transferFinished);
    emit addressStarted(policy_.index(), policy_.count(), policy_.current(),
                        transfer->resumedFrom());
}

void MirrorDownload::transferFinished(const DownloadResult& result)
{
    if (cancelled_)
        return;
    // Deletion is deferred because this slot runs inside that transfer's finished signal.
    if (transfer_) {
        transfer_->deleteLater();
        transfer_ = nullptr;
    }
    // Taken before moveOn(), which may change the current address.
    const QUrl from = policy_.current();
    if (!policy_.moveOn(result)) {
        // The index counts from 0: ending at index 2 reports 3 tried.
        emit finished(result, policy_.index() + 1, from);
        return;
    }
    emit movedOn(policy_.index(), policy_.count(), policy_.left().back());
    // Not from inside the finished transfer's own signal.
    QMetaObject::invokeMethod(
        this,
        [this] {
            // cancel() may have come after this call was queued.
            if (!cancelled_)
                startTransfer();
        },
        Qt::QueuedConnection);
}
