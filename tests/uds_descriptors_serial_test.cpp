// The real binary under a small limit of open descriptors: a crowd of peers takes
// every one, both socket servers fail to accept for a while, and once the crowd has
// left a new librespot peer and the Roon extension, reconnecting, are served again.
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/wait.h>

#include <cstdio>
#include <memory>
#include <string>
#include <vector>

#include "support/controller.h"
#include "support/measure.h"
#include "support/socket_peer.h"
#include "support/unix_peer.h"
#include "support/wait.h"

using namespace std::chrono_literals;
using namespace testsupport::controller;
using testsupport::eventually;
using testsupport::ms;
using Clock = std::chrono::steady_clock;

namespace {

// The controller's limit: a few dozen peers exhaust it.
constexpr unsigned long kOpenFiles = 64;
constexpr int kCrowd = 100;
const std::string kKeepAlive = R"({"tolvane-keep-alive":{}})";
const std::string kFailed = "ERROR uds] serve() accept failed, trying again: accept: Too many open files";
const std::string kRecovered = "INFO  uds] serve() accepting again after failed attempts: ";

std::string paired(const std::string& core) {
  return R"({"tolvane-roon-paired":{"display_name":")" + core + R"("}})";
}

std::string track(const std::string& song) {
  return R"({"track_changed":{"common_metadata_fields":{"name":")" + song + R"(","duration_ms":"1000"}}})";
}

class DescriptorShortage : public ::testing::Test {
 protected:
  void SetUp() override {
#if defined(__SANITIZE_ADDRESS__)
    GTEST_SKIP() << "the sanitizer build's UBSan checks the type behind a call through a pipe of its own whenever "
                    "its cache misses: a controller out of descriptors fails that check and ends";
#endif
    broker_ = ensureBroker();
    probe_ = std::make_unique<testsupport::MqttProbe>(kBrokerUri, kRoot + "+/+/+");
    controller_ = launch({}, kOpenFiles);
    ASSERT_TRUE(waitReady(*controller_)) << controller_->output();
  }

  void TearDown() override {
    if (!controller_) return;
    if (!controller_->waitExit(0ms)) controller_->signal(SIGTERM);
    auto status = controller_->waitExit(15s);
    EXPECT_TRUE(status && WIFEXITED(*status) && WEXITSTATUS(*status) == 0)
        << "wait status " << (status ? *status : -1);
    if (HasFailure()) std::fprintf(stderr, "controller's log:\n%s\n", controller_->output().c_str());
  }

  // The failed attempts that the ends of the runs of failures report, summed.
  int failedAttempts() {
    int sum = 0;
    for (const auto& line : controller_->lines())
      if (auto at = line.find(kRecovered); at != std::string::npos) sum += std::stoi(line.substr(at + kRecovered.size()));
    return sum;
  }

  std::unique_ptr<testsupport::Broker> broker_;
  std::unique_ptr<testsupport::MqttProbe> probe_;
  std::unique_ptr<testsupport::Process> controller_;
};

}  // namespace

TEST_F(DescriptorShortage, ServedAgainOnceTheCrowdLeaves) {
  auto extension = std::make_unique<testsupport::SocketPeer>(kRoonSocket);
  extension->repeat(kKeepAlive, 500ms);
  ASSERT_TRUE(extension->send(paired("Core 1")));
  ASSERT_TRUE(probe_->waitFor(kRoot + "roon/Roon/serverName", "Core 1"));
  extension.reset();
  ASSERT_TRUE(eventually([&] { return controller_->count("INFO  uds] handleConnection(): leaving") == 1; }));

  // The librespot socket's crowd takes every descriptor; its server fails to accept.
  std::vector<std::unique_ptr<testsupport::UnixPeer>> crowd;
  for (int i = 0; i < kCrowd; ++i) {
    crowd.push_back(std::make_unique<testsupport::UnixPeer>(kLibrespotSocket));
    ASSERT_TRUE(crowd.back()->connected()) << i;
  }
  ASSERT_TRUE(eventually([&] { return controller_->count(kFailed) >= 1; }, 10s));
  // The Roon server's accept already waiting holds a descriptor of its own: it takes one
  // Roon peer (kept alive, so that the keep-alive time-out frees nothing) and fails on
  // the next.
  std::vector<std::unique_ptr<testsupport::SocketPeer>> roonCrowd;
  for (int i = 0; i < 2; ++i) {
    roonCrowd.push_back(std::make_unique<testsupport::SocketPeer>(kRoonSocket));
    roonCrowd.back()->repeat(kKeepAlive, 500ms);
  }
  ASSERT_TRUE(eventually([&] { return controller_->count(kFailed) >= 2; }, 10s));

  // The extension comes back meanwhile, and waits unaccepted.
  extension = std::make_unique<testsupport::SocketPeer>(kRoonSocket);
  extension->repeat(kKeepAlive, 500ms);
  ASSERT_TRUE(extension->send(paired("Core 2")));
  ASSERT_FALSE(controller_->waitExit(0ms)) << "the controller ended";

  const auto left = Clock::now();
  crowd.clear();
  roonCrowd.clear();
  testsupport::UnixPeer librespot(kLibrespotSocket);
  ASSERT_TRUE(librespot.connected());
  ASSERT_TRUE(librespot.write(track("Song 2")));
  ASSERT_TRUE(eventually([&] { return controller_->count("INFO  roon] parseRoonPaired() Core 2") == 1; }, 10s, 1ms));
  const auto roonServed = Clock::now() - left;
  ASSERT_TRUE(probe_->waitFor(kRoot + "spotify/nowPlaying/song", "Song 2", 10s));
  const auto librespotServed = Clock::now() - left;

  // Both serve on. A Roon peer's leaving may unpublish the core, so the extension
  // reports it again once every other Roon connection has ended (its first one and the
  // two of the crowd).
  ASSERT_TRUE(eventually([&] { return controller_->count("DEBUG roon] connectionHandler() connected: false") == 3; }, 10s));
  ASSERT_TRUE(extension->send(paired("Core 3")));
  EXPECT_TRUE(probe_->waitFor(kRoot + "roon/Roon/serverName", "Core 3"));
  probe_->publish(kCommandTopic, R"({"command":"play","seq":3})");
  EXPECT_TRUE(extension->waitForLine(R"({"command":"play","seq":3})"));
  ASSERT_TRUE(librespot.write(track("Song 3")));
  EXPECT_TRUE(probe_->waitFor(kRoot + "spotify/nowPlaying/song", "Song 3"));
  const int accepted = controller_->count("serve() connection accepted!");

  // One line at the start of each run of failures and one at the first connection
  // accepted after it, however many attempts it took. A run can begin while the crowd
  // is being let go: one more peer on each socket ends those.
  testsupport::UnixPeer lastLibrespot(kLibrespotSocket), lastRoon(kRoonSocket);
  ASSERT_TRUE(eventually([&] { return controller_->count("serve() connection accepted!") >= accepted + 2; }));
  ASSERT_TRUE(eventually([&] { return controller_->count(kRecovered) == controller_->count(kFailed); }));
  const int runs = controller_->count(kFailed);
  const int attempts = failedAttempts();
  EXPECT_GE(attempts, runs);
  EXPECT_EQ(controller_->count("serve() accept failed:"), 0);
  std::printf(
      "served again after the crowd left: Roon extension %.0f ms, librespot peer %.0f ms; "
      "%d runs of failures, %d failed attempts\n",
      ms(roonServed), ms(librespotServed), runs, attempts);
}
