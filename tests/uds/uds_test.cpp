#include "uds/uds.h"

#include <limits>

#include "common/codec/codec.h"
#include "uds/internal.h"

#include <gtest/gtest.h>
#include <fcntl.h>
#include <linux/sockios.h>
#include <poll.h>
#include <sys/ioctl.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <condition_variable>
#include <cstdio>
#include <cstring>
#include <deque>
#include <filesystem>
#include <fstream>
#include <mutex>
#include <regex>
#include <set>
#include <thread>

#include "common/application/application.h"
#include "common/logger/format.h"
#include "common/runtime/runtime.h"
#include "common/signals/signals.h"
#include "support/log_capture.h"
#include "support/unix_peer.h"
#include "support/wait.h"
#include "support/frame.h"

using nlohmann::json;
using testsupport::eventually;
using testsupport::UnixPeer;
using namespace std::chrono_literals;

namespace {

// What the two callbacks were told.
struct Recorder {
  std::mutex mu;
  std::vector<json> objects;
  int connected = 0;
  int disconnected = 0;

  uds::ParserFunc parser() {
    return [this](json object) {
      std::lock_guard lock(mu);
      objects.push_back(std::move(object));
    };
  }
  uds::ConnectionFunc connection() {
    return [this](bool up) {
      std::lock_guard lock(mu);
      (up ? connected : disconnected)++;
    };
  }
  std::size_t count() {
    std::lock_guard lock(mu);
    return objects.size();
  }
  std::vector<json> take() {
    std::lock_guard lock(mu);
    return std::exchange(objects, {});
  }
  int ups() {
    std::lock_guard lock(mu);
    return connected;
  }
  int downs() {
    std::lock_guard lock(mu);
    return disconnected;
  }
};

// Holds whoever passes until it is opened.
class Gate {
 public:
  void pass() {
    std::unique_lock lock(mu_);
    cv_.wait(lock, [&] { return open_; });
  }
  void open() {
    {
      std::lock_guard lock(mu_);
      open_ = true;
    }
    cv_.notify_all();
  }

 private:
  std::mutex mu_;
  std::condition_variable cv_;
  bool open_ = false;
};

sockaddr_un unixAddress(const std::string& path) {
  sockaddr_un addr{};
  addr.sun_family = AF_UNIX;
  std::memcpy(addr.sun_path, path.c_str(), path.size());
  return addr;
}

// This process's listening socket bound to path, or -1.
int listeningSocketAt(const std::string& path) {
  for (int fd = 0; fd < 1024; ++fd) {
    sockaddr_un addr{};
    socklen_t len = sizeof addr;
    int listening = 0;
    socklen_t optLen = sizeof listening;
    if (::getsockname(fd, reinterpret_cast<sockaddr*>(&addr), &len) == 0 && addr.sun_family == AF_UNIX &&
        path == addr.sun_path && ::getsockopt(fd, SOL_SOCKET, SO_ACCEPTCONN, &listening, &optLen) == 0 &&
        listening != 0)
      return fd;
  }
  return -1;
}

// The sanitizer build's UBSan checks the type behind a call through a pipe of its own
// whenever its cache misses: with no descriptor left, that check fails and ends the
// process, so tests that take every descriptor of the process skip that build.
#if defined(__SANITIZE_ADDRESS__)
constexpr bool kUbsanNeedsDescriptors = true;
#else
constexpr bool kUbsanNeedsDescriptors = false;
#endif

// Takes every free descriptor of this process (copies of fd) until released, so that
// whatever needs one meanwhile, an accept included, fails with EMFILE.
class DescriptorHog {
 public:
  explicit DescriptorHog(int fd) {
    for (int copy; (copy = ::fcntl(fd, F_DUPFD_CLOEXEC, 0)) >= 0;) held_.emplace_back(copy);
    exhausted_ = errno == EMFILE;
  }
  bool exhausted() const { return exhausted_; }
  void release() { held_.clear(); }

 private:
  std::vector<io::Fd> held_;
  bool exhausted_ = false;
};

// A socket made now, connected later: connecting takes no further descriptor.
class LatePeer {
 public:
  LatePeer() : fd_(::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0)) {}
  int fd() const { return fd_.get(); }
  bool connectAndWrite(const std::string& path, const std::string& bytes) {
    const sockaddr_un addr = unixAddress(path);
    return ::connect(fd_.get(), reinterpret_cast<const sockaddr*>(&addr), sizeof addr) == 0 &&
           ::send(fd_.get(), bytes.data(), bytes.size(), MSG_NOSIGNAL) == static_cast<ssize_t>(bytes.size());
  }

 private:
  io::Fd fd_;
};

// Iterative: the framing table nests values 10000 levels deep.
bool allDoubles(const json& root) {
  std::vector<const json*> pending{&root};
  while (!pending.empty()) {
    const json* v = pending.back();
    pending.pop_back();
    if (v->is_number() && !v->is_number_float()) return false;
    if (v->is_structured())
      for (const auto& e : *v) pending.push_back(&e);
  }
  return true;
}

class UdsTest : public ::testing::Test {
 protected:
  void SetUp() override {
    testsupport::initFrame();
    uds::init();
  }
  void TearDown() override { gate.open(); }

  std::shared_ptr<uds::UdsServer> start(uds::ParserFunc parser = nullptr) {
    server = uds::NewServer(path, parser ? parser : rec.parser(), rec.connection());
    return server;
  }

  testsupport::LogCapture cap;
  testsupport::TempDir dir;
  std::string path = dir.file("s.sock");
  Recorder rec;
  // Holds a parser where a test needs a reader busy; always opened at the end.
  Gate gate;
  // Last: destroyed first, while what its readers call still exists.
  std::shared_ptr<uds::UdsServer> server;
};

// --- framing -------------------------------------------------------------

std::string nested(int levels) {
  // An object holding levels - 1 nested arrays: levels in all.
  return "{\"a\":" + std::string(levels - 1, '[') + std::string(levels - 1, ']') + "}";
}

struct FramingCase {
  const char* name;
  std::string input;
  std::vector<std::string> delivered;  // as JSON texts
  bool cleanEnd;
  std::string errorHas = "";
};

