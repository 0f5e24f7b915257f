// The SIGUSR1 task dump: every thread's stack, gathered by signalling each thread in
// turn, grouped by identical stacks and symbolised with dladdr and addr2line.
#include <cxxabi.h>
#include <dirent.h>
#include <dlfcn.h>
#include <execinfo.h>
#include <signal.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <map>
#include <string>
#include <thread>
#include <vector>

#include "common/application/internal.h"
#include "common/application/application.h"
#include "common/io/io.h"

namespace application::detail {
namespace {

// Frames kept per stack, counted before the handler and trampoline frames are dropped, so a deeper
// stack is cut off at its outermost end.
constexpr int kMaxFrames = 64;
// A thread that cannot take the signal in time (blocked it, or is stopped) is
// listed without frames rather than holding up the shut-down.
constexpr auto kStackCaptureTimeout = std::chrono::milliseconds(500);

using Stack = std::vector<void*>;

// One slot shared by the handler and the thread asking for a stack, so only one thread is
// signalled at a time; a depth of -1 means the handler has not yet written, and its release store
// publishes the frames to the acquire loads in captureOther.
std::array<void*, kMaxFrames> captured;
std::atomic<int> capturedDepth{-1};

void onCapture(int) {
  int n = ::backtrace(captured.data(), kMaxFrames);
  capturedDepth.store(n, std::memory_order_release);
}

// SIGRTMIN is read at run time rather than being a constant, hence a function instead of a
// constant.
int captureSignal() { return SIGRTMIN + 4; }

// Each entry of /proc/self/task other than "." and ".." names one thread; if the directory cannot
// be opened the list is empty and the dump reports 0 tasks.
std::vector<pid_t> threadIds() {
  std::vector<pid_t> ids;
  if (DIR* dir = ::opendir("/proc/self/task")) {
    while (dirent* e = ::readdir(dir)) {
      if (e->d_name[0] != '.') ids.push_back(static_cast<pid_t>(std::atoi(e->d_name)));
    }
    ::closedir(dir);
  }
  return ids;
}

// Clears the slot, signals thread tid of this process, then polls every 100 µs until the handler
// stores a depth or the deadline passes; a failed tgkill (the thread has already ended) or a
// timeout yields an empty stack, which the dump groups under "stack not available".
Stack captureOther(pid_t tid) {
  capturedDepth.store(-1, std::memory_order_release);
  if (::syscall(SYS_tgkill, ::getpid(), tid, captureSignal()) != 0) return {};
  auto deadline = std::chrono::steady_clock::now() + kStackCaptureTimeout;
  while (capturedDepth.load(std::memory_order_acquire) < 0) {
    if (std::chrono::steady_clock::now() > deadline) return {};
    std::this_thread::sleep_for(std::chrono::microseconds(100));
  }
  int n = capturedDepth.load(std::memory_order_acquire);
  // Leave out the handler and the kernel's signal trampoline.
  int skip = std::min(n, 2);
  return Stack(captured.begin() + skip, captured.begin() + n);
}

Stack captureSelf() {
  std::array<void*, kMaxFrames> frames{};
  int n = ::backtrace(frames.data(), kMaxFrames);
  // Drops captureSelf's own frame.
  int skip = std::min(n, 1);
  return Stack(frames.begin() + skip, frames.begin() + n);
}

std::string demangle(const char* name) {
  int status = 0;
  char* out = abi::__cxa_demangle(name, nullptr, nullptr, &status);
  // A nonzero status, as for a plain C name, keeps the symbol as it is; the buffer from
  // __cxa_demangle is freed either way.
  std::string result = status == 0 && out != nullptr ? out : name;
  std::free(out);
  return result;
}

std::string hex(uintptr_t v) {
  char buf[24];
  std::snprintf(buf, sizeof buf, "0x%llx", static_cast<unsigned long long>(v));
  return buf;
}

bool hasAddr2line() { return ::access("/usr/bin/addr2line", X_OK) == 0; }

// Function name and "file:line" of one return address.
std::pair<std::string, std::string> describe(void* address, bool useAddr2line) {
  // A return address points after the call; step back into it.
  auto pc = reinterpret_cast<uintptr_t>(address) - 1;
  Dl_info info{};
  std::string function = "??";
  std::string where = "??:0";
  if (::dladdr(reinterpret_cast<void*>(pc), &info) == 0) return {function, where};
  if (info.dli_sname != nullptr) function = demangle(info.dli_sname);
  if (useAddr2line && info.dli_fname != nullptr) {
    // addr2line wants the address inside the file, not in memory: a pc of base + 0x1234 becomes
    // 0x1234.
    auto offset = pc - reinterpret_cast<uintptr_t>(info.dli_fbase);
    std::string cmd = "/usr/bin/addr2line -C -f -e '" + std::string(info.dli_fname) + "' " +
                      hex(offset) + " 2>/dev/null";
    if (FILE* p = ::popen(cmd.c_str(), "r")) {
      char line[4096];
      std::string fn, loc;
      // With -f, addr2line prints the function name on one line and "file:line" on the next.
      if (std::fgets(line, sizeof line, p)) fn = line;
      if (std::fgets(line, sizeof line, p)) loc = line;
      ::pclose(p);
      auto chomp = [](std::string& s) {
        while (!s.empty() && (s.back() == '\n' || s.back() == '\r')) s.pop_back();
      };
      chomp(fn);
      chomp(loc);
      if (!fn.empty() && fn != "??") function = fn;
      if (!loc.empty()) where = loc;
    }
  }
  // Without a source line, the path of the object file at least says where the frame lies.
  if (where == "??:0" && info.dli_fname != nullptr) where = info.dli_fname;
  return {function, where};
}

}  // namespace

void writeTaskDump(int fd) {
  // backtrace() loads its unwinder on first use, which a signal handler must not do.
  captureSelf();
  struct sigaction sa {};
  sa.sa_handler = onCapture;
  sigemptyset(&sa.sa_mask);
  sa.sa_flags = SA_RESTART;
  struct sigaction previous {};
  ::sigaction(captureSignal(), &sa, &previous);

  auto ids = threadIds();
  const pid_t self = static_cast<pid_t>(::syscall(SYS_gettid));
  std::map<Stack, int> counts;
  // Keying the map by the whole frame vector merges threads whose stacks are identical, counting
  // how many share each one.
  for (pid_t tid : ids) ++counts[tid == self ? captureSelf() : captureOther(tid)];
  ::sigaction(captureSignal(), &previous, nullptr);

  std::vector<std::pair<Stack, int>> stacks(counts.begin(), counts.end());
  // Largest groups first; stable_sort keeps the map's order among groups of equal size.
  std::stable_sort(stacks.begin(), stacks.end(), [](auto& a, auto& b) { return a.second > b.second; });

  const bool useAddr2line = hasAddr2line();
  std::string out = "number of running tasks: " + std::to_string(ids.size()) + "\n";
  out += "stacks of all " + std::to_string(ids.size()) + " tasks:\n";
  for (const auto& [stack, count] : stacks) {
    out += std::to_string(count) + (count == 1 ? " task" : " tasks") + " with this stack:\n";
    if (stack.empty()) out += "\t(stack not available)\n";
    for (void* frame : stack) {
      auto [function, where] = describe(frame, useAddr2line);
      out += "\t" + function + "\n\t\t" + where + "\n";
    }
    out += "\n";
  }
  (void)io::WriteAll(fd, out);
}

}  // namespace application::detail
