#include "Gateway.h"

#include <time.h>

#include <algorithm>
#include <cerrno>

#include "FWStringUtils.h"
#include "HostsConfig.h"
#include "WebAccess.h"
#include "WebOptions.h"

namespace {

// Adds the CPU time the calling thread spends in a scope to a total.
class ThreadCpuSpent {
 public:
  explicit ThreadCpuSpent(std::atomic<int64_t>& total) : total(total), start(Now()) {}
  ~ThreadCpuSpent() { total += Now() - start; }
  ThreadCpuSpent(const ThreadCpuSpent&) = delete;
  ThreadCpuSpent& operator=(const ThreadCpuSpent&) = delete;

 private:
  static int64_t Now() {
    timespec now;
    clock_gettime(CLOCK_THREAD_CPUTIME_ID, &now);
    return static_cast<int64_t>(now.tv_sec) * 1000000000 + now.tv_nsec;
  }
  std::atomic<int64_t>& total;
  const int64_t start;
};

// A catalogue longer than this is no list to pick from; the rest is counted.
constexpr size_t MaxCatalogueEntries = 10000;

// Only chooses between "refused" and "failed" in what the page is shown; a feed waits the same
// time before its next session after either.
bool IsRefusal(int code) {
  return code == TailExitUnknownUser || code == TailExitWrongPassword ||
         code == TailExitUnknownName || code == TailExitUndecodable;
}

std::string Address(const TailTarget& target) {
  return TargetAddressText(target);
}

// The longest piece of text, at most limit bytes, that ends at a line end,
// or else at a character boundary.
size_t EventCut(const std::string& text, size_t from, size_t limit) {
  // Callers pass a from below text.size(). With limit 4, "ab\ncdef" is cut at 3, just after the
  // line end; with limit 2, the bytes 61 C3 A9 are cut at 1, since byte 2 is a continuation byte
  // and the character moves whole into the next piece.
  if (text.size() - from <= limit) return text.size();
  // The search starts at the last byte that still fits, so a piece that includes its line end
  // never exceeds limit. It may also find a line end before from, which belongs to an earlier
  // piece.
  const size_t lineEnd = text.rfind('\n', from + limit - 1);
  if (lineEnd != std::string::npos && lineEnd >= from) return lineEnd + 1;
  size_t cut = from + limit;
  while (cut > from && (static_cast<unsigned char>(text[cut]) & 0xC0) == 0x80) --cut;
  return cut;
}

}  // namespace

struct Gateway::Feed {
  uint64_t id = 0;
  TailTarget target;
  // Named on the command line: followed as long as the gateway runs.
  bool pinned = false;
  std::set<GatewayStream*> watchers;
  TailClock::time_point idleSince = TailClock::time_point::max();
  std::unique_ptr<Sink> sink;
  std::unique_ptr<FeedSession> session;
  // When the next session starts, while there is none.
  TailClock::time_point startAt = TailClock::time_point::min();
  FeedText text;
  // Counted whether watched or not: a tab opened later sees the last minutes.
  TrafficStats stats;
  // The session's last note, and how the last connection ended.
  std::string note;
  std::string outcome;
  std::string state;
  std::string reason;
};

// One host's catalogue. A listing fills the pending fields, and UpdateHost moves them to entries
// and more only when it succeeded, so a failed listing leaves the previous names on show.
struct Gateway::Host {
  // Its name as written (empty: the default host); target.name is empty.
  std::string name;
  TailTarget target;
  std::unique_ptr<Sink> sink;
  std::unique_ptr<FeedSession> lister;
  // Asks StartSessions for a listing; true at first, so that each host is listed once without a
  // request.
  bool wanted = true;
  std::vector<std::string> entries;
  std::vector<std::string> pending;
  size_t more = 0;
  size_t pendingMore = 0;
  // The pending names' bytes as the page gets them.
  size_t pendingBytes = 0;
  // The last event built, for tabs that open later.
  std::shared_ptr<const std::string> event;
  std::string state = "listing";
  std::string reason;
  std::string note;
};

// Where one session's results go: a feed's data and notes, or a host's
// catalogue. Runs on the loop thread without the gateway's lock: what it
// touches besides the loop's own state (a feed's text, a host's pending
// catalogue, the notes) it locks for.
class Gateway::Sink : public FeedSink {
 public:
  // Exactly one of feed and host is set, and that decides which of the callbacks below have an
  // effect.
  Sink(Gateway& gateway, Feed* feed, Host* host) : gateway(gateway), feed(feed), host(host) {}

