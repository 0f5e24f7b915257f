// The controller's benchmark: how close its publishing comes to the broker's serial
// rate, what a Roon keep-alive costs over an unchanged model of 50 zones, its peak
// memory next to a bare client of the same MQTT library, and whether the CPU cost of a
// peer that comes and goes stays flat when many do so at once. scripts/bench.sh builds
// and runs it with a broker on localhost:1883 and the socket directory in place.
#include <mqtt/async_client.h>
#include <signal.h>
#include <time.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cerrno>
#include <cstdio>
#include <cstring>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <nlohmann/json.hpp>
#include <optional>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

#include "support/measure.h"
#include "support/process.h"
#include "support/unix_peer.h"
#include "support/wait.h"

namespace bench {
namespace {

using Clock = std::chrono::steady_clock;
using testsupport::statusField;
using namespace std::chrono_literals;
using nlohmann::json;

// The controller's fixed endpoints.
constexpr const char* kBroker = "tcp://localhost:1883";
constexpr const char* kRoonSocket = "/tmp/.tolvane/controller/roon.sock";
constexpr const char* kLibrespotSocket = "/tmp/.tolvane/controller/librespot.sock";
const std::string kPrefix = "Tolvane/Controller/";
const std::string kSpotifyPosition = kPrefix + "remote_control/v4/spotify/nowPlaying/seekPosition";
// The raw rate's own topic, outside the controller's tree.
const std::string kRawTopic = "tolvane-bench/raw";

constexpr int kQos = 1;
constexpr int kRounds = 5;
constexpr int kWarmUp = 500;
constexpr int kPublishes = 5000;
constexpr int kZones = 50;
constexpr int kKeepAlives = 20000;
// The bridge drops a Roon peer that stays silent for 2 s.
constexpr auto kKeepAlivePeriod = 500ms;
constexpr auto kStartTimeout = 15s;
constexpr auto kStepTimeout = 60s;

// Peers that connect, send one object and leave at once: a large crowd, and a small
// one whose batches add up to the same number of peers per round.
constexpr int kCrowd = 400;
constexpr int kSmallCrowd = 50;

constexpr double kTargetRateRatio = 0.9;
constexpr double kTargetKeepAliveMicros = 100.0;
// The controller's own anonymous memory is about 1 MB over a bare client of the same
// MQTT library; the rest of the gap is the code of what the controller has to do: Beast
// and Asio for the web-API link, nlohmann's JSON and our own.
constexpr double kTargetMemoryRatio = 1.35;
constexpr double kTargetCrowdRatio = 2.0;

double seconds(Clock::duration d) { return std::chrono::duration<double>(d).count(); }

double median(std::vector<double> v) {
  std::sort(v.begin(), v.end());
  return v[v.size() / 2];
}

std::string range(const std::vector<double>& v, const char* format) {
  auto [lo, hi] = std::minmax_element(v.begin(), v.end());
  char buf[96];
  std::snprintf(buf, sizeof buf, format, *lo, *hi);
  return buf;
}

// Where the resident memory is now: anonymous (heap, stacks) or file-backed (code of
// the program and its libraries), and how many threads there are.
std::string memoryDetail(pid_t pid) {
  return "now VmRSS " + std::to_string(statusField(pid, "VmRSS")) + " kB = RssAnon " +
         std::to_string(statusField(pid, "RssAnon")) + " + RssFile " + std::to_string(statusField(pid, "RssFile")) +
         " + RssShmem " + std::to_string(statusField(pid, "RssShmem")) + "; " +
         std::to_string(statusField(pid, "Threads")) + " threads";
}

// User plus system CPU time of a process so far, exited threads included, to the
// nanosecond (the clock ticks of /proc/PID/stat are too coarse for small batches).
double cpuSeconds(pid_t pid) {
  clockid_t clock{};
  timespec ts{};
  if (::clock_getcpuclockid(pid, &clock) != 0 || ::clock_gettime(clock, &ts) != 0)
    throw std::runtime_error("cannot read the controller's CPU clock");
  return static_cast<double>(ts.tv_sec) + static_cast<double>(ts.tv_nsec) * 1e-9;
}

// A subscriber at the broker that keeps, per topic, the number of messages, the last
// payload and when it arrived.
class Watcher {
 public:
  explicit Watcher(const std::vector<std::string>& filters) : client_(kBroker, "tolvane-bench-watcher") {
    client_.set_message_callback([this](mqtt::const_message_ptr m) {
      auto now = Clock::now();
      std::lock_guard lock(mu_);
      auto& t = topics_[m->get_topic()];
      ++t.count;
      t.payload = m->to_string();
      t.at = now;
      changed_.notify_all();
    });
    client_.connect(mqtt::connect_options_builder().clean_session(true).finalize())->wait();
    for (const auto& f : filters) client_.subscribe(f, kQos)->wait();
  }

