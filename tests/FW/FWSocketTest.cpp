#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <netdb.h>
#include <signal.h>
#include <sys/socket.h>
#include <unistd.h>

#include <chrono>
#include <cstring>
#include <future>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "FWException.h"
#include "FWOutputQueue.h"
#include "FWSocket.h"
#include "FWStringUtils.h"
#include "StalledResolver.h"
#include "TestLabels.h"

// A host name is resolved on a helper thread: also under ThreadSanitizer.
VELSTRA_TEST_FILE_LABEL("tsan");

namespace {

FWSocketManager& Sockets() {
  return FWSocketManager::GetInstance();
}

// Closes the descriptor when the test leaves, whatever happened.
struct Descriptor {
  explicit Descriptor(int fd = 0) : fd(fd) {}
  ~Descriptor() {
    if (fd > 0) close(fd);
  }
  Descriptor(const Descriptor&) = delete;
  Descriptor& operator=(const Descriptor&) = delete;
  void Reset() {
    if (fd > 0) close(fd);
    fd = 0;
  }
  int fd;
};

// The text of the FWException that call throws; fails the test if none.
template <typename Call>
std::string ThrownText(Call call) {
  try {
    call();
  } catch (const FWException& e) {
    return e.GetMessage().GetRawText();
  }
  ADD_FAILURE() << "no exception";
  return std::string();
}

sockaddr_in Loopback(uint16_t port) {
  sockaddr_in address;
  std::memset(&address, 0, sizeof address);
  address.sin_family = AF_INET;
  address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  address.sin_port = htons(port);
  return address;
}

// A connected pair of TCP sockets on 127.0.0.1 with a system-chosen port.
class LoopbackPair : public ::testing::Test {
 protected:
  void SetUp() override {
    listener.fd = Sockets().CreateSocket("tcp");
    Sockets().Bind(listener.fd, Loopback(0));
    Sockets().Listen(listener.fd, 4);
    sockaddr_in bound;
    Sockets().AddressOfSocket(bound, listener.fd);
    port = ntohs(bound.sin_port);
    client.fd = Sockets().CreateSocket("tcp");
    Sockets().Connect(client.fd, Loopback(port));
    server.fd = Sockets().Accept(listener.fd);
  }

