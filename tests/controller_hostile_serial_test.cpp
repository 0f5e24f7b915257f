// The real binary against hostile peers: JSON that is too deep, too large or malformed
// on every input, a Roon peer that stops reading beside one that keeps its session
// alive, the largest value a socket accepts, and a start without a signal hand-over.
#include <gtest/gtest.h>
#include <poll.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/wait.h>

#include <algorithm>
#include <atomic>
#include <condition_variable>
#include <cstdio>
#include <mutex>
#include <random>
#include <thread>

#include "common/codec/codec.h"
#include "support/controller.h"
#include "support/socket_peer.h"
#include "support/unix_peer.h"
#include "support/wait.h"
#include "support/ws_server.h"

using namespace std::chrono_literals;
using namespace testsupport::controller;
using testsupport::eventually;
using Clock = std::chrono::steady_clock;

namespace {

constexpr std::size_t kCap = codec::kMaxDepth;
const std::string kReplacement = "\xEF\xBF\xBD";  // U+FFFD
const std::string kByteOrderMark = "\xEF\xBB\xBF";
const std::string kKeepAlive = R"({"tolvane-keep-alive":{}})";
const std::string kTooDeep = "exceeded max depth of 10000";
const std::string kTooLarge = "value exceeds 1048576 bytes";
const std::string kStrayMark = "unexpected byte-order mark";
// Longer log lines are cut short when a failing test shows the log.
constexpr std::size_t kShownLine = 300;
// The web API's port, which the controller dials in staging and production.
constexpr unsigned short kApiPort = 8081;

// levels arrays, each the only member of the one around it.
std::string nested(std::size_t levels) { return std::string(levels, '[') + std::string(levels, ']'); }

// levels objects, each the only member ("a") of the one around it.
std::string nestedObjects(std::size_t levels) {
  std::string text;
  for (std::size_t i = 1; i < levels; ++i) text += R"({"a":)";
  return text + "{}" + std::string(levels - 1, '}');
}

// A text that is one byte over the value's cap on its own.
std::string oversized() { return std::string(codec::kMaxValueBytes + 1, 'x'); }

struct HostileCase {
  std::string name;
  std::string payload;
  // What the controller logs once it has taken the payload.
  std::string logged;
  // Sockets: the server ends the peer's connection. WebSocket: the link's connection
  // ends, and the link dials again.
  bool drops = false;
  // Command topic: the line a Roon peer then receives.
  std::string forwarded = {};
};

std::vector<HostileCase> roonCases() {
  const std::string decodeError = "handleConnection() decode error: ";
  return {
      {"nesting at the cap", R"({"zones_removed":)" + nestedObjects(kCap - 1) + "}",
       "parseZonesRemoved() payload is not a list of zone ids: map[a:map[a:map[a:"},
      {"one level beyond the cap", R"({"zones_removed":)" + nested(kCap) + "}", decodeError + kTooDeep, true},
      {"30,000 levels", R"({"zones_removed":)" + nested(29999) + "}", decodeError + kTooDeep, true},
      {"a value over 1 MiB", R"({"zones_removed":[")" + oversized() + R"("]})", decodeError + kTooLarge, true},
      {"a lone surrogate", R"({"tolvane-roon-paired":{"display_name":"Lone \ud800 core"}})",
       "parseRoonPaired() Lone " + kReplacement + " core"},
      {"a byte-order mark", kByteOrderMark + kKeepAlive, decodeError, true},
  };
}

std::vector<HostileCase> librespotCases() {
  const std::string decodeError = "handleConnection() decode error: ";
  return {
      {"nesting at the cap", R"({"volume_changed":{"volume":)" + nested(kCap - 2) + "}}",
       "parseVolumeChanged() unmarshalling json failed: cannot decode array into field volume_changed.volume"},
      {"one level beyond the cap", R"({"volume_changed":{"volume":)" + nested(kCap - 1) + "}}",
       decodeError + kTooDeep, true},
      {"30,000 levels", R"({"volume_changed":{"volume":)" + nested(29998) + "}}", decodeError + kTooDeep, true},
      {"a value over 1 MiB", R"({"track_changed":{"common_metadata_fields":{"name":")" + oversized() + R"("}}})",
       decodeError + kTooLarge, true},
      {"a lone surrogate",
       R"({"track_changed":{"common_metadata_fields":{"name":"Lone \ud800 song","duration_ms":"1000"}}})",
       "parseTrackChanged() found track_changed with Track: Lone " + kReplacement + " song"},
      {"a byte-order mark", kByteOrderMark + R"({"stopped":{"track_id":"t"}})", decodeError, true},
  };
}

std::vector<HostileCase> commandCases() {
  const std::string failed = "commandHandler() unmarshalling json failed: ";
  const std::string deepest = R"({"command":)" + nested(kCap - 1) + "}";
  return {
      // The writer and the log's text form walk the whole value.
      {"nesting at the cap", deepest, "commandHandler() received command [[[[", false, deepest},
      {"zone_id nested at the cap", R"({"command":"set_volume","zone_id":)" + nestedObjects(kCap - 1) + "}",
       "commandHandler() cannot find zone map[a:map[a:map[a:"},
      {"one level beyond the cap", R"({"command":)" + nested(kCap) + "}", failed + kTooDeep},
      {"30,000 levels in 60 KB", nested(30000), failed + kTooDeep},
      {"zone_id nested 30,000 levels", R"({"command":"set_volume","zone_id":)" + nested(29999) + "}",
       failed + kTooDeep},
      {"a value over 1 MiB", R"({"command":"play","zone_id":")" + oversized() + R"("})", failed + kTooLarge},
      {"a lone surrogate", R"({"command":"play","zone_id":"z\udc00"})", "commandHandler() received command play",
       false, R"({"command":"play","zone_id":"z)" + kReplacement + R"("})"},
      {"a byte-order mark", kByteOrderMark + R"({"command":"play"})", failed + "[json.exception.parse_error.101]"},
  };
}

std::vector<HostileCase> webApiCases() {
  const std::string failed = "connection(): ";
  // The link reads messages of at most 32 KB: deeper nesting cannot reach the reader.
  const std::string tooLong = failed + "The WebSocket message exceeded the locally configured limit";
  return {
      {"nesting at the cap", R"({"type":)" + nested(kCap - 1) + "}",
       failed + "cannot decode array into field msg.type of type string"},
      {"one level beyond the cap", R"({"type":)" + nested(kCap) + "}", failed + kTooDeep},
      {"30,000 levels", R"({"type":)" + nested(29999) + "}", tooLong, true},
      {"a value over 1 MiB", R"({"type":")" + oversized() + R"("})", tooLong, true},
      {"a lone surrogate", R"({"type":"state","state":{"update_info":"Lone \udbff update"}})",
       "connection() received state: {false false false false false false false false Lone " + kReplacement +
           " update}"},
      {"a byte-order mark", kByteOrderMark + R"({"type":"state"})", failed + "[json.exception.parse_error.101]"},
  };
}

// Everything a peer receives until the server ends the connection; nullopt when it
// has not ended it within the timeout.
std::optional<std::string> readToEnd(int fd, std::chrono::milliseconds timeout) {
  const auto deadline = Clock::now() + timeout;
  std::string all;
  for (;;) {
    auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - Clock::now());
    if (left.count() <= 0) return std::nullopt;
    pollfd p{fd, POLLIN, 0};
    if (::poll(&p, 1, static_cast<int>(left.count())) <= 0) continue;
    char buf[65536];
    ssize_t n = ::recv(fd, buf, sizeof buf, 0);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) return all;
    all.append(buf, static_cast<std::size_t>(n));
  }
}