  void Data(size_t, const std::string& bytes) override {
    if (feed) gateway.OnData(*feed, bytes);
  }
  void Entry(size_t, const std::string& name) override {
    if (!host) return;
    // From the first name past a bound on, the rest is only counted: what
    // is kept is the catalogue's beginning, and nothing more is escaped.
    if (host->pendingMore == 0 && host->pending.size() < MaxCatalogueEntries) {
      const size_t bytes = JsonString(name).size() + 1;
      if (host->pendingBytes + bytes <= gateway.bounds.maxCatalogueBytes) {
        host->pending.push_back(name);
        host->pendingBytes += bytes;
        return;
      }
    }
    ++host->pendingMore;
  }
  void Note(const std::string& text) override {
    // The operator reads the note with its source; the page shows it beside it.
    const TailTarget& target = feed ? feed->target : host->target;
    std::string note = text;
    const std::string prefix = target.label + ": ";
    if (!target.label.empty() && note.compare(0, prefix.size(), prefix) == 0)
      note.erase(0, prefix.size());
    (feed ? feed->note : host->note) = note;
    std::lock_guard<std::mutex> guard(gateway.lock);
    gateway.Note((target.label.empty() ? Address(target) : target.label) + ": " + note);
  }

 private:
  Gateway& gateway;
  Feed* feed;
  Host* host;
};

Gateway::Gateway(const TailSettings& settings, const std::vector<TailTarget>& targets,
                 const std::vector<TailTarget>& hostTargets, TargetResolver resolver,
                 WireFactory wires, const GatewayBounds& bounds)
    : feedSettings(settings),
      listSettings(settings),
      resolver(std::move(resolver)),
      wires(std::move(wires)),
      bounds(bounds) {
  feedSettings.retry = true;
  listSettings.retry = false;
  for (const TailTarget& target : targets) {
    // A pattern of hosts is a fleet pane the page opens: its members' feeds
    // come from the page's watches.
    if (IsHostPattern(target.host)) {
      targetLabels.push_back(target.label);
      continue;
    }
    // A file named twice is still one connection.
    bool named = false;
    for (const auto& entry : feeds)
      named = named || (entry.second->target.host == target.host &&
                        entry.second->target.name == target.name);
    if (named) continue;
    std::unique_ptr<Feed> feed(new Feed);
    feed->id = nextFeed++;
    feed->target = target;
    feed->pinned = true;
    feed->sink.reset(new Sink(*this, feed.get(), nullptr));
    targetLabels.push_back(target.label);
    feeds[feed->id] = std::move(feed);
  }
  for (const TailTarget& target : hostTargets) AddHost(target);
}

Gateway::~Gateway() {
  Stop();
}

void Gateway::SetNoteHandler(std::function<void(const std::string&)> handler) {
  std::lock_guard<std::mutex> guard(lock);
  noteHandler = std::move(handler);
}

// Called with the lock held, so a handler that calls back into the gateway's public operations
// would deadlock.
void Gateway::Note(const std::string& text) {
  if (noteHandler) noteHandler(text);
}

void Gateway::Start() {
  std::lock_guard<std::mutex> guard(lock);
  if (started || stopping) return;
  started = true;
  {
    std::lock_guard<std::mutex> commandGuard(commandLock);
    acceptingCommands = true;
  }
  loop = std::thread([this] { Run(); });
}

// The lock is released before the join, because the loop needs it to finish. Streams are ended
// here as well, which covers a gateway that was never started. A later call returns early once the
// thread is joined.
void Gateway::Stop() {
  {
    std::lock_guard<std::mutex> guard(lock);
    if (stopping && !loop.joinable()) return;
    stopping = true;
  }
  Wake();
  if (loop.joinable()) loop.join();
  std::lock_guard<std::mutex> guard(lock);
  for (auto& entry : streams) EndStream(*entry.second);
}

void Gateway::Wake() {
  driver.Wake();
}

