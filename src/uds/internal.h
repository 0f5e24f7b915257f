#pragma once
// What the server (uds.cpp) and a peer (client.cpp) share.
#include <atomic>
#include <chrono>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <system_error>
#include <thread>
#include <vector>

#include "common/codec/codec.h"
#include "common/io/io.h"
#include "common/locks/locks.h"
#include "common/logger/logger.h"
#include "common/tasks/tasks.h"
#include "uds/uds.h"

namespace uds {
namespace detail {

extern logger::Logger log;

// What ends the accept loops' pauses after a shortage early, one for the process: a
// descriptor that one server's peer gives back may serve another server. Never
// freed, so that a reader ending while the process exits still finds it.
struct AcceptWake {
  locks::Mutex mu;
  locks::CondVar cv;
  uint64_t peersGone GUARDED_BY(mu) = 0;  // peers whose descriptors were given back
};
AcceptWake& acceptWake();

// The accept loop's pauses after failures for want of resources.
struct AcceptPauses {
  std::chrono::milliseconds first = kAcceptRetryFirstPause;
  std::chrono::milliseconds longest = kAcceptRetryMaxPause;
};

// NewServer with the stack size of the peers' readers, the accept loop's pauses and
// the limits of the memory its peers' values may take.
std::shared_ptr<UdsServer> newServer(const std::string& path, ParserFunc parser, ConnectionFunc connectionHandler,
                                     std::size_t readerStackSize, AcceptPauses pauses = {},
                                     codec::Budget::Limits budget = codec::Budget::kSocketLimits);

// Tells every paused accept loop that a peer's descriptor was given back.
void peerGone();

// How long a value whose peer has gone may still wait for the memory to read what its
// peer left behind: a peer that wrote a value whole and closed has it applied when
// memory comes soon, and one that left half-way does not keep its reader, its
// descriptor and its place in the queue for as long as memory is short.
inline constexpr std::chrono::milliseconds kLeftPeerGrace{2000};

// Watches, in one poll on one task, the sockets of the peers whose values wait for
// memory, and tells a peer's interrupt when its peer hangs up: a waiting reader itself
// sleeps until it can go on. Never freed, so that a reader ending while the process
// exits still finds it.
class HangupWatch {
 public:
  static HangupWatch& get();
  // Watches fd until remove(fd). Without the watch's task (threads or descriptors ran
  // short: logged, and tried again at the next add) the peer is not watched.
  void add(int fd, codec::Budget::Interrupt& target) noexcept EXCLUDES(mu_);
  // After it returns, target is never told again.
  void remove(int fd) noexcept EXCLUDES(mu_);

 private:
  struct Entry {
    codec::Budget::Interrupt* target;
    uint64_t generation;
  };
  bool start() REQUIRES(mu_);
  void wakeWatcher() REQUIRES(mu_);
  void watch();

  locks::Mutex mu_;
  std::map<int, Entry> watched_ GUARDED_BY(mu_);
  uint64_t generation_ GUARDED_BY(mu_) = 0;
  io::Fd wake_ GUARDED_BY(mu_);  // an eventfd: the set of sockets changed
  tasks::Thread task_ GUARDED_BY(mu_);
  bool failing_ GUARDED_BY(mu_) = false;  // the last start failed, and was logged
};

}  // namespace detail

struct Client;
// Every entry goes in with true; only entries whose flag is true are walked.
using ClientList = std::map<std::shared_ptr<Client>, bool>;

// The accept loop's run of failures for want of resources.
struct AcceptFailures {
  int count = 0;
  std::chrono::milliseconds pause{0};  // the last one waited
  // The count of peers gone when the failed attempt began: a peer that leaves
  // between the attempt and its pause still ends the pause.
  uint64_t goneAtAttempt = 0;
};

struct UdsServer::Impl {
  Impl(std::string path, io::Fd listen, ParserFunc parser, ConnectionFunc connectionHandler,
       std::size_t readerStackSize, detail::AcceptPauses pauses, codec::Budget::Limits budget);
  ~Impl();