// The seconds since start that a log line begins with.
double secondsOf(const std::string& line) { return std::stod(line.substr(1, line.find(']'))); }

double ms(Clock::duration d) { return std::chrono::duration<double, std::milli>(d).count(); }

class Hostile : public ::testing::Test {
 protected:
  void SetUp() override {
    broker_ = ensureBroker();
    // The topics that show the inputs served; not the command topic, whose hostile
    // payloads every probe would keep a copy of.
    probe_ = std::make_unique<testsupport::MqttProbe>(kBrokerUri, kRoot + "+/+/+");
  }

  void TearDown() override {
    stopController();
    if (commandRetained_) probe_->publish(kCommandTopic, "", true);
  }

  void startController(const Env& env = {}) {
    controller_ = launch(env);
    ASSERT_TRUE(waitReady(*controller_)) << controller_->output();
  }

  // SIGTERM, and the orderly exit it must lead to; the log is shown when a check failed.
  void stopController() {
    if (!controller_) return;
    ws_.reset();
    roon_.reset();
    librespot_.reset();
    if (!controller_->waitExit(0ms)) controller_->signal(SIGTERM);
    auto status = controller_->waitExit(15s);
    EXPECT_TRUE(status && WIFEXITED(*status) && WEXITSTATUS(*status) == 0)
        << "wait status " << (status ? *status : -1);
    // No error line carries more than an excerpt of what a peer sent.
    for (const auto& line : controller_->lines())
      if (line.find("ERROR") != std::string::npos) {
        EXPECT_LT(line.size(), 1024u) << line.substr(0, 300);
      }
    if (HasFailure()) {
      // Whole, but with the hostile payloads that debug lines quote cut short.
      std::fprintf(stderr, "controller's log:\n");
      for (const auto& line : controller_->lines()) {
        if (line.size() <= kShownLine) {
          std::fprintf(stderr, "%s\n", line.c_str());
        } else {
          std::fprintf(stderr, "%s... (%zu bytes)\n", line.substr(0, kShownLine).c_str(), line.size());
        }
      }
    }
    controller_.reset();
  }