std::shared_ptr<GatewayStream> Gateway::OpenStream(std::string& error,
                                                   std::function<void()> notify) {
  std::lock_guard<std::mutex> guard(lock);
  if (stopping) {
    error = "velstra-web is stopping";
    return nullptr;
  }
  if (streams.size() >= bounds.maxStreams) {
    error = "already " + std::to_string(streams.size()) +
            " pages are open, the most velstra-web serves at once; close one";
    return nullptr;
  }
  std::shared_ptr<GatewayStream> stream(new GatewayStream);
  // Not counted: a stream's id is all that names it in the page's requests.
  stream->id = RandomName();
  if (stream->id.empty() || streams.count(stream->id)) {
    error = "cannot make a stream's name";
    return nullptr;
  }
  stream->notify = std::move(notify);
  streams[stream->id] = stream;
  std::vector<std::shared_ptr<const std::string>> opening{
      std::make_shared<const std::string>(HelloEvent(*stream))};
  for (const auto& entry : hosts) {
    Host& host = *entry.second;
    if (!host.event) host.event = std::make_shared<const std::string>(HostEvent(host));
    opening.push_back(host.event);
  }
  {
    std::lock_guard<std::mutex> queueGuard(stream->queueLock);
    for (const auto& event : opening) stream->opening += event->size();
  }
  for (const auto& event : opening) Push(*stream, event);
  return stream;
}

bool Gateway::NextEvents(GatewayStream& stream, std::string& out) {
  std::deque<std::shared_ptr<const std::string>> taken;
  {
    std::unique_lock<std::mutex> guard(stream.queueLock);
    stream.ready.wait_for(guard, bounds.keepAlive,
                          [&] { return !stream.events.empty() || stream.closed; });
    if (stream.events.empty() && stream.closed) return false;
    taken.swap(stream.events);
    stream.queued = 0;
    stream.opening = 0;
    stream.notified = false;
  }
  if (taken.empty()) {
    out += ": keep-alive\n\n";
    return true;
  }
  // Joined outside the lock: the loop thread goes on meanwhile.
  for (const auto& event : taken) out += *event;
  return true;
}

bool Gateway::TakeEvents(GatewayStream& stream,
                         std::vector<std::shared_ptr<const std::string>>& out) {
  std::lock_guard<std::mutex> guard(stream.queueLock);
  stream.notified = false;
  if (stream.events.empty()) return !stream.closed;
  out.insert(out.end(), stream.events.begin(), stream.events.end());
  stream.events.clear();
  stream.queued = 0;
  stream.opening = 0;
  return true;
}

void Gateway::Signal(GatewayStream& stream) {
  if (!stream.notify || stream.notified) return;
  stream.notified = true;
  stream.notify();
}

void Gateway::CloseStream(GatewayStream& stream) {
  std::lock_guard<std::mutex> guard(lock);
  {
    std::lock_guard<std::mutex> queueGuard(stream.queueLock);
    stream.closed = true;
    stream.notify = nullptr;
  }
  const TailClock::time_point now = TailClock::now();
  for (const uint64_t id : stream.feeds) {
    const auto found = feeds.find(id);
    if (found == feeds.end()) continue;
    Feed& feed = *found->second;
    feed.watchers.erase(&stream);
    if (feed.watchers.empty()) feed.idleSince = now;
  }
  stream.feeds.clear();
  streams.erase(stream.id);
  Wake();
}

std::string Gateway::Watch(const std::string& streamId, const std::string& written, uint64_t& id) {
  if (written.size() > MaxTargetText) return "the target is longer than the page may send";
  TailTarget target;
  const std::string error = resolver(written, target);
  if (!error.empty()) return error;

  std::lock_guard<std::mutex> guard(lock);
  const auto stream = streams.find(streamId);
  if (stream == streams.end()) return "this page's event stream has ended; reload the page";
  if (stopping) return "velstra-web is stopping";
  Feed* feed = nullptr;
  size_t opened = 0;
  for (auto& entry : feeds) {
    if (!entry.second->pinned) ++opened;
    if (entry.second->target.host == target.host && entry.second->target.name == target.name)
      feed = entry.second.get();
  }
  if (!feed) {
    if (opened >= bounds.maxFeeds)
      return "already following " + std::to_string(opened) +
             " log files opened in the page, the most velstra-web follows; close a pane first";
    std::unique_ptr<Feed> created(new Feed);
    created->id = nextFeed++;
    created->target = target;
    created->sink.reset(new Sink(*this, created.get(), nullptr));
    feed = created.get();
    feeds[feed->id] = std::move(created);
    // A host first named in the page: its catalogue is worth showing too.
    if (hosts.find(target.host) == hosts.end() && pageHosts < bounds.maxPageHosts) {
      AddHost(target);
      ++pageHosts;
    }
    Wake();
  }
  feed->watchers.insert(stream->second.get());
  feed->idleSince = TailClock::time_point::max();
  stream->second->feeds.insert(feed->id);
  if (feed->state.empty()) feed->state = "connecting";
  Push(*stream->second, std::make_shared<const std::string>(StateEvent(*feed)));
  {
    ThreadCpuSpent charts(chartsCpuNanoseconds);
    Push(*stream->second, std::make_shared<const std::string>(StatsEvent(*feed)));
  }
  id = feed->id;
  return std::string();
}