std::vector<FramingCase> framingCases() {
  return {
      {"back to back", R"({"a":1}{"b":2})", {R"({"a":1.0})", R"({"b":2.0})"}, true},
      {"whitespace around", " \t\r\n{\"a\":1}\n \t{\"b\":2}\r\n ", {R"({"a":1.0})", R"({"b":2.0})"}, true},
      {"nothing", "", {}, true},
      {"only whitespace", " \n\t", {}, true},
      {"null", "null {\"a\":1}", {"{}", R"({"a":1.0})"}, true},
      {"generic values",
       R"({"s":"x","t":true,"f":false,"n":null,"l":[1,"y",{"z":-2.5e3}],"o":{}})",
       {R"({"s":"x","t":true,"f":false,"n":null,"l":[1.0,"y",{"z":-2500.0}],"o":{}})"},
       true},
      {"later key wins", R"({"a":1,"b":0,"a":2})", {R"({"a":2.0,"b":0.0})"}, true},
      {"array", R"({"a":1}[1])", {R"({"a":1.0})"}, false, "array"},
      {"string", R"({"a":1} "s")", {R"({"a":1.0})"}, false, "string"},
      {"number", R"({"a":1} 12 )", {R"({"a":1.0})"}, false, "number"},
      {"true", "true", {}, false, "boolean"},
      {"false", "false", {}, false, "boolean"},
      {"stray character", R"({"a":1}x)", {R"({"a":1.0})"}, false},
      {"missing comma", R"({"a":1 "b":2})", {}, false},
      {"control character", "{\"a\":\"x\x01y\"}", {}, false},
      {"trailing comma", R"({"a":1,})", {}, false},
      {"huge number", R"({"a":1e400})", {}, false, "406"},
      {"huge negative", R"({"a":[-1e400]})", {}, false, "406"},
      {"tiny number", R"({"a":1e-400,"b":-1e-400})", {R"({"a":0.0,"b":0.0})"}, true},
      {"17 digits", R"({"a":12345678901234567})", {R"({"a":12345678901234568.0})"}, true},
      {"beyond 2^53", R"({"a":9007199254740993,"b":-9007199254740993})",
       {R"({"a":9007199254740992.0,"b":-9007199254740992.0})"}, true},
      {"beyond 2^64", R"({"a":123456789012345678901234567890})", {R"({"a":1.2345678901234568e29})"}, true},
      {"bad byte", "{\"s\":\"a\xFF" "b\"}", {"{\"s\":\"a\xEF\xBF\xBD" "b\"}"}, true},
      {"cut sequence", "{\"s\":\"\xE2\x82\"}", {"{\"s\":\"\xEF\xBF\xBD\xEF\xBF\xBD\"}"}, true},
      {"encoded surrogate", "{\"s\":\"\xED\xA0\x80\"}",
       {"{\"s\":\"\xEF\xBF\xBD\xEF\xBF\xBD\xEF\xBF\xBD\"}"}, true},
      {"overlong", "{\"s\":\"\xC0\x80x\"}", {"{\"s\":\"\xEF\xBF\xBD\xEF\xBF\xBDx\"}"}, true},
      {"bad byte in key", "{\"k\xFE\":1}", {"{\"k\xEF\xBF\xBD\":1.0}"}, true},
      {"valid UTF-8", "{\"s\":\"\xC3\xA9\xE2\x82\xAC\xF0\x9F\x98\x80\"}",
       {"{\"s\":\"\xC3\xA9\xE2\x82\xAC\xF0\x9F\x98\x80\"}"}, true},
      {"lone high surrogate", R"({"s":"\ud800"})", {"{\"s\":\"\xEF\xBF\xBD\"}"}, true},
      {"lone low surrogate", R"({"s":"\uDC00x","\udfff":1})", {"{\"s\":\"\xEF\xBF\xBDx\",\"\xEF\xBF\xBD\":1.0}"}, true},
      {"surrogate pair", R"({"s":"\ud83d\uDE00"})", {"{\"s\":\"\xF0\x9F\x98\x80\"}"}, true},
      {"high then pair", R"({"s":"\ud800\ud83d\ude00"})", {"{\"s\":\"\xEF\xBF\xBD\xF0\x9F\x98\x80\"}"}, true},
      {"high then other", R"({"s":"\ud800\u0041\ud800\n\ud800"})", {"{\"s\":\"\xEF\xBF\xBD" "A\xEF\xBF\xBD\\n\xEF\xBF\xBD\"}"}, true},
      {"other escapes", R"({"s":"\"\\u\/\b\f\n\r\t\u00e9\u20AC"})",
       {"{\"s\":\"\\\"\\\\u/\\b\\f\\n\\r\\t\xC3\xA9\xE2\x82\xAC\"}"}, true},
      {"bad escape", R"({"s":"\u12G4"})", {}, false},
      {"end inside value", R"({"a":1}{"b":[1,)", {R"({"a":1.0})"}, false, "unexpected end of input"},
      {"end inside string", "{\"b\":\"\xE2\x82", {}, false},
      {"end inside literal", "nul", {}, false},
      {"10000 levels", nested(10000), {nested(10000)}, true},
      {"10001 levels", nested(10001), {}, false, "depth"},
      // A byte-order mark is no whitespace: the parser would skip it, the reader refuses it.
      {"byte-order mark", "\xEF\xBB\xBF{\"a\":1}", {}, false, "byte-order mark"},
      {"mark between values", "{\"a\":1} \xEF\xBB\xBF{\"b\":2}", {R"({"a":1.0})"}, false, "byte-order mark"},
      {"largest value", "{\"a\":\"" + std::string(codec::kMaxValueBytes - 8, 'x') + "\"}",
       {"{\"a\":\"" + std::string(codec::kMaxValueBytes - 8, 'x') + "\"}"}, true},
      {"value one byte too large", "{\"a\":\"" + std::string(codec::kMaxValueBytes - 7, 'x') + "\"}", {}, false,
       "value exceeds 1048576 bytes"},
  };
}

// Splits input into pieces of at most size bytes (0: one piece).
std::vector<std::string> chunks(const std::string& input, std::size_t size) {
  if (size == 0 || input.empty()) return {input};
  std::vector<std::string> out;
  for (std::size_t i = 0; i < input.size(); i += size) out.push_back(input.substr(i, size));
  return out;
}

