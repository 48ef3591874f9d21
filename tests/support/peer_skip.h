// START_PEER_OR_SKIP(var, expr): starts a real peer (peers.h) into `var`;
// skips the test when the peer's program is not installed, fails it on any
// other error. CI installs every peer, so there the tests always run.
#pragma once

#include <gtest/gtest.h>

#include "support/peers.h"

#define START_PEER_OR_SKIP(var, expr)                                                                   \
  auto var = (expr);                                                                                    \
  if (!var && var.error().Is(::pivra::testing::ErrPeerMissing())) GTEST_SKIP() << var.error().Message(); \
  ASSERT_TRUE(var) << var.error().Message()
