/*
 * Queues blocks for sending, describes them as vectors and drops what has been sent. A sender
 * calls Gather, sends, then passes the number of bytes taken to Advance. Between calls, sent stays
 * below the first block's size, and is 0 when the queue is empty.
 */
#include "FWOutputQueue.h"

#include <utility>

#include "FWException.h"

FWOutputQueue::Block FWOutputQueue::MakeBlock(std::string bytes) {
  return std::make_shared<const std::string>(std::move(bytes));
}

void FWOutputQueue::Push(Block block) {
  if (!block || block->empty()) return;
  pending += block->size();
  blocks.push_back(std::move(block));
  // Later bytes must follow this block, so they may no longer join the one before it.
  joinable = nullptr;
}

void FWOutputQueue::Push(std::string bytes) {
  if (bytes.empty()) return;
  pending += bytes.size();
  // Appending moves no byte already gathered for a send: a gather is used
  // before anything else is pushed.
  if (joinable != nullptr && joinable->size() + bytes.size() <= MaxJoinedBlock) {
    joinable->append(bytes);
    return;
  }
  auto own = std::make_shared<std::string>(std::move(bytes));
  joinable = own->size() < MaxJoinedBlock ? own.get() : nullptr;
  blocks.push_back(std::move(own));
}

size_t FWOutputQueue::Gather(iovec* vectors, size_t maxVectors, size_t maxBytes) const {
  size_t filled = 0;
  size_t offset = sent;
  for (auto block = blocks.begin(); block != blocks.end() && filled < maxVectors && maxBytes > 0;
       ++block, offset = 0) {
    size_t length = (*block)->size() - offset;
    if (length > maxBytes) length = maxBytes;
    // iovec's base is not const, but sending only reads through it.
    vectors[filled].iov_base = const_cast<char*>((*block)->data() + offset);
    vectors[filled].iov_len = length;
    ++filled;
    maxBytes -= length;
  }
  return filled;
}

void FWOutputQueue::Advance(size_t count) {
  FW_ASSERT(count <= pending);
  pending -= count;
  count += sent;
  // With blocks of 10 and 5 bytes and sent at 4, Advance(8) makes count 12, releases the first
  // block and leaves sent at 2.
  while (!blocks.empty() && count >= blocks.front()->size()) {
    count -= blocks.front()->size();
    // pop_front may free this string, so the pointer must be dropped first.
    if (blocks.front().get() == joinable) joinable = nullptr;
    blocks.pop_front();
  }
  sent = count;
}

void FWOutputQueue::Clear() {
  blocks.clear();
  sent = 0;
  pending = 0;
  joinable = nullptr;
}

std::string FWOutputQueue::Copy() const {
  std::string bytes;
  bytes.reserve(pending);
  size_t offset = sent;
  for (const Block& block : blocks) {
    bytes.append(*block, offset, std::string::npos);
    offset = 0;
  }
  return bytes;
}