TEST_F(UdsTest, FramingTableInSeveralChunkings) {
  ASSERT_TRUE(start());
  int peers = 0;
  for (std::size_t chunk : {std::size_t{0}, std::size_t{1}, std::size_t{3}}) {
    for (const auto& c : framingCases()) {
      if (chunk != 0 && c.input.size() > 200) continue;  // the deep ones go in one piece
      SCOPED_TRACE(std::string(c.name) + ", pieces of " + std::to_string(chunk));
      cap.clear();
      UnixPeer peer(path);
      ASSERT_TRUE(peer.connected());
      ++peers;
      for (const auto& piece : chunks(c.input, chunk)) {
        if (!peer.write(piece)) break;  // the server may already have ended it
        if (chunk != 0) std::this_thread::sleep_for(200us);
      }
      peer.shutdownWrite();
      ASSERT_TRUE(peer.waitClosed());
      ASSERT_TRUE(cap.waitFor("handleConnection(): leaving"));
      ASSERT_TRUE(eventually([&] { return rec.downs() == peers; }));

      auto got = rec.take();
      ASSERT_EQ(got.size(), c.delivered.size());
      for (std::size_t i = 0; i < got.size(); ++i) {
        EXPECT_EQ(got[i], json::parse(c.delivered[i])) << i;
        EXPECT_TRUE(got[i].is_object());
        EXPECT_TRUE(allDoubles(got[i])) << got[i].dump();
      }
      EXPECT_EQ(cap.count("handleConnection() closed by client"), c.cleanEnd ? 1 : 0);
      auto errors = cap.linesWith("ERROR uds] handleConnection() decode error: ");
      ASSERT_EQ(errors.size(), c.cleanEnd ? 0u : 1u);
      if (!c.errorHas.empty()) {
        EXPECT_NE(errors[0].find(c.errorHas), std::string::npos) << errors[0];
      }
    }
  }
  EXPECT_EQ(rec.ups(), peers);
}

TEST_F(UdsTest, ObjectDeliveredAtItsClosingBrace) {
  ASSERT_TRUE(start());
  UnixPeer peer(path);
  ASSERT_TRUE(peer.write(R"({"a":)"));
  ASSERT_TRUE(peer.write(R"([1,2])"));
  std::this_thread::sleep_for(50ms);
  EXPECT_EQ(rec.count(), 0u);
  // The last byte completes it; the next object's start waits in the buffer.
  ASSERT_TRUE(peer.write(R"(}{"b")"));
  ASSERT_TRUE(eventually([&] { return rec.count() == 1; }));
  ASSERT_TRUE(peer.write(R"(:true})"));
  ASSERT_TRUE(eventually([&] { return rec.count() == 2; }));
  auto got = rec.take();
  EXPECT_EQ(got[0], json::parse(R"({"a":[1.0,2.0]})"));
  EXPECT_EQ(got[1], json::parse(R"({"b":true})"));
  EXPECT_EQ(rec.downs(), 0);
}

TEST_F(UdsTest, LargeValueAndManySmallObjects) {
  ASSERT_TRUE(start());
  UnixPeer peer(path);
  const std::string big(codec::kMaxValueBytes - 10, 'x');  // {"big":"..."} at the cap
  constexpr int kSmall = 200000;
  std::thread writer([&] {
    peer.write("{\"big\":\"" + big + "\"}");
    std::string batch;
    for (int i = 0; i < kSmall; ++i) {
      batch += "{\"i\":" + std::to_string(i) + "}\n";
      if (batch.size() > 60000) {
        peer.write(batch);
        batch.clear();
      }
    }
    peer.write(batch);
    peer.shutdownWrite();
  });
  auto begin = std::chrono::steady_clock::now();
  bool done = eventually([&] { return rec.downs() == 1; }, 60s);
  writer.join();
  ASSERT_TRUE(done);
  auto got = rec.take();
  ASSERT_EQ(got.size(), kSmall + 1u);
  EXPECT_EQ(got[0]["big"].get_ref<const std::string&>().size(), big.size());
  EXPECT_EQ(got.back()["i"], kSmall - 1.0);
  EXPECT_EQ(cap.count("handleConnection() closed by client"), 1);
  // Well under a second unsanitised; anything quadratic would take minutes.
  EXPECT_LT(std::chrono::steady_clock::now() - begin, 30s);
}

// --- peers ---------------------------------------------------------------

TEST_F(UdsTest, TwoPeersAtOnce) {
  ASSERT_TRUE(start());
  UnixPeer a(path), b(path);
  ASSERT_TRUE(eventually([&] { return rec.ups() == 2; }));
  EXPECT_TRUE(cap.waitFor("DEBUG uds] addClient() number of clients: 2"));
  EXPECT_EQ(cap.count("INFO  uds] serve() connection accepted!"), 2);
  ASSERT_TRUE(a.write(R"({"from":"a"})"));
  ASSERT_TRUE(b.write(R"({"from":"b"})"));
  ASSERT_TRUE(eventually([&] { return rec.count() == 2; }));

  a.close();
  ASSERT_TRUE(eventually([&] { return rec.downs() == 1; }));
  EXPECT_TRUE(cap.waitFor("DEBUG uds] removeClient() number of clients: 1"));
  b.close();
  ASSERT_TRUE(eventually([&] { return rec.downs() == 2; }));
  EXPECT_TRUE(cap.waitFor("DEBUG uds] removeClient() number of clients: 0"));
  EXPECT_EQ(rec.ups(), 2);
  EXPECT_EQ(cap.count("INFO  uds] handleConnection() closed by client"), 2);
  EXPECT_EQ(cap.count("INFO  uds] removeClient() closing 0x"), 2);
}

TEST_F(UdsTest, ReaderLogsInOrder) {
  ASSERT_TRUE(start());
  {
    UnixPeer peer(path);
    ASSERT_TRUE(peer.write("[]"));
    ASSERT_TRUE(peer.waitClosed());
  }
  ASSERT_TRUE(cap.waitFor("DEBUG uds] removeClient() number of clients: 0"));
  std::vector<std::string> seen;
  for (const auto& line : cap.lines()) {
    auto pos = line.find(" uds] ");
    if (pos != std::string::npos) seen.push_back(line.substr(pos - 5));
  }
  ASSERT_GE(seen.size(), 9u);
  std::vector<std::string> tail(seen.end() - 9, seen.end());
  EXPECT_EQ(tail[0], "DEBUG uds] newClient()");
  EXPECT_EQ(tail[1], "DEBUG uds] addClient() number of clients: 1");
  EXPECT_EQ(tail[2], "INFO  uds] serve() connection accepted!");
  EXPECT_EQ(tail[3], "INFO  uds] handleConnection()");
  EXPECT_EQ(tail[4], "ERROR uds] handleConnection() decode error: cannot decode an array into an object");
  EXPECT_EQ(tail[5].rfind("INFO  uds] handleConnection(): leaving 0x", 0), 0u) << tail[5];
  EXPECT_EQ(tail[6], "DEBUG uds] removeClient()");
  // The same identity text in both lines.
  EXPECT_EQ(tail[7], "INFO  uds] removeClient() closing " + tail[5].substr(tail[5].rfind(' ') + 1));
  EXPECT_EQ(tail[8], "DEBUG uds] removeClient() number of clients: 0");
}

