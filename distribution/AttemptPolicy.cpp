#include "distribution/AttemptPolicy.h"

#include <algorithm>
#include <utility>

namespace {

// Three attempts half a second apart: enough for a server that restarts or a line that hiccups,
// and the player hears of a server that is really down or gone within seconds.
constexpr int kUnansweredAttempts = 3;
constexpr int kUnansweredPauseMs = 500;

} // namespace

AttemptPolicy::AttemptPolicy(std::vector<int> pausesMs, int unansweredAttempts)
    : pauses_(std::move(pausesMs)),
      unansweredLimit_(unansweredAttempts > 0 ? unansweredAttempts : kUnansweredAttempts)
{
}

int AttemptPolicy::attempts() const
{
    return std::max(static_cast<int>(pauses_.size()) + 1, attempt_);
}

std::optional<int> AttemptPolicy::lost(int longestPauseMs)
{
    if (attempt_ > static_cast<int>(pauses_.size()))
        return std::nullopt;
    int pause = pauses_[static_cast<std::size_t>(attempt_ - 1)];
    if (longestPauseMs >= 0)
        pause = std::min(pause, longestPauseMs);
    ++attempt_;
    return std::max(pause, 0);
}

std::optional<int> AttemptPolicy::unanswered()
{
    // Such a server is down or gone, and long pauses only keep the player waiting for the same
    // answer.
    if (++unanswered_ >= unansweredLimit_)
        return std::nullopt;
    return lost(kUnansweredPauseMs);
}

bool AttemptPolicy::startOver()
{
    if (attempt_ > static_cast<int>(pauses_.size()))
        return false;
    ++attempt_;
    return true;
}

bool AttemptPolicy::retryAfterDamage()
{
    if (damageRetried_)
        return false;
    damageRetried_ = true;
    ++attempt_;
    return true;
}

void AttemptPolicy::notMade()
{
    if (attempt_ > 1)
        --attempt_;
}
