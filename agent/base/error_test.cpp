#include "base/error.h"

#include <gtest/gtest.h>

namespace korvel {
namespace {

TEST(Error, WrappingKeepsTheCauseRecognisable) {
  Error api = Error::api(401, "401 Unauthorized");
  EXPECT_EQ(api.message(), "Korvel API returned 401 Unauthorized");
  Error twice = Error::wrap("enroll agent: ", Error::wrap("resume agent: ", api));
  EXPECT_EQ(twice.message(), "enroll agent: resume agent: Korvel API returned 401 Unauthorized");
  ASSERT_NE(twice.api(), nullptr);
  EXPECT_EQ(twice.api()->statusCode, 401);
  EXPECT_TRUE(twice.is(ErrorKind::api));
  EXPECT_FALSE(twice.is(ErrorKind::cancelled));

  Error cancelled = Error::wrap("Post \"https://x/v1\": ", Error("context canceled", ErrorKind::cancelled));
  EXPECT_TRUE(Error::wrap("resume agent: ", cancelled).is(ErrorKind::cancelled));
  EXPECT_EQ(cancelled.api(), nullptr);

  Error missing("open /x: no such file or directory", ErrorKind::notFound);
  EXPECT_TRUE(Error::wrap("load: ", missing).is(ErrorKind::notFound));
}

}  // namespace
}  // namespace korvel