TEST_F(UdsTest, ParserMaySendFromItsCallback) {
  ASSERT_TRUE(start([this](json object) {
    server->Send(object["ask"].get<std::string>() + "!");
  }));
  UnixPeer peer(path);
  ASSERT_TRUE(peer.write(R"({"ask":"ping"})"));
  EXPECT_EQ(peer.readLine(), "ping!");
}

// --- Send ----------------------------------------------------------------

// The handle logs as a reference to the server record: socket, accept task, parser,
// connection callback, peers by their identity text, and lock.
TEST_F(UdsTest, HandleLogsAsAReferenceToTheServerRecord) {
  ASSERT_TRUE(start());
  const std::string handle = "0x[0-9a-f]+";
  auto record = [&](const std::string& peers) {
    return std::regex("&\\{" + handle + " " + handle + " " + handle + " " + handle + " map\\[" + peers + "\\] " +
                      handle + "\\}");
  };
  EXPECT_TRUE(std::regex_match(logger::join(server), record(""))) << logger::join(server);

  UnixPeer peer(path);
  ASSERT_TRUE(eventually([&] { return rec.ups() == 1; }));
  ASSERT_TRUE(server->Send("x"));  // logs the peer's identity text
  ASSERT_TRUE(cap.waitFor("DEBUG uds] Send() iterate client: 0x"));
  const std::string line = cap.linesWith("Send() iterate client:").front();
  const std::string id = line.substr(line.rfind(' ') + 1);
  EXPECT_TRUE(std::regex_match(logger::join(server), record(id + ":true"))) << logger::join(server);
  EXPECT_EQ(logger::join(std::shared_ptr<uds::UdsServer>()), "<nil>");
}

TEST_F(UdsTest, SendWithoutPeersWritesNothing) {
  ASSERT_TRUE(start());
  EXPECT_TRUE(server->Send("hello"));
  ASSERT_TRUE(cap.waitFor("DEBUG uds] Send()"));
  EXPECT_EQ(cap.count("Send() "), 0);
}

TEST_F(UdsTest, SendWritesMsgAndOneLineFeed) {
  ASSERT_TRUE(start());
  UnixPeer peer(path);
  ASSERT_TRUE(eventually([&] { return rec.ups() == 1; }));
  const std::string msg = R"({"request":"zones"})";  // 19 bytes
  ASSERT_TRUE(server->Send(msg + "\n"));  // msg's own line feed is kept
  EXPECT_EQ(peer.readLine(), msg);
  EXPECT_EQ(peer.readLine(), "");
  ASSERT_TRUE(cap.waitFor("INFO  uds] Send() bytes written: 21"));
  EXPECT_EQ(cap.count("DEBUG uds] Send() iterate client: 0x"), 1);
}

TEST_F(UdsTest, SendToAPeerThatLeftFailsAndGoesOn) {
  // The parser holds the first peer's reader, so that peer stays listed after it
  // has closed its end.
  ASSERT_TRUE(start([&](json object) {
    rec.parser()(object);
    if (object.contains("hold")) gate.pass();
  }));
  UnixPeer gone(path), stays(path);
  ASSERT_TRUE(gone.write(R"({"hold":true})"));
  ASSERT_TRUE(eventually([&] { return rec.count() == 1 && rec.ups() == 2; }));
  gone.close();

  EXPECT_FALSE(server->Send("msg"));  // without MSG_NOSIGNAL, SIGPIPE would end the test here
  EXPECT_EQ(stays.readLine(), "msg");
  EXPECT_TRUE(cap.waitFor("ERROR uds] Send(): write: Broken pipe"));
  EXPECT_TRUE(cap.waitFor("INFO  uds] Send() bytes written: 4"));
  EXPECT_EQ(cap.count("removeClient()"), 0);

  gate.open();
  ASSERT_TRUE(eventually([&] { return rec.downs() == 1; }));
  EXPECT_TRUE(server->Send("again"));
  EXPECT_EQ(stays.readLine(), "again");
}

TEST_F(UdsTest, PeerThatStopsReadingIsDroppedWithinTheBound) {
  ASSERT_TRUE(start());
  UnixPeer stalled(path);
  UnixPeer reading(path);
  ASSERT_TRUE(eventually([&] { return rec.ups() == 2; }));
  // Far more than the socket buffers hold; the reading peer takes it all meanwhile.
  const std::string msg(4 << 20, 'x');
  std::optional<std::string> got;
  std::thread reader([&] { got = reading.readLine(10s); });
  auto begin = std::chrono::steady_clock::now();
  EXPECT_FALSE(server->Send(msg));
  auto took = std::chrono::steady_clock::now() - begin;
  reader.join();
  EXPECT_GE(took, uds::kWriteTimeout - 100ms);
  EXPECT_LT(took, uds::kWriteTimeout + 2s);
  ASSERT_TRUE(got);
  EXPECT_EQ(got->size(), msg.size());
  EXPECT_TRUE(cap.waitFor("ERROR uds] Send(): write: Connection timed out"));
  EXPECT_TRUE(cap.waitFor("INFO  uds] removeClient() closing"));

  // The stalled peer was closed and unlisted: what it had not read yet ends in the
  // end of the stream, never in the rest of the line or a later one.
  std::string received;
  char buf[65536];
  for (ssize_t n; (n = ::read(stalled.fd(), buf, sizeof buf)) > 0;) received.append(buf, static_cast<std::size_t>(n));
  EXPECT_LT(received.size(), msg.size());
  EXPECT_EQ(received.find('\n'), std::string::npos);
  ASSERT_TRUE(eventually([&] { return rec.downs() == 1; }));

  // The next message reaches the other peer at once and whole.
  begin = std::chrono::steady_clock::now();
  EXPECT_TRUE(server->Send("next"));
  EXPECT_LT(std::chrono::steady_clock::now() - begin, 200ms);
  EXPECT_EQ(reading.readLine(), "next");
}

