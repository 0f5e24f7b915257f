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

// NewServer with the stack size of the peers' readers and the accept loop's pauses.
std::shared_ptr<UdsServer> newServer(const std::string& path, ParserFunc parser, ConnectionFunc connectionHandler,
                                     std::size_t readerStackSize, AcceptPauses pauses = {});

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
       std::size_t readerStackSize, detail::AcceptPauses pauses);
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
  // Tells every paused accept loop that a peer's descriptor was given back.
  void peerGone() EXCLUDES(wake.mu);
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
  // The objects the parser is applying, by peer: true once that peer was dropped
  // meanwhile. Until such a stale object is applied whole, no other object of this
  // server is handed over, so a dropped connection never overwrites a newer one's
  // work; objects of live peers are applied side by side. Taken briefly, also under
  // the server lock (a drop), never held across a callback.
  locks::Mutex applyLock;
  locks::CondVar staleApplied;
  std::map<const Client*, bool> applying GUARDED_BY(applyLock);
  int staleApplying GUARDED_BY(applyLock) = 0;

  detail::AcceptWake& wake = detail::acceptWake();
  // Set by stop(), which also ends a pause of the accept loop at once.
  bool stopping GUARDED_BY(wake.mu) = false;
  std::once_flag stopped;
  tasks::Group readers;
};

// One accepted connection.
struct Client : std::enable_shared_from_this<Client> {
  Client(UdsServer::Impl* s, io::Fd c) : s(s), c(std::move(c)) {}

  // The peer's reader, on its own task; unlists the peer as its last act.
  void handleConnection();
  // Hands object to the parser unless this side has dropped the peer. The error that
  // ends the peer: it was dropped (the object is discarded) or memory ran out.
  std::optional<std::string> deliver(nlohmann::json object);
  // The record's address, for log lines only.
  std::string addr() const { return logger::formatAddress(this); }
  // Ends the connection both ways at once, waking a read the reader waits in; the
  // descriptor itself is closed with the record, once the reader has let go of it,
  // so that no read can ever reach a reused descriptor number.
  void close();

  UdsServer::Impl* const s;
  const io::Fd c;
  // Set by close(), under applyLock: the end of the stream is then this side's doing,
  // not the peer's, and nothing more that the reader reads is applied.
  std::atomic<bool> closed{false};
};

std::shared_ptr<Client> newClient(UdsServer::Impl* s, io::Fd conn);

}  // namespace uds
