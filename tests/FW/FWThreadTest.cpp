#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cstring>
#include <functional>
#include <future>
#include <mutex>
#include <string>
#include <vector>

#include "FWException.h"
#include "FWSocket.h"
#include "FWThread.h"
#include "Loopback.h"
#include "Processes.h"
#include "TestLabels.h"
#include "TestSupport.h"

// The thread and its handover run under ThreadSanitizer too.
VELSTRA_TEST_FILE_LABEL("tsan");

namespace {

using testsupport::WaitUntil;

using Clock = std::chrono::steady_clock;

// Every wait in these tests ends by this bound, whatever the thread does.
constexpr auto WaitBound = std::chrono::seconds(10);

struct Event {
  int code;
  int type;
  std::string text;
  bool onWorker;
};

// Records what it receives; runs an action inside the code-0 event, which
// arrives on the worker thread.
class Recorder : public FWSubscriber {
 public:
  explicit Recorder(std::function<void(FWThread&)> body = nullptr) : body(std::move(body)) {}

  void NotificationReceive(const FWNotification& notification, FWPublisher* sender) override {
    {
      std::lock_guard<std::mutex> hold(lock);
      events.push_back({notification.GetCode(), notification.GetType(), notification.GetRawText(),
                        pthread_equal(pthread_self(), mainThread) == 0});
    }
    if (notification.GetType() == FWNThreadEvent && notification.GetCode() == 0 && body)
      body(*static_cast<FWThread*>(sender));
  }

  std::vector<Event> Events() {
    std::lock_guard<std::mutex> hold(lock);
    return events;
  }

 private:
  std::function<void(FWThread&)> body;
  std::mutex lock;
  std::vector<Event> events;
  const pthread_t mainThread = pthread_self();
};

// Opens once; the worker waits on it with a bound.
class Gate {
 public:
  void Open() { promise.set_value(); }
  bool Pass() {
    return future.wait_for(testsupport::Scaled(WaitBound)) == std::future_status::ready;
  }

 private:
  std::promise<void> promise;
  std::shared_future<void> future = promise.get_future().share();
};

std::vector<int> Codes(const std::vector<Event>& events) {
  std::vector<int> codes;
  for (const Event& e : events) codes.push_back(e.code);
  return codes;
}

TEST(FWThreadTest, EventsComeInOrderOnTheirThreads) {
  FWThread thread;
  Recorder recorder;
  thread.Attach(&recorder);
  EXPECT_FALSE(thread.IsStarted());
  thread.Run();
  EXPECT_TRUE(thread.IsStarted());
  EXPECT_EQ(thread.Wait(), 0);
  EXPECT_TRUE(thread.IsFinished());
  EXPECT_FALSE(thread.IsSuspended());

  const std::vector<Event> events = recorder.Events();
  ASSERT_EQ(Codes(events), (std::vector<int>{2, 0, 1}));
  const bool onWorker[] = {false, true, false};
  for (size_t i = 0; i < events.size(); ++i) {
    EXPECT_EQ(events[i].type, FWNThreadEvent);
    EXPECT_EQ(events[i].text, "");
    EXPECT_EQ(events[i].onWorker, onWorker[i]) << "event " << events[i].code;
  }
}

// A body of its own, for the exit code and the failure reports.
class BodyThread : public FWThread {
 public:
  explicit BodyThread(std::function<int()> body) : body(std::move(body)) {}
  int ThreadMain() override { return body(); }