// A peer that reads slowly, as a busy extension does: a chunk, then a pause. Collects
// until `lines` line feeds have arrived, the stream ends or the timeout passes.
class SlowReader {
 public:
  SlowReader(int fd, int lines) : thread_([this, fd, lines] { run(fd, lines); }) {}
  ~SlowReader() { join(); }
  void join() {
    if (thread_.joinable()) thread_.join();
  }
  std::size_t taken() const { return taken_; }
  const std::string& received() const { return received_; }  // once joined

 private:
  static constexpr std::size_t kChunk = 64 * 1024;
  static constexpr auto kPause = 5ms;
  static constexpr auto kTimeout = 20s;

  void run(int fd, int lines) {
    const auto deadline = std::chrono::steady_clock::now() + kTimeout;
    std::vector<char> buf(kChunk);
    for (int seen = 0; seen < lines && std::chrono::steady_clock::now() < deadline;) {
      pollfd p{fd, POLLIN, 0};
      if (::poll(&p, 1, 100) <= 0) continue;
      ssize_t n = ::read(fd, buf.data(), buf.size());
      if (n <= 0) return;
      seen += static_cast<int>(std::count(buf.data(), buf.data() + n, '\n'));
      received_.append(buf.data(), static_cast<std::size_t>(n));
      taken_ = received_.size();
      std::this_thread::sleep_for(kPause);
    }
  }

  std::string received_;
  std::atomic<std::size_t> taken_{0};
  std::thread thread_;
};

// A Send that waited for the lock behind another Send's stuck peer still has its whole
// bound for its own writes: a slow but healthy peer receives both lines whole.
TEST_F(UdsTest, SendBoundStartsOnceTheLockIsHeld) {
  ASSERT_TRUE(start());
  UnixPeer stuck(path);
  UnixPeer slow(path);
  ASSERT_TRUE(eventually([&] { return rec.ups() == 2; }));
  // Each far more than the socket buffers hold: many writes, about 160 ms of reading.
  const std::string first(2 << 20, 'a');
  const std::string second(2 << 20, 'b');
  SlowReader reader(slow.fd(), 2);

  std::atomic<bool> firstOk{true};
  std::thread firstSend([&] { firstOk = server->Send(first); });
  // Bytes at the slow peer: the first Send holds the lock and waits for the stuck peer.
  ASSERT_TRUE(eventually([&] { return reader.taken() > 0; }, 5s, 1ms));
  const auto begin = std::chrono::steady_clock::now();
  const bool secondOk = server->Send(second);
  const auto took = std::chrono::steady_clock::now() - begin;
  firstSend.join();
  reader.join();

  EXPECT_FALSE(firstOk);
  EXPECT_TRUE(secondOk);
  EXPECT_GT(took, uds::kWriteTimeout - 100ms);  // it did wait behind the first one
  EXPECT_EQ(cap.count("ERROR uds] Send(): write: Connection timed out"), 1);
  EXPECT_EQ(reader.received().size(), first.size() + second.size() + 2);
  EXPECT_TRUE(reader.received() == first + "\n" + second + "\n");
  EXPECT_TRUE(stuck.waitClosed());
}

TEST_F(UdsTest, PeerWithoutAReaderTaskIsClosedAndTheServerGoesOn) {
  // A stack no system can give: every reader's task is refused.
  constexpr std::size_t kImpossibleStack = std::numeric_limits<std::size_t>::max() & ~std::size_t{0xFFFF};
  server = uds::detail::newServer(path, rec.parser(), rec.connection(), kImpossibleStack);
  ASSERT_TRUE(server);
  for (int i = 0; i < 3; ++i) {
    UnixPeer peer(path);
    ASSERT_TRUE(peer.connected());
    EXPECT_TRUE(peer.waitClosed());
  }
  ASSERT_TRUE(cap.waitFor("ERROR uds] serve() cannot start a reader for the peer: pthread_create:", 5s, 3));
  EXPECT_TRUE(eventually([&] { return cap.count("INFO  uds] removeClient() closing") == 3; }));
  EXPECT_EQ(rec.ups(), 0);
  EXPECT_TRUE(server->Send("nobody"));
}

// --- CloseClientConnection -------------------------------------------------

TEST_F(UdsTest, CloseClientConnectionWithoutPeers) {
  ASSERT_TRUE(start());
  server->CloseClientConnection();
  ASSERT_TRUE(cap.waitFor("INFO  uds] CloseClientConnection()"));
  EXPECT_EQ(cap.count("CloseClientConnection() iterate client:"), 0);
  EXPECT_EQ(cap.count("removeClient()"), 0);
}

TEST_F(UdsTest, CloseClientConnectionDropsEveryPeer) {
  ASSERT_TRUE(start());
  UnixPeer a(path), b(path);
  ASSERT_TRUE(eventually([&] { return rec.ups() == 2; }));
  server->CloseClientConnection();
  // The list is empty when it returns: nothing is left to send to.
  EXPECT_TRUE(server->Send("x"));
  EXPECT_EQ(cap.count("Send() bytes written"), 0);
  EXPECT_TRUE(a.waitClosed());
  EXPECT_TRUE(b.waitClosed());
  ASSERT_TRUE(eventually([&] { return rec.downs() == 2; }));
  EXPECT_TRUE(cap.waitFor("ERROR uds] handleConnection() decode error: read: Bad file descriptor", 5s, 2));
  EXPECT_TRUE(cap.waitFor("INFO  uds] handleConnection(): leaving", 5s, 2));
  EXPECT_EQ(cap.count("DEBUG uds] CloseClientConnection() iterate client: 0x"), 2);
  EXPECT_EQ(cap.count("INFO  uds] removeClient() closing"), 2);
  EXPECT_EQ(cap.count("handleConnection() closed by client"), 0);
}

// --- a dropped peer's stale work ---------------------------------------------

// The second object waits in the reader's buffer while the first is applied; the drop
// comes meanwhile, and the stale one is discarded.
TEST_F(UdsTest, DroppedPeerAppliesNothingMoreOfWhatItRead) {
  ASSERT_TRUE(start([&](json object) {
    rec.parser()(object);
    gate.pass();
  }));
  UnixPeer peer(path);
  ASSERT_TRUE(peer.write(R"({"n":1}{"n":2})"));
  ASSERT_TRUE(eventually([&] { return rec.count() == 1; }));
  server->CloseClientConnection();
  gate.open();
  ASSERT_TRUE(eventually([&] { return rec.downs() == 1; }));
  EXPECT_EQ(rec.take(), (std::vector<json>{json{{"n", 1.0}}}));
  EXPECT_TRUE(cap.waitFor("ERROR uds] handleConnection() decode error: read: Bad file descriptor"));
  EXPECT_TRUE(cap.waitFor("INFO  uds] handleConnection(): leaving"));
}