void Gateway::Later(std::function<void()> work) {
  {
    std::lock_guard<std::mutex> commandGuard(commandLock);
    if (acceptingCommands) {
      commands.push_back(std::move(work));
      Wake();
      return;
    }
  }
  work();
}

void Gateway::WatchLater(const std::string& stream, const std::string& target,
                         std::function<void(const std::string& error, uint64_t feed)> done) {
  Later([this, stream, target, done] {
    uint64_t feed = 0;
    const std::string error = Watch(stream, target, feed);
    done(error, feed);
  });
}

void Gateway::UnwatchLater(const std::string& stream, uint64_t feed,
                           std::function<void(const std::string& error)> done) {
  Later([this, stream, feed, done] { done(Unwatch(stream, feed)); });
}

void Gateway::RefreshLater(const std::string& host,
                           std::function<void(const std::string& error)> done) {
  Later([this, host, done] { done(Refresh(host)); });
}

void Gateway::CloseStreamLater(std::shared_ptr<GatewayStream> stream) {
  Later([this, stream] { CloseStream(*stream); });
}

void Gateway::RunCommands(std::unique_lock<std::mutex>& guard) {
  std::deque<std::function<void()>> taken;
  {
    std::lock_guard<std::mutex> commandGuard(commandLock);
    taken.swap(commands);
  }
  if (taken.empty()) return;
  guard.unlock();
  for (const auto& command : taken) command();
  guard.lock();
}

std::string Gateway::Unwatch(const std::string& streamId, uint64_t id) {
  std::lock_guard<std::mutex> guard(lock);
  const auto stream = streams.find(streamId);
  if (stream == streams.end()) return "this page's event stream has ended; reload the page";
  const auto found = feeds.find(id);
  if (found == feeds.end() || stream->second->feeds.erase(id) == 0)
    return "this page does not watch that feed";
  Feed& feed = *found->second;
  feed.watchers.erase(stream->second.get());
  if (feed.watchers.empty()) feed.idleSince = TailClock::now();
  Wake();
  return std::string();
}

std::string Gateway::Refresh(const std::string& name) {
  std::lock_guard<std::mutex> guard(lock);
  const auto found = hosts.find(name);
  if (found == hosts.end()) return "no host " + name + " is known";
  Host& host = *found->second;
  // While a listing runs the request is satisfied by that one, and no second is queued behind it.
  if (!host.lister) {
    host.wanted = true;
    Wake();
  }
  return std::string();
}

void Gateway::AddHost(const TailTarget& target) {
  std::unique_ptr<Host> host(new Host);
  host->name = target.host;
  host->target = target;
  // A target that comes from Watch names a file; without the name, the same connection settings
  // serve for the catalogue.
  host->target.name.clear();
  host->target.label = target.host;
  host->sink.reset(new Sink(*this, nullptr, host.get()));
  hosts[target.host] = std::move(host);
}

std::string Gateway::HelloEvent(const GatewayStream& stream) const {
  std::string data = "{\"stream\":" + JsonString(stream.id) + ",\"targets\":[";
  for (size_t i = 0; i < targetLabels.size(); ++i)
    data += (i ? "," : "") + JsonString(targetLabels[i]);
  // The retry field tells the browser, in milliseconds, how long to wait before it reconnects a
  // broken stream.
  return "retry: " + std::to_string(StreamRetry.count()) + "\n" + SseEvent("hello", data + "]}");
}

