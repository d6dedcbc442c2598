/*
 * Steps through a file's addresses in one direction: index_ only grows and stops at the last
 * entry, and moveOn filters out failures no other address can cure before leave does the stepping.
 */
#include "distribution/MirrorPolicy.h"

#include <utility>

bool anotherAddressMayHelp(const DownloadResult& result)
{
    if (result.ok)
        return false;
    switch (result.failure) {
    case DownloadFailure::Connection:
    case DownloadFailure::NoAnswer:
    case DownloadFailure::NoProgress:
    case DownloadFailure::Refused:
    case DownloadFailure::Mismatch:
        return true;
    case DownloadFailure::None:
    case DownloadFailure::Storage:
        return false;
    }
    return false;
}

MirrorPolicy::MirrorPolicy(QList<QUrl> addresses) : addresses_(std::move(addresses)) {}

QUrl MirrorPolicy::current() const
{
    return index_ < addresses_.size() ? addresses_.at(index_) : QUrl();
}

DownloadLimits MirrorPolicy::limitsFor(DownloadLimits base) const
{
    if (index_ + 1 < addresses_.size()) {
        // With three addresses, indexes 0 and 1 get one unanswered attempt and no pauses; index 2
        // gets base unchanged.
        base.retryPausesMs = std::vector<int>();
        base.unansweredAttempts = 1;
    }
    return base;
}

bool MirrorPolicy::moveOn(const DownloadResult& result)
{
    return anotherAddressMayHelp(result) && leave(result.error);
}

bool MirrorPolicy::leave(const QString& reason)
{
    if (index_ + 1 >= addresses_.size())
        return false;
    QString why = reason;
    why.replace(QLatin1Char('\n'), QLatin1Char(' '));
    // One arg call fills all four places, so a %2 inside an encoded address is not taken for a
    // placeholder.
    left_ << QStringLiteral("%1 (address %2 of %3) left: %4")
                 .arg(current().toDisplayString(), QString::number(index_ + 1),
                      QString::number(addresses_.size()), why);
    // Only after the log line, which reads the address being left through current() and index_.
    ++index_;
    return true;
}