namespace {

// Bytes the peer has written that the server's reader has not read yet.
int unread(const UnixPeer& peer) {
  int n = -1;
  return ::ioctl(peer.fd(), SIOCOUTQ, &n) == 0 ? n : -1;
}

}  // namespace

// An object being applied when its peer is dropped ends before anything of a peer that
// connected after the drop is applied.
TEST_F(UdsTest, NewPeerWaitsForTheDroppedPeersObjectInFlight) {
  std::mutex mu;
  std::vector<std::string> applied;
  ASSERT_TRUE(start([&](json object) {
    const std::string name = object.begin().key();
    {
      std::lock_guard lock(mu);
      applied.push_back(name);
    }
    if (name != "old") return;
    gate.pass();
    std::lock_guard lock(mu);
    applied.push_back("old done");
  }));
  UnixPeer old(path);
  ASSERT_TRUE(old.write(R"({"old":1}{"stale":2})"));
  ASSERT_TRUE(eventually([&] {
    std::lock_guard lock(mu);
    return !applied.empty();
  }));
  server->CloseClientConnection();

  UnixPeer fresh(path);
  ASSERT_TRUE(fresh.write(R"({"new":1})"));
  // The new peer's reader has taken its object off the socket.
  ASSERT_TRUE(eventually([&] { return unread(fresh) == 0 && rec.ups() == 2; }));
  gate.open();
  ASSERT_TRUE(eventually([&] {
    std::lock_guard lock(mu);
    return applied.size() == 3;
  }));
  ASSERT_TRUE(eventually([&] { return rec.downs() == 1; }));
  std::lock_guard lock(mu);
  EXPECT_EQ(applied, (std::vector<std::string>{"old", "old done", "new"}));
}

// --- making and stopping ------------------------------------------------

TEST_F(UdsTest, StopLeavesConnectedPeersAlone) {
  ASSERT_TRUE(start());
  UnixPeer peer(path);
  ASSERT_TRUE(eventually([&] { return rec.ups() == 1; }));
  server->Stop();
  EXPECT_FALSE(std::filesystem::exists(path));
  EXPECT_TRUE(cap.waitFor("ERROR uds] serve() closing..."));
  EXPECT_FALSE(UnixPeer(path).connected());

  ASSERT_TRUE(peer.write(R"({"after":"stop"})"));
  ASSERT_TRUE(eventually([&] { return rec.count() == 1; }));
  EXPECT_TRUE(server->Send("still here"));
  EXPECT_EQ(peer.readLine(), "still here");
  EXPECT_EQ(rec.downs(), 0);
}

TEST_F(UdsTest, WhateverIsLeftAtThePathIsRemoved) {
  std::vector<std::function<void()>> leftovers = {
      [&] { std::ofstream(path) << "stale"; },
      [&] {
        std::filesystem::create_directories(path + "/deeper/still");
        std::ofstream(path + "/deeper/still/file") << "x";
      },
      [&] {  // the socket file of a process that ended without removing it
        sockaddr_un addr = unixAddress(path);
        int fd = ::socket(AF_UNIX, SOCK_STREAM, 0);
        ASSERT_EQ(::bind(fd, reinterpret_cast<const sockaddr*>(&addr), sizeof addr), 0);
        ::close(fd);
      },
  };
  for (auto& leave : leftovers) {
    leave();
    ASSERT_TRUE(std::filesystem::exists(path));
    ASSERT_TRUE(start());
    struct stat st {};
    ASSERT_EQ(::stat(path.c_str(), &st), 0);
    EXPECT_TRUE(S_ISSOCK(st.st_mode));
    UnixPeer peer(path);
    ASSERT_TRUE(peer.write("{}"));
    ASSERT_TRUE(eventually([&] { return rec.count() == 1; }));
    rec.take();
    server.reset();
  }
}

TEST_F(UdsTest, MissingDirectoryGivesNullButSubscribes) {
  auto s = uds::NewServer(dir.file("missing/s.sock"), rec.parser(), rec.connection());
  EXPECT_EQ(s, nullptr);
  EXPECT_TRUE(cap.waitFor("ERROR uds] NewServer() failed to open listening socket: bind: No such file or directory"));
  application::ShutdownSignal->Emit("");
  EXPECT_TRUE(cap.waitFor("INFO  uds] received 'SHUTDOWN' signal..."));
  EXPECT_TRUE(cap.waitFor("INFO  uds] shutdown()"));
}

TEST_F(UdsTest, UnremovablePathGivesNullButSubscribes) {
  // Nothing may remove a file of /proc, whoever asks.
  EXPECT_EQ(uds::NewServer("/proc/self/status", rec.parser(), rec.connection()), nullptr);
  EXPECT_TRUE(cap.waitFor("ERROR uds] NewServer() can't remove socket"));
  auto line = cap.linesWith("NewServer() can't remove socket");
  ASSERT_EQ(line.size(), 1u);
  EXPECT_EQ(line[0].substr(line[0].find("] ")), "] NewServer() can't remove socket");
  application::ShutdownSignal->Emit("");
  EXPECT_TRUE(cap.waitFor("INFO  uds] shutdown()"));
}

TEST_F(UdsTest, EveryServerSubscribesItsOwnListener) {
  ASSERT_TRUE(start());
  auto other = uds::NewServer(dir.file("other.sock"), rec.parser(), rec.connection());
  ASSERT_TRUE(other);
  application::ShutdownSignal->Emit("");
  EXPECT_TRUE(cap.waitFor("INFO  uds] received 'SHUTDOWN' signal...", 5s, 2));
  EXPECT_TRUE(cap.waitFor("INFO  uds] shutdown()", 5s, 2));
  // The listener stops nothing.
  UnixPeer peer(path);
  EXPECT_TRUE(peer.connected());
  EXPECT_TRUE(eventually([&] { return rec.ups() == 1; }));
}

