// The heart of velstra-web: one connection to the daemon per followed log
// file, however many browser tabs watch it, and the fan-out of what it
// sends to every tab that watches it, each through a bounded queue of
// Server-Sent Events. Hosts' catalogues come from "list".
//
// A thread of its own serves every daemon connection in one poll loop; the
// HTTP side calls the public operations from any thread. Owns the feeds,
// their sessions and the streams' queues; a stream is also held by the
// HTTP request that writes it.
#ifndef TOOLS_WEB_GATEWAY_H
#define TOOLS_WEB_GATEWAY_H

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <deque>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include "EventText.h"
#include "FeedDriver.h"
#include "FeedSession.h"
#include "TailOptions.h"
#include "TrafficStats.h"
#include "WireCodec.h"

// Turns a target as written ("web1:access.log") into a connection's
// settings, as velstra-tail would; returns an error text, empty on success.
typedef std::function<std::string(const std::string& written, TailTarget& target)> TargetResolver;

// Tabs watching at once. Each costs a connection and a queue of events
// shared with the other tabs, no thread: one loop serves a thousand tabs of
// a feed at 1 MB/s.
constexpr size_t MaxStreams = 1024;
// Daemon connections the page may open (beyond the command line's targets);
// each is a session on some daemon.
constexpr size_t MaxFeeds = 64;
// Events waiting for one tab: more than a second of ten feeds at 1 MB/s.
// A tab that falls this far behind has stopped reading and is dropped.
constexpr size_t MaxStreamQueueBytes = 16 * 1024 * 1024;
// A frame of the daemon goes out as one event up to this size, so that the
// page never parses tens of megabytes at once; a larger frame is cut at a
// line end.
constexpr size_t MaxEventText = 1024 * 1024;
// A tab that has sent nothing this long still gets a comment, so that
// proxies and the browser see the stream is alive.
constexpr std::chrono::milliseconds StreamKeepAlive{15000};
// A page whose stream broke asks for a new one this soon.
constexpr std::chrono::milliseconds StreamRetry{2000};
// A feed nobody watches any more stays connected this long, so that a page
// reloaded or a pane moved does not reconnect to the daemon.
constexpr std::chrono::milliseconds FeedLinger{10000};
// A daemon that refused (key, password, name) is asked again this often:
// it only changes its mind after its configuration changed.
constexpr std::chrono::milliseconds RefusedRetryDelay{30000};
// Longest target or host text the page may send.
constexpr size_t MaxTargetText = 4096;
// Hosts first named in the page whose catalogues are listed; they stay for
// the gateway's life, and a pattern of hosts.conf matches names without end.
// A file on a host past them is still followed.
constexpr size_t MaxPageHosts = MaxFeeds;
// The names one host's catalogue keeps, in bytes as the page gets them (the
// rest is counted, as past the entries' bound): one host event stays within
// what the page parses at once, whatever names a daemon lists.
constexpr size_t MaxCatalogueBytes = MaxEventText;
// A feed's traffic picture goes to its tabs this often: its chart's step.
constexpr std::chrono::milliseconds StatsInterval{1000};

struct GatewayBounds {
  size_t maxStreams = MaxStreams;
  size_t maxFeeds = MaxFeeds;
  size_t maxPageHosts = MaxPageHosts;
  size_t maxStreamQueue = MaxStreamQueueBytes;
  size_t maxEventText = MaxEventText;
  size_t maxCatalogueBytes = MaxCatalogueBytes;
  std::chrono::milliseconds keepAlive = StreamKeepAlive;
  std::chrono::milliseconds feedLinger = FeedLinger;
  std::chrono::milliseconds refusedRetry = RefusedRetryDelay;
  std::chrono::milliseconds statsInterval = StatsInterval;
};

// One browser tab's event stream. Created by Gateway::OpenStream.
class GatewayStream {
 public:
  const std::string& Id() const { return id; }

 private:
  friend class Gateway;
  std::string id;
  // The queue's own lock, so that a tab taking its events never waits for
  // the gateway's: it guards what follows but feeds, and is taken after the
  // gateway's lock, never before it.
  std::mutex queueLock;
  std::deque<std::shared_ptr<const std::string>> events;
  size_t queued = 0;
  // The first events (hello and every host's catalogue), while unread: owed
  // to the tab's start, not to falling behind, so beyond the queue's bound.
  size_t opening = 0;
  bool closed = false;
  std::condition_variable ready;
  // Told once when there is something to take (events, or the end), until
  // it is taken.
  std::function<void()> notify;
  bool notified = false;
  // Under the gateway's lock.
  std::set<uint64_t> feeds;
};

class Gateway {
 public:
  // targets are followed from the start for as long as the gateway runs;
  // hosts (targets without a name) are listed at start. settings holds the
  // bounds of every conversation; feeds always reconnect.
  Gateway(const TailSettings& settings, const std::vector<TailTarget>& targets,
          const std::vector<TailTarget>& hosts, TargetResolver resolver, WireFactory wires,
          const GatewayBounds& bounds = GatewayBounds());
  ~Gateway();
  Gateway(const Gateway&) = delete;
  Gateway& operator=(const Gateway&) = delete;

  void Start();
  // Says "quit" on every daemon connection, waits for the confirmations (at
  // most each target's quit wait), ends every stream and the thread.
  void Stop();