  ~Watcher() {
    try {
      client_.disconnect()->wait();
    } catch (const mqtt::exception&) {
    }
  }

  // When topic last received payload, if that was after since and within the timeout.
  std::optional<Clock::time_point> waitFor(const std::string& topic, const std::string& payload,
                                           Clock::time_point since,
                                           std::chrono::milliseconds timeout = kStepTimeout) {
    std::unique_lock lock(mu_);
    bool seen = changed_.wait_for(lock, timeout, [&] {
      auto it = topics_.find(topic);
      return it != topics_.end() && it->second.payload == payload && it->second.at >= since;
    });
    if (!seen) return std::nullopt;
    return topics_[topic].at;
  }

  long count(const std::string& topic) {
    std::lock_guard lock(mu_);
    return topics_[topic].count;
  }

 private:
  struct Topic {
    long count = 0;
    std::string payload;
    Clock::time_point at;
  };
  mqtt::async_client client_;
  std::mutex mu_;
  std::condition_variable changed_;
  std::map<std::string, Topic> topics_;
};

// A peer of one of the controller's sockets. Writes are whole (never interleaved);
// whatever the controller sends back is read and dropped; a Roon peer also sends a
// keep-alive every kKeepAlivePeriod.
class Peer {
 public:
  Peer(const std::string& path, bool keepAlive) : socket_(path) {
    if (!socket_.connected()) return;
    drainer_ = std::thread([this] {
      while (!stop_) socket_.readLine(100ms);
    });
    if (keepAlive) {
      keeper_ = std::thread([this] {
        std::unique_lock lock(stopLock_);
        while (!stopped_.wait_for(lock, kKeepAlivePeriod, [&] { return stop_.load(); })) {
          write("{\"tolvane-keep-alive\":{}}\n");
        }
      });
    }
  }

  ~Peer() {
    {
      std::lock_guard lock(stopLock_);
      stop_ = true;
      stopped_.notify_all();
    }
    if (keeper_.joinable()) keeper_.join();
    if (drainer_.joinable()) drainer_.join();
  }

  bool connected() const { return socket_.connected(); }

  bool write(const std::string& bytes) {
    std::lock_guard lock(writeLock_);
    return socket_.write(bytes);
  }