TEST_F(UdsTest, AcceptFailureEndsAccepting) {
  ASSERT_TRUE(start());
  UnixPeer first(path);
  ASSERT_TRUE(eventually([&] { return rec.ups() == 1; }));

  // Shutting the listening socket down behind the server's back makes its accept
  // fail with an error of its own. (Running out of descriptors would do as well,
  // but would starve the sanitizers' runtime too.)
  const int listening = listeningSocketAt(path);
  ASSERT_GE(listening, 0);
  ASSERT_EQ(::shutdown(listening, SHUT_RDWR), 0);
  EXPECT_TRUE(cap.waitFor("ERROR uds] serve() accept failed: accept: Invalid argument"));

  EXPECT_FALSE(UnixPeer(path).connected());
  std::this_thread::sleep_for(100ms);
  EXPECT_EQ(rec.ups(), 1);
  EXPECT_TRUE(std::filesystem::exists(path));
  server->Stop();
  EXPECT_FALSE(std::filesystem::exists(path));
  EXPECT_EQ(cap.count("serve() closing..."), 0);
}

// Out of descriptors, accepting fails for a while, not for good: peers that waited
// meanwhile are served once descriptors are free. Each run of failures logs one line
// at its start and one at its end, and pauses between attempts instead of spinning.
TEST_F(UdsTest, AcceptsAgainOnceDescriptorsAreFree) {
  if (kUbsanNeedsDescriptors) GTEST_SKIP() << "UBSan's type check needs descriptors of its own";
  ASSERT_TRUE(start());
  // Kept to the end: a peer that left would free a descriptor in the next run.
  std::deque<LatePeer> peers;
  for (int run = 1; run <= 2; ++run) {
    SCOPED_TRACE("run " + std::to_string(run));
    const int before = rec.ups();
    // An accept already waiting holds a descriptor of its own and takes one peer; the
    // next fails at once, with or without a peer waiting.
    LatePeer& first = peers.emplace_back();
    LatePeer& second = peers.emplace_back();
    ASSERT_GE(second.fd(), 0);
    DescriptorHog hog(second.fd());
    ASSERT_TRUE(hog.exhausted());
    const auto exhausted = std::chrono::steady_clock::now();
    ASSERT_TRUE(first.connectAndWrite(path, R"({"peer":1})"));
    ASSERT_TRUE(second.connectAndWrite(path, R"({"peer":2})"));
    ASSERT_TRUE(cap.waitFor("ERROR uds] serve() accept failed, trying again: accept: Too many open files", 5s, run));
    EXPECT_LE(rec.ups(), before + 1);

    const auto freed = std::chrono::steady_clock::now();
    hog.release();
    ASSERT_TRUE(eventually([&] { return rec.count() == 2; }, 5s, 1ms));
    const auto served = std::chrono::steady_clock::now() - freed;
    rec.take();
    ASSERT_TRUE(cap.waitFor("INFO  uds] serve() accepting again after failed attempts: ", 5s, run));
    const std::string line = cap.linesWith("serve() accepting again after failed attempts: ").back();
    const int attempts = std::stoi(line.substr(line.rfind(' ') + 1));
    EXPECT_LE(attempts, 2 + (freed - exhausted) / uds::kAcceptRetryFirstPause) << line;
    EXPECT_LT(served, uds::kAcceptRetryMaxPause + 1s);
    std::printf("run %d: served %.1f ms after descriptors were freed, %d failed attempts\n", run,
                std::chrono::duration<double, std::milli>(served).count(), attempts);
  }
  EXPECT_EQ(cap.count("serve() accept failed, trying again:"), 2);
  EXPECT_EQ(cap.count("serve() accept failed:"), 0);
  UnixPeer later(path);
  ASSERT_TRUE(later.write("{}"));
  EXPECT_TRUE(eventually([&] { return rec.count() == 1; }));
}

// Stop does not wait for the accept loop's pause to run out, and takes no connection
// that waited meanwhile.
TEST_F(UdsTest, StopEndsAnAcceptPauseAtOnce) {
  if (kUbsanNeedsDescriptors) GTEST_SKIP() << "UBSan's type check needs descriptors of its own";
  constexpr uds::detail::AcceptPauses kLong{60s, 60s};
  server = uds::detail::newServer(path, rec.parser(), rec.connection(), tasks::kSmallStack, kLong);
  ASSERT_TRUE(server);
  LatePeer first, second;
  {
    DescriptorHog hog(second.fd());
    ASSERT_TRUE(hog.exhausted());
    ASSERT_TRUE(first.connectAndWrite(path, "{}"));
    ASSERT_TRUE(second.connectAndWrite(path, "{}"));
    ASSERT_TRUE(cap.waitFor("ERROR uds] serve() accept failed, trying again: accept: Too many open files"));
  }
  ASSERT_TRUE(cap.sync());
  const int accepted = cap.count("serve() connection accepted!");
  const auto begin = std::chrono::steady_clock::now();
  server->Stop();
  EXPECT_LT(std::chrono::steady_clock::now() - begin, 5s);
  EXPECT_TRUE(cap.waitFor("ERROR uds] serve() closing..."));
  EXPECT_EQ(cap.count("serve() connection accepted!"), accepted);
  EXPECT_EQ(cap.count("serve() accepting again"), 0);
}

// A peer that leaves gives its descriptor back: the accept loop's pause ends then and
// the peer that waited is served, not only once the pause has run out.
TEST_F(UdsTest, PeerLeavingEndsAnAcceptPause) {
  if (kUbsanNeedsDescriptors) GTEST_SKIP() << "UBSan's type check needs descriptors of its own";
  constexpr uds::detail::AcceptPauses kLong{60s, 60s};
  server = uds::detail::newServer(path, rec.parser(), rec.connection(), tasks::kSmallStack, kLong);
  ASSERT_TRUE(server);
  auto leaving = std::make_unique<UnixPeer>(path);
  ASSERT_TRUE(eventually([&] { return rec.ups() == 1; }));
  LatePeer first, second;
  DescriptorHog hog(second.fd());
  ASSERT_TRUE(hog.exhausted());
  ASSERT_TRUE(first.connectAndWrite(path, R"({"peer":1})"));
  ASSERT_TRUE(second.connectAndWrite(path, R"({"peer":2})"));
  ASSERT_TRUE(cap.waitFor("ERROR uds] serve() accept failed, trying again: accept: Too many open files"));

  const auto begin = std::chrono::steady_clock::now();
  leaving.reset();
  ASSERT_TRUE(eventually([&] { return rec.count() == 2; }, 5s, 1ms));
  std::printf("served %.1f ms after a peer left\n",
              std::chrono::duration<double, std::milli>(std::chrono::steady_clock::now() - begin).count());
  EXPECT_TRUE(cap.waitFor("INFO  uds] serve() accepting again after failed attempts: 1"));
}