std::string Gateway::HostEvent(const Host& host) const {
  std::string data = "{\"host\":" + JsonString(host.name) +
                     ",\"address\":" + JsonString(Address(host.target)) +
                     ",\"state\":" + JsonString(host.state) +
                     ",\"reason\":" + JsonString(host.reason) + ",\"entries\":[";
  for (size_t i = 0; i < host.entries.size(); ++i)
    data += (i ? "," : "") + JsonString(host.entries[i]);
  return SseEvent("host", data + "],\"more\":" + std::to_string(host.more) + "}");
}

std::string Gateway::StateEvent(const Feed& feed) const {
  return SseEvent(
      "state",
      "{\"feed\":" + std::to_string(feed.id) + ",\"target\":" + JsonString(feed.target.label) +
          ",\"host\":" + JsonString(feed.target.host) + ",\"name\":" +
          JsonString(feed.target.name) + ",\"address\":" + JsonString(Address(feed.target)) +
          ",\"state\":" + JsonString(feed.state) + ",\"reason\":" + JsonString(feed.reason) + "}");
}

void Gateway::Push(GatewayStream& stream, const std::shared_ptr<const std::string>& event) {
  size_t dropped = 0;
  {
    std::lock_guard<std::mutex> queueGuard(stream.queueLock);
    if (stream.closed) return;
    if (stream.queued + event->size() <= bounds.maxStreamQueue + stream.opening) {
      stream.events.push_back(event);
      stream.queued += event->size();
      stream.ready.notify_one();
      Signal(stream);
      return;
    }
    dropped = stream.queued;
    stream.events.clear();
    stream.queued = 0;
  }
  Note("dropped a page that stopped reading (" + std::to_string(dropped) +
       " bytes of events waiting for it)");
  EndStream(stream);
}

void Gateway::Broadcast(const std::set<GatewayStream*>& watchers, std::string event) {
  if (event.empty()) return;
  Broadcast(watchers, std::make_shared<const std::string>(std::move(event)));
}

void Gateway::Broadcast(const std::set<GatewayStream*>& watchers,
                        const std::shared_ptr<const std::string>& event) {
  // Push never changes the watchers, so a stream dropped halfway does not disturb this loop. It
  // stays in the set until CloseStream, and Push passes over it because it is closed.
  for (GatewayStream* stream : watchers) Push(*stream, event);
}

void Gateway::AnnounceHost(Host& host) {
  host.event = std::make_shared<const std::string>(HostEvent(host));
  std::set<GatewayStream*> all;
  for (auto& stream : streams) all.insert(stream.second.get());
  Broadcast(all, host.event);
}

void Gateway::EndStream(GatewayStream& stream) {
  std::lock_guard<std::mutex> queueGuard(stream.queueLock);
  stream.closed = true;
  stream.ready.notify_all();
  Signal(stream);
}

void Gateway::OnData(Feed& feed, const std::string& bytes) {
  // Decoded and encoded once for every tab, and outside the lock that the
  // HTTP side takes; only the queueing is under it.
  const std::string text = feed.text.Convert(bytes);
  // Counted whether watched or not, so a tab opened later sees the last
  // minutes; only this thread touches a feed's counts.
  {
    ThreadCpuSpent charts(chartsCpuNanoseconds);
    feed.stats.Add(text);
  }
  {
    std::lock_guard<std::mutex> guard(lock);
    // A pinned or lingering feed nobody watches has nobody to build events for.
    if (feed.watchers.empty()) return;
  }
  const std::vector<std::shared_ptr<const std::string>> events = LineEvents(feed, text);
  std::lock_guard<std::mutex> guard(lock);
  for (const auto& event : events) Broadcast(feed.watchers, event);
}

std::string Gateway::StatsEvent(const Feed& feed) const {
  const auto epoch = std::chrono::duration_cast<std::chrono::seconds>(
      std::chrono::system_clock::now().time_since_epoch());
  return SseEvent("stats", feed.stats.Json(feed.id, epoch.count()));
}

void Gateway::SendStats(TailClock::time_point now) {
  if (now < statsAt) return;
  // A late loop ends the seconds it missed; the lines go to the first.
  const size_t seconds = 1 + (now - statsAt) / bounds.statsInterval;
  statsAt += seconds * bounds.statsInterval;
  ThreadCpuSpent charts(chartsCpuNanoseconds);
  for (auto& entry : feeds) {
    Feed& feed = *entry.second;
    feed.stats.Tick(seconds);
    if (!feed.watchers.empty()) Broadcast(feed.watchers, StatsEvent(feed));
  }
}