  void serve();
  // After a failed accept: false when the loop ends (logged), true once it may try
  // again, after the streak's next pause for a shortage.
  bool acceptFailed(int err, AcceptFailures& streak);
  // Waits length, or less when stop() comes or a peer of any server gives its
  // descriptor back meanwhile; false once stopped.
  bool pauseAfterShortage(std::chrono::milliseconds length, uint64_t goneBefore) EXCLUDES(wake.mu);
  bool isStopping() EXCLUDES(wake.mu);
  uint64_t peersGone() EXCLUDES(wake.mu);
  // Lists the accepted connection and starts its reader.
  void admit(io::Fd conn);
  void addClient(const std::shared_ptr<Client>& c);
  void removeClient(const std::shared_ptr<Client>& c);
  // With the lock held: closes and unlists a listed peer.
  void dropClient(ClientList::iterator it) REQUIRES(lock);
  void stop();

  const std::string path;
  io::Fd listen;
  tasks::Thread acceptTask;  // joined by stop(): the accept loop's end is all it waits for
  const detail::AcceptPauses pauses;
  ParserFunc parser;
  ConnectionFunc connectionHandler;
  locks::Mutex lock ACQUIRED_BEFORE(applyLock);  // the server lock
  ClientList clients GUARDED_BY(lock);
  // The objects being applied whose peer was dropped meanwhile (each peer's own flags
  // say which). Until such a stale object is applied whole, no other object of this
  // server is handed over, so a dropped connection never overwrites a newer one's
  // work; objects of live peers are applied side by side. Taken briefly, also under
  // the server lock (a drop), never held across a callback.
  locks::Mutex applyLock;
  locks::CondVar staleApplied;
  int staleApplying GUARDED_BY(applyLock) = 0;
  // The memory all peers' values may take, apart from the other server's.
  codec::Budget budget;

  detail::AcceptWake& wake = detail::acceptWake();
  // Set by stop(), which also ends a pause of the accept loop at once.
  bool stopping GUARDED_BY(wake.mu) = false;
  std::once_flag stopped;
  tasks::Group readers;
};

// What ends a peer's waits for memory: this side dropping it, or its hanging up while
// its value waits for text, which the hang-up watch sees.
class PeerInterrupt : public codec::Budget::Interrupt {
 public:
  PeerInterrupt(codec::Budget& budget, int fd) : Interrupt(budget), fd_(fd) {}

 private:
  void waiting(bool forText, bool begins) noexcept override;
  const int fd_;
};

// One accepted connection.
struct Client : std::enable_shared_from_this<Client> {
  Client(UdsServer::Impl* s, io::Fd conn) : s(s), c(std::move(conn)), interrupt(s->budget, c.get()) {}
  // Closes the descriptor, then wakes the accept loops paused for want of one.
  ~Client();
  Client(const Client&) = delete;
  Client& operator=(const Client&) = delete;

  // The peer's reader, on its own task; unlists the peer as its last act. Memory that
  // runs out anywhere in it ends the peer, never the process.
  void handleConnection() noexcept;
  // Hands object to the parser unless this side has dropped the peer. The error that
  // ends the peer: it was dropped (the object is discarded) or memory ran out.
  const char* deliver(nlohmann::json object);
  // The record, for log lines only, which write its address; formatted by the log
  // call itself, which never throws.
  const Client* addr() const { return this; }
  // Ends the connection both ways at once, waking a read the reader waits in; the
  // descriptor itself is closed with the record, once the reader has let go of it,
  // so that no read can ever reach a reused descriptor number.
  void close();

  UdsServer::Impl* const s;
  io::Fd c;  // closed only with the record
  PeerInterrupt interrupt;
  // Set by close(), under applyLock: the end of the stream is then this side's doing,
  // not the peer's, and nothing more that the reader reads is applied.
  std::atomic<bool> closed{false};
  // Under s->applyLock: an object of this peer is being applied; it was dropped
  // meanwhile, so the object counts in staleApplying.
  bool applying = false;
  bool staleWhileApplying = false;
};

std::shared_ptr<Client> newClient(UdsServer::Impl* s, io::Fd conn);

}  // namespace uds
