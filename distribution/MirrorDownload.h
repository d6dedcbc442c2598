// One file taken from the first of its addresses that serves it: a transfer per address, started
// in the order MirrorPolicy keeps, and one outcome for the owner when a transfer gave the file or
// the last address failed.
#pragma once

#include <QList>
#include <QObject>
#include <QPointer>
#include <QUrl>

#include "distribution/FileDownloader.h"
#include "distribution/MirrorPolicy.h"

class MirrorDownload : public QObject
{
    Q_OBJECT

public:
    // start() begins with the first address. `limits` are the bounds of the last address; the
    // ones before it get MirrorPolicy::limitsFor's. Every address downloads into `target`: with a
    // published hash, the bytes one address left are continued from the next, and a whole file
    // whose hashes differ is taken once more from its first byte, never kept.
    MirrorDownload(QList<QUrl> addresses, DownloadLimits limits, DownloadTarget target,
                   FileDownloader::ProgressCallback progress, QObject* parent);
    ~MirrorDownload() override;

    void start();

    // Stops for good: no more reports and no finished(). What arrived stays for a later try
    // where FileDownloader::cancel keeps it.
    void cancel();

    // The address being tried, its place (0 is the first) and how many there are.
    QUrl current() const { return policy_.current(); }
    int index() const { return policy_.index(); }
    int count() const { return policy_.count(); }
    // Each address left so far and why, one line each.
    const QStringList& left() const { return policy_.left(); }
    // The current address's transfer: bytes kept from before, bytes that came over the network.
    qint64 resumedFrom() const;
    qint64 bytesArrived() const;

signals:
    // The transfer from address `index` (of `count`) began; `resumedFrom` bytes were kept there
    // from an earlier try.
    void addressStarted(int index, int count, const QUrl& url, qint64 resumedFrom);
    // Address `index - 1` failed for `why` and is left; `index` is tried next.
    void movedOn(int index, int count, const QString& why);
    // FileDownloader::retrying of the current address's transfer.
    void retrying(int attempt, int attempts, qint64 kept, const QString& reason);
    // Once: the file arrived (from `from`), or `tried` addresses failed and `result` is the
    // last one's failure.
    void finished(const DownloadResult& result, int tried, const QUrl& from);

private:
    void startTransfer();
    void transferFinished(const DownloadResult& result);

    MirrorPolicy policy_;
    DownloadLimits limits_;
    DownloadTarget target_;
    FileDownloader::ProgressCallback progress_;
    QPointer<FileDownloader> transfer_;
    bool cancelled_ = false;
};
