/*
 * Exercises mailboxes and one-shot replies with real threads. Where a test needs a blocked sender
 * or receiver, it first sees the task parked through the task registry, then lets it go by making
 * room or by closing the box. The last test joins both types in a message loop: commands and
 * questions share one mailbox, and each question brings the slot for its answer.
 */
#include "rt/mailbox.h"

#include <gtest/gtest.h>

#include <atomic>
#include <memory>
#include <thread>
#include <variant>
#include <vector>

#include "rt/oneshot.h"
#include "rt/task_group.h"
#include "test_util.h"

namespace pivra::rt {
namespace {

using testing::EventuallyWaiting;

TEST(Mailbox, BoundedSendWaitsForRoom) {
  Mailbox<int> box(2);
  EXPECT_TRUE(box.TrySend(1));
  EXPECT_TRUE(box.TrySend(2));
  EXPECT_FALSE(box.TrySend(3));

  TaskGroup g(Context::Background());
  g.Go("mb-sender", [&](Context ctx) { return box.Send(ctx, 3) ? Error() : Error::New("send failed"); });
  // Without this check the receive below could free a slot first, and Send would pass without ever
  // having waited.
  ASSERT_TRUE(EventuallyWaiting("mb-sender", "mailbox send"));
  EXPECT_EQ(box.TryReceive(), 1);
  // An Error tests true when it holds a failure. Wait also joins the sender, so 3 is in the box
  // before the receives that follow.
  EXPECT_FALSE(g.Wait());
  EXPECT_EQ(box.Receive(Context::Background()), 2);
  EXPECT_EQ(box.Receive(Context::Background()), 3);
  EXPECT_EQ(box.TryReceive(), std::nullopt);
}

TEST(Mailbox, CloseWakesEveryoneAndReceiversDrainWhatIsLeft) {
  Mailbox<int> full(2);
  Mailbox<int> empty;
  ASSERT_TRUE(full.TrySend(1));
  ASSERT_TRUE(full.TrySend(2));
  // -1 means that no result was stored, so the zeros expected below can only come from calls that
  // returned empty-handed.
  std::atomic<int> sendResult{-1}, recvResult{-1};
  TaskGroup g(Context::Background());
  g.Go("mb-blocked-send", [&](Context ctx) {
    sendResult = full.Send(ctx, 3);
    return Error();
  });
  g.Go("mb-blocked-recv", [&](Context ctx) {
    recvResult = empty.Receive(ctx).has_value();
    return Error();
  });
  ASSERT_TRUE(EventuallyWaiting("mb-blocked-send", "mailbox send"));
  ASSERT_TRUE(EventuallyWaiting("mb-blocked-recv", "mailbox receive"));

  full.Close();
  empty.Close();
  EXPECT_FALSE(g.Wait());
  EXPECT_EQ(sendResult.load(), 0);
  EXPECT_EQ(recvResult.load(), 0);

  EXPECT_FALSE(full.TrySend(4));
  EXPECT_FALSE(full.Send(Context::Background(), 4));
  // The two messages accepted before Close are still handed out in order; the refused 3 and 4 left
  // no trace.
  EXPECT_EQ(full.Receive(Context::Background()), 1);
  EXPECT_EQ(full.TryReceive(), 2);
  EXPECT_EQ(full.Receive(Context::Background()), std::nullopt);
  full.Close();  // twice is fine
  EXPECT_EQ(full.TryReceive(), std::nullopt);
}

TEST(Mailbox, ADoneContextWinsOverAReadyMessage) {
  Mailbox<int> box(4);
  auto [ctx, cancel] = WithCancel(Context::Background());
  cancel();
  EXPECT_FALSE(box.Send(ctx, 1)) << "room, but the context is done";
  // TrySend takes no context, so it still gets in. The final TryReceive then shows that the
  // cancelled Receive did not consume the message.
  ASSERT_TRUE(box.TrySend(2));
  EXPECT_EQ(box.Receive(ctx), std::nullopt);
  EXPECT_EQ(box.TryReceive(), 2);
}

TEST(Mailbox, ManySendersOneReceiverKeepEachSendersOrder) {
  constexpr int kSenders = 8, kEach = 2000;
  for (size_t capacity : {size_t{0}, size_t{1}, size_t{16}}) {
    SCOPED_TRACE(capacity);
    Mailbox<std::pair<int, int>> box(capacity);
    std::vector<std::thread> senders;
    for (int s = 0; s < kSenders; s++) {
      senders.emplace_back([&, s] {
        for (int i = 0; i < kEach; i++) ASSERT_TRUE(box.Send(Context::Background(), {s, i}));
      });
    }
    // Close has to follow the last Send, which would fail on a closed box, and it is what ends the
    // receive loop. The joins need their own thread: senders blocked on a full box finish only
    // while this one keeps receiving.
    std::thread closer([&] {
      for (auto& t : senders) t.join();
      box.Close();
    });
    // next[s] is the index due from sender s, so a lost, repeated or reordered message fails at
    // once, while senders may interleave freely.
    std::vector<int> next(kSenders, 0);
    int got = 0;
    while (auto m = box.Receive(Context::Background())) {
      ASSERT_EQ(m->second, next[m->first]) << "sender " << m->first;
      next[m->first]++;
      got++;
    }
    closer.join();
    EXPECT_EQ(got, kSenders * kEach);
  }
}

TEST(OneShot, FirstSetWinsAndTheValueGoesToOneTaker) {
  // A move-only value shows that the taker receives the value itself, not a copy.
  OneShot<std::unique_ptr<int>> reply;
  EXPECT_EQ(reply.TryGet(), std::nullopt);
  OneShot<std::unique_ptr<int>> copy = reply;  // the same slot
  std::thread setter([copy] {
    EXPECT_TRUE(copy.Set(std::make_unique<int>(7)));
    // Refused whether or not Get has taken the 7 by now: taking the value does not reopen the
    // slot.
    EXPECT_FALSE(copy.Set(std::make_unique<int>(8)));
  });
  auto v = reply.Get(Context::Background());
  setter.join();
  ASSERT_TRUE(v && *v);
  EXPECT_EQ(**v, 7);
  EXPECT_EQ(reply.TryGet(), std::nullopt);
  EXPECT_EQ(reply.Get(Context::Background()), std::nullopt) << "taken already: must not block";

  OneShot<int> ready;
  // The opposite of Mailbox::Receive, where a done context beats a waiting message.
  ready.Set(1);
  auto [done, cancel] = WithCancel(Context::Background());
  cancel();
  EXPECT_EQ(ready.Get(done), 1) << "a reply that arrived before the context ended is delivered";
}

// The loop pattern: one loop owns its state and receives one variant of
// messages; questions carry a OneShot for the answer.
namespace counter {

struct Add {
  int n;
};
struct Total {
  OneShot<int> reply;
};
using Msg = std::variant<Add, Total>;

// Receive gives nullopt both for a closed, drained box and for a done context; returning ctx.Err()
// makes the first a success and the second a failure.
Error Run(const Context& ctx, Mailbox<Msg>& box) {
  int total = 0;  // owned by the loop: no lock
  while (auto m = box.Receive(ctx)) {
    if (auto* a = std::get_if<Add>(&*m)) {
      total += a->n;
    } else if (auto* t = std::get_if<Total>(&*m)) {
      t->reply.Set(total);
    }
  }
  return ctx.Err();
}

}  // namespace counter

TEST(Mailbox, LoopOwnsItsStateAndRepliesThroughOneShots) {
  Mailbox<counter::Msg> box(8);
  TaskGroup g(Context::Background());
  g.Go("mb-counter", [&](Context ctx) { return counter::Run(ctx, box); });

  std::vector<std::thread> adders;
  for (int a = 0; a < 4; a++) {
    adders.emplace_back([&] {
      for (int i = 1; i <= 100; i++) ASSERT_TRUE(box.Send(Context::Background(), counter::Add{i}));
    });
  }
  for (auto& t : adders) t.join();
  // The adders are joined by now, so all their messages are queued ahead of the question: 4 times
  // 1+...+100 = 5050 makes 20200. The box gets a copy of ask, but copies share one slot, so the
  // answer can be read here.
  counter::Total ask;
  ASSERT_TRUE(box.Send(Context::Background(), ask));
  EXPECT_EQ(ask.reply.Get(Context::Background()), 4 * 5050);

  box.Close();  // the loop ends once it has drained the box
  EXPECT_FALSE(g.Wait());
}

}  // namespace
}  // namespace pivra::rt