 private:
  std::function<int()> body;
};

TEST(FWThreadTest, BodyResultAndFailuresReachWaitAndSubscribers) {
  struct Case {
    const char* name;
    std::function<int()> body;
    int exitCode;
    std::vector<Event> reports;
  };
  const Case cases[] = {
      {"returns", [] { return 7; }, 7, {}},
      {"throws FWException",
       []() -> int { FW_THROW(SocketError, "connect", "refused"); },
       -1,
       {{10011, FWNMessage, "(connect) refused", true}}},
      {"throws anything else",
       []() -> int { throw 42; },
       -1,
       {{10014, FWNMessage, "execute operation failed (unhandled exception)", true}}},
  };
  for (const Case& c : cases) {
    BodyThread thread(c.body);
    Recorder recorder;
    thread.Attach(&recorder);
    thread.Run();
    EXPECT_EQ(thread.Wait(), c.exitCode) << c.name;
    const std::vector<Event> events = recorder.Events();
    ASSERT_EQ(events.size(), c.reports.size() + 2) << c.name;
    EXPECT_EQ(events.front().code, 2);
    EXPECT_EQ(events.back().code, 1);
    for (size_t i = 0; i < c.reports.size(); ++i) {
      const Event& got = events[i + 1];
      EXPECT_EQ(got.code, c.reports[i].code) << c.name;
      EXPECT_EQ(got.type, c.reports[i].type) << c.name;
      EXPECT_EQ(got.text, c.reports[i].text) << c.name;
      EXPECT_TRUE(got.onWorker) << c.name;
    }
  }
}

TEST(FWThreadTest, SuspendParksTheWorkerUntilResume) {
  // Written by the worker before it parks, read by this thread once it sees
  // the worker parked: the mutex orders the two.
  std::string handOver;
  bool resumed = false;
  FWThread thread;
  Recorder recorder([&](FWThread& self) {
    handOver = "a newer version is available";
    self.Suspend();
    resumed = true;
  });
  thread.Attach(&recorder);
  thread.Run();
  ASSERT_TRUE(WaitUntil(WaitBound, [&] { return thread.IsSuspended(); }));
  EXPECT_EQ(handOver, "a newer version is available");
  handOver.clear();
  EXPECT_FALSE(thread.IsFinished());
  thread.Resume();
  EXPECT_EQ(thread.Wait(), 0);
  EXPECT_TRUE(resumed);
  EXPECT_FALSE(thread.IsSuspended());
}

TEST(FWThreadTest, SuspendFromAnotherThreadAsserts) {
  FWThread idle;
  idle.Suspend();  // never run: nothing to park
  idle.Resume();
  EXPECT_FALSE(idle.IsSuspended());

  Gate gate;
  std::atomic<bool> running{false};
  FWThread thread;
  Recorder recorder([&](FWThread&) {
    running = true;
    gate.Pass();
  });
  thread.Attach(&recorder);
  thread.Run();
  ASSERT_TRUE(WaitUntil(WaitBound, [&] { return running.load(); }));
  try {
    thread.Suspend();
    ADD_FAILURE() << "no assertion";
  } catch (const FWEAssertionFailed& e) {
    EXPECT_EQ(e.GetText(), "Assertion Failed (Thread == pthread_self())");
  }
  EXPECT_FALSE(thread.IsSuspended());
  try {
    thread.Run();
    ADD_FAILURE() << "second thread started";
  } catch (const FWEOperationFailed& e) {
    EXPECT_EQ(e.GetText(), "Thread create operation failed (thread is still running)");
  }
  gate.Open();
  EXPECT_EQ(thread.Wait(), 0);
}

TEST(FWThreadTest, ResumeBeforeSuspendIsNotRemembered) {
  Gate gate;
  std::atomic<bool> running{false};
  FWThread thread;
  Recorder recorder([&](FWThread& self) {
    running = true;
    gate.Pass();
    self.Suspend();
  });
  thread.Attach(&recorder);
  thread.Run();
  ASSERT_TRUE(WaitUntil(WaitBound, [&] { return running.load(); }));
  thread.Resume();
  gate.Open();
  ASSERT_TRUE(WaitUntil(WaitBound, [&] { return thread.IsSuspended(); }));
  thread.Resume();
  EXPECT_EQ(thread.Wait(), 0);
}

TEST(FWThreadTest, ClearAllowsAnotherRun) {
  FWThread thread;
  Recorder recorder;
  thread.Attach(&recorder);
  thread.Run();
  ASSERT_TRUE(WaitUntil(WaitBound, [&] { return thread.IsFinished(); }));
  thread.Kill();  // finished: nothing to kill, no event
  thread.Clear();
  EXPECT_FALSE(thread.IsStarted());
  EXPECT_FALSE(thread.IsFinished());
  thread.Run();
  EXPECT_EQ(thread.Wait(), 0);
  EXPECT_EQ(Codes(recorder.Events()), (std::vector<int>{2, 0, 2, 0, 1}));
}

TEST(FWThreadTest, SleepTakesAtLeastTheTimeAsked) {
  // Seconds and milliseconds both.
  const auto start = Clock::now();
  FWThread::Sleep(1100);
  const auto elapsed = Clock::now() - start;
  EXPECT_GE(elapsed, std::chrono::milliseconds(1100));
  EXPECT_LT(elapsed, testsupport::Scaled(WaitBound));
}

// Set by a worker that got past its blocking call; a killed one never does.
std::atomic<bool> workerWentOn{false};

// A loopback listener whose connections are accepted and never answered.
class SilentServer {
 public:
  SilentServer() {
    FWSocketManager& sockets = FWSocketManager::GetInstance();
    listener = sockets.CreateSocket("tcp");
    sockaddr_in address;
    std::memset(&address, 0, sizeof address);
    address.sin_family = AF_INET;
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    sockets.Bind(listener, address);
    sockets.Listen(listener, 1);
    sockets.AddressOfSocket(bound, listener);
  }
  ~SilentServer() {
    if (accepted > 0) close(accepted);
    close(listener);
  }
  // The worker's connection; false when none came in time.
  bool Accept() {
    if (!testsupport::WaitReadable(listener, testsupport::Scaled(WaitBound))) return false;
    accepted = FWSocketManager::GetInstance().Accept(listener);
    return accepted > 0;
  }
  // The server side, so a test can end the worker's wait or see it close.
  int Accepted() const { return accepted; }
  void Hangup() {
    close(accepted);
    accepted = 0;
  }

