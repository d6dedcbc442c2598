// When a download from one address is tried again, after what pause, and when it is given up: the
// policy over the attempts that FileDownloader makes at its one address. Which address comes next
// is MirrorPolicy's; moving the bytes is FileDownloader's.
#pragma once

#include <optional>
#include <vector>

class AttemptPolicy
{
public:
    // `pausesMs`: the pause before each new attempt after a lost connection, so also how many
    // such attempts there are. `unansweredAttempts`: requests in a row that may get no answer at
    // all before the download is given up (<= 0: the default).
    AttemptPolicy(std::vector<int> pausesMs, int unansweredAttempts);

    // The attempt under way (1 is the first) and the most there are, as the player is told.
    int attempt() const { return attempt_; }
    int attempts() const;

    // The current attempt ended because the connection broke, went silent or crawled: the pause
    // before the next one, which is then current (no longer than `longestPauseMs` when that is
    // not negative), or none when the download is to be given up.
    std::optional<int> lost(int longestPauseMs = -1);
    // The current attempt got no answer at all (refused, name not found, closed before a word):
    // a short pause before the next one, or none once so many requests in a row went unanswered.
    std::optional<int> unanswered();
    // An answer arrived: unanswered requests are counted anew from here.
    void answered() { unanswered_ = 0; }
    // The bytes kept do not continue what the server sends: whether a next attempt, from the
    // first byte and at once, is left (it is current then).
    bool startOver();
    // The bytes kept from before turned out damaged: one more attempt, from the first byte, even
    // past the usual count; only once per download.
    bool retryAfterDamage();
    bool retriedAfterDamage() const { return damageRetried_; }
    // The download ends while the next attempt waits for its pause: that one is not counted.
    void notMade();

private:
    std::vector<int> pauses_;
    int unansweredLimit_;
    int attempt_ = 1;
    int unanswered_ = 0;
    bool damageRetried_ = false;
};
