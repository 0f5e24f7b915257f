// The real binary against local peers that hold, or wait for, the memory that the
// values being read may take: values granted in the order they began whatever order
// they grow in, peers that stall half-way ended while the other socket is served at
// once, readers that wait for memory costing no time, and peers that leave while they
// wait giving back their reader and descriptor, or having what they wrote applied when
// memory comes soon enough.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <linux/sockios.h>
#include <poll.h>
#include <signal.h>
#include <sys/eventfd.h>
#include <sys/ioctl.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <deque>
#include <filesystem>
#include <fstream>
#include <future>
#include <iterator>
#include <map>
#include <mutex>
#include <sstream>
#include <thread>

#include "common/codec/codec.h"
#include "support/controller.h"
#include "support/measure.h"
#include "support/socket_peer.h"
#include "support/unix_peer.h"
#include "support/wait.h"
#include "uds/internal.h"

using namespace std::chrono_literals;
using namespace testsupport::controller;
using testsupport::eventually;
using testsupport::ms;
using testsupport::statusField;
using Clock = std::chrono::steady_clock;

namespace {

// Sanitized and emulated builds run many times slower: smaller crowds show the same.
#if defined(__SANITIZE_ADDRESS__)
constexpr bool kSanitized = true;
constexpr int kOrderCrowd = 32;
constexpr int kWaiters = 64;
#elif defined(__arm__)
constexpr bool kSanitized = false;
constexpr int kOrderCrowd = 64;
constexpr int kWaiters = 64;
#else
constexpr bool kSanitized = false;
constexpr int kOrderCrowd = 200;
constexpr int kWaiters = 300;
#endif

// The bound over the idle peak, whatever the peers send.
constexpr long kPeakBoundKb = 64 * 1024;
// The free part of a value's text, and how long a value holding more may keep its
// reader waiting for bytes.
constexpr std::size_t kFreeText = codec::Budget::kSocketLimits.freeText;
constexpr auto kValueStall = codec::Budget::kSocketLimits.stall;
// How long a reader whose peer left while it waited for memory may still wait for it.
constexpr auto kLeftPeerGrace = uds::detail::kLeftPeerGrace;
// The well-behaved librespot peer's events.
constexpr auto kEventEvery = 5ms;  // 200 per second
constexpr auto kBaselineWindow = 3s;
constexpr auto kWaitingWindow = 6s;

const std::string kKeepAlive = R"({"tolvane-keep-alive":{}})";
const std::string kSongTopic = kRoot + "spotify/nowPlaying/song";
const std::string kZonesTopic = kRoot + "roon/Zones/available";
const std::string kStalled = "handleConnection() decode error: value stalled: ";
const std::string kLeft = "handleConnection() decode error: read: the peer left while its value waited for memory";
const std::string kPadApplied = "parser() unknown message type: pad";
const std::string kLibrespotConnected = "librespot] connectionHandler() connected: true";

// How often needle occurs in text.
int count(const std::string& text, const std::string& needle) {
  int n = 0;
  for (auto at = text.find(needle); at != std::string::npos; at = text.find(needle, at + needle.size())) ++n;
  return n;
}

std::string procPath(pid_t pid) { return "/proc/" + std::to_string(pid); }

long openDescriptors(pid_t pid) {
  std::error_code ec;
  long n = 0;
  for (std::filesystem::directory_iterator it(procPath(pid) + "/fd", ec), end; !ec && it != end; it.increment(ec)) ++n;
  return n;
}

// The CPU time the process has used, user and system.
double cpuSeconds(pid_t pid) {
  std::ifstream stat(procPath(pid) + "/stat");
  std::string line;
  std::getline(stat, line);
  // After the command's closing parenthesis: field 3 (the state) on; utime and stime
  // are fields 14 and 15.
  std::istringstream fields(line.substr(line.rfind(')') + 2));
  std::vector<std::string> f{std::istream_iterator<std::string>(fields), std::istream_iterator<std::string>()};
  return static_cast<double>(std::stoll(f.at(11)) + std::stoll(f.at(12))) / static_cast<double>(::sysconf(_SC_CLK_TCK));
}

// One thread of the process: whether it sleeps on a lock or condition variable, and
// how often it has been switched to so far.
struct ThreadState {
  bool onFutex = false;
  long switches = 0;
};

std::map<int, ThreadState> threadsOf(pid_t pid) {
  std::map<int, ThreadState> out;
  std::error_code ec;
  for (std::filesystem::directory_iterator it(procPath(pid) + "/task", ec), end; !ec && it != end; it.increment(ec)) {
    const std::string dir = it->path().string();
    ThreadState t;
    std::ifstream wchan(dir + "/wchan");
    std::string where;
    std::getline(wchan, where);
    t.onFutex = where.find("futex") != std::string::npos;
    std::ifstream status(dir + "/status");
    for (std::string line; std::getline(status, line);)
      if (line.find("ctxt_switches:") != std::string::npos) t.switches += std::stol(line.substr(line.find(':') + 1));
    out[std::stoi(it->path().filename().string())] = t;
  }
  return out;
}

// Threads of now that were not in before, and that sleep on a lock or condition variable.
int newThreadsOnFutex(const std::map<int, ThreadState>& before, const std::map<int, ThreadState>& now) {
  int n = 0;
  for (const auto& [tid, t] : now)
    if (!before.contains(tid) && t.onFutex) ++n;
  return n;
}

// Whether every new thread that sleeps on a lock now slept there at the earlier look
// too and has not run since.
bool sleptThrough(const std::map<int, ThreadState>& before, const std::map<int, ThreadState>& earlier,
                  const std::map<int, ThreadState>& now) {
  for (const auto& [tid, t] : now) {
    if (before.contains(tid) || !t.onFutex) continue;
    auto it = earlier.find(tid);
    if (it == earlier.end() || !it->second.onFutex || it->second.switches != t.switches) return false;
  }
  return true;
}

struct Percentiles {
  double p50 = 0, p99 = 0, max = 0;
};

Percentiles percentiles(std::vector<double> v) {
  if (v.empty()) return {};
  std::sort(v.begin(), v.end());
  return {v[v.size() / 2], v[std::min(v.size() - 1, v.size() * 99 / 100)], v.back()};
}

// Peers of one socket whose bytes a task of their own writes as fast as each socket
// takes them, so that the test never blocks on a peer whose reader does not read.
class Peers {
 public:
  explicit Peers(const char* path) : path_(path), wake_(::eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK)) {
    task_ = std::thread([this] { pump(); });
  }

