#include "sources/files/filesource/descriptors.h"

#include <gtest/gtest.h>

#include <cerrno>
#include <memory>
#include <string>
#include <utility>
#include <vector>

#include "x/syserr.h"

namespace pivra::filesource {
namespace {

// Calls of the share's callbacks, by name, in order.
struct Calls {
  std::vector<std::string> made;
  DescriptorShare::Callback Of(const std::string& name) {
    return [this, name] { made.push_back(name); };
  }
  std::vector<std::string> Take() { return std::exchange(made, {}); }
};
using Names = std::vector<std::string>;

// Slots go to the first in line; one that withdrew is skipped, and one
// whose slot was handed over already cannot withdraw.
TEST(DescriptorShare, SlotsGoInTurn) {
  DescriptorShare share(2);
  Calls calls;
  EXPECT_TRUE(share.Take(1, calls.Of("1")));
  EXPECT_TRUE(share.Take(2, calls.Of("2")));
  EXPECT_FALSE(share.Take(3, calls.Of("3")));
  EXPECT_FALSE(share.Take(4, calls.Of("4")));
  EXPECT_FALSE(share.Take(5, calls.Of("5")));
  EXPECT_TRUE(share.Waiting());
  EXPECT_TRUE(share.Withdraw(4));
  share.Give();
  EXPECT_EQ(calls.Take(), Names{"3"});
  EXPECT_FALSE(share.Withdraw(3));
  share.Give();
  EXPECT_EQ(calls.Take(), Names{"5"});
  EXPECT_FALSE(share.Waiting());
  EXPECT_EQ(share.Held(), 2);
  share.Give();
  share.Give();
  EXPECT_EQ(share.Held(), 0);
  EXPECT_TRUE(share.Take(6, calls.Of("6")));
  EXPECT_TRUE(calls.Take().empty());
}

// One idle holder is asked per waiter, longest idle first; one that became
// busy is not asked, one that declines has another asked in its stead.
TEST(DescriptorShare, IdleHoldersAreAskedOnePerWaiter) {
  DescriptorShare share(3);
  Calls calls;
  for (uint64_t id = 1; id <= 3; id++) ASSERT_TRUE(share.Take(id, calls.Of("granted")));
  share.Idle(1, calls.Of("ask 1"));
  share.Idle(2, calls.Of("ask 2"));
  share.Idle(3, calls.Of("ask 3"));
  share.Idle(1, calls.Of("ask 1 again"));  // listed already
  share.Busy(1);
  EXPECT_TRUE(calls.Take().empty()) << "nobody waits";

  EXPECT_FALSE(share.Take(10, calls.Of("10")));
  EXPECT_EQ(calls.Take(), Names{"ask 2"});
  share.Declined();
  EXPECT_EQ(calls.Take(), Names{"ask 3"});
  share.GaveWay();
  EXPECT_EQ(calls.Take(), Names{"10"});

  // Nobody idle: the waiter's ask comes when someone is.
  EXPECT_FALSE(share.Take(11, calls.Of("11")));
  EXPECT_TRUE(calls.Take().empty());
  share.Idle(2, calls.Of("ask 2"));
  EXPECT_EQ(calls.Take(), Names{"ask 2"});
  share.Idle(1, calls.Of("ask 1"));
  EXPECT_TRUE(calls.Take().empty()) << "one ask per waiter";
  share.GaveWay();
  EXPECT_EQ(calls.Take(), Names{"11"});
  EXPECT_EQ(share.Held(), 3);
}

TEST(DescriptorShare, OnlyRunningOutOfDescriptorsCounts) {
  EXPECT_TRUE(OutOfDescriptorsError(NewPathError("open", "/x", EMFILE)));
  EXPECT_TRUE(OutOfDescriptorsError(WrapWithMessage(NewPathError("open", "/x", ENFILE), "open /x: too many")));
  EXPECT_FALSE(OutOfDescriptorsError(NewPathError("open", "/x", ENOENT)));
  EXPECT_FALSE(OutOfDescriptorsError(Error::New("too many open files")));
}


// What a turn was handed goes back to the share whatever became of its
// tailer: a slot that came after it stopped waiting, a slot or an ask that
// found it gone (its post refused).
TEST(DescriptorTurn, WhatComesTooLateGoesBack) {
  auto share = std::make_shared<DescriptorShare>(1);
  bool alive = true;
  int posted = 0;
  auto post = [&] {
    if (alive) posted++;
    return alive;
  };
  DescriptorTurn holder(share), waiter(share);
  ASSERT_TRUE(holder.Take(post));

  // Handed over, then withdrawn too late: the slot goes back at Granted.
  EXPECT_FALSE(waiter.Take(post));
  EXPECT_TRUE(waiter.Waiting());
  holder.Give();
  EXPECT_EQ(posted, 1);
  waiter.Withdraw();
  EXPECT_FALSE(waiter.Granted());
  EXPECT_EQ(share->Held(), 0);

  // Waited for: held, then given back once only.
  ASSERT_TRUE(holder.Take(post));
  EXPECT_FALSE(waiter.Take(post));
  holder.Give();
  holder.Give();
  EXPECT_EQ(posted, 2);
  EXPECT_TRUE(waiter.Granted());
  EXPECT_EQ(share->Held(), 1);

  // Its tailer gone: the ask is declined and the slot it waited for goes
  // back.
  DescriptorTurn gone(share);
  waiter.ListIdle(post);
  alive = false;
  EXPECT_FALSE(gone.Take(post));
  EXPECT_EQ(posted, 2);
  waiter.Rested(/*asked=*/false);
  EXPECT_EQ(share->Held(), 0);
  EXPECT_FALSE(share->Waiting());
}

}  // namespace
}  // namespace pivra::filesource
