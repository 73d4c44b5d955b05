// Bytes waiting to be sent on one connection.
#ifndef FW_FWOUTPUTQUEUE_H
#define FW_FWOUTPUTQUEUE_H

#include <sys/uio.h>

#include <cstddef>
#include <deque>
#include <memory>
#include <string>

// A queue of immutable, shared blocks of bytes and the offset already sent of
// the first. A block pushed into many queues (one frame for every connection
// that shows the same data) exists once: each queue holds a reference and
// lets it go as soon as the block's last byte is sent, so the block is freed
// when the last queue has sent it. Sending advances the offset; no byte is
// moved or copied. Owns its references only, never a descriptor.
class FWOutputQueue {
 public:
  // One block; nobody changes it once it is made.
  typedef std::shared_ptr<const std::string> Block;

  // A block made of bytes moved in, not copied.
  static Block MakeBlock(std::string bytes);

  FWOutputQueue() = default;
  // A copy would share the block that bytes still join.
  FWOutputQueue(const FWOutputQueue&) = delete;
  FWOutputQueue& operator=(const FWOutputQueue&) = delete;

  // Appends the block itself, not a copy; an empty or null block is not queued.
  void Push(Block block);
  // Appends bytes that only this queue will send. Short ones (a session's
  // replies) join the block that the last of them made, while it stays
  // within MaxJoinedBlock, so a burst of them is few blocks and few vectors.
  void Push(std::string bytes);

  // The size a block of joined bytes may grow to.
  static constexpr size_t MaxJoinedBlock = 16 * 1024;

  // Bytes still to send, across all blocks.
  size_t Pending() const { return pending; }
  bool Empty() const { return pending == 0; }
  // Blocks still referenced: the ones with bytes left to send.
  size_t BlockCount() const { return blocks.size(); }

  // Describes the first bytes to send, at most maxBytes of them, in at most
  // maxVectors vectors, one per block, the first starting past what is sent;
  // returns the number of vectors filled. Takes nothing off the queue.
  size_t Gather(iovec* vectors, size_t maxVectors, size_t maxBytes) const;
  // Takes the first count bytes off the queue (what a send took), releasing
  // every block sent to its end. Constant time per block released. More than
  // Pending() is an assertion failure and changes nothing.
  void Advance(size_t count);
  // Drops everything unsent.
  void Clear();
  // The bytes still to send, copied: for tests and diagnostics.
  std::string Copy() const;

 private:
  std::deque<Block> blocks;
  size_t sent = 0;     // of blocks.front()
  size_t pending = 0;  // the sizes of all blocks, less sent
  // The last block, while it is this queue's own and bytes may still join
  // it; owned by its entry in blocks, which nobody else references.
  std::string* joinable = nullptr;
};

#endif  // FW_FWOUTPUTQUEUE_H
