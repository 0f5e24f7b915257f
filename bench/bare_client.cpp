// The smallest client of the MQTT library that does what the controller's broker
// connection needs at rest: it connects, subscribes, says "ready" and waits for
// SIGTERM or SIGINT. The benchmark reads its peak resident memory as a yardstick.
#include <mqtt/async_client.h>
#include <signal.h>

#include <cstdio>

namespace {

constexpr const char* kBroker = "tcp://localhost:1883";
constexpr const char* kClientId = "tolvane-bench-bare-client";
constexpr const char* kTopic = "Tolvane/Controller/remote_control/v4/Control/command";
constexpr int kQos = 1;

}  // namespace

int main() {
  // Blocked before the library starts its threads, so that only sigwait sees them.
  sigset_t stop;
  sigemptyset(&stop);
  sigaddset(&stop, SIGTERM);
  sigaddset(&stop, SIGINT);
  pthread_sigmask(SIG_BLOCK, &stop, nullptr);

  try {
    mqtt::async_client client(kBroker, kClientId);
    client.connect(mqtt::connect_options_builder().clean_session(true).finalize())->wait();
    client.subscribe(kTopic, kQos)->wait();
    std::puts("ready");
    std::fflush(stdout);
    int signo = 0;
    sigwait(&stop, &signo);
    client.disconnect()->wait();
  } catch (const mqtt::exception& e) {
    std::fprintf(stderr, "bare client: %s\n", e.what());
    return 1;
  }
  return 0;
}
