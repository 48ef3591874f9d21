/*
 * Checks that wrapping an error puts text in front of its message while the errors underneath can
 * still be found, by identity with Is and by node type with As.
 */
#include "x/error.h"

#include <gtest/gtest.h>

namespace pivra {
namespace {

const Error kSentinel = Error::New("not found");

struct CodeError : ErrorNode {
  CodeError(int c) : ErrorNode(fmt::format("code {}", c)), code(c) {}
  int code;
};

TEST(Error, WrapKeepsIdentityAndText) {
  Error e = Wrap(Wrap(kSentinel, "could not open"), "could not start");
  EXPECT_EQ(e.Message(), "could not start: could not open: not found");
  EXPECT_TRUE(e.Is(kSentinel));
  EXPECT_FALSE(e.Is(Error::New("not found")));  // same text, other identity
  // Two wraps were added, so two Unwrap calls lead back to the sentinel.
  EXPECT_EQ(e.Unwrap().Unwrap(), kSentinel);
  // Wrapping an empty error stays empty, so success does not turn into failure.
  EXPECT_FALSE(Wrap(Error(), "x"));
  EXPECT_EQ(Error().Message(), "<nil>");
  EXPECT_EQ(fmt::format("{}", e), e.Message());
}

TEST(Error, AsFindsTypedNodeAlongChain) {
  Error typed(std::make_shared<CodeError>(413));
  Error e = WrapWithMessage(typed, "request failed (code 413)");
  ASSERT_NE(e.As<CodeError>(), nullptr);
  EXPECT_EQ(e.As<CodeError>()->code, 413);
  EXPECT_EQ(kSentinel.As<CodeError>(), nullptr);
  EXPECT_TRUE(e.Is(typed));
}

}  // namespace
}  // namespace pivra