  // A Roon extension that keeps its session alive, and a librespot event source.
  void connectPeers() {
    roon_ = std::make_unique<testsupport::SocketPeer>(kRoonSocket);
    roon_->repeat(kKeepAlive, 500ms);
    librespot_ = std::make_unique<testsupport::UnixPeer>(kLibrespotSocket);
    ASSERT_TRUE(librespot_->connected());
    ASSERT_TRUE(commandsReach(*roon_));
  }

  // The controller logs its subscription to the command topic before the broker has
  // granted it, and takes a new peer's connection on a task of its own: only a command
  // that reached the peer shows that the next one will.
  bool commandsReach(testsupport::SocketPeer& peer) {
    return probe_->commandsArrive(kCommandTopic,
                                  [&](const std::string& command, auto wait) { return peer.waitForLine(command, wait); });
  }

  // The web API's side of the link, once the controller has dialled it.
  void acceptLink() {
    ws_.reset();
    ws_ = wsServer_->accept(15s);
    ASSERT_TRUE(ws_) << "the controller did not dial the web API";
    auto greeting = ws_->read();
    ASSERT_TRUE(greeting) << ws_->error();
    EXPECT_EQ(greeting->data, "hello, world!\n");
  }

  int count(const std::string& needle) {
    const std::string out = controller_->output();
    int n = 0;
    for (auto at = out.find(needle); at != std::string::npos; at = out.find(needle, at + needle.size())) ++n;
    return n;
  }

  // Waits until the controller logged needle once more than `before` times.
  bool loggedAgain(const std::string& needle, int before) {
    return eventually([&] { return count(needle) > before; }, 15s);
  }

  // The process is alive and every input is still served: a librespot event reaches its
  // topic, the Roon extension's report reaches its topic, a remote control's command
  // reaches the extension and, with the link up, the web API's state is taken.
  void expectServed() {
    ASSERT_FALSE(controller_->waitExit(0ms)) << "the controller ended";
    const std::string n = std::to_string(++served_);
    ASSERT_TRUE(librespot_->write(R"({"track_changed":{"common_metadata_fields":{"name":"Song )" + n +
                                  R"(","duration_ms":"1000"}}})"));
    EXPECT_TRUE(probe_->waitFor(kRoot + "spotify/nowPlaying/song", "Song " + n));
    ASSERT_TRUE(roon_->send(R"({"tolvane-roon-paired":{"display_name":"Core )" + n + R"("}})"));
    EXPECT_TRUE(probe_->waitFor(kRoot + "roon/Roon/serverName", "Core " + n));
    probe_->publish(kCommandTopic, R"({"command":"play","seq":)" + n + "}");
    EXPECT_TRUE(roon_->waitForLine(R"({"command":"play","seq":)" + n + "}"));
    if (ws_) {
      const std::string info = "probe " + n;
      ASSERT_TRUE(ws_->send(R"({"type":"state","state":{"update_info":")" + info + R"("}})")) << ws_->error();
      EXPECT_TRUE(eventually([&] {
        for (const auto& line : controller_->lines())
          if (line.find("connection() received state:") != std::string::npos &&
              line.find(info) != std::string::npos)
            return true;
        return false;
      }));
    }
  }

  // Each case from a peer of its own on the socket at path.
  void sendOnSocket(const char* path, const std::vector<HostileCase>& cases) {
    startController();
    connectPeers();
    for (const auto& c : cases) {
      SCOPED_TRACE(c.name);
      const int before = count(c.logged);
      testsupport::UnixPeer peer(path);
      ASSERT_TRUE(peer.connected());
      peer.write(c.payload);  // fails part way when the server drops the peer first
      ASSERT_TRUE(loggedAgain(c.logged, before));
      if (c.drops) {
        EXPECT_TRUE(peer.waitClosed(5s));
      }
      expectServed();
    }
  }

  std::unique_ptr<testsupport::Broker> broker_;
  std::unique_ptr<testsupport::MqttProbe> probe_;
  std::unique_ptr<testsupport::Process> controller_;
  std::unique_ptr<testsupport::SocketPeer> roon_;
  std::unique_ptr<testsupport::UnixPeer> librespot_;
  std::unique_ptr<testsupport::WsServer> wsServer_;
  std::unique_ptr<testsupport::WsPeer> ws_;
  bool commandRetained_ = false;
  int served_ = 0;
};

}  // namespace

