#pragma once
// A Unix-domain stream-socket server that reads a stream of JSON objects from every
// peer and writes newline-terminated messages to all peers.
#include <chrono>
#include <functional>
#include <memory>
#include <nlohmann/json_fwd.hpp>
#include <string>
#include <string_view>

namespace uds {

// Receives one decoded object (a JSON object whose numbers are all doubles; a
// top-level null arrives as an empty object). Runs on the peer's reader task; peers'
// objects are applied side by side. A peer that this side has dropped
// (CloseClientConnection, a Send it stalled or cut, the server's end) hands it nothing
// more, also of what it had read, and an object of it still being applied when it was
// dropped is applied whole before any other object of the server.
using ParserFunc = std::function<void(nlohmann::json object)>;
// Told true when a peer's reading starts and false when it has ended.
using ConnectionFunc = std::function<void(bool connected)>;

class UdsServer;

// The longest one Send waits for its peers to take the message, all peers at once,
// counted from when it holds the server lock (not while it waits behind another). A
// peer that has not taken all of it by then is dropped (closed and unlisted): it must
// not hold the server lock, and with it the other peers and the Roon extension's
// keep-alive (at least every 2 s), and it must never receive the rest of a cut line.
inline constexpr std::chrono::milliseconds kWriteTimeout{500};

// An accept that fails for want of descriptors, socket buffers or memory, which come
// back as others let go of them, is tried again after a pause: the first one this
// long, each next one twice the last, up to kAcceptRetryMaxPause. Short at first, so
// that a brief shortage costs peers no noticeable wait; never longer than about a
// second, so that a peer is served within that once descriptors are free again; and
// no spinning meanwhile: without a free descriptor accept fails at once, whether a
// connection waits or not. A peer of any server that leaves ends every such pause at
// once, since its descriptor may be the one that was missing.
inline constexpr std::chrono::milliseconds kAcceptRetryFirstPause{5};
inline constexpr std::chrono::milliseconds kAcceptRetryMaxPause{1000};

void init();

// Null when the server cannot be made (logged). Subscribes a "SHUTDOWN" listener on
// every call, also when it fails.
std::shared_ptr<UdsServer> NewServer(const std::string& path, ParserFunc parser,
                                     ConnectionFunc connectionHandler);

class UdsServer {
 public:
  // Writes msg and one line feed to every listed peer; true when no write failed.
  bool Send(std::string_view msg);
  // Closes and drops every listed peer.
  void CloseClientConnection();
  // Closes the listening socket (removing the socket file) and waits for the accept
  // loop to end. Connected peers carry on.
  void Stop();

  // The log's form of the server record: its listening socket, accept task, parser,
  // connection callback, peers (map[peer:true ...]) and lock; handles print as
  // addresses. Takes the server lock to read the peers, so it is never logged with
  // that lock held.
  friend std::string logRecord(const UdsServer& s);

  // Implementation in uds.cpp / client.cpp.
  struct Impl;
  explicit UdsServer(std::unique_ptr<Impl> impl);
  // The program never frees a server. Destroying one (tests do) stops it, closes the
  // remaining peers and waits for their readers, so it must not happen on a callback.
  ~UdsServer();

 private:
  std::unique_ptr<Impl> impl_;
};

}  // namespace uds