std::vector<std::shared_ptr<const std::string>> Gateway::LineEvents(const Feed& feed,
                                                                    const std::string& text) const {
  std::vector<std::shared_ptr<const std::string>> events;
  const std::string head =
      "event: lines\ndata: {\"feed\":" + std::to_string(feed.id) + ",\"text\":";
  size_t from = 0;
  while (from < text.size()) {
    const size_t cut = EventCut(text, from, bounds.maxEventText);
    // Built in place: a frame's text is megabytes, and each copy counts.
    std::string event;
    event.reserve(head.size() + (cut - from) + (cut - from) / 8 + 8);
    event += head;
    AppendJsonString(event, text.data() + from, cut - from);
    event += "}\n\n";
    events.push_back(std::make_shared<const std::string>(std::move(event)));
    from = cut;
  }
  return events;
}

void Gateway::Send(Feed& feed, const std::string& text) {
  if (feed.watchers.empty()) return;
  for (const auto& event : LineEvents(feed, text)) Broadcast(feed.watchers, event);
}

std::vector<FeedSession*> Gateway::MakeSessions(TailClock::time_point now) {
  std::vector<FeedSession*> made;
  for (auto& entry : feeds) {
    Feed& feed = *entry.second;
    if (feed.session || now < feed.startAt) continue;
    feed.session.reset(new FeedSession(0, feedSettings, feed.target, wires, *feed.sink));
    made.push_back(feed.session.get());
  }
  for (auto& entry : hosts) {
    Host& host = *entry.second;
    if (host.lister || !host.wanted) continue;
    host.wanted = false;
    host.pending.clear();
    host.pendingMore = 0;
    host.pendingBytes = 0;
    host.note.clear();
    host.state = "listing";
    host.reason.clear();
    AnnounceHost(host);
    host.lister.reset(new FeedSession(0, listSettings, host.target, wires, *host.sink));
    made.push_back(host.lister.get());
  }
  return made;
}

void Gateway::UpdateFeed(Feed& feed, TailClock::time_point now) {
  if (feed.session && feed.session->IsDone()) {
    const int code = feed.session->Result();
    feed.session.reset();
    feed.outcome = IsRefusal(code) ? "refused" : "failed";
    if (code == TailExitOk) feed.outcome = "reconnecting";
    feed.startAt = now + bounds.refusedRetry;
  }
  const FeedSession::Phase phase = feed.session ? feed.session->GetPhase() : FeedSession::Done;
  std::string state, reason;
  if (phase == FeedSession::Streaming) {
    state = "following";
    feed.outcome.clear();
  } else if (phase == FeedSession::Waiting) {
    state = feed.outcome = "reconnecting";
    reason = feed.note;
  } else if (feed.outcome.empty()) {
    state = "connecting";
  } else {
    state = feed.outcome;
    reason = feed.note;
  }
  if (state == feed.state && reason == feed.reason) return;
  // A line the lost connection left unfinished ends here.
  if (feed.state == "following") {
    const std::string rest = feed.text.Flush();
    {
      ThreadCpuSpent charts(chartsCpuNanoseconds);
      feed.stats.Add(rest);
      feed.stats.EndLine();
    }
    Send(feed, rest);
  }
  feed.state = state;
  feed.reason = reason;
  Broadcast(feed.watchers, StateEvent(feed));
}

void Gateway::UpdateHost(Host& host) {
  if (!host.lister || !host.lister->IsDone()) return;
  const int code = host.lister->Result();
  host.lister.reset();
  if (code == TailExitOk) {
    host.entries.swap(host.pending);
    host.more = host.pendingMore;
    host.state = "ready";
    host.reason.clear();
  } else {
    host.state = IsRefusal(code) ? "refused" : "failed";
    host.reason = host.note;
  }
  host.pending.clear();
  host.pendingBytes = 0;
  AnnounceHost(host);
}