// A peer dropped by this side gives its descriptor back only once nothing holds its
// record: the pause ends then, not when its reader alone has let go.
TEST_F(UdsTest, DroppedPeerEndsAnAcceptPauseOnceItsDescriptorIsClosed) {
  if (kUbsanNeedsDescriptors) GTEST_SKIP() << "UBSan's type check needs descriptors of its own";
  constexpr uds::detail::AcceptPauses kLong{60s, 60s};
  server = uds::detail::newServer(path, rec.parser(), rec.connection(), tasks::kSmallStack, kLong);
  ASSERT_TRUE(server);
  UnixPeer dropped(path);
  ASSERT_TRUE(eventually([&] { return rec.ups() == 1; }));
  LatePeer first, second;
  DescriptorHog hog(second.fd());
  ASSERT_TRUE(hog.exhausted());
  ASSERT_TRUE(first.connectAndWrite(path, R"({"peer":1})"));
  ASSERT_TRUE(second.connectAndWrite(path, R"({"peer":2})"));
  ASSERT_TRUE(cap.waitFor("ERROR uds] serve() accept failed, trying again: accept: Too many open files"));

  server->CloseClientConnection();
  EXPECT_TRUE(eventually([&] { return rec.count() == 2; }, 5s, 1ms));
}

// --- memory that is short ----------------------------------------------------

// Values of more than 100 bytes need the socket's text budget, of which one value
// holds all; a value that stalls keeps it for a minute.
constexpr codec::Budget::Limits kTight{.freeText = 100,
                                       .text = 1000,
                                       .parse = codec::Budget::kMaxBuiltBytes,
                                       .smallParse = codec::Budget::kMaxBuiltBytes,
                                       .stall = 60s};

class UdsShortOfMemory : public UdsTest {
 protected:
  void SetUp() override {
    UdsTest::SetUp();
    server = uds::detail::newServer(path, rec.parser(), rec.connection(), tasks::kSmallStack, {}, kTight);
    ASSERT_TRUE(server);
    // The first value to need text runs over the budget alone: every later one waits.
    holder = std::make_unique<UnixPeer>(path);
    ASSERT_TRUE(holder->write(R"({"held":")" + std::string(500, 'x')));
    ASSERT_TRUE(eventually([&] { return unread(*holder) == 0; }));
  }

  void releaseHolder() { ASSERT_TRUE(holder->write(R"("})")); }

  std::unique_ptr<UnixPeer> holder;
};

// It is ended within the grace that its leaving gives it, and the holder goes on.
TEST_F(UdsShortOfMemory, PeerThatLeavesWhileItsValueWaitsIsEnded) {
  auto waiting = std::make_unique<UnixPeer>(path);
  ASSERT_TRUE(waiting->write(R"({"waits":")" + std::string(500, 'y')));
  ASSERT_TRUE(eventually([&] { return unread(*waiting) == 0 && rec.ups() == 2; }));
  const auto left = std::chrono::steady_clock::now();
  waiting.reset();
  EXPECT_TRUE(cap.waitFor(
      "ERROR uds] handleConnection() decode error: read: the peer left while its value waited for memory", 10s));
  const auto after = std::chrono::steady_clock::now() - left;
  EXPECT_GE(after, uds::detail::kLeftPeerGrace - 100ms);
  EXPECT_LT(after, uds::detail::kLeftPeerGrace + 3s);
  EXPECT_TRUE(eventually([&] { return rec.downs() == 1; }));
  releaseHolder();
  EXPECT_TRUE(eventually([&] { return rec.count() == 1; }));
}

// A peer that wrote its value whole and closed has it applied once memory comes in time.
TEST_F(UdsShortOfMemory, ValueWrittenWholeBeforeItsPeerLeftIsApplied) {
  auto whole = std::make_unique<UnixPeer>(path);
  ASSERT_TRUE(whole->write(R"({"whole":")" + std::string(500, 'y') + R"("})"));
  ASSERT_TRUE(eventually([&] { return unread(*whole) == 0 && rec.ups() == 2; }));
  whole.reset();
  releaseHolder();
  ASSERT_TRUE(eventually([&] { return rec.count() == 2; }));
  EXPECT_TRUE(cap.waitFor("INFO  uds] handleConnection() closed by client"));
  EXPECT_EQ(cap.count("waited for memory"), 0);
  std::set<std::string> keys;
  for (const auto& object : rec.take()) keys.insert(object.begin().key());
  EXPECT_EQ(keys, (std::set<std::string>{"held", "whole"}));
}

// Memory that runs out in a callback ends that peer with an Error line, never the
// process, and the connection callback is told false all the same.
TEST_F(UdsTest, MemoryThatRunsOutInACallbackEndsOnlyThatPeer) {
  std::atomic<bool> failUp{false}, failDown{false};
  std::atomic<int> downs{0};
  server = uds::NewServer(
      path,
      [&](json object) {
        if (object.contains("fail")) throw std::bad_alloc();
        rec.parser()(std::move(object));
      },
      [&](bool up) {
        if (!up) ++downs;
        if (up ? failUp.load() : failDown.load()) throw std::bad_alloc();
      });
  ASSERT_TRUE(server);
  const std::string failed = "ERROR uds] handleConnection() decode error: out of memory: std::bad_alloc";
  {
    UnixPeer peer(path);
    ASSERT_TRUE(peer.write(R"({"fail":1}{"after":1})"));
    ASSERT_TRUE(eventually([&] { return downs == 1; }));
  }
  EXPECT_EQ(cap.count(failed), 1);
  failUp = true;
  {
    UnixPeer peer(path);
    ASSERT_TRUE(eventually([&] { return downs == 2; }));
  }
  EXPECT_EQ(cap.count(failed), 2);
  failUp = false;
  failDown = true;
  {
    UnixPeer peer(path);
    ASSERT_TRUE(peer.write(R"({"n":1})"));
    ASSERT_TRUE(eventually([&] { return rec.count() == 1; }));
  }
  EXPECT_TRUE(cap.waitFor("ERROR uds] handleConnection() connection callback: out of memory: std::bad_alloc"));
  failDown = false;
  {
    UnixPeer last(path);
    ASSERT_TRUE(last.write(R"({"n":2})"));
    ASSERT_TRUE(eventually([&] { return rec.count() == 2; }));
  }
  // The callbacks use this test's locals: the last reader must be done with them.
  ASSERT_TRUE(eventually([&] { return downs == 4; }));
  EXPECT_EQ(rec.take(), (std::vector<json>{json{{"n", 1.0}}, json{{"n", 2.0}}}));
}

}  // namespace