  ~Peers() {
    {
      std::lock_guard lock(mu_);
      stop_ = true;
    }
    poke();
    task_.join();
    ::close(wake_);
  }

  // Connects n more peers; false when one failed.
  bool connect(int n) {
    std::lock_guard lock(mu_);
    for (int k = 0; k < n; ++k) {
      auto socket = std::make_unique<testsupport::UnixPeer>(path_);
      if (!socket->connected()) return false;
      ::fcntl(socket->fd(), F_SETFL, O_NONBLOCK);
      peers_.emplace_back().socket = std::move(socket);
    }
    return true;
  }

  std::size_t size() {
    std::lock_guard lock(mu_);
    return peers_.size();
  }

  // Queues bytes for peer i. The bytes of peers queued earlier are written first.
  void send(std::size_t i, std::shared_ptr<const std::string> bytes) {
    {
      std::lock_guard lock(mu_);
      Peer& p = peers_.at(i);
      if (p.failed || !p.socket->connected()) return;
      if (p.queue.empty()) p.since = ++queued_;
      p.queue.push_back(std::move(bytes));
    }
    poke();
  }
  void send(std::size_t i, std::string bytes) { send(i, std::make_shared<const std::string>(std::move(bytes))); }

  // Everything queued for peer i is in its socket.
  bool written(std::size_t i) {
    std::lock_guard lock(mu_);
    return peers_.at(i).queue.empty();
  }

  // What peer i's socket holds that its reader has not read (as the kernel counts it).
  int unread(std::size_t i) {
    int fd;
    {
      std::lock_guard lock(mu_);
      fd = peers_.at(i).socket->fd();
    }
    int n = 0;
    return fd >= 0 && ::ioctl(fd, SIOCOUTQ, &n) == 0 ? n : -1;
  }

  // The reader has read all that was queued for peer i.
  bool taken(std::size_t i) { return written(i) && unread(i) == 0; }

  bool closedByServer(std::size_t i) {
    std::lock_guard lock(mu_);
    Peer& p = peers_.at(i);
    if (p.failed) return true;
    char c;
    const ssize_t n = ::recv(p.socket->fd(), &c, 1, MSG_PEEK | MSG_DONTWAIT);
    return n == 0 || (n < 0 && errno != EAGAIN && errno != EWOULDBLOCK);
  }

  void close(std::size_t i) {
    std::lock_guard lock(mu_);
    peers_.at(i).queue.clear();
    peers_.at(i).socket->close();
  }

 private:
  struct Peer {
    std::unique_ptr<testsupport::UnixPeer> socket;
    std::deque<std::shared_ptr<const std::string>> queue;
    std::size_t offset = 0;  // of the first queued text, already written
    std::uint64_t since = 0;  // when the first queued text was queued
    bool failed = false;
  };

  void poke() {
    const std::uint64_t one = 1;
    (void)!::write(wake_, &one, sizeof one);
  }

  void pump() {
    for (;;) {
      std::vector<pollfd> fds{{wake_, POLLIN, 0}};
      {
        std::lock_guard lock(mu_);
        if (stop_) return;
        writeWhatFits();
        for (const auto& p : peers_)
          if (!p.queue.empty()) fds.push_back({p.socket->fd(), POLLOUT, 0});
      }
      ::poll(fds.data(), fds.size(), 100);
      std::uint64_t n;
      if (fds[0].revents != 0) (void)!::read(wake_, &n, sizeof n);
    }
  }