void Gateway::RetireIdleFeeds(TailClock::time_point now) {
  for (auto it = feeds.begin(); it != feeds.end();) {
    Feed& feed = *it->second;
    // The test for max() comes before the addition, which would overflow on it.
    if (feed.pinned || !feed.watchers.empty() || feed.idleSince == TailClock::time_point::max() ||
        now < feed.idleSince + bounds.feedLinger) {
      ++it;
      continue;
    }
    if (feed.session) {
      feed.session->Quit(now, now + feedSettings.quitWait, TailExitOk, TailExitOk);
      // The feed lives on here because its session still reports to its sink while it quits. Watch
      // does not search leaving, so the same file asked for meanwhile gets a new feed with a new
      // number.
      leaving.push_back(std::move(it->second));
    }
    it = feeds.erase(it);
  }
  leaving.erase(std::remove_if(leaving.begin(), leaving.end(),
                               [](const std::unique_ptr<Feed>& feed) {
                                 return !feed->session || feed->session->IsDone();
                               }),
                leaving.end());
}

bool Gateway::AllDone() const {
  for (const auto& entry : feeds)
    if (entry.second->session && !entry.second->session->IsDone()) return false;
  for (const auto& feed : leaving)
    if (feed->session && !feed->session->IsDone()) return false;
  for (const auto& entry : hosts)
    if (entry.second->lister && !entry.second->lister->IsDone()) return false;
  return true;
}

void Gateway::Run() {
  std::unique_lock<std::mutex> guard(lock);
  bool quitting = false;
  statsAt = TailClock::now() + bounds.statsInterval;
  for (;;) {
    RunCommands(guard);
    TailClock::time_point now = TailClock::now();
    if (stopping && !quitting) {
      quitting = true;
      for (auto& entry : feeds)
        if (entry.second->session)
          entry.second->session->Quit(now, now + feedSettings.quitWait, TailExitOk, TailExitOk);
      for (auto& entry : hosts)
        if (entry.second->lister)
          entry.second->lister->Quit(now, now + listSettings.quitWait, TailExitOk, TailExitOk);
    }
    if (!stopping) {
      // Only this thread makes or ends sessions, so those made are still
      // there once the lock is taken again.
      const std::vector<FeedSession*> made = MakeSessions(now);
      if (!made.empty()) {
        guard.unlock();
        for (FeedSession* session : made) session->Start(now);
        guard.lock();
      }
      for (auto& entry : feeds) UpdateFeed(*entry.second, now);
      for (auto& entry : hosts) UpdateHost(*entry.second);
      RetireIdleFeeds(now);
      SendStats(now);
    } else if (AllDone()) {
      break;
    }

    std::vector<FeedSession*> all;
    TailClock::time_point next = TailClock::time_point::max();
    if (!stopping) next = std::min(next, statsAt);
    for (auto& entry : feeds) {
      Feed& feed = *entry.second;
      all.push_back(feed.session.get());
      if (!feed.session && !stopping) next = std::min(next, feed.startAt);
      if (!feed.pinned && feed.watchers.empty() && feed.idleSince != TailClock::time_point::max())
        next = std::min(next, feed.idleSince + bounds.feedLinger);
    }
    for (auto& feed : leaving) all.push_back(feed->session.get());
    for (auto& entry : hosts) all.push_back(entry.second->lister.get());

    // Without the lock: the sessions are this thread's alone, and only it
    // ends them, so every one waited for still exists; their sinks lock for
    // what the HTTP side shares.
    guard.unlock();
    std::string woken;
    const bool waited = driver.Wait(all, next, woken);
    const int pollError = errno;
    if (!waited) {
      guard.lock();
      Note("poll: " + GetErrorMessage(pollError));
      break;
    }
    driver.Dispatch(TailClock::now());
    guard.lock();
  }

  for (auto& entry : feeds)
    if (entry.second->session) entry.second->session->Abort(TailExitInterrupted);
  for (auto& feed : leaving)
    if (feed->session) feed->session->Abort(TailExitInterrupted);
  for (auto& entry : hosts)
    if (entry.second->lister) entry.second->lister->Abort(TailExitInterrupted);
  const auto bye = std::make_shared<const std::string>(SseEvent("bye", "{}"));
  for (auto& entry : streams) {
    Push(*entry.second, bye);
    EndStream(*entry.second);
  }
  // Those that came before the end still get their answer; later ones run
  // on their callers.
  {
    std::lock_guard<std::mutex> commandGuard(commandLock);
    acceptingCommands = false;
  }
  RunCommands(guard);
}