  // A new stream, its first events queued: "hello", then one "host" event
  // per host. Null (with error) when too many are open or the gateway stops.
  // notify, when given, is called (on any thread, under the gateway's lock
  // and the stream's: it must only hand the news on) when the stream has
  // something to take.
  std::shared_ptr<GatewayStream> OpenStream(std::string& error,
                                            std::function<void()> notify = nullptr);
  // Waits up to the keep-alive time for events and appends them to out (a
  // comment when none came). False once the stream is closed and drained.
  bool NextEvents(GatewayStream& stream, std::string& out);
  // Moves the stream's waiting events to out without waiting; the same
  // bytes are shared by every stream they went to. False once the stream is
  // closed and drained. Takes the stream's lock alone.
  bool TakeEvents(GatewayStream& stream, std::vector<std::shared_ptr<const std::string>>& out);
  // The stream's request ended: its feeds lose a watcher.
  void CloseStream(GatewayStream& stream);
  // The same as a command for the feeds' thread.
  void CloseStreamLater(std::shared_ptr<GatewayStream> stream);

  // The stream watches target from now on; its current state is queued at
  // once. Returns an error text, empty on success, with the feed's number.
  std::string Watch(const std::string& stream, const std::string& target, uint64_t& feed);
  // The same as a command for the feeds' thread, which resolves the target
  // (reading hosts.conf) there, not on the caller's; done gets Watch's
  // answer on that thread (on the caller's when the gateway does not run).
  void WatchLater(const std::string& stream, const std::string& target,
                  std::function<void(const std::string& error, uint64_t feed)> done);
  std::string Unwatch(const std::string& stream, uint64_t feed);
  // Lists the host's catalogue again.
  std::string Refresh(const std::string& host);
  // Unwatch and Refresh as commands for the feeds' thread; done gets the
  // answer as WatchLater's does.
  void UnwatchLater(const std::string& stream, uint64_t feed,
                    std::function<void(const std::string& error)> done);
  void RefreshLater(const std::string& host, std::function<void(const std::string& error)> done);

  // Notes for the operator (velstra-web's standard error).
  void SetNoteHandler(std::function<void(const std::string&)> handler);

  // CPU seconds the traffic pictures took so far (counting the lines and
  // making their events), on whichever thread.
  double ChartsCpuSeconds() const { return chartsCpuNanoseconds.load() / 1e9; }

 private:
  struct Feed;
  struct Host;
  class Sink;

  std::atomic<int64_t> chartsCpuNanoseconds{0};

  void Run();
  void Wake();
  // Hands work to the feeds' thread, or runs it on the caller's when that
  // thread does not run (before Start, or once it has ended).
  void Later(std::function<void()> work);
  // Runs the queued commands without the lock that guard holds.
  void RunCommands(std::unique_lock<std::mutex>& guard);
  void AddHost(const TailTarget& target);
  // Loop-thread steps, under the lock.
  // Makes the sessions due to start; the caller starts them without the
  // lock, since one that fails at once tells its sink, which takes it.
  std::vector<FeedSession*> MakeSessions(TailClock::time_point now);
  void UpdateFeed(Feed& feed, TailClock::time_point now);
  void UpdateHost(Host& host);
  void RetireIdleFeeds(TailClock::time_point now);
  // Loop-thread steps without the lock.
  void OnData(Feed& feed, const std::string& bytes);
  // Ends every feed's second of traffic and sends its picture to its tabs.
  void SendStats(TailClock::time_point now);
  // The events of a feed's text, each at most maxEventText of it; takes no
  // lock and touches nothing shared.
  std::vector<std::shared_ptr<const std::string>> LineEvents(const Feed& feed,
                                                             const std::string& text) const;
  // Under the lock.
  void Send(Feed& feed, const std::string& text);

  std::string HelloEvent(const GatewayStream& stream) const;
  std::string HostEvent(const Host& host) const;
  // Builds the host's event anew, keeps it for tabs opened later (one copy
  // for all of them) and sends it to every open tab.
  void AnnounceHost(Host& host);
  std::string StateEvent(const Feed& feed) const;
  std::string StatsEvent(const Feed& feed) const;
  // Queues an event for the stream, or drops the stream past its bound.
  void Push(GatewayStream& stream, const std::shared_ptr<const std::string>& event);
  void Broadcast(const std::set<GatewayStream*>& streams, std::string event);
  void Broadcast(const std::set<GatewayStream*>& streams,
                 const std::shared_ptr<const std::string>& event);
  void EndStream(GatewayStream& stream);
  // Under the stream's lock.
  void Signal(GatewayStream& stream);
  void Note(const std::string& text);
  bool AllDone() const;

  std::vector<std::string> targetLabels;
  // What every feed's and every listing's conversation is held to.
  TailSettings feedSettings;
  TailSettings listSettings;
  TargetResolver resolver;
  WireFactory wires;
  GatewayBounds bounds;
  std::function<void(const std::string&)> noteHandler;

  mutable std::mutex lock;
  uint64_t nextFeed = 1;
  std::map<uint64_t, std::unique_ptr<Feed>> feeds;
  // Feeds that ended and finish their "quit" before they go.
  std::vector<std::unique_ptr<Feed>> leaving;
  std::map<std::string, std::unique_ptr<Host>> hosts;
  size_t pageHosts = 0;
  std::map<std::string, std::shared_ptr<GatewayStream>> streams;
  // Work handed to the feeds' thread, run there without the lock. Its own
  // lock, so that a handler queueing a command never waits for the loop's
  // steps; taken after lock, never before it.
  std::mutex commandLock;
  std::deque<std::function<void()>> commands;
  bool acceptingCommands = false;
  bool stopping = false;
  bool started = false;
  TailClock::time_point statsAt = TailClock::time_point::max();

  FeedDriver driver;
  std::thread loop;
};

#endif  // TOOLS_WEB_GATEWAY_H
