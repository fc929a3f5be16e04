/*
 * Checks that an error wrapping another reports the whole chain, outermost message first, and that
 * Result and Status tell success from failure.
 */
#include "base/error.hpp"

#include <gtest/gtest.h>

namespace quillotone {

TEST(Error, ReportJoinsTheCauseChainOnOneLine) {
    Error inner("Permission denied");
    Error middle("Cannot write output", inner);
    Error outer("Cannot save", middle);
    EXPECT_EQ(inner.report(), "Permission denied");
    EXPECT_EQ(middle.report(), "Cannot write output: Permission denied");
    EXPECT_EQ(outer.report(), "Cannot save: Cannot write output: Permission denied");
}

TEST(Result, CarriesEitherAValueOrAnError) {
    Result<int> good = 7;
    Result<int> bad = Error("nope");
    ASSERT_TRUE(good);
    EXPECT_EQ(*good, 7);
    ASSERT_FALSE(bad);
    EXPECT_EQ(bad.error().message(), "nope");
    // A Status made without an Error counts as success; nothing has to be assigned first.
    Status fine;
    Status failed = Error("x");
    EXPECT_TRUE(fine.ok());
    EXPECT_FALSE(failed.ok());
}

}  // namespace quillotone
