// The policy over the attempts at one address, alone: the pauses after lost connections, the quick
// end of a server that never answers, starting over, and the one extra try after damaged kept
// bytes.
#include <gtest/gtest.h>

#include "distribution/AttemptPolicy.h"

namespace {

TEST(AttemptPolicy, LostConnectionsWaitTheGivenPausesThenGiveUp)
{
    AttemptPolicy policy({100, 200, 400}, 0);
    EXPECT_EQ(policy.attempt(), 1);
    EXPECT_EQ(policy.attempts(), 4);
    EXPECT_EQ(policy.lost(), 100);
    EXPECT_EQ(policy.lost(150), 150) << "a cap shortens a pause";
    EXPECT_EQ(policy.lost(1000), 400) << "and never lengthens one";
    EXPECT_EQ(policy.attempt(), 4);
    EXPECT_EQ(policy.lost(), std::nullopt);
    EXPECT_EQ(policy.attempt(), 4) << "a refused attempt is not counted";

    // No pauses: the first failure is the last.
    AttemptPolicy once({}, 0);
    EXPECT_EQ(once.attempts(), 1);
    EXPECT_EQ(once.lost(), std::nullopt);
    EXPECT_FALSE(once.startOver());
}

TEST(AttemptPolicy, AServerThatNeverAnswersIsGivenUpAfterAFewQuickAttempts)
{
    struct Case
    {
        const char* what;
        int limit;
        std::vector<int> pauses;
        int answeredAfter; // an answer after this many unanswered requests (-1: never)
        std::vector<std::optional<int>> expected;
    };
    const Case cases[] = {
        {"default: three requests, half a second apart",
         0,
         {60000, 60000, 60000, 60000},
         -1,
         {500, 500, std::nullopt}},
        {"one request only (an address with a mirror after it)", 1, {}, -1, {std::nullopt}},
        {"the pauses run out first", 5, {10}, -1, {10, std::nullopt}},
        {"an answer starts the count anew",
         2,
         {60000, 60000, 60000, 60000},
         1,
         {500, 500, std::nullopt}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        AttemptPolicy policy(c.pauses, c.limit);
        std::vector<std::optional<int>> got;
        for (std::size_t i = 0; i < c.expected.size(); ++i) {
            if (c.answeredAfter >= 0 && static_cast<int>(i) == c.answeredAfter)
                policy.answered();
            got.push_back(policy.unanswered());
        }
        EXPECT_EQ(got, c.expected);
    }
}

TEST(AttemptPolicy, StartingOverAndDamagedBytesCountAsAttempts)
{
    AttemptPolicy policy({100}, 0);
    EXPECT_TRUE(policy.startOver());
    EXPECT_EQ(policy.attempt(), 2);
    EXPECT_FALSE(policy.startOver()) << "no attempt left";
    // Damaged kept bytes get one whole new try even past the count, once.
    EXPECT_TRUE(policy.retryAfterDamage());
    EXPECT_EQ(policy.attempt(), 3);
    EXPECT_EQ(policy.attempts(), 3);
    EXPECT_FALSE(policy.retryAfterDamage());
    // An attempt that waited for its pause when the download ended is not counted.
    policy.notMade();
    EXPECT_EQ(policy.attempt(), 2);
    AttemptPolicy first({}, 0);
    first.notMade();
    EXPECT_EQ(first.attempt(), 1);
}

} // namespace