  void writeWhatFits() {
    std::vector<Peer*> pending;
    for (auto& p : peers_)
      if (!p.queue.empty()) pending.push_back(&p);
    std::sort(pending.begin(), pending.end(), [](const Peer* a, const Peer* b) { return a->since < b->since; });
    for (Peer* p : pending) {
      while (!p->queue.empty()) {
        const std::string& text = *p->queue.front();
        const ssize_t n = ::send(p->socket->fd(), text.data() + p->offset, text.size() - p->offset,
                                 MSG_DONTWAIT | MSG_NOSIGNAL);
        if (n < 0) {
          if (errno == EINTR) continue;
          if (errno != EAGAIN && errno != EWOULDBLOCK) {
            p->failed = true;  // dropped by the server
            p->queue.clear();
          }
          break;
        }
        p->offset += static_cast<std::size_t>(n);
        if (p->offset == text.size()) {
          p->queue.pop_front();
          p->offset = 0;
        }
      }
    }
  }

  const std::string path_;
  const int wake_;  // an eventfd: bytes were queued, or the task must stop
  std::mutex mu_;
  std::vector<Peer> peers_;
  std::uint64_t queued_ = 0;
  bool stop_ = false;
  std::thread task_;
};

// {"<key>": followed by blanks up to `bytes` of text: a value that costs its text while
// it is read, and little once built and logged.
std::string padStart(std::size_t bytes, const std::string& key = "pad") {
  const std::string start = "{\"" + key + "\":";
  return start + std::string(bytes - start.size(), ' ');
}
const std::string kPadEnd = "1}";

// The extension's zone list: a core's 50 zones, or, where the controller runs many
// times slower, 16 (still over the free part), so that publishing them stays well
// within the keep-alive period.
constexpr int kZones = 50;
constexpr int kSlowZones = 16;

// The id of zone i (from 1) of a core's zones as the extension reported them the
// run-th time, each time other zones.
std::string zoneId(int run, int i) {
  char id[40];
  std::snprintf(id, sizeof id, "1601c6a3e7f2d94b8a0c5e1f%04x%04d", static_cast<unsigned>(run), i);
  return id;
}

// A "zones_changed" message as the extension reports a core's zones, each with one
// output and its volume, about 1.1 KB per zone; label is in every zone's name.
std::string zoneList(int run, const std::string& label, int zones, int first = 1) {
  std::string text = R"({"zones_changed":[)";
  for (int i = first; i <= zones; ++i) {
    const std::string id = zoneId(run, i);
    char output[40];
    std::snprintf(output, sizeof output, "1701d8b4f9a3e05c9b1d6f2a%04x%04d", static_cast<unsigned>(run), i);
    const std::string n = std::to_string(i), o = output;
    if (i > first) text += ',';
    text += R"({"zone_id":")" + id + R"(","display_name":"Zone )" + n + " " + label +
            R"(","state":"playing","is_next_allowed":true,"is_previous_allowed":true,"is_pause_allowed":true,)"
            R"("is_play_allowed":false,"is_seek_allowed":true,"queue_items_remaining":)" + n +
            R"(,"queue_time_remaining":2843,"settings":{"auto_radio":true,"loop":"disabled","shuffle":false},)"
            R"("outputs":[{"output_id":")" + o + R"(","zone_id":")" + id + R"(","can_group_with_output_ids":[")" + o +
            R"("],"display_name":"Output )" + n +
            R"(","volume":{"type":"number","min":0,"max":100,"value":42,"step":1,"is_muted":false,)"
            R"("hard_limit_min":0,"hard_limit_max":100,"soft_limit":100},"source_controls":[{"control_key":"1",)"
            R"("display_name":"Output )" + n + R"(","supports_standby":true,"status":"selected"}]}],)"
            R"("now_playing":{"seek_position":61,"length":254,"one_line":{"line1":"Song )" + n + R"( - Artist )" + n +
            R"("},"two_line":{"line1":"Song )" + n + R"(","line2":"Artist )" + n +
            R"("},"three_line":{"line1":"Song )" + n + R"(","line2":"Artist )" + n + R"(","line3":"Album )" + n +
            R"("},"image_key":"e3b0c44298fc1c149afbf4c8996fb924","artist_image_keys":)"
            R"(["9f86d081884c7d659a2feaa0c55ad015","60303ae22b998861bce3b28f33eec1be"]}})";
  }
  return text + "]}";
}

// Peers that hold the text budget of the librespot socket, and keep it without keeping
// their readers waiting for bytes: three values of 600 KB (each holds about 650 KB of
// the 2 MiB, as a value's text grows by steps), then two of 40 KB that take the rest
// (the last as the one value allowed over the budget); then the three ask for more and
// wait for it at the front of the queue, where waiting costs them nothing. So every
// value that begins later waits for memory until the two of 40 KB have stalled and the
// first of the large ones, over the budget in its turn, has stalled after them: about
// 2 x kValueStall.
class BudgetHolders {
 public:
  static constexpr std::size_t kLarge = 3, kSmall = 2;

  BudgetHolders() : peers_(kLibrespotSocket) {}

