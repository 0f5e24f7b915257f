// The real binary against a crowd of local peers that each send a value just under
// the cap, slowly: its peak memory stays within a fixed bound of its idle peak, and the
// well-behaved peers beside them are served meanwhile.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/wait.h>

#include <algorithm>
#include <atomic>
#include <cstdio>
#include <thread>

#include "common/codec/codec.h"
#include "support/controller.h"
#include "support/measure.h"
#include "support/socket_peer.h"
#include "support/unix_peer.h"
#include "support/wait.h"

using namespace std::chrono_literals;
using namespace testsupport::controller;
using testsupport::eventually;
using testsupport::ms;
using testsupport::statusField;
using Clock = std::chrono::steady_clock;

namespace {

// The bound over the idle peak, whatever the peers send.
constexpr long kPeakBoundKb = 64 * 1024;
// A peer's event must reach its topic within this while the crowd sends.
constexpr auto kServedWithin = 2s;
// Each crowd peer sends this much per tick, as a slow writer would.
constexpr std::size_t kSlowBytes = 64 * 1000;
constexpr auto kSlowTick = 100ms;
// How often a well-behaved peer sends an event while the crowd sends.
constexpr auto kEventEvery = 250ms;
// Sanitized and emulated builds run many times slower: a smaller crowd shows the same.
#if defined(__SANITIZE_ADDRESS__)
constexpr int kCrowd = 16;
#elif defined(__arm__)
constexpr int kCrowd = 32;
#else
constexpr int kCrowd = 64;
#endif
const std::string kKeepAlive = R"({"tolvane-keep-alive":{}})";

// {"<key>":[<element>,<element>,...]} of just under the cap on its text, or on what it
// builds when each element builds into `built` bytes.
std::string largeValue(const std::string& key, const std::string& element, std::size_t built) {
  const std::size_t most = codec::Budget::kMaxBuiltBytes / built - 1024;
  std::string value = "{\"" + key + "\":[" + element;
  for (std::size_t n = 1; n < most && value.size() + element.size() + 3 <= codec::kMaxValueBytes; ++n) {
    value += "," + element;
  }
  return value + "]}";
}

// Peers that each send the same value at kSlowBytes per kSlowTick, all from one task
// that never blocks on a full socket.
class SlowCrowd {
 public:
  SlowCrowd(const std::string& path, int peers, std::string value) : value_(std::move(value)) {
    for (int i = 0; i < peers; ++i) {
      peers_.push_back(std::make_unique<testsupport::UnixPeer>(path));
      ::fcntl(peers_.back()->fd(), F_SETFL, O_NONBLOCK);
    }
    sent_.assign(peers_.size(), 0);
    task_ = std::thread([this] { run(); });
  }

  ~SlowCrowd() {
    stop_ = true;
    task_.join();
  }

  bool connected() const {
    return std::all_of(peers_.begin(), peers_.end(), [](const auto& p) { return p->connected(); });
  }
  // True once every peer has written all of its value.
  bool sent() const { return done_; }

 private:
  void run() {
    const auto start = Clock::now();
    for (int tick = 1; !stop_; ++tick) {
      const std::size_t allowed = std::min(value_.size(), tick * kSlowBytes);
      bool all = true;
      for (std::size_t i = 0; i < peers_.size(); ++i) {
        while (sent_[i] < allowed) {
          ssize_t n = ::send(peers_[i]->fd(), value_.data() + sent_[i], allowed - sent_[i], MSG_NOSIGNAL);
          if (n <= 0) break;  // full for now (or dropped, which the test sees)
          sent_[i] += static_cast<std::size_t>(n);
        }
        all = all && sent_[i] == value_.size();
      }
      done_ = all;
      std::this_thread::sleep_until(start + tick * kSlowTick);
    }
  }

  const std::string value_;
  std::vector<std::unique_ptr<testsupport::UnixPeer>> peers_;
  std::vector<std::size_t> sent_;
  std::atomic<bool> stop_{false};
  std::atomic<bool> done_{false};
  std::thread task_;
};

class Crowd : public ::testing::Test {
 protected:
  void SetUp() override {
    broker_ = ensureBroker();
    probe_ = std::make_unique<testsupport::MqttProbe>(kBrokerUri, kRoot + "+/+/+");
    controller_ = launch();
    ASSERT_TRUE(waitReady(*controller_)) << controller_->output();
    roon_ = std::make_unique<testsupport::SocketPeer>(kRoonSocket);
    roon_->repeat(kKeepAlive, 500ms);
    librespot_ = std::make_unique<testsupport::UnixPeer>(kLibrespotSocket);
    ASSERT_TRUE(librespot_->connected());
    // Idle: both peers served once.
    longestWait_ = 0;
    serve();
    longestWait_ = 0;
    idleKb_ = statusField(controller_->pid(), "VmHWM");
  }