TEST_F(Hostile, RoonSocketPayloads) { sendOnSocket(kRoonSocket, roonCases()); }

TEST_F(Hostile, LibrespotSocketPayloads) { sendOnSocket(kLibrespotSocket, librespotCases()); }

TEST_F(Hostile, CommandTopicPayloads) {
  startController();
  connectPeers();
  for (const auto& c : commandCases()) {
    SCOPED_TRACE(c.name);
    const int before = count(c.logged);
    probe_->publish(kCommandTopic, c.payload);
    ASSERT_TRUE(loggedAgain(c.logged, before));
    if (!c.forwarded.empty()) {
      EXPECT_TRUE(roon_->waitForLine(c.forwarded));
    }
    expectServed();
  }
}

// A retained command reaches the controller at every start: it must start and stay up,
// or a service manager would restart it into the same command for good.
TEST_F(Hostile, RetainedCommandPayloadsAtStart) {
  for (const auto& c : commandCases()) {
    SCOPED_TRACE(c.name);
    commandRetained_ = true;
    probe_->publish(kCommandTopic, c.payload, true);
    startController();
    ASSERT_TRUE(loggedAgain(c.logged, 0));
    connectPeers();
    expectServed();
    stopController();
  }
}

TEST_F(Hostile, WebApiMessages) {
  if (testsupport::portOpen(kApiPort)) GTEST_SKIP() << "port " << kApiPort << " is taken";
  wsServer_ = std::make_unique<testsupport::WsServer>(kApiPort);
  startController({{"GO_ENV", "staging"}});
  connectPeers();
  acceptLink();
  for (const auto& c : webApiCases()) {
    SCOPED_TRACE(c.name);
    const int before = count(c.logged);
    ws_->send(c.payload);  // fails part way when the link gives up on the message first
    ASSERT_TRUE(loggedAgain(c.logged, before));
    if (c.drops) acceptLink();
    expectServed();
  }
}