  // Fails the test when the holders could not take the budget. pid: the controller's.
  void take(pid_t pid) {
    const auto before = threadsOf(pid);
    ASSERT_TRUE(peers_.connect(kLarge + kSmall));
    for (std::size_t i = 0; i < kLarge; ++i) peers_.send(i, padStart(600'000));
    ASSERT_TRUE(eventually([&] { return allTaken(0, kLarge); }, 30s));
    for (std::size_t i = kLarge; i < kLarge + kSmall; ++i) peers_.send(i, padStart(40'000));
    ASSERT_TRUE(eventually([&] { return allTaken(kLarge, kLarge + kSmall); }, 30s));
    for (std::size_t i = 0; i < kLarge; ++i) peers_.send(i, std::string(100'000, ' '));
    // The large ones' readers sleep, with the rest of their bytes unread; the small ones'
    // wait for bytes.
    ASSERT_TRUE(eventually(
        [&] {
          for (std::size_t i = 0; i < kLarge; ++i)
            if (!peers_.written(i) || peers_.unread(i) <= 0) return false;
          return newThreadsOnFutex(before, threadsOf(pid)) == kLarge;
        },
        30s));
  }

  // The holders' values end, and give the budget back.
  void finish() {
    for (std::size_t i = 0; i < kLarge + kSmall; ++i) peers_.send(i, kPadEnd);
  }

  bool allTaken(std::size_t from, std::size_t to) {
    for (std::size_t i = from; i < to; ++i)
      if (!peers_.taken(i)) return false;
    return true;
  }

 private:
  Peers peers_;
};

class Liveness : public ::testing::Test {
 protected:
  void SetUp() override {
    broker_ = ensureBroker();
    probe_ = std::make_unique<testsupport::MqttProbe>(kBrokerUri, kRoot + "+/+/+");
    controller_ = launch();
    ASSERT_TRUE(waitReady(*controller_)) << controller_->output();
    pid_ = controller_->pid();
    slow_ = kSanitized || emulated(pid_);
    zones_ = slow_ ? kSlowZones : kZones;
    zonesProbe_ = std::make_unique<testsupport::MqttProbe>(kBrokerUri, kZonesTopic);
  }

  void TearDown() override {
    roon_.reset();
    librespot_.reset();
    controller_->signal(SIGTERM);
    auto status = controller_->waitExit(30s);
    EXPECT_TRUE(status && WIFEXITED(*status) && WEXITSTATUS(*status) == 0) << "wait status " << (status ? *status : -1);
    if (HasFailure()) {
      for (const auto& line : controller_->lines()) std::fprintf(stderr, "%s\n", line.substr(0, 300).c_str());
    }
  }

  int logged(const std::string& needle) { return controller_->count(needle); }

  // The Roon extension, keeping its session alive.
  void connectExtension() {
    roon_ = std::make_unique<testsupport::SocketPeer>(kRoonSocket);
    roon_->repeat(kKeepAlive, 500ms);
  }

  // The well-behaved librespot peer; served once.
  void connectLibrespot() {
    librespot_ = std::make_unique<testsupport::UnixPeer>(kLibrespotSocket);
    ASSERT_TRUE(librespot_->connected());
    ASSERT_TRUE(librespot_->write(R"({"track_changed":{"common_metadata_fields":{"name":"Ready","duration_ms":"1"}}})"));
    ASSERT_TRUE(probe_->waitFor(kSongTopic, "Ready", 15s));
  }

  // Where the controller runs many times slower, publishing even a few new zones'
  // topics outlasts the keep-alive period: there the zones are reported first two at a
  // time, and each zone list after that only renames them.
  void preloadZones() {
    for (int first = 1; first <= zones_; first += 2) {
      const int last = std::min(first + 1, zones_);
      ASSERT_TRUE(roon_->send(zoneList(1, "preload", last, first)));
      ASSERT_TRUE(eventually([&] { return zoneListArrived("preload", last).has_value(); }, 30s));
    }
  }

  // When the first zone list that names `label` for `zones` zones arrived, if one has.
  std::optional<Clock::time_point> zoneListArrived(const std::string& label, int zones) {
    for (const auto& m : zonesProbe_->messages())
      if (count(m.payload, " " + label + "\"") == zones) return m.arrived;
    return std::nullopt;
  }

  // The extension reports zones it has not reported before (where it runs slower, new
  // names of the preloaded zones); how long until the zone list carries them all, every
  // topic of theirs handed over before it. New zones are removed again before this
  // returns, so that the broker retains few topics.
  double applyZones(const std::string& label) {
    const int run = slow_ ? 1 : ++zoneRuns_;
    const std::string zones = zoneList(run, label, zones_);
    EXPECT_GT(zones.size(), kFreeText);
    const auto sent = Clock::now();
    EXPECT_TRUE(roon_->send(zones));
    EXPECT_TRUE(eventually([&] { return zoneListArrived(label, zones_).has_value(); }, 30s))
        << "zones " << label << " never applied";
    const auto at = zoneListArrived(label, zones_);
    if (slow_) return at ? ms(*at - sent) : 1e9;
    const std::string removedLine = "parseZonesRemoved() number of zones: 0";
    const int removedBefore = logged(removedLine);
    std::string removal = R"({"zones_removed":[)";
    for (int i = 1; i <= zones_; ++i) removal += (i > 1 ? ",\"" : "\"") + zoneId(run, i) + "\"";
    EXPECT_TRUE(roon_->send(removal + "]}"));
    EXPECT_TRUE(eventually([&] { return logged(removedLine) > removedBefore; }, 30s));
    return at ? ms(*at - sent) : 1e9;
  }

  struct Window {
    double cpuPercent = 0;
    Percentiles latency;
    std::size_t events = 0;
  };

  // The well-behaved librespot peer sends events at 200 per second for `length`, each
  // a song of its own, and each is timed from its sending until its topic carries it.
  Window sendEvents(const std::string& label, Clock::duration length) {
    const auto events = static_cast<std::size_t>(length / kEventEvery);
    std::vector<Clock::time_point> sent(events);
    const double cpuBefore = cpuSeconds(pid_);
    const auto start = Clock::now();
    for (std::size_t i = 0; i < events; ++i) {
      std::this_thread::sleep_until(start + i * kEventEvery);
      sent[i] = Clock::now();
      EXPECT_TRUE(librespot_->write(R"({"track_changed":{"common_metadata_fields":{"name":")" + label +
                                    std::to_string(i) + R"(","duration_ms":"1000"}}})"));
    }
    EXPECT_TRUE(probe_->waitFor(kSongTopic, label + std::to_string(events - 1), 30s));
    const auto end = Clock::now();
    const double cpu = cpuSeconds(pid_) - cpuBefore;
    std::map<std::string, Clock::time_point> arrived;
    for (const auto& m : probe_->messagesOn(kSongTopic)) arrived.emplace(m.payload, m.arrived);
    std::vector<double> latency;
    for (std::size_t i = 0; i < events; ++i) {
      auto it = arrived.find(label + std::to_string(i));
      if (it != arrived.end()) latency.push_back(ms(it->second - sent[i]));
    }
    EXPECT_EQ(latency.size(), events) << "events that never reached their topic";
    return {100 * cpu / (ms(end - start) / 1000), percentiles(latency), events};
  }

  std::unique_ptr<testsupport::Broker> broker_;
  std::unique_ptr<testsupport::MqttProbe> probe_;
  std::unique_ptr<testsupport::MqttProbe> zonesProbe_;  // the zone list alone
  std::unique_ptr<testsupport::Process> controller_;
  std::unique_ptr<testsupport::SocketPeer> roon_;
  std::unique_ptr<testsupport::UnixPeer> librespot_;
  pid_t pid_ = -1;
  int zoneRuns_ = 0;
  bool slow_ = false;  // sanitized or emulated: figures are printed, bounds loosened
  int zones_ = kZones;  // of the extension's zone list
};

}  // namespace

// Each peer begins a value within the free part, in the order they connected; then the
// values grow to 1 MB, the youngest first. The youngest take the budget, the earliest
// waiting value goes on over it alone, and the rest follow it one by one in the order
// they began: every value is applied, and memory stays within the bound.
TEST_F(Liveness, ValuesGrowingYoungestFirstAreServedInOrder) {
  connectLibrespot();
  const long idleKb = statusField(pid_, "VmHWM");
  constexpr std::size_t kValue = 1'000'000, kBegun = 10'000;
  auto rest = std::make_shared<const std::string>(std::string(kValue - kBegun - kPadEnd.size(), ' ') + kPadEnd);

  Peers crowd(kLibrespotSocket);
  for (std::size_t i = 0; i < kOrderCrowd; ++i) {
    ASSERT_TRUE(crowd.connect(1));
    crowd.send(i, padStart(kBegun, "pad" + std::to_string(i)));
    // Read: the value has begun, after those of the peers before it.
    ASSERT_TRUE(eventually([&] { return crowd.taken(i); }, 15s)) << "peer " << i;
  }
  const auto start = Clock::now();
  for (std::size_t i = kOrderCrowd; i-- > 0;) crowd.send(i, rest);
  EXPECT_TRUE(eventually([&] { return logged(kPadApplied) == kOrderCrowd; }, 150s))
      << logged(kPadApplied) << " of " << kOrderCrowd << " values applied";
  const double took = ms(Clock::now() - start);
  const long peakKb = statusField(pid_, "VmHWM");
  // The peers in the order their values were applied.
  std::vector<int> order;
  for (const auto& line : controller_->lines()) {
    const auto at = line.find(kPadApplied);
    if (at != std::string::npos) order.push_back(std::stoi(line.substr(at + kPadApplied.size())));
  }
  std::string first;
  int descents = 0;
  for (std::size_t i = 0; i < order.size(); ++i) {
    if (i < 8) first += " " + std::to_string(order[i]);
    if (i > 0 && order[i] < order[i - 1]) ++descents;
  }
  const auto earliest = std::find(order.begin(), order.end(), 0) - order.begin();
  std::printf("order: applied first:%s ...; the earliest value applied as number %ld; %d times a value was applied "
              "after a later one\n",
              first.c_str(), static_cast<long>(earliest) + 1, descents);
  // The youngest asked for memory first, and took what was free; from then on the
  // values were granted in the order they began, not the order they asked in: the
  // earliest is among the first applied (which few go before it depends on when each
  // reader asked).
  EXPECT_LT(earliest, kOrderCrowd / 4);
  std::printf("order: %d values of %zu bytes, grown youngest first: all applied after %.0f ms; VmHWM %ld kB idle, "
              "%ld kB after (+%ld kB)\n",
              kOrderCrowd, kValue, took, idleKb, peakKb, peakKb - idleKb);
  EXPECT_EQ(logged("handleConnection() decode error:"), 0);
#if !defined(__SANITIZE_ADDRESS__)
  // The sanitizer's allocator keeps freed memory apart for a while, and an emulator's
  // own memory counts with the program's: then the peak says little.
  if (!emulated(pid_)) {
    EXPECT_LT(peakKb - idleKb, kPeakBoundKb);
  }
#endif
}

// Peers of the librespot socket send most of a value and then trickle 4 bytes a second:
// each is ended once it has kept its reader waiting kValueStall in all while holding
// memory, and the memory comes back. Meanwhile the Roon extension's zone list, far over
// the free part, is applied at once and its session is kept.
TEST_F(Liveness, StalledPeersEndWhileTheExtensionIsServed) {
  connectExtension();
  ASSERT_TRUE(roon_->send(R"({"tolvane-roon-paired":{"display_name":"Core"}})"));
  ASSERT_TRUE(probe_->waitFor(kRoot + "roon/Roon/serverName", "Core", 15s));
  if (slow_) {
    ASSERT_NO_FATAL_FAILURE(preloadZones());
  }
  const double idleZones = applyZones("idle");
  const double zonesWithin = slow_ ? 10'000 : 1000;
  std::printf("stalls: zone list of %zu bytes applied in %.0f ms while idle\n", zoneList(1, "idle", zones_).size(),
              idleZones);

  struct Case {
    int peers;
    std::size_t bulk;
  };
  for (const Case c : {Case{8, 1'000'000}, Case{40, 120'000}}) {
    SCOPED_TRACE(std::to_string(c.peers) + " peers");
    const std::string label = "stall" + std::to_string(c.peers);
    const int stalledBefore = logged(kStalled);
    Peers stallers(kLibrespotSocket);
    ASSERT_TRUE(stallers.connect(c.peers));
    for (int i = 0; i < c.peers; ++i) stallers.send(i, R"({"pad":")" + std::string(c.bulk, 'x'));

    // Each peer's bulk is read once its value holds memory; from then on it trickles
    // and is timed until the server ends it.
    std::vector<std::optional<Clock::time_point>> holding(c.peers), ended(c.peers);
    std::future<double> early, late;
    auto nextTrickle = Clock::now();
    const auto start = Clock::now();
    while (std::count(ended.begin(), ended.end(), std::nullopt) > 0 && Clock::now() - start < 90s) {
      const auto now = Clock::now();
      const bool trickle = now >= nextTrickle;
      if (trickle) nextTrickle = now + 1s;
      for (int i = 0; i < c.peers; ++i) {
        if (!holding[i] && stallers.taken(i)) holding[i] = now;
        if (!ended[i] && stallers.closedByServer(i)) ended[i] = now;
        if (trickle && holding[i] && !ended[i]) stallers.send(i, "xxxx");
      }
      // The zone list while the first values hold memory, and again when the first
      // has stalled and memory changes hands.
      if (!early.valid() && std::count(holding.begin(), holding.end(), std::nullopt) < c.peers)
        early = std::async(std::launch::async, [&] { return applyZones(label + "a"); });
      if (!late.valid() && early.valid() && early.wait_for(0s) == std::future_status::ready &&
          std::count(ended.begin(), ended.end(), std::nullopt) < c.peers)
        late = std::async(std::launch::async, [&] { return applyZones(label + "b"); });
      std::this_thread::sleep_for(20ms);
    }
    ASSERT_TRUE(early.valid() && late.valid());
    const double earlyMs = early.get(), lateMs = late.get();
    EXPECT_EQ(logged(kStalled) - stalledBefore, c.peers);
    double longestHold = 0, lastEnd = 0;
    for (int i = 0; i < c.peers; ++i) {
      ASSERT_TRUE(holding[i] && ended[i]) << "peer " << i << " never held memory or was never ended";
      longestHold = std::max(longestHold, ms(*ended[i] - *holding[i]));
      lastEnd = std::max(lastEnd, ms(*ended[i] - start));
    }
    std::printf("stalls: %d peers of %zu bytes trickling 4 bytes/s: each ended at most %.0f ms after its value "
                "held memory, the last after %.0f ms; zone list applied in %.0f ms and %.0f ms meanwhile\n",
                c.peers, c.bulk, longestHold, lastEnd, earlyMs, lateMs);
    EXPECT_LT(longestHold, ms(kValueStall + (slow_ ? 5s : 1500ms)));
    EXPECT_LT(earlyMs, zonesWithin);
    EXPECT_LT(lateMs, zonesWithin);
  }

  // The memory came back, all of it: twelve values that together need three quarters
  // of the text budget are all read at once.
  constexpr int kCheck = 12;
  Peers check(kLibrespotSocket);
  ASSERT_TRUE(check.connect(kCheck));
  for (int i = 0; i < kCheck; ++i) check.send(i, padStart(100'000));
  EXPECT_TRUE(eventually(
      [&] {
        for (int i = 0; i < kCheck; ++i)
          if (!check.taken(i)) return false;
        return true;
      },
      10s))
      << "values wait for memory that the stalled peers did not give back";
  const int appliedBefore = logged(kPadApplied);
  for (int i = 0; i < kCheck; ++i) check.send(i, kPadEnd);
  EXPECT_TRUE(eventually([&] { return logged(kPadApplied) - appliedBefore == kCheck; }, 15s));

  // The extension was served throughout and never dropped.
  EXPECT_FALSE(roon_->closedByServer());
  EXPECT_EQ(logged("startKeepAliveTimer() time out!"), 0);
  EXPECT_EQ(logged("CloseClientConnection()"), 0);
}

// Hundreds of readers wait for memory while the well-behaved librespot peer sends 200
// events a second: the waiting readers are never woken, the controller's CPU time is
// that of the events, and each event reaches its topic at once.
TEST_F(Liveness, WaitingReadersCostNothing) {
  connectLibrespot();
  const Window idle = sendEvents("Idle ", kBaselineWindow);

  BudgetHolders holders;
  ASSERT_NO_FATAL_FAILURE(holders.take(pid_));
  // The holders keep the budget for about 2 x kValueStall from here; the window ends
  // well before.
  const auto heldUntil = Clock::now() + 2 * kValueStall - 1500ms;
  const auto before = threadsOf(pid_);
  const int connectedBefore = logged(kLibrespotConnected);
  // Each waiter's value is well over the free part: a waiting reader leaves the rest
  // of it unread in its socket.
  Peers waiters(kLibrespotSocket);
  ASSERT_TRUE(waiters.connect(kWaiters));
  for (int i = 0; i < kWaiters; ++i) waiters.send(i, padStart(kFreeText + 40'000));
  auto waiting = [&] {
    int n = 0;
    for (int i = 0; i < kWaiters; ++i)
      if (waiters.written(i) && waiters.unread(i) > 0 && !waiters.closedByServer(i)) ++n;
    return n;
  };
  // At most three of them get memory: one into what the holders left, one over the
  // budget, and none other until the holders stall.
  constexpr int kNotWaiting = 3;
  // Under load a reader may still sleep on another lock on its way to the wait: the
  // window begins once no new sleeping thread has run between two looks.
  std::map<int, ThreadState> lastLook;
  ASSERT_TRUE(eventually(
      [&] {
        auto look = threadsOf(pid_);
        const bool settled = logged(kLibrespotConnected) - connectedBefore == kWaiters &&
                             newThreadsOnFutex(before, look) >= kWaiters - kNotWaiting &&
                             waiting() >= kWaiters - kNotWaiting && sleptThrough(before, lastLook, look);
        lastLook = std::move(look);
        return settled;
      },
      60s, 200ms))
      << waiting() << " of " << kWaiters << " readers wait for memory; "
      << newThreadsOnFutex(before, threadsOf(pid_)) << " new threads sleep on a lock";

  const auto window = std::min<Clock::duration>(kWaitingWindow, heldUntil - Clock::now());
  ASSERT_GT(window, 2s) << "the waiting readers took too long to connect";
  const auto atStart = threadsOf(pid_);
  const Window busy = sendEvents("Busy ", window);
  const auto atEnd = threadsOf(pid_);
  const int stillWaiting = waiting();
  // The readers that waited when the window began, and of them those that ran in it.
  int waited = 0, woken = 0;
  for (const auto& [tid, t] : atStart) {
    if (before.contains(tid) || !t.onFutex) continue;
    ++waited;
    auto it = atEnd.find(tid);
    if (it == atEnd.end() || it->second.switches != t.switches) ++woken;
  }
  std::printf("waiting: %zu events at 200/s: idle CPU %.1f%% of a core, latency p50 %.1f ms p99 %.1f ms max %.1f ms\n"
              "waiting: with %d of %d readers waiting for memory (%d at the end): CPU %.1f%% of a core, latency p50 "
              "%.1f ms p99 %.1f ms max %.1f ms; %d of the %d waiting threads ran in the window\n",
              idle.events, idle.cpuPercent, idle.latency.p50, idle.latency.p99, idle.latency.max, waited, kWaiters,
              stillWaiting, busy.cpuPercent, busy.latency.p50, busy.latency.p99, busy.latency.max, woken, waited);
  EXPECT_GE(stillWaiting, kWaiters - kNotWaiting) << "readers got memory during the window";
  EXPECT_EQ(woken, 0) << "waiting readers were woken without being granted memory";
  if (!slow_) {
    EXPECT_LT(busy.latency.p99, 50);
    // The controller's CPU time is that of the events, whatever waits beside them.
    EXPECT_LT(busy.cpuPercent, 2 * idle.cpuPercent + 5);
  } else if (kSanitized) {
    EXPECT_LT(busy.latency.p99, 500);
  }
  holders.finish();
}

// Twenty peers whose values wait for memory close their sockets: each is ended once the
// grace has passed, and the controller's threads and descriptors are back to what they
// were before those peers connected.
TEST_F(Liveness, PeersThatLeaveWhileWaitingAreEnded) {
  constexpr int kLeaving = 20;
  BudgetHolders holders;
  ASSERT_NO_FATAL_FAILURE(holders.take(pid_));
  const long threadsBefore = statusField(pid_, "Threads");
  const long descriptorsBefore = openDescriptors(pid_);
  const int leavingBefore = logged("handleConnection(): leaving");
  const auto before = threadsOf(pid_);
  const int connectedBefore = logged(kLibrespotConnected);

  Peers leaving(kLibrespotSocket);
  ASSERT_TRUE(leaving.connect(kLeaving));
  for (int i = 0; i < kLeaving; ++i) leaving.send(i, padStart(kFreeText + 40'000));
  ASSERT_TRUE(eventually(
      [&] {
        if (logged(kLibrespotConnected) - connectedBefore < kLeaving) return false;
        if (newThreadsOnFutex(before, threadsOf(pid_)) < kLeaving) return false;
        for (int i = 0; i < kLeaving; ++i)
          if (!leaving.written(i) || leaving.unread(i) <= 0) return false;
        return true;
      },
      30s))
      << "the leaving peers' readers do not all wait for memory";

  const auto left = Clock::now();
  for (int i = 0; i < kLeaving; ++i) leaving.close(i);
  ASSERT_TRUE(eventually([&] { return logged(kLeft) == kLeaving; }, 15s)) << logged(kLeft) << " peers ended";
  const double ended = ms(Clock::now() - left);
  // Holders that stalled meanwhile have gone too.
  long others = 0, threads = 0, descriptors = 0;
  const bool back = eventually(
      [&] {
        others = logged("handleConnection(): leaving") - leavingBefore - kLeaving;
        threads = statusField(pid_, "Threads");
        descriptors = openDescriptors(pid_);
        return threads == threadsBefore - others && descriptors == descriptorsBefore - others;
      },
      slow_ ? 15s : 5s);
  std::printf("left: %d waiting peers left: all ended after %.0f ms (grace %lld ms); threads %ld before, %ld after, "
              "descriptors %ld before, %ld after, %ld other peers ended meanwhile; back after %.0f ms\n",
              kLeaving, ended, static_cast<long long>(std::chrono::milliseconds(kLeftPeerGrace).count()), threadsBefore,
              threads, descriptorsBefore, descriptors, others, ms(Clock::now() - left));
  EXPECT_TRUE(back);
  EXPECT_GE(ended, ms(kLeftPeerGrace) - 100);
  EXPECT_EQ(logged(kLeft), kLeaving);
  holders.finish();
}

// A peer that wrote a whole value over the free part and closed while memory was short
// has it applied once memory comes within the grace.
TEST_F(Liveness, ValueLeftWholeIsAppliedWhenMemoryComes) {
  BudgetHolders holders;
  ASSERT_NO_FATAL_FAILURE(holders.take(pid_));
  const auto before = threadsOf(pid_);
  const int connectedBefore = logged(kLibrespotConnected);
  Peers peer(kLibrespotSocket);
  ASSERT_TRUE(peer.connect(1));
  std::string event = R"({"track_changed":{"common_metadata_fields":{"name":"Left whole","duration_ms":"1000"}})";
  event += std::string(kFreeText + 40'000 - event.size() - 1, ' ') + "}";
  peer.send(0, event);
  ASSERT_TRUE(eventually(
      [&] {
        return logged(kLibrespotConnected) > connectedBefore && newThreadsOnFutex(before, threadsOf(pid_)) >= 1 &&
               peer.written(0) && peer.unread(0) > 0;
      },
      30s))
      << "the peer's reader does not wait for memory";
  peer.close(0);
  // Memory comes half-way through the grace, well after the hang-up was seen.
  std::this_thread::sleep_for(kLeftPeerGrace / 2);
  holders.finish();
  EXPECT_TRUE(probe_->waitFor(kSongTopic, "Left whole", 15s));
  EXPECT_EQ(logged(kLeft), 0);
  EXPECT_EQ(logged("handleConnection() decode error:"), 0);
  EXPECT_TRUE(eventually([&] { return logged(kPadApplied) == BudgetHolders::kLarge + BudgetHolders::kSmall; }, 15s));
}