  Descriptor listener, client, server;
  uint16_t port = 0;
};

TEST(FWSocketTest, AddressCreateWildcardZeroesEverythingElse) {
  sockaddr_in address;
  std::memset(&address, 0xAB, sizeof address);
  Sockets().AddressCreate(address, "", "9080", "tcp");
  EXPECT_EQ(address.sin_family, AF_INET);
  EXPECT_EQ(address.sin_addr.s_addr, htonl(INADDR_ANY));
  EXPECT_EQ(address.sin_port, htons(9080));
  for (unsigned char byte : address.sin_zero) EXPECT_EQ(byte, 0);
}

TEST(FWSocketTest, AddressCreateTakesQuadsNamesAndServices) {
  struct Case {
    const char* server;
    const char* port;
    const char* address;
    uint16_t hostPort;
  };
  const Case cases[] = {
      {"127.0.0.1", "8080", "127.0.0.1", 8080},
      {"127.0.0.1", "http", "127.0.0.1", 80},     // registered service name
      {"localhost", "3128x", "127.0.0.1", 3128},  // leading digits only
      {"10.1.2.3", "65537", "10.1.2.3", 1},       // low 16 bits
  };
  for (const Case& c : cases) {
    sockaddr_in address;
    Sockets().AddressCreate(address, c.server, c.port, "tcp");
    EXPECT_EQ(FWSocketManager::AddressToString(address), c.address) << c.server;
    EXPECT_EQ(ntohs(address.sin_port), c.hostPort) << c.port;
  }
}

TEST(FWSocketTest, AddressCreateUnknownServiceNamesThePort) {
  sockaddr_in address;
  for (const char* port : {"no-such-velstra-service", "0", ""}) {
    const std::string text =
        ThrownText([&] { Sockets().AddressCreate(address, "127.0.0.1", port, "tcp"); });
    EXPECT_EQ(text.rfind(std::string("(") + port + ") ", 0), 0u) << text;
    EXPECT_NE(text, std::string("(") + port + ") Success");
  }
}

TEST(FWSocketTest, AddressCreateUnresolvableHostGivesResolverText) {
  // A label longer than 63 bytes cannot be put into a DNS query, so the
  // resolver fails on this machine after /etc/hosts and sends nothing out;
  // .invalid keeps it unresolvable anywhere.
  const std::string host = std::string(64, 'a') + ".velstra.invalid";
  auto lookup = std::async(std::launch::async, [&] {
    sockaddr_in address;
    return ThrownText([&] { Sockets().AddressCreate(address, host, "80", "tcp"); });
  });
  ASSERT_EQ(lookup.wait_for(std::chrono::seconds(20)), std::future_status::ready);
  EXPECT_EQ(lookup.get(), "(" + host + ") " + hstrerror(HOST_NOT_FOUND));
}

// Puts the system's resolver back when the test leaves, whatever happened.
struct ResolverReset {
  ~ResolverReset() { FWSocketManager::SetHostResolver(nullptr); }
};

// Host names go to the resolver in place, whose answer or failure is passed
// on; a lookup that stalls is given up at the deadline, the resolver going
// on by itself.
TEST(FWSocketTest, AddressCreateAsksTheResolverAndGivesUpAtTheDeadline) {
  ResolverReset reset;
  FWSocketManager::SetHostResolver([](const std::string& name, in_addr& a, std::string& error) {
    if (name != "answer.test") {
      error = "unknown here";
      return false;
    }
    a.s_addr = htonl(0x0A010203);
    return true;
  });
  sockaddr_in address;
  Sockets().AddressCreate(address, "answer.test", "80", "tcp");
  EXPECT_EQ(FWSocketManager::AddressToString(address), "10.1.2.3");
  EXPECT_EQ(ThrownText([&] { Sockets().AddressCreate(address, "other.test", "80", "tcp"); }),
            "(other.test) unknown here");
  // Dotted quads never reach the resolver.
  Sockets().AddressCreate(address, "127.0.0.9", "80", "tcp");
  EXPECT_EQ(FWSocketManager::AddressToString(address), "127.0.0.9");

  testsupport::StalledResolver stalled(200);
  const auto start = std::chrono::steady_clock::now();
  EXPECT_EQ(ThrownText([&] { Sockets().AddressCreate(address, "stalled.test", "80", "tcp"); }),
            "(stalled.test) host name lookup timed out");
  EXPECT_LT(std::chrono::steady_clock::now() - start, testsupport::StalledResolver::StallLimit / 4);
  EXPECT_EQ(stalled.Active(), 1) << "the resolver is still at it";
}

TEST(FWSocketTest, CreateSocketPicksTypeByProtocolName) {
  struct Case {
    const char* protocol;
    int type;
  };
  for (const Case& c : {Case{"tcp", SOCK_STREAM}, Case{"udp", SOCK_DGRAM}}) {
    Descriptor s(Sockets().CreateSocket(c.protocol));
    int type = 0;
    socklen_t length = sizeof type;
    ASSERT_EQ(getsockopt(s.fd, SOL_SOCKET, SO_TYPE, &type, &length), 0);
    EXPECT_EQ(type, c.type) << c.protocol;
  }
  const std::string text = ThrownText([] { Sockets().CreateSocket("no-such-protocol"); });
  EXPECT_EQ(text.rfind("(no-such-protocol) ", 0), 0u) << text;
  EXPECT_NE(text, "(no-such-protocol) Success");
}

TEST_F(LoopbackPair, RecvAppendsAndReportsCloseAndWouldBlock) {
  std::string sent = "abc";
  bool wouldBlock = true;
  ASSERT_EQ(Sockets().Send(client.fd, sent, wouldBlock), 3);
  EXPECT_FALSE(wouldBlock);
  EXPECT_TRUE(sent.empty());

  std::string buffer = "x";
  EXPECT_EQ(Sockets().Recv(server.fd, buffer, wouldBlock), 3);
  EXPECT_FALSE(wouldBlock);
  EXPECT_EQ(buffer, "xabc");

  Sockets().SetBlocking(server.fd, false);
  EXPECT_EQ(Sockets().Recv(server.fd, buffer, wouldBlock), 0);
  EXPECT_TRUE(wouldBlock);
  EXPECT_EQ(buffer, "xabc");

  Sockets().SetBlocking(server.fd, true);
  client.Reset();
  EXPECT_EQ(Sockets().Recv(server.fd, buffer, wouldBlock), 0);
  EXPECT_FALSE(wouldBlock);
  EXPECT_EQ(buffer, "xabc");
}

TEST_F(LoopbackPair, SendMovesAtMostTheLimitAndKeepsTheRest) {
  std::string original(3 * FWSocketManager::TransferLimit + 17, '\0');
  for (size_t i = 0; i < original.size(); ++i) original[i] = static_cast<char>('a' + i % 23);
  std::string buffer = original;
  bool wouldBlock = true;
  const int sent = Sockets().Send(client.fd, buffer, wouldBlock);
  EXPECT_FALSE(wouldBlock);
  ASSERT_EQ(sent, FWSocketManager::TransferLimit);
  EXPECT_EQ(buffer, original.substr(sent));

  std::string received;
  while (received.size() < static_cast<size_t>(sent)) {
    ASSERT_GT(Sockets().Recv(server.fd, received, wouldBlock), 0);
  }
  EXPECT_EQ(received, original.substr(0, sent));
}

// The two forms of Send, a string and a queue of blocks, behave alike; the
// parameter says whether the queue is used.
class SendForms : public LoopbackPair, public ::testing::WithParamInterface<bool> {
 protected:
  // Sends from bytes through the form under test; left is what stays unsent.
  int SendBytes(int fd, const std::string& bytes, bool& wouldBlock, size_t& left) {
    if (!GetParam()) {
      std::string buffer = bytes;
      const int sent = Sockets().Send(fd, buffer, wouldBlock);
      left = buffer.size();
      return sent;
    }
    // Several blocks, so the send has some to gather.
    constexpr size_t BlockBytes = 1000;
    FWOutputQueue queue;
    for (size_t at = 0; at < bytes.size(); at += BlockBytes)
      queue.Push(FWOutputQueue::MakeBlock(bytes.substr(at, BlockBytes)));
    const int sent = Sockets().Send(fd, queue, wouldBlock);
    left = queue.Pending();
    return sent;
  }
};

INSTANTIATE_TEST_SUITE_P(Buffers, SendForms, ::testing::Bool(),
                         [](const ::testing::TestParamInfo<bool>& info) {
                           return info.param ? "Queue" : "String";
                         });

// A blocking socket whose peer stops reading: Send reports "would block"
// instead of waiting, so one slow client cannot hold the select loop.
TEST_P(SendForms, ToAFullPeerNeverWaits) {
  const std::string chunk(FWSocketManager::TransferLimit, 'x');
  bool wouldBlock = false;
  const int maxSends = 10000;  // far more than loopback buffers hold
  int sends = 0;
  size_t left = 0;
  while (!wouldBlock && sends < maxSends) {
    SendBytes(client.fd, chunk, wouldBlock, left);
    ++sends;
  }
  EXPECT_TRUE(wouldBlock);
  EXPECT_LT(sends, maxSends);
  EXPECT_GT(left, 0u);
}

TEST_P(SendForms, EmptyLeavesWouldBlockAlone) {
  for (bool before : {true, false}) {
    bool wouldBlock = before;
    size_t left = 1;
    EXPECT_EQ(SendBytes(client.fd, "", wouldBlock, left), 0);
    EXPECT_EQ(wouldBlock, before);
    EXPECT_EQ(left, 0u);
  }
}

TEST_P(SendForms, ToClosedPeerFailsWithoutSignal) {
  // With the default action a broken-pipe signal would end this process.
  struct sigaction defaultAction, previous;
  std::memset(&defaultAction, 0, sizeof defaultAction);
  defaultAction.sa_handler = SIG_DFL;
  ASSERT_EQ(sigaction(SIGPIPE, &defaultAction, &previous), 0);

  client.Reset();
  // The first send after the close is accepted and answered by a reset; a
  // later one fails. Each round is a short wait, bounded in number.
  constexpr int MaxRounds = 200;
  const std::string bytes(2100, 'z');
  std::string text;
  for (int round = 0; round < MaxRounds && text.empty(); ++round) {
    try {
      bool wouldBlock = false;
      size_t left = 0;
      SendBytes(server.fd, bytes, wouldBlock, left);
      std::this_thread::sleep_for(std::chrono::milliseconds(10));
    } catch (const FWException& e) {
      text = e.GetMessage().GetRawText();
    }
  }
  sigaction(SIGPIPE, &previous, nullptr);
  const std::string brokenPipe = "(send) " + GetErrorMessage(EPIPE);
  const std::string reset = "(send) " + GetErrorMessage(ECONNRESET);
  EXPECT_TRUE(text == brokenPipe || text == reset) << text;

  // Once the reset has been reported, every further send is a broken pipe
  // and keeps every byte.
  if (!GetParam()) {
    std::string buffer = bytes;
    bool wouldBlock = false;
    EXPECT_EQ(ThrownText([&] { Sockets().Send(server.fd, buffer, wouldBlock); }), brokenPipe);
    EXPECT_EQ(buffer, bytes);
  } else {
    FWOutputQueue queue;
    queue.Push(FWOutputQueue::MakeBlock(bytes.substr(0, 100)));
    queue.Push(FWOutputQueue::MakeBlock(bytes.substr(100)));
    bool wouldBlock = false;
    EXPECT_EQ(ThrownText([&] { Sockets().Send(server.fd, queue, wouldBlock); }), brokenPipe);
    EXPECT_EQ(queue.Pending(), bytes.size());
    EXPECT_EQ(queue.BlockCount(), 2u);
  }
}

// Exactly count bytes from a blocking socket, or fewer if the peer closes.
std::string ReceiveExactly(int fd, size_t count) {
  std::string received;
  bool wouldBlock = false;
  while (received.size() < count) {
    if (Sockets().Recv(fd, received, wouldBlock) == 0 && !wouldBlock) break;
  }
  return received;
}

// One gathered send takes whole blocks and the start of the next, at most
// one transfer, and leaves the queue at the first unsent byte.
TEST_F(LoopbackPair, GatheredSendSpansBlocksUpToTheLimit) {
  const size_t sizes[] = {5, 100, 31000, 40000, 7};
  FWOutputQueue queue;
  std::string all;
  std::vector<std::weak_ptr<const std::string>> blocks;
  for (size_t i = 0; i < sizeof sizes / sizeof sizes[0]; ++i) {
    std::string bytes(sizes[i], '\0');
    for (size_t j = 0; j < bytes.size(); ++j) bytes[j] = static_cast<char>('a' + (i * 7 + j) % 26);
    all += bytes;
    FWOutputQueue::Block block = FWOutputQueue::MakeBlock(bytes);
    blocks.push_back(block);
    queue.Push(block);
  }

  bool wouldBlock = true;
  ASSERT_EQ(Sockets().Send(client.fd, queue, wouldBlock), FWSocketManager::TransferLimit);
  EXPECT_FALSE(wouldBlock);
  EXPECT_EQ(queue.Pending(), all.size() - FWSocketManager::TransferLimit);
  EXPECT_EQ(queue.BlockCount(), 2u);
  EXPECT_TRUE(blocks[2].expired());  // sent to its end, so released
  EXPECT_FALSE(blocks[3].expired());

  std::string received = ReceiveExactly(server.fd, FWSocketManager::TransferLimit);
  // The rest in further sends, each read before the next, so the peer's
  // buffers never fill.
  constexpr int MaxSends = 10;
  for (int sends = 0; !queue.Empty() && sends < MaxSends; ++sends) {
    const int n = Sockets().Send(client.fd, queue, wouldBlock);
    ASSERT_FALSE(wouldBlock);
    ASSERT_LE(n, FWSocketManager::TransferLimit);
    received += ReceiveExactly(server.fd, static_cast<size_t>(n));
  }
  EXPECT_TRUE(queue.Empty());
  EXPECT_EQ(received, all);
  for (const auto& block : blocks) EXPECT_TRUE(block.expired());
}

// A send takes at most SendVectors blocks, however small they are.
TEST_F(LoopbackPair, GatheredSendTakesAtMostItsVectors) {
  constexpr size_t BlockBytes = 10;
  const size_t blocks = FWSocketManager::SendVectors + 44;
  FWOutputQueue queue;
  std::string all;
  for (size_t i = 0; i < blocks; ++i) {
    all += std::string(BlockBytes, static_cast<char>('A' + i % 26));
    queue.Push(FWOutputQueue::MakeBlock(all.substr(all.size() - BlockBytes)));
  }
  bool wouldBlock = false;
  const size_t first = FWSocketManager::SendVectors * BlockBytes;
  ASSERT_EQ(Sockets().Send(client.fd, queue, wouldBlock), static_cast<int>(first));
  EXPECT_EQ(queue.BlockCount(), blocks - FWSocketManager::SendVectors);
  ASSERT_EQ(Sockets().Send(client.fd, queue, wouldBlock), static_cast<int>(all.size() - first));
  EXPECT_TRUE(queue.Empty());
  EXPECT_EQ(ReceiveExactly(server.fd, all.size()), all);
}

TEST_F(LoopbackPair, PeerAndLocalAddresses) {
  sockaddr_in peer, local;
  Sockets().AddressOfPeer(peer, client.fd);
  Sockets().AddressOfSocket(local, server.fd);
  EXPECT_EQ(FWSocketManager::AddressToString(peer), "127.0.0.1");
  EXPECT_EQ(ntohs(peer.sin_port), port);
  EXPECT_EQ(ntohs(local.sin_port), port);
  EXPECT_EQ(Sockets().GetHostByAddress(local), "localhost");
}

TEST_F(LoopbackPair, BindToABoundAddressFails) {
  Descriptor second(Sockets().CreateSocket("tcp"));
  EXPECT_EQ(ThrownText([&] { Sockets().Bind(second.fd, Loopback(port)); }),
            "(bind) " + GetErrorMessage(EADDRINUSE));
  EXPECT_TRUE(Sockets().IsAddressInUse("127.0.0.1", std::to_string(port)));
}

TEST(FWSocketTest, FailingCallsNameTheirOperation) {
  Descriptor unconnected(Sockets().CreateSocket("tcp"));
  sockaddr_in address;
  EXPECT_EQ(ThrownText([&] { Sockets().AddressOfPeer(address, unconnected.fd); }),
            "(getpeername) " + GetErrorMessage(ENOTCONN));
  EXPECT_EQ(ThrownText([&] { Sockets().Accept(unconnected.fd); }),
            "(accept) " + GetErrorMessage(EINVAL));
  std::string buffer;
  bool wouldBlock = false;
  EXPECT_EQ(ThrownText([&] { Sockets().Recv(unconnected.fd, buffer, wouldBlock); }),
            "(receive) " + GetErrorMessage(ENOTCONN));

  // A port that was just released has no listener: the connect is refused.
  uint16_t freePort;
  {
    Descriptor probe(Sockets().CreateSocket("tcp"));
    Sockets().Bind(probe.fd, Loopback(0));
    sockaddr_in bound;
    Sockets().AddressOfSocket(bound, probe.fd);
    freePort = ntohs(bound.sin_port);
  }
  EXPECT_EQ(ThrownText([&] { Sockets().Connect(unconnected.fd, Loopback(freePort)); }),
            "(connect) " + GetErrorMessage(ECONNREFUSED));
}

TEST(FWSocketTest, IsAddressLocalCoversPrivateRangesOnly) {
  struct Case {
    const char* address;
    bool local;
  };
  const Case cases[] = {
      {"10.0.0.0", true},         {"10.255.255.255", true},   {"9.255.255.255", false},
      {"11.0.0.0", false},        {"172.16.0.0", true},       {"172.31.255.255", true},
      {"172.15.255.255", false},  {"172.32.0.0", false},      {"192.168.0.1", true},
      {"192.167.255.255", false}, {"192.169.0.0", false},     {"127.0.0.1", false},
      {"0.0.0.0", false},         {"255.255.255.255", false},
  };
  for (const Case& c : cases) EXPECT_EQ(Sockets().IsAddressLocal(c.address), c.local) << c.address;
}

TEST(FWSocketTest, StringAddressFormsRejectWhatIsNoDottedQuad) {
  for (const char* bad : {"", "127.0.0", "127.0.0.256", "127.1", "localhost", "1.2.3.4 "}) {
    const std::string expected = std::string("(") + bad + ") invalid argument";
    EXPECT_EQ(ThrownText([&] { Sockets().IsAddressLocal(bad); }), expected);
    EXPECT_EQ(ThrownText([&] { Sockets().GetHostByAddress(bad); }), expected);
  }
  EXPECT_EQ(Sockets().GetHostByAddress("127.0.0.1"), "localhost");
}

TEST(FWSocketTest, LocalNamesResolveThroughTheHostsFile) {
  EXPECT_EQ(Sockets().GetHostByName("localhost"), "127.0.0.1");
  EXPECT_NE((" " + Sockets().GetIPAddresses() + " ").find(" 127.0.0.1 "), std::string::npos);
  const std::string name = Sockets().GetHostName();
  EXPECT_FALSE(name.empty());
  EXPECT_LE(name.size(), 79u);
}

}  // namespace