// The Roon extension sends its keep-alive every 0.5 to 1.5 s while remote controls send
// 8 KB commands at 5 per second and a second Roon peer never reads: that peer is dropped
// once its socket is full, the extension receives every command and keeps its session.
TEST_F(Hostile, StuckRoonPeerBesideTheExtension) {
  constexpr int kCommands = 100;
  constexpr auto kCommandInterval = 200ms;
  startController();
  testsupport::SocketPeer extension(kRoonSocket);
  std::mutex sentMu;
  std::condition_variable stop;
  bool stopping = false;
  std::vector<Clock::time_point> keepAlivesSent;
  std::thread keepAlive([&] {
    std::mt19937 random(12);
    std::uniform_int_distribution<int> period(500, 1500);
    std::unique_lock lock(sentMu);
    while (!stopping) {
      keepAlivesSent.push_back(Clock::now());
      extension.send(kKeepAlive);
      stop.wait_for(lock, std::chrono::milliseconds(period(random)), [&] { return stopping; });
    }
  });
  struct StopKeepAlive {
    std::mutex& mu;
    std::condition_variable& cv;
    bool& stopping;
    std::thread& task;
    ~StopKeepAlive() {
      {
        std::lock_guard lock(mu);
        stopping = true;
      }
      cv.notify_all();
      task.join();
    }
  } stopKeepAlive{sentMu, stop, stopping, keepAlive};
  ASSERT_TRUE(commandsReach(extension));
  // Lines of the proof come before the commands.
  const std::size_t ready = extension.lines().size();

  testsupport::UnixPeer stuck(kRoonSocket);
  ASSERT_TRUE(stuck.connected());
  ASSERT_TRUE(eventually([&] { return count("serve() connection accepted!") >= 2; }));

  const std::string pad(8000, 'x');
  std::vector<std::string> commands;
  std::vector<Clock::time_point> published;
  const auto start = Clock::now();
  for (int i = 0; i < kCommands; ++i) {
    std::this_thread::sleep_until(start + i * kCommandInterval);
    commands.push_back(R"({"command":"play","pad":")" + pad + R"(","seq":)" + std::to_string(i) + "}");
    published.push_back(Clock::now());
    probe_->publish(kCommandTopic, commands.back());
  }
  ASSERT_TRUE(extension.waitForCount(ready + kCommands, 15s)) << extension.lines().size() - ready << " commands arrived";

  // The extension: every command once, whole and in order; never dropped.
  auto lines = extension.lines();
  lines.erase(lines.begin(), lines.begin() + static_cast<std::ptrdiff_t>(ready));
  EXPECT_EQ(lines, commands);
  EXPECT_FALSE(extension.closedByServer());
  EXPECT_EQ(count("startKeepAliveTimer() time out!"), 0);

  // The stuck peer: dropped after one timed-out write; what it received is whole
  // commands in order, then at most the start of the next one, then the end.
  EXPECT_EQ(count("Send(): write: Connection timed out"), 1);
  auto received = readToEnd(stuck.fd(), 10s);
  ASSERT_TRUE(received) << "the stuck peer was not dropped";
  std::size_t whole = 0, at = 0;
  for (std::size_t nl; (nl = received->find('\n', at)) != std::string::npos; at = nl + 1, ++whole) {
    ASSERT_LT(whole, commands.size());
    ASSERT_EQ(received->substr(at, nl - at), commands[whole]) << "line " << whole;
  }
  ASSERT_LT(whole, commands.size()) << "the stuck peer took every command";
  EXPECT_TRUE(commands[whole].starts_with(received->substr(at))) << "bytes after the last whole command";

  // Figures: how long the extension waited while the stuck peer held up a write.
  auto arrivals = extension.arrivals();
  arrivals.erase(arrivals.begin(), arrivals.begin() + static_cast<std::ptrdiff_t>(ready));
  std::vector<double> latency;
  for (std::size_t i = 0; i < arrivals.size() && i < published.size(); ++i)
    latency.push_back(ms(arrivals[i] - published[i]));
  std::vector<double> sorted = latency;
  std::sort(sorted.begin(), sorted.end());
  // Keep-alive handling: each one's delay from its sending, less the smallest such delay
  // (the log's clock and the test's share no origin).
  std::vector<double> handled;
  for (const auto& line : controller_->lines())
    if (line.find("DEBUG roon] parser() 'tolvane-keep-alive' msg") != std::string::npos)
      handled.push_back(secondsOf(line) * 1000);
  std::vector<Clock::time_point> sent;
  {
    std::lock_guard lock(sentMu);
    sent = keepAlivesSent;
  }
  const std::size_t pairs = std::min(handled.size(), sent.size());
  ASSERT_GE(pairs, 10u);
  std::vector<double> delay;
  for (std::size_t i = 0; i < pairs; ++i) delay.push_back(handled[i] - ms(sent[i] - sent[0]));
  const double fastest = *std::min_element(delay.begin(), delay.end());
  double extraWait = 0, handledGap = 0, sentGap = 0;
  for (std::size_t i = 0; i < pairs; ++i) {
    extraWait = std::max(extraWait, delay[i] - fastest);
    if (i > 0) {
      handledGap = std::max(handledGap, handled[i] - handled[i - 1]);
      sentGap = std::max(sentGap, ms(sent[i] - sent[i - 1]));
    }
  }
  std::printf(
      "stuck peer: took %zu whole commands (+%zu bytes) before it was dropped\n"
      "command latency to the extension: median %.1f ms, max %.1f ms (command %zu)\n"
      "keep-alive: %zu handled, longest extra wait %.1f ms, longest gap handled %.1f ms (sent %.1f ms)\n",
      whole, received->size() - at, sorted[sorted.size() / 2], sorted.back(),
      static_cast<std::size_t>(std::max_element(latency.begin(), latency.end()) - latency.begin()), pairs,
      extraWait, handledGap, sentGap);
  // The keep-alive deadline is 2 s: no handling gap may come near it.
  EXPECT_LT(handledGap, 1900);
  EXPECT_LT(sorted.back(), 2000);
}

