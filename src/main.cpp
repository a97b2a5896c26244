// The daemon's entry: no arguments; configuration comes from the file named by
// TARSEN_CLUSTERD_CONFIG and the TARSEN_CLUSTERD_* environment.
#include <pthread.h>
#include <atomic>
#include <condition_variable>
#include <csignal>
#include <cstdlib>
#include <mutex>
#include <thread>

#include "config/config.hpp"
#include "platform/error.hpp"
#include "platform/log.hpp"

namespace tarsen {
namespace {

// Interrupt and terminate are taken on a thread of their own through sigwait:
// the first sets the stop condition; later ones during shutdown are absorbed.
// Releasing the registration drains what is pending, then restores the default.
class SignalRegistration {
 public:
  SignalRegistration() {
    sigemptyset(&set_);
    sigaddset(&set_, SIGINT);
    sigaddset(&set_, SIGTERM);
    pthread_sigmask(SIG_BLOCK, &set_, &old_);
    waiter_ = std::thread([this] {
      while (true) {
        int sig = 0;
        if (sigwait(&set_, &sig) != 0) continue;
        std::lock_guard lock(mu_);
        if (released_) return;
        stopped_ = true;
        cv_.notify_all();
      }
    });
  }

  ~SignalRegistration() {
    {
      std::lock_guard lock(mu_);
      released_ = true;
    }
    // Wake the waiter with a signal of its own set, aimed at it alone.
    pthread_kill(waiter_.native_handle(), SIGTERM);
    waiter_.join();
    const timespec zero{0, 0};
    while (sigtimedwait(&set_, nullptr, &zero) > 0) {
    }
    pthread_sigmask(SIG_SETMASK, &old_, nullptr);
  }

  // Waits until a signal came or `done` turns true (checked under the lock).
  template <class Pred>
  void Wait(Pred done) {
    std::unique_lock lock(mu_);
    cv_.wait(lock, [&] { return stopped_ || done(); });
  }
  void Notify() {
    std::lock_guard lock(mu_);
    cv_.notify_all();
  }
  bool Stopped() {
    std::lock_guard lock(mu_);
    return stopped_;
  }

 private:
  sigset_t set_{};
  sigset_t old_{};
  std::thread waiter_;
  std::mutex mu_;
  std::condition_variable cv_;
  bool stopped_ = false;
  bool released_ = false;
};

Status run() {
  SignalRegistration signals;

  const std::string config_path =
      config::getenv("TARSEN_CLUSTERD_CONFIG", config::kDefaultConfigPath);
  config::LoadResult loaded = config::Load(config_path);
  if (!loaded.status) return Err(wrap("load config", loaded.status.error()));
  const config::Config cfg = std::move(loaded.config);

  signals.Wait([] { return false; });
  LogLine("tarsen-clusterd stopped");
  return Ok();
}

}  // namespace
}  // namespace tarsen

int main() {
  tarsen::Status st = tarsen::run();
  if (!st) {
    tarsen::LogLine(st.error().text());
    return 1;
  }
  return 0;
}