  void TearDown() override {
    roon_.reset();
    librespot_.reset();
    controller_->signal(SIGTERM);
    auto status = controller_->waitExit(15s);
    EXPECT_TRUE(status && WIFEXITED(*status) && WEXITSTATUS(*status) == 0) << "wait status " << (status ? *status : -1);
    if (HasFailure()) {
      for (const auto& line : controller_->lines()) std::fprintf(stderr, "%s\n", line.substr(0, 300).c_str());
    }
  }

  // One event from each well-behaved peer, each timed until it reaches its topic.
  void serve() {
    const std::string n = std::to_string(++served_);
    auto sentAt = Clock::now();
    ASSERT_TRUE(librespot_->write(R"({"track_changed":{"common_metadata_fields":{"name":"Song )" + n +
                                  R"(","duration_ms":"1000"}}})"));
    EXPECT_TRUE(probe_->waitFor(kRoot + "spotify/nowPlaying/song", "Song " + n, 10s));
    longestWait_ = std::max(longestWait_, ms(Clock::now() - sentAt));
    sentAt = Clock::now();
    ASSERT_TRUE(roon_->send(R"({"tolvane-roon-paired":{"display_name":"Core )" + n + R"("}})"));
    EXPECT_TRUE(probe_->waitFor(kRoot + "roon/Roon/serverName", "Core " + n, 10s));
    longestWait_ = std::max(longestWait_, ms(Clock::now() - sentAt));
  }

  // The crowd sends value on path while the well-behaved peers are served, until the
  // controller has logged `handled` for every crowd peer.
  void crowdSends(const char* path, const std::string& value, const std::string& handled) {
    const auto start = Clock::now();
    SlowCrowd crowd(path, kCrowd, value);
    ASSERT_TRUE(crowd.connected());
    while (controller_->count(handled) < kCrowd && Clock::now() - start < 150s) {
      const auto next = Clock::now() + kEventEvery;
      serve();
      std::this_thread::sleep_until(next);
    }
    EXPECT_EQ(controller_->count(handled), kCrowd);
    const long peakKb = statusField(controller_->pid(), "VmHWM");
    std::printf("%d peers, each %zu bytes at %zu bytes per %lld ms: all handled after %.1f s; VmHWM %ld kB idle, "
                "%ld kB after (+%ld kB); well-behaved events: %d, longest wait %.0f ms\n",
                kCrowd, value.size(), kSlowBytes, static_cast<long long>(kSlowTick.count()),
                ms(Clock::now() - start) / 1000, idleKb_, peakKb, peakKb - idleKb_, served_ - 1, longestWait_);
    EXPECT_LT(longestWait_, ms(kServedWithin));
#if !defined(__SANITIZE_ADDRESS__)
    // The sanitizer's allocator keeps freed memory apart for a while, and an emulator's
    // own memory counts with the program's: then the peak says little.
    if (!emulated(controller_->pid())) {
      EXPECT_LT(peakKb - idleKb_, kPeakBoundKb);
    }
#endif
    // The crowd's peers are still served too: each value was taken whole.
    EXPECT_EQ(controller_->count("handleConnection() decode error:"), 0);
  }

  std::unique_ptr<testsupport::Broker> broker_;
  std::unique_ptr<testsupport::MqttProbe> probe_;
  std::unique_ptr<testsupport::Process> controller_;
  std::unique_ptr<testsupport::SocketPeer> roon_;
  std::unique_ptr<testsupport::UnixPeer> librespot_;
  long idleKb_ = 0;
  int served_ = 0;
  double longestWait_ = 0;
};

}  // namespace

// The shape that costs the most memory once built, 32 bytes per byte of text (96 per
// element), as large as is still built.
TEST_F(Crowd, LargeValuesOnTheLibrespotSocket) {
  crowdSends(kLibrespotSocket, largeValue("a", "{}", 96), "parser() unknown message type: a");
}

// A zone list of numbers (32 bytes built per element): refused at its first element,
// none of the rest is made.
TEST_F(Crowd, ZoneListsOfNumbersOnTheRoonSocket) {
  crowdSends(kRoonSocket, largeValue("zones", "1", 32), "parseZones() unmarshalling json failed:");
}