  sockaddr_in bound;

 private:
  int listener = 0;
  int accepted = 0;
};

// Owns the worker's descriptor; closing it shows that the killed worker's
// stack was unwound.
struct WorkerSocket {
  WorkerSocket() : fd(FWSocketManager::GetInstance().CreateSocket("tcp")) {}
  ~WorkerSocket() { close(fd); }
  int fd;
};

// The subscriber does its work in the worker and afterwards writes its own
// fields, as the session manager does; Kill must leave it no chance to.
class BlockingSubscriber : public Recorder {
 public:
  BlockingSubscriber(const std::string& how, SilentServer& server)
      : Recorder([this, how, &server](FWThread& self) { Block(self, how, server); }) {}

  std::atomic<bool> blocked{false};
  std::atomic<pid_t> worker{0};
  std::string afterwards;

  // The worker is in its blocking call.
  bool Blocking() const { return blocked && testsupport::ThreadSleeping(worker); }

 private:
  void Block(FWThread& self, const std::string& how, SilentServer& server) {
    worker = static_cast<pid_t>(gettid());
    WorkerSocket socket;
    FWSocketManager::GetInstance().Connect(socket.fd, server.bound);
    if (how == "recv") {
      blocked = true;
      std::string buffer;
      bool wouldBlock = false;
      FWSocketManager::GetInstance().Recv(socket.fd, buffer, wouldBlock);
    } else if (how == "sleep") {
      blocked = true;
      for (int i = 0; i < 50; ++i) FWThread::Sleep(100);
    } else {
      blocked = true;
      self.Suspend();
    }
    workerWentOn = true;
    afterwards = "written after the blocking call";
  }
};

TEST(FWThreadTest, KillEndsABlockedWorkerBeforeObjectsGo) {
  for (const char* how : {"recv", "sleep", "suspend"}) {
    workerWentOn = false;
    SilentServer server;
    auto* subscriber = new BlockingSubscriber(how, server);
    auto* thread = new FWThread;
    thread->Attach(subscriber);
    thread->Run();
    ASSERT_TRUE(server.Accept()) << how;
    ASSERT_TRUE(WaitUntil(WaitBound, [&] { return subscriber->Blocking(); })) << how;
    const pid_t worker = subscriber->worker;

    thread->Kill();
    EXPECT_TRUE(WaitUntil(WaitBound, [&] { return !testsupport::ThreadExists(worker); })) << how;
    EXPECT_TRUE(thread->IsFinished()) << how;
    EXPECT_TRUE(thread->IsStarted()) << how;
    EXPECT_FALSE(thread->IsSuspended()) << how;
    EXPECT_EQ(thread->Wait(), -1) << how;
    EXPECT_EQ(Codes(subscriber->Events()), (std::vector<int>{2, 0, 3, 1})) << how;
    delete thread;
    delete subscriber;

    // The worker's socket was closed by its unwinding: the server reads the end.
    ASSERT_TRUE(testsupport::WaitReadable(server.Accepted(), testsupport::Scaled(WaitBound)))
        << how;
    char byte;
    EXPECT_EQ(recv(server.Accepted(), &byte, 1, 0), 0) << how;
    // Were the worker still there, this would wake it into freed memory.
    server.Hangup();
    EXPECT_FALSE(workerWentOn.load()) << how;
  }
}

TEST(FWThreadTest, DeletingARunningThreadKillsIt) {
  workerWentOn = false;
  SilentServer server;
  auto* subscriber = new BlockingSubscriber("recv", server);
  auto* thread = new FWThread;
  thread->Attach(subscriber);
  thread->Run();
  ASSERT_TRUE(server.Accept());
  ASSERT_TRUE(WaitUntil(WaitBound, [&] { return subscriber->Blocking(); }));
  const pid_t worker = subscriber->worker;
  delete thread;
  EXPECT_TRUE(WaitUntil(WaitBound, [&] { return !testsupport::ThreadExists(worker); }));
  EXPECT_EQ(Codes(subscriber->Events()), (std::vector<int>{2, 0, 3}));
  EXPECT_TRUE(subscriber->GetPublishers().empty());
  delete subscriber;
  server.Hangup();
  EXPECT_FALSE(workerWentOn.load());
}

// As the session manager does with a failed check: the failure report parks
// the worker until the main thread has logged it. A kill there must end the
// worker like any other; the report is sent outside the body's handler,
// where the kill's unwinding may pass.
TEST(FWThreadTest, KillEndsAWorkerParkedInItsFailureReport) {
  BodyThread* thread = new BodyThread([]() -> int { FW_THROW(SocketError, "connect", "refused"); });
  bool parked = false;
  Recorder recorder;
  class Parker : public FWSubscriber {
   public:
    explicit Parker(bool& parked) : parked(parked) {}
    void NotificationReceive(const FWNotification& notification, FWPublisher* sender) override {
      if (notification.GetType() == FWNThreadEvent) return;
      parked = true;
      static_cast<FWThread*>(sender)->Suspend();
      parked = false;  // never reached: the worker is killed while parked
    }

   private:
    bool& parked;
  } parker(parked);
  thread->Attach(&recorder);
  thread->Attach(&parker);
  thread->Run();
  ASSERT_TRUE(WaitUntil(WaitBound, [&] { return thread->IsSuspended(); }));
  delete thread;
  // Read after the worker was joined: no race on the flag.
  EXPECT_TRUE(parked);
  const std::vector<Event> events = recorder.Events();
  ASSERT_GE(events.size(), 2u);
  EXPECT_EQ(events.front().code, 2);
  EXPECT_EQ(events.back().code, 3);
}

}  // namespace