 private:
  testsupport::UnixPeer socket_;
  std::mutex writeLock_;
  std::mutex stopLock_;
  std::condition_variable stopped_;
  std::atomic<bool> stop_{false};
  std::thread drainer_;
  std::thread keeper_;
};

std::unique_ptr<Peer> connectPeer(const std::string& path, bool keepAlive) {
  std::unique_ptr<Peer> peer;
  testsupport::eventually(
      [&] {
        peer = std::make_unique<Peer>(path, keepAlive);
        return peer->connected();
      },
      kStartTimeout, 100ms);
  if (!peer->connected()) peer.reset();
  return peer;
}

// ---- The Roon extension's side: a core, 50 zones with one output each, 50 outputs.

std::string zoneId(int i) {
  char buf[32];
  std::snprintf(buf, sizeof buf, "1601bench%02d", i);
  return buf;
}

std::string zonePosition(int i) { return kPrefix + "remote_control/v4/roon/Zones/" + zoneId(i) + "/nowPlaying/seekPosition"; }

json volume(int i) {
  return {{"type", "number"}, {"min", 0}, {"max", 100},        {"value", 20 + i % 60},   {"step", 1},
          {"is_muted", false}, {"hard_limit_min", 0}, {"hard_limit_max", 100}, {"soft_limit", 100}};
}

json sourceControls(int i) {
  return json::array({{{"control_key", "1"},
                       {"display_name", "Output " + std::to_string(i)},
                       {"status", "selected"},
                       {"supports_standby", false}}});
}

json output(int i) {
  return {{"output_id", "17bench" + std::to_string(i)},
          {"zone_id", zoneId(i)},
          {"can_group_with_output_ids", json::array({"17bench" + std::to_string(i)})},
          {"display_name", "Output " + std::to_string(i)},
          {"volume", volume(i)},
          {"source_controls", sourceControls(i)}};
}

json zone(int i) {
  std::string n = std::to_string(i);
  return {{"zone_id", zoneId(i)},
          {"display_name", "Zone " + n},
          {"outputs", json::array({output(i)})},
          {"state", "playing"},
          {"is_next_allowed", true},
          {"is_previous_allowed", true},
          {"is_pause_allowed", true},
          {"is_play_allowed", false},
          {"is_seek_allowed", true},
          {"queue_items_remaining", 12},
          {"queue_time_remaining", 2400},
          {"settings", {{"auto_radio", true}, {"loop", "disabled"}, {"shuffle", false}}},
          {"now_playing",
           {{"seek_position", 1},
            {"length", 240},
            {"one_line", {{"line1", "Song " + n + " - Artist " + n}}},
            {"two_line", {{"line1", "Song " + n}, {"line2", "Artist " + n}}},
            {"three_line", {{"line1", "Song " + n}, {"line2", "Artist " + n}, {"line3", "Album " + n}}},
            {"image_key", "image-key-of-zone-" + n},
            {"artist_image_keys", json::array({"artist-image-" + n})}}}};
}

std::string roonModel() {
  json zones = json::array();
  json outputs = json::array();
  for (int i = 0; i < kZones; ++i) {
    zones.push_back(zone(i));
    outputs.push_back(output(i));
  }
  json paired = {{"display_name", "Bench Core"}, {"version", "2.0 (build 1)"}, {"url", "http://127.0.0.1:9330"}};
  return json{{"tolvane-roon-paired", paired}}.dump() + "\n" + json{{"zones", zones}}.dump() + "\n" +
         json{{"outputs", outputs}}.dump() + "\n";
}

// Moves zone 0's seek position: one changed topic, the sign that every object before
// it has been handled.
std::string roonSeek(int position) {
  json entry = {{"zone_id", zoneId(0)}, {"queue_time_remaining", 2400}, {"seek_position", position}};
  return json{{"zones_seek_changed", json::array({entry})}}.dump() + "\n";
}

// librespot's side: "seeked" moves the published position without starting the ticker.
std::string seekedEvents(int first, int n) {
  std::string out;
  for (int p = first; p < first + n; ++p) {
    out += R"({"seeked":{"track_id":"spotify:track:6rqhFgbbKwnb9MLmUQDhG6","position_ms":")" +
           std::to_string(p) + "\"}}\n";
  }
  return out;
}

// ---- The measurements.

struct Verdict {
  bool measured = false;
  bool met = false;
};

void printVerdict(const char* figure, const char* target, bool met) {
  std::printf("    %-44s target %-10s %s\n", figure, target, met ? "MET" : "NOT MET");
}

// Serial QoS-1 retained publishes, each waited for before the next, until the watcher
// has the last one: events per second.
double rawRound(mqtt::async_client& publisher, Watcher& watcher, int base, int n) {
  auto start = Clock::now();
  for (int i = 1; i <= n; ++i) {
    std::string text = std::to_string(base + i);
    publisher.publish(kRawTopic, text.data(), text.size(), kQos, true)->wait();
  }
  auto acknowledged = Clock::now();
  auto seen = watcher.waitFor(kRawTopic, std::to_string(base + n), start);
  if (!seen) throw std::runtime_error("the watcher missed the raw publishes");
  return n / seconds(std::max(acknowledged, *seen) - start);
}

// n "seeked" events written to the librespot socket until the watcher has the last
// position: events per second, and how many position messages arrived.
std::pair<double, long> controllerRound(Peer& librespot, Watcher& watcher, int base, int n) {
  std::string events = seekedEvents(base + 1, n);
  long before = watcher.count(kSpotifyPosition);
  auto start = Clock::now();
  if (!librespot.write(events)) throw std::runtime_error("writing to the librespot socket failed");
  auto seen = watcher.waitFor(kSpotifyPosition, std::to_string(base + n), start);
  if (!seen) throw std::runtime_error("the controller did not publish the last position");
  return {n / seconds(*seen - start), watcher.count(kSpotifyPosition) - before};
}

Verdict measureRate(Peer* librespot, Watcher& watcher) {
  std::printf("\n(a) librespot events to acknowledged publishes at the broker\n");
  std::printf(
      "    %d \"seeked\" events per round, each with a new position_ms, written at once to\n"
      "    librespot.sock; timed until a subscriber at the broker has the last position on\n"
      "    .../spotify/nowPlaying/seekPosition. Beside it, in the same rounds: %d serial QoS-1\n"
      "    retained publishes (Paho async_client, publish, wait for the token, next) to the\n"
      "    same broker, timed the same way. Median of %d rounds after %d warm-up messages.\n",
      kPublishes, kPublishes, kRounds, kWarmUp);
  mqtt::async_client publisher(kBroker, "tolvane-bench-raw");
  publisher.connect(mqtt::connect_options_builder().clean_session(true).finalize())->wait();
  rawRound(publisher, watcher, 0, kWarmUp);
  if (librespot != nullptr) controllerRound(*librespot, watcher, 0, kWarmUp);

  std::vector<double> raw, controller;
  long lost = 0;
  for (int round = 1; round <= kRounds; ++round) {
    int base = round * 100000;
    raw.push_back(rawRound(publisher, watcher, base, kPublishes));
    if (librespot == nullptr) continue;
    auto [rate, messages] = controllerRound(*librespot, watcher, base, kPublishes);
    controller.push_back(rate);
    lost += kPublishes - messages;
  }
  std::string empty;
  publisher.publish(kRawTopic, empty.data(), 0, kQos, true)->wait();
  publisher.disconnect()->wait();

  std::printf("    raw serial publishes:   %8.0f /s  (%s)\n", median(raw), range(raw, "%.0f..%.0f").c_str());
  if (librespot == nullptr) {
    std::printf("    NOT MEASURED: the controller opened no %s\n", kLibrespotSocket);
    return {};
  }
  double ratio = median(controller) / median(raw);
  std::printf("    controller:             %8.0f events/s  (%s)\n", median(controller),
              range(controller, "%.0f..%.0f").c_str());
  if (lost != 0) std::printf("    position messages missing at the broker: %ld\n", lost);
  char figure[64];
  std::snprintf(figure, sizeof figure, "ratio controller/raw %.2f", ratio);
  printVerdict(figure, ">= 0.90", ratio >= kTargetRateRatio);
  return {true, ratio >= kTargetRateRatio};
}

Verdict measureKeepAlive(Peer* roon, Watcher& watcher, pid_t controller) {
  std::printf("\n(b) one Roon keep-alive over an unchanged model of %d zones\n", kZones);
  std::printf(
      "    Through the real controller: %d {\"tolvane-keep-alive\":{}} objects per round,\n"
      "    written at once to roon.sock, then one zones_seek_changed that moves one zone's\n"
      "    position; timed until a subscriber at the broker has that position (the socket's\n"
      "    reader handles objects in order), divided by the number of keep-alives. The\n"
      "    controller's CPU time (all threads) over the same window is shown beside it.\n"
      "    Median of %d rounds.\n",
      kKeepAlives, kRounds);
  if (roon == nullptr) {
    std::printf("    NOT MEASURED: the controller opened no %s\n", kRoonSocket);
    return {};
  }
  std::string keepAlives;
  for (int i = 0; i < kKeepAlives; ++i) keepAlives += "{\"tolvane-keep-alive\":{}}\n";

  std::vector<double> wall, cpu;
  for (int round = 1; round <= kRounds; ++round) {
    int position = 1000 + round;
    double cpuBefore = cpuSeconds(controller);
    auto start = Clock::now();
    if (!roon->write(keepAlives + roonSeek(position))) throw std::runtime_error("writing to the Roon socket failed");
    auto seen = watcher.waitFor(zonePosition(0), std::to_string(position), start);
    if (!seen) throw std::runtime_error("the controller did not publish the zone's new position");
    wall.push_back(seconds(*seen - start) / kKeepAlives * 1e6);
    cpu.push_back((cpuSeconds(controller) - cpuBefore) / kKeepAlives * 1e6);
  }
  std::printf("    wall time per keep-alive:  %7.1f us  (%s)\n", median(wall), range(wall, "%.1f..%.1f").c_str());
  std::printf("    CPU time per keep-alive:   %7.1f us  (%s)\n", median(cpu), range(cpu, "%.1f..%.1f").c_str());
  bool met = median(wall) < kTargetKeepAliveMicros;
  char figure[64];
  std::snprintf(figure, sizeof figure, "%.1f us per keep-alive", median(wall));
  printVerdict(figure, "< 100 us", met);
  return {true, met};
}

Verdict measureMemory(pid_t controller, bool bothPeers) {
  std::printf("\n(c) peak resident memory (VmHWM)\n");
  std::printf(
      "    The controller at the end of the run (%s), next to a bare Paho\n"
      "    async_client process that only connects to the same broker and subscribes.\n",
      bothPeers ? "both peers connected, 50 zones" : "NOT both peers connected");
  long controllerKb = statusField(controller, "VmHWM");
  std::string controllerDetail = memoryDetail(controller);
  testsupport::Process bare(TOLVANE_BENCH_BARE_CLIENT_BIN);
  if (!bare.waitFor("ready", kStartTimeout)) throw std::runtime_error("the bare client did not get ready");
  long bareKb = statusField(bare.pid(), "VmHWM");
  std::string bareDetail = memoryDetail(bare.pid());
  bare.signal(SIGTERM);
  bare.waitExit(kStartTimeout);

  double ratio = static_cast<double>(controllerKb) / static_cast<double>(bareKb);
  std::printf("    controller:   VmHWM %6ld kB  (%s)\n", controllerKb, controllerDetail.c_str());
  std::printf("    bare client:  VmHWM %6ld kB  (%s)\n", bareKb, bareDetail.c_str());
  char figure[64];
  std::snprintf(figure, sizeof figure, "ratio controller/bare %.3f", ratio);
  printVerdict(figure, "<= 1.35", ratio <= kTargetMemoryRatio);
  return {bothPeers, ratio <= kTargetMemoryRatio};
}

// One batch of n peers: all connect and the controller starts a reader for each; then
// each in turn sends one object and leaves at once. Timed until every reader has
// ended (the controller's thread count is back where it was): CPU and wall seconds.
std::pair<double, double> crowdBatch(pid_t controller, int n) {
  const long threads = statusField(controller, "Threads");
  std::vector<std::unique_ptr<testsupport::UnixPeer>> peers;
  peers.reserve(static_cast<std::size_t>(n));
  const double cpuBefore = cpuSeconds(controller);
  const auto start = Clock::now();
  for (int i = 0; i < n; ++i) {
    peers.push_back(std::make_unique<testsupport::UnixPeer>(kLibrespotSocket));
    if (!peers.back()->connected())
      throw std::runtime_error(std::string("a crowd peer could not connect: ") + std::strerror(errno));
  }
  if (!testsupport::eventually([&] { return statusField(controller, "Threads") >= threads + n; }, kStepTimeout, 1ms))
    throw std::runtime_error("the controller did not start a reader for every crowd peer");
  // The same position every time: the controller parses and applies it, and publishes
  // at most once.
  const std::string object = seekedEvents(7, 1);
  for (auto& peer : peers) {
    if (!peer->write(object)) throw std::runtime_error("a crowd peer could not write");
    peer->close();
  }
  if (!testsupport::eventually([&] { return statusField(controller, "Threads") <= threads; }, kStepTimeout, 1ms))
    throw std::runtime_error("the controller's readers of the crowd did not end");
  return {cpuSeconds(controller) - cpuBefore, seconds(Clock::now() - start)};
}

// CPU milliseconds per peer over batches of n that add up to kCrowd peers, and the
// wall milliseconds per batch.
std::pair<double, double> crowdRound(pid_t controller, int n) {
  double cpu = 0, wall = 0;
  const int batches = kCrowd / n;
  for (int b = 0; b < batches; ++b) {
    auto [c, w] = crowdBatch(controller, n);
    cpu += c;
    wall += w;
  }
  return {cpu * 1e3 / kCrowd, wall * 1e3 / batches};
}

Verdict measureCrowd(pid_t controller, bool librespot) {
  std::printf("\n(d) peers that connect, send one object and leave at once\n");
  std::printf(
      "    Per round: one batch of %d peers of librespot.sock and %d batches of %d, in turn.\n"
      "    A batch: every peer connects and the controller starts its reader; then each\n"
      "    sends one \"seeked\" object (the same position every time) and closes at once;\n"
      "    timed until all the batch's readers have ended. The controller's CPU time (all\n"
      "    threads) per peer, %d peers against %d. Median of %d rounds after one warm-up.\n",
      kCrowd, kCrowd / kSmallCrowd, kSmallCrowd, kCrowd, kSmallCrowd, kRounds);
  if (!librespot) {
    std::printf("    NOT MEASURED: the controller opened no %s\n", kLibrespotSocket);
    return {};
  }
  crowdRound(controller, kSmallCrowd);
  crowdRound(controller, kCrowd);
  std::vector<double> cpuSmall, cpuLarge, wallSmall, wallLarge;
  for (int round = 1; round <= kRounds; ++round) {
    auto [cs, ws] = crowdRound(controller, kSmallCrowd);
    auto [cl, wl] = crowdRound(controller, kCrowd);
    cpuSmall.push_back(cs);
    wallSmall.push_back(ws);
    cpuLarge.push_back(cl);
    wallLarge.push_back(wl);
  }
  std::printf("    %3d at once: CPU %7.3f ms per peer  (%s), wall %7.1f ms per batch\n", kSmallCrowd,
              median(cpuSmall), range(cpuSmall, "%.3f..%.3f").c_str(), median(wallSmall));
  std::printf("    %3d at once: CPU %7.3f ms per peer  (%s), wall %7.1f ms per batch\n", kCrowd, median(cpuLarge),
              range(cpuLarge, "%.3f..%.3f").c_str(), median(wallLarge));
  double ratio = median(cpuLarge) / median(cpuSmall);
  char figure[64];
  std::snprintf(figure, sizeof figure, "ratio per peer %d/%d %.2f", kCrowd, kSmallCrowd, ratio);
  printVerdict(figure, "<= 2.00", ratio <= kTargetCrowdRatio);
  return {true, ratio <= kTargetCrowdRatio};
}

int run() {
  std::printf("tolvane-controller benchmark: broker %s, controller %s\n", kBroker, TOLVANE_CONTROLLER_BIN);
  std::fflush(stdout);
  Watcher watcher({kRawTopic, kSpotifyPosition, zonePosition(0)});

  // Debug lines and the web-API link stay off, as in service.
  testsupport::Process controller(TOLVANE_CONTROLLER_BIN, {{"GO_DEBUG", std::nullopt}, {"GO_ENV", std::nullopt}});
  if (!controller.waitFor("connectHandler() connected!", kStartTimeout)) {
    std::printf("the controller did not connect to the broker:\n%s", controller.output().c_str());
    return 1;
  }

  auto roon = connectPeer(kRoonSocket, true);
  if (roon) {
    // The model in place and published before anything is timed.
    auto start = Clock::now();
    if (!roon->write(roonModel() + roonSeek(1000)) || !watcher.waitFor(zonePosition(0), "1000", start)) {
      std::printf("the controller did not publish the Roon model\n");
      return 1;
    }
  }
  auto librespot = connectPeer(kLibrespotSocket, false);

  std::vector<Verdict> verdicts;
  verdicts.push_back(measureRate(librespot.get(), watcher));
  verdicts.push_back(measureKeepAlive(roon.get(), watcher, controller.pid()));
  verdicts.push_back(measureMemory(controller.pid(), roon && librespot));
  // After the memory: a crowd's reader stacks would raise the peak.
  verdicts.push_back(measureCrowd(controller.pid(), librespot != nullptr));

  roon.reset();
  librespot.reset();
  controller.signal(SIGTERM);
  controller.waitExit(kStartTimeout);

  auto measured = std::count_if(verdicts.begin(), verdicts.end(), [](const Verdict& v) { return v.measured; });
  auto met = std::count_if(verdicts.begin(), verdicts.end(), [](const Verdict& v) { return v.measured && v.met; });
  std::printf("\nSummary: %ld of %zu figures measured, %ld of them meet their target.\n", measured,
              verdicts.size(), met);
  return measured == static_cast<long>(verdicts.size()) ? 0 : 1;
}

}  // namespace
}  // namespace bench

int main() {
  // Line by line, so that a pipe or a file shows each figure as it comes.
  std::setvbuf(stdout, nullptr, _IOLBF, 0);
  try {
    return bench::run();
  } catch (const std::exception& e) {
    std::fprintf(stderr, "benchmark failed: %s\n", e.what());
    return 1;
  }
}
