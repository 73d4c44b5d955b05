#include <gtest/gtest.h>

#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include "FWException.h"
#include "FWOutputQueue.h"

namespace {

// What the queue would send next: at most maxBytes in at most maxVectors.
std::string Gathered(const FWOutputQueue& queue, size_t maxVectors = 64,
                     size_t maxBytes = SIZE_MAX) {
  std::vector<iovec> vectors(maxVectors);
  const size_t filled = queue.Gather(vectors.data(), maxVectors, maxBytes);
  EXPECT_LE(filled, maxVectors);
  std::string bytes;
  for (size_t i = 0; i < filled; ++i) {
    EXPECT_GT(vectors[i].iov_len, 0u) << "vector " << i;
    bytes.append(static_cast<const char*>(vectors[i].iov_base), vectors[i].iov_len);
  }
  return bytes;
}

TEST(FWOutputQueueTest, PushedBlocksAreSharedNotCopied) {
  FWOutputQueue::Block frame = FWOutputQueue::MakeBlock("one frame for everyone");
  FWOutputQueue first, second;
  first.Push(frame);
  second.Push(frame);
  EXPECT_EQ(frame.use_count(), 3);
  for (const FWOutputQueue* queue : {&first, &second}) {
    iovec vector;
    ASSERT_EQ(queue->Gather(&vector, 1, SIZE_MAX), 1u);
    EXPECT_EQ(vector.iov_base, frame->data());  // the same bytes, not a copy
    EXPECT_EQ(queue->Pending(), frame->size());
  }

  // Freed when the last queue has sent it.
  std::weak_ptr<const std::string> watch = frame;
  frame.reset();
  first.Advance(first.Pending());
  EXPECT_FALSE(watch.expired());
  second.Advance(second.Pending() - 1);
  EXPECT_FALSE(watch.expired());
  second.Advance(1);
  EXPECT_TRUE(watch.expired());
  EXPECT_TRUE(second.Empty());
}

TEST(FWOutputQueueTest, EmptyAndNullBlocksAreNotQueued) {
  FWOutputQueue queue;
  queue.Push(FWOutputQueue::Block());
  queue.Push(FWOutputQueue::MakeBlock(""));
  queue.Push(std::string());
  EXPECT_TRUE(queue.Empty());
  EXPECT_EQ(queue.BlockCount(), 0u);
  iovec vector;
  EXPECT_EQ(queue.Gather(&vector, 1, SIZE_MAX), 0u);
  queue.Advance(0);
  EXPECT_TRUE(queue.Empty());
}

TEST(FWOutputQueueTest, GatherStopsAtEitherBoundAndStartsPastTheSentBytes) {
  struct Case {
    size_t advanced, maxVectors, maxBytes;
    const char* expected;
  };
  // Blocks "abc", "defgh", "ij".
  const Case cases[] = {
      {0, 8, SIZE_MAX, "abcdefghij"},
      {0, 2, SIZE_MAX, "abcdefgh"},
      {0, 1, SIZE_MAX, "abc"},
      {0, 8, 5, "abcde"},
      {0, 8, 3, "abc"},
      {0, 8, 0, ""},
      {0, 0, SIZE_MAX, ""},
      {1, 8, SIZE_MAX, "bcdefghij"},
      {1, 1, SIZE_MAX, "bc"},
      {3, 8, SIZE_MAX, "defghij"},
      {4, 2, 3, "efg"},
      {7, 8, 2, "hi"},
      {9, 8, SIZE_MAX, "j"},
      {10, 8, SIZE_MAX, ""},
  };
  for (const Case& c : cases) {
    FWOutputQueue queue;
    for (const char* block : {"abc", "defgh", "ij"}) queue.Push(FWOutputQueue::MakeBlock(block));
    queue.Advance(c.advanced);
    EXPECT_EQ(Gathered(queue, c.maxVectors, c.maxBytes), c.expected)
        << "advanced " << c.advanced << ", " << c.maxVectors << " vectors, " << c.maxBytes
        << " bytes";
    EXPECT_EQ(queue.Pending(), 10 - c.advanced);
    // Nothing is taken off by gathering.
    EXPECT_EQ(Gathered(queue).size(), 10 - c.advanced);
  }
}

TEST(FWOutputQueueTest, AdvanceReleasesEachBlockOnceSentToItsEnd) {
  FWOutputQueue queue;
  std::vector<std::weak_ptr<const std::string>> watch;
  for (const char* text : {"abc", "defgh", "ij"}) {
    FWOutputQueue::Block block = FWOutputQueue::MakeBlock(text);
    watch.push_back(block);
    queue.Push(std::move(block));
  }
  auto released = [&] {
    std::string flags;
    for (const auto& w : watch) flags += w.expired() ? 'x' : '.';
    return flags;
  };
  const struct {
    size_t advance;
    const char* released;
    size_t blocks;
    const char* rest;
  } steps[] = {
      {2, "...", 3, "cdefghij"}, {1, "x..", 2, "defghij"}, {0, "x..", 2, "defghij"},
      {6, "xx.", 1, "j"},        {1, "xxx", 0, ""},
  };
  for (const auto& step : steps) {
    queue.Advance(step.advance);
    EXPECT_EQ(released(), step.released) << "after " << step.advance;
    EXPECT_EQ(queue.BlockCount(), step.blocks);
    EXPECT_EQ(Gathered(queue), step.rest);
    EXPECT_EQ(queue.Pending(), std::string(step.rest).size());
  }
}

TEST(FWOutputQueueTest, AdvancingPastThePendingBytesFailsAndChangesNothing) {
  FWOutputQueue queue;
  queue.Push(std::string("abc"));
  queue.Push(std::string("de"));
  queue.Advance(1);
  EXPECT_THROW(queue.Advance(5), FWEAssertionFailed);
  EXPECT_EQ(queue.Pending(), 4u);
  EXPECT_EQ(Gathered(queue), "bcde");
}

TEST(FWOutputQueueTest, ClearDropsAndReleasesEverything) {
  FWOutputQueue queue;
  FWOutputQueue::Block block = FWOutputQueue::MakeBlock("unsent");
  std::weak_ptr<const std::string> watch = block;
  queue.Push(std::move(block));
  queue.Push(std::string("more"));
  queue.Advance(2);
  queue.Clear();
  EXPECT_TRUE(watch.expired());
  EXPECT_TRUE(queue.Empty());
  EXPECT_EQ(queue.BlockCount(), 0u);
  queue.Push(std::string("next"));
  EXPECT_EQ(Gathered(queue), "next");  // no offset left over
}

// Random pushes and sends against the string form it replaces (append, send
// from the front, erase what was sent): both always hold the same bytes.
TEST(FWOutputQueueTest, BehavesAsTheStringItReplaces) {
  uint64_t state = 0x2545F4914F6CDD1Dull;
  auto next = [&](uint64_t bound) {
    state ^= state << 13;
    state ^= state >> 7;
    state ^= state << 17;
    return state % bound;
  };
  FWOutputQueue queue;
  std::string model;
  std::vector<FWOutputQueue::Block> shared;
  char fill = 'a';
  constexpr int Steps = 5000;
  constexpr size_t MaxVectors = 4, MaxSend = 700, MaxBlock = 300;
  for (int step = 0; step < Steps; ++step) {
    if (next(3) != 0) {
      std::string block(next(MaxBlock), fill);
      fill = fill == 'z' ? 'a' : static_cast<char>(fill + 1);
      model += block;
      // Shared frames between a session's own replies, which join.
      if (next(4) == 0) {
        shared.push_back(FWOutputQueue::MakeBlock(block));
        queue.Push(shared.back());
      } else {
        queue.Push(std::move(block));
      }
    } else {
      const std::string taken = Gathered(queue, MaxVectors, next(MaxSend));
      ASSERT_EQ(taken, model.substr(0, taken.size())) << "step " << step;
      const size_t sent = next(taken.size() + 1);  // a send may take less than offered
      queue.Advance(sent);
      model.erase(0, sent);
    }
    ASSERT_EQ(queue.Pending(), model.size()) << "step " << step;
  }
  EXPECT_EQ(Gathered(queue, queue.BlockCount()), model);
  EXPECT_EQ(queue.Copy(), model);
  // Nothing joined a shared block.
  for (const FWOutputQueue::Block& block : shared)
    EXPECT_EQ(*block, std::string(block->size(), (*block)[0]));
}

TEST(FWOutputQueueTest, ShortBytesJoinTheirOwnLastBlockWithinTheLimit) {
  FWOutputQueue queue;
  const std::string reply(100, 'r');
  for (int i = 0; i < 300; ++i) queue.Push(std::string(reply));
  // 300 replies of 100 bytes: two blocks of at most the limit.
  EXPECT_EQ(queue.BlockCount(), 2u);
  iovec first;
  ASSERT_EQ(queue.Gather(&first, 1, SIZE_MAX), 1u);
  EXPECT_LE(first.iov_len, FWOutputQueue::MaxJoinedBlock);

  // A shared frame is never joined, nor are bytes pushed after it joined
  // to what came before it.
  const FWOutputQueue::Block frame = FWOutputQueue::MakeBlock("frame");
  queue.Push(frame);
  queue.Push(std::string("after"));
  EXPECT_EQ(*frame, "frame");
  EXPECT_EQ(queue.BlockCount(), 4u);

  // Bytes as long as the limit are a block of their own; so are the next.
  FWOutputQueue large;
  large.Push(std::string(FWOutputQueue::MaxJoinedBlock, 'x'));
  large.Push(std::string("y"));
  EXPECT_EQ(large.BlockCount(), 2u);

  // Once the joinable block is sent, the next bytes start a new one.
  FWOutputQueue drained;
  drained.Push(std::string("ab"));
  drained.Advance(2);
  drained.Push(std::string("cd"));
  EXPECT_EQ(drained.BlockCount(), 1u);
  EXPECT_EQ(drained.Copy(), "cd");

  // Joining behind a partly sent block keeps its unsent bytes in order.
  FWOutputQueue partly;
  partly.Push(std::string("abc"));
  partly.Advance(1);
  partly.Push(std::string("de"));
  EXPECT_EQ(partly.BlockCount(), 1u);
  EXPECT_EQ(Gathered(partly), "bcde");
}

}  // namespace