// A command larger than a stuck peer's socket takes is cut there: the peer is dropped,
// so that the next command can never be glued onto the cut line.
TEST_F(Hostile, CutLineIsNeverContinued) {
  startController();
  connectPeers();
  testsupport::UnixPeer stuck(kRoonSocket);
  ASSERT_TRUE(stuck.connected());
  ASSERT_TRUE(eventually([&] { return count("serve() connection accepted!") >= 3; }));

  const std::string large = R"({"command":"play","pad":")" + std::string(600 * 1024, 'x') + R"("})";
  const std::string next = R"({"command":"stop"})";
  probe_->publish(kCommandTopic, large);
  probe_->publish(kCommandTopic, next);
  EXPECT_TRUE(roon_->waitForLine(large));
  EXPECT_TRUE(roon_->waitForLine(next));

  auto received = readToEnd(stuck.fd(), 10s);
  ASSERT_TRUE(received) << "the stuck peer was not dropped";
  EXPECT_LT(received->size(), large.size());
  EXPECT_TRUE(large.starts_with(*received)) << "the stuck peer received more than the start of the large command";
  EXPECT_EQ(count("Send(): write: Connection timed out"), 1);
  std::printf("the stuck peer took %zu of the %zu bytes before it was dropped\n", received->size(), large.size() + 1);
  expectServed();
}

// The largest value a socket accepts, in the shape that costs the most memory once parsed.
TEST_F(Hostile, PeakMemoryOfTheLargestAcceptedValue) {
  startController();
  testsupport::UnixPeer librespot(kLibrespotSocket);
  ASSERT_TRUE(librespot.connected());
  ASSERT_TRUE(eventually([&] { return count("serve() connection accepted!") >= 1; }));
  const long baseline = statusKb(controller_->pid(), "VmHWM");

  std::string value = R"({"a":[)";
  while (value.size() + 5 <= codec::kMaxValueBytes) value += "1,";
  value += "1]}";
  ASSERT_LE(value.size(), codec::kMaxValueBytes);
  ASSERT_TRUE(librespot.write(value));
  ASSERT_TRUE(loggedAgain("parser() unknown message type: a", 0));
  const long peak = statusKb(controller_->pid(), "VmHWM");
  const long resident = statusKb(controller_->pid(), "VmRSS");
  std::printf("value of %zu bytes: VmHWM %ld kB after start, %ld kB after the value (+%ld kB); VmRSS now %ld kB\n",
              value.size(), baseline, peak, peak - baseline, resident);

  // Accepted: the connection serves the next event.
  ASSERT_TRUE(librespot.write(R"({"track_changed":{"common_metadata_fields":{"name":"After","duration_ms":"1"}}})"));
  EXPECT_TRUE(probe_->waitFor(kRoot + "spotify/nowPlaying/song", "After"));
#if !defined(__SANITIZE_ADDRESS__) && !defined(__SANITIZE_THREAD__)
  // About 24 bytes of parsed value per byte of text, and the log's text form of it.
  EXPECT_LT(peak - baseline, 64 * 1024);
#endif
}

// Without the hand-over of signals nothing could ever stop the process in order: it
// says so, stops at once and exits with a failure, so that the service manager starts
// it again.
TEST_F(Hostile, NoSignalHandOverExitsWithFailure) {
#if defined(__SANITIZE_ADDRESS__)
  GTEST_SKIP() << "UBSan checks the type of an object through a pipe of its own: a limit that leaves no room "
                  "for the controller's pipe leaves none for that one either, and the build fails every check "
                  "from its first virtual call, before main()";
#endif
  // Standard input, output and error leave one descriptor: too few for a pipe.
  controller_ = launch({}, 4);
  auto status = controller_->waitExit(15s);
  ASSERT_TRUE(status) << controller_->output();
  EXPECT_TRUE(WIFEXITED(*status)) << controller_->output();
  EXPECT_EQ(WEXITSTATUS(*status), 1) << controller_->output();
  auto lines = controller_->lines();
  EXPECT_EQ(count("ERROR application] MainLoop() cannot receive signals: pipe: Too many open files"), 1);
  ASSERT_GE(lines.size(), 3u);
  EXPECT_NE(lines[lines.size() - 3].find("We're DONE!!!"), std::string::npos);
  EXPECT_EQ(lines.back(), "--- SHUTTING DOWN ---");
  controller_.reset();
}
