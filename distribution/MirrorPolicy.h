// Which of a file's addresses to take it from, and when to give up: the policy over transfers that
// each know one address. A release names every file by its hashes, so any address serves as well
// as the first; a bad one costs time, never a wrong file.
#pragma once

#include <QList>
#include <QString>
#include <QStringList>
#include <QUrl>

#include "distribution/FileDownloader.h"

// Whether another address of the same file may succeed where this transfer failed: a server that
// did not answer, refused, went silent or crawled, sent too much, or sent other bytes. A disk that
// refused the file would refuse it from any address.
bool anotherAddressMayHelp(const DownloadResult& result);

class MirrorPolicy
{
public:
    explicit MirrorPolicy(QList<QUrl> addresses);

    // The address to take the file from now, and its place among them (0 is the first).
    QUrl current() const;
    int index() const { return index_; }
    int count() const { return static_cast<int>(addresses_.size()); }
    const QList<QUrl>& addresses() const { return addresses_; }
    // Whether another address follows the current one.
    bool hasNext() const { return index_ + 1 < addresses_.size(); }

    // The bounds for the transfer from the current address. While another address follows, the
    // first failure ends it: no quick attempts at a server that does not answer, no pauses before
    // taking up a lost connection, since the next address likely serves at once. The last
    // address gets every attempt `base` allows.
    DownloadLimits limitsFor(DownloadLimits base) const;

    // The transfer from the current address ended with `result`. True when the next address is
    // to be tried (it is current now); false when this result is the outcome.
    bool moveOn(const DownloadResult& result);
    // The current address is no use for `why` (what came from it does not verify, say): true
    // when the next one is current now, false when none is left.
    bool leave(const QString& why);

    // Each address left so far and why, one line each, for the run log.
    const QStringList& left() const { return left_; }

private:
    QList<QUrl> addresses_;
    int index_ = 0;
    QStringList left_;
};
