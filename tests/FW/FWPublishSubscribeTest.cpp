/*
 * Checks that a link between a publisher and a subscriber is recorded on both sides, and that both
 * records agree after attaching, detaching, copying and the destruction of either end. The tests
 * build small groups of objects, change them through one side and read back both. Delivery is
 * judged by what the subscribers note down: a count, or a log shared by several receivers that
 * shows the call order. Inner scopes end one object's life while its partners are still alive to
 * be inspected.
 */
#include <gtest/gtest.h>

#include <memory>
#include <vector>

#include "FWPublishSubscribe.h"

namespace {

// Records every notification it receives, with the sender.
class Recorder : public FWSubscriber {
 public:
  struct Entry {
    const Recorder* receiver;
    int code;
    FWPublisher* sender;
  };
  explicit Recorder(std::vector<Entry>* log = nullptr) : log(log) {}
  void NotificationReceive(const FWNotification& n, FWPublisher* sender) override {
    ++received;
    lastCode = n.GetCode();
    lastSender = sender;
    if (log) log->push_back({this, n.GetCode(), sender});
  }
  int received = 0;
  int lastCode = -1;
  FWPublisher* lastSender = nullptr;

 private:
  // Not owned, and null when only the counters matter. Copying a Recorder copies this pointer, so
  // the log must outlive every delivery to either object.
  std::vector<Entry>* log;
};

// A link held by one side only fails the test here, even where the caller expects false. The
// const_cast is needed because the subscriber's set holds non-const pointers; the publisher is
// only looked up.
bool Linked(const FWPublisher& p, Recorder& s) {
  const bool inPublisher = p.GetSubscribers().count(&s) != 0;
  const bool inSubscriber = s.GetPublishers().count(const_cast<FWPublisher*>(&p)) != 0;
  EXPECT_EQ(inPublisher, inSubscriber) << "links out of step";
  return inPublisher && inSubscriber;
}

TEST(FWPublishSubscribeTest, AttachAndDetachKeepBothSidesInStep) {
  FWPublisher p;
  Recorder s;
  p.Attach(&s);
  EXPECT_TRUE(Linked(p, s));
  p.Attach(&s);
  EXPECT_EQ(p.GetSubscribers().size(), 1u);
  EXPECT_EQ(s.GetPublishers().size(), 1u);
  p.Detach(&s);
  EXPECT_FALSE(Linked(p, s));
  p.Detach(&s);  // not attached: nothing changes
  EXPECT_TRUE(p.GetSubscribers().empty());
  EXPECT_TRUE(s.GetPublishers().empty());

  s.Subscribe(&p);
  EXPECT_TRUE(Linked(p, s));
}

TEST(FWPublishSubscribeTest, NullLinksRaiseTheAssertion) {
  FWPublisher p;
  Recorder s;
  // One checker serves all three calls because they must report the same condition text, even
  // Subscribe, where the null pointer is a publisher.
  auto expectAssertion = [](auto&& call) {
    try {
      call();
      ADD_FAILURE() << "no exception";
    } catch (const FWEAssertionFailed& e) {
      EXPECT_EQ(e.GetText(), "Assertion Failed (Subscriber && this)");
      EXPECT_EQ(e.GetMessage().GetCode(), 10016);
      EXPECT_EQ(e.GetFile(), "FW/src/FWPublishSubscribe.cpp");
    }
  };
  expectAssertion([&] { p.Attach(nullptr); });
  expectAssertion([&] { p.Detach(nullptr); });
  expectAssertion([&] { s.Subscribe(nullptr); });
  EXPECT_TRUE(p.GetSubscribers().empty());
  EXPECT_TRUE(s.GetPublishers().empty());
}

TEST(FWPublishSubscribeTest, DestroyingASubscriberLeavesEveryPublisher) {
  FWPublisher p1, p2;
  Recorder keep;
  p1.Attach(&keep);
  {
    // Linked once from each side, so the destructor has to clear links made by Attach and by
    // Subscribe alike.
    Recorder gone;
    p1.Attach(&gone);
    gone.Subscribe(&p2);
    EXPECT_EQ(p1.GetSubscribers().size(), 2u);
  }
  EXPECT_EQ(p1.GetSubscribers().size(), 1u);
  EXPECT_TRUE(Linked(p1, keep));
  EXPECT_TRUE(p2.GetSubscribers().empty());
  p1.NotificationSend(FWNotification("x", 1, FWNThreadEvent));  // must not touch the dead one
  EXPECT_EQ(keep.received, 1);
}

TEST(FWPublishSubscribeTest, DestroyingAPublisherLeavesEverySubscriber) {
  Recorder a, b;
  FWPublisher stays;
  stays.Attach(&a);
  {
    FWPublisher gone;
    gone.Attach(&a);
    gone.Attach(&b);
  }
  EXPECT_EQ(a.GetPublishers().size(), 1u);
  EXPECT_TRUE(Linked(stays, a));
  EXPECT_TRUE(b.GetPublishers().empty());
}

TEST(FWPublishSubscribeTest, NotificationSendCallsEverySubscriberInAddressOrder) {
  std::vector<Recorder::Entry> log;
  // The publisher keeps raw pointers, so each recorder needs an address that stays put while the
  // vector grows.
  std::vector<std::unique_ptr<Recorder>> recorders;
  FWPublisher p;
  for (int i = 0; i < 5; ++i) {
    recorders.push_back(std::make_unique<Recorder>(&log));
    p.Attach(recorders.back().get());
  }
  p.NotificationSend(FWNotification("started", 7, FWNThreadEvent));
  ASSERT_EQ(log.size(), 5u);
  for (size_t i = 0; i < log.size(); ++i) {
    EXPECT_EQ(log[i].code, 7);
    EXPECT_EQ(log[i].sender, &p);
    if (i > 0) {
      // Strictly rising addresses also rule out a repeated receiver: five entries therefore mean
      // five different recorders, each called once.
      EXPECT_LT(log[i - 1].receiver, log[i].receiver);
    }
  }
}

TEST(FWPublishSubscribeTest, AttachAllAndSubscribeAllCopyLinks) {
  FWPublisher source, target;
  Recorder a, b;
  source.Attach(&a);
  source.Attach(&b);
  target.AttachAll(source);
  EXPECT_TRUE(Linked(target, a));
  EXPECT_TRUE(Linked(target, b));
  EXPECT_TRUE(Linked(source, a));  // the source keeps its own
  EXPECT_TRUE(Linked(source, b));

  Recorder c;
  c.SubscribeAll(a);
  EXPECT_TRUE(Linked(source, c));
  EXPECT_TRUE(Linked(target, c));
  EXPECT_EQ(a.GetPublishers().size(), 2u);

  source.AttachAll(source);  // self: nothing changes
  // The three are a, b and c, which joined through SubscribeAll.
  EXPECT_EQ(source.GetSubscribers().size(), 3u);
}

TEST(FWPublishSubscribeTest, DetachAllAndUnsubscribeAllEmptyBothSides) {
  FWPublisher p1, p2;
  Recorder a, b;
  p1.Attach(&a);
  p1.Attach(&b);
  p2.Attach(&a);
  p1.DetachAll();
  EXPECT_TRUE(p1.GetSubscribers().empty());
  EXPECT_TRUE(b.GetPublishers().empty());
  EXPECT_TRUE(Linked(p2, a));
  a.UnsubscribeAll();
  EXPECT_TRUE(a.GetPublishers().empty());
  EXPECT_TRUE(p2.GetSubscribers().empty());
}

TEST(FWPublishSubscribeTest, CopiesStartWithoutLinks) {
  FWPublisher p;
  Recorder a;
  p.Attach(&a);
  FWPublisher copy(p);
  EXPECT_TRUE(copy.GetSubscribers().empty());
  Recorder b(a);
  EXPECT_TRUE(b.GetPublishers().empty());
  b = a;
  EXPECT_TRUE(b.GetPublishers().empty());
  // Still only a: neither copying nor assigning may enlist b with the publisher.
  EXPECT_EQ(p.GetSubscribers().size(), 1u);
}

// A receiver that detaches the other subscriber while the send is running.
class Detacher : public FWSubscriber {
 public:
  void NotificationReceive(const FWNotification&, FWPublisher* sender) override {
    ++received;
    // This changes the sender's set of subscribers in the middle of its own send, which the send
    // has to survive.
    if (victim) sender->Detach(victim);
  }
  FWSubscriber* victim = nullptr;
  int received = 0;
};

TEST(FWPublishSubscribeTest, ADetachedSubscriberIsNotCalledLaterInTheSameSend) {
  FWPublisher p;
  Detacher first, second;
  // Calls go out in address order and the placement of locals is not fixed, so the roles are
  // chosen by address. The lower object runs first and removes the higher one before its turn,
  // giving counts of 1 and 0.
  Detacher* low = &first < &second ? &first : &second;
  Detacher* high = low == &first ? &second : &first;
  low->victim = high;
  p.Attach(low);
  p.Attach(high);
  p.NotificationSend(FWNotification("x", 0, FWNMessage));
  EXPECT_EQ(low->received, 1);
  EXPECT_EQ(high->received, 0);
  EXPECT_EQ(p.GetSubscribers().size(), 1u);
}

}  // namespace
