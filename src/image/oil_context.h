// The long-lived resources of the fast oil-painting engine, shared by every
// call in the process: helper threads, created once on the first call that
// wants them and joined at exit, and working memory kept between calls.
//
// Several calls may run at once (a preview and a full run, batch jobs): each
// caller paints its own picture and takes only helpers that are free, so no
// call waits for another to finish. A helper joins a call only while the
// calls under way and the helpers at work leave a core free, and leaves its
// call between two tasks as soon as they outnumber the cores (the caller
// paints what it leaves), so calls at once do not crowd the cores.
#pragma once

#include <atomic>
#include <condition_variable>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <mutex>
#include <thread>
#include <vector>

#include "image/oil_memory.h"

#if defined(__linux__)
#include <sched.h>
#endif

namespace quorvel::oil {

class EngineContext {
 public:
  static EngineContext& Get();

  // Processor cores this process may use (at least 1).
  int32_t Cores() const { return cores_; }

  // A block of at least `bytes` and whether it is still zero: an idle one
  // kept from an earlier call when one is large enough, else a new one.
  // Throws std::bad_alloc.
  Block TakeBlock(size_t bytes);
  // Keeps a block for later calls; at most Cores() idle blocks are kept.
  void GiveBack(Block block);
  // Idle blocks and their bytes (for tests and measurements).
  size_t IdleBytes();
  // Releases every idle block.
  void ReleaseIdle();

  // The process is ending and the system has already stopped every other
  // thread (a library unloaded at process exit on Windows), perhaps inside
  // the context's locks: the context is then not destroyed at all, and the
  // system takes back its memory.
  static void ProcessEnding();

  // Work that free helpers may join. `help` is run by each helper that joins,
  // at most `wanted` of them; it must return promptly once the work is done.
  struct Job {
    std::function<void()> help;
    // Wakes the job's helpers that wait for work, so that they look at
    // Crowded() again.
    std::function<void()> wake;
    int32_t wanted = 0;
    int32_t joined = 0;  // guarded by the context's mutex
    int32_t active = 0;  // likewise
  };
  // Helper threads started so far: never more than Cores() - 1.
  int32_t Helpers();
  // Offers the job to idle helpers (starting those not running yet) and
  // returns at once.
  void Offer(Job& job);
  // Starts the helper threads not running yet: a call that will want them
  // asks first, so that they start while it sets up.
  void StartHelpersEarly();
  // Takes the offer back and waits for the helpers that joined to leave.
  void Withdraw(Job& job);

  // A call under way, from its first use of the context to its last: counted
  // for sharing the cores, and the context outlives it at exit.
  class Call {
   public:
    explicit Call(EngineContext& context);
    ~Call();
    Call(const Call&) = delete;
    Call& operator=(const Call&) = delete;

   private:
    EngineContext& context_;
  };
  // Whether calls under way and helpers at work outnumber the cores: a
  // helper then leaves its call before its next task.
  bool Crowded() const { return crowded_.load(std::memory_order_relaxed); }
  // For tests: helpers at work now, and joins so far.
  int32_t HelpingForTest();
  int64_t JoinsForTest();
  // For tests: whether every helper may run on each core the calling thread
  // may, and on no other.
  bool HelpersRunAnywhereForTest();

  ~EngineContext();
  EngineContext(const EngineContext&) = delete;
  EngineContext& operator=(const EngineContext&) = delete;

 private:
  struct Holder;  // the process's one context
  EngineContext();
  void StartHelpers();  // those not running yet, with the mutex held
  void PlaceNewHelper(std::thread& helper);  // with the mutex held
  void HelperLoop();
  // At exit: whether no call is under way; if so, no helper takes work any
  // more.
  bool EndIfIdle();
  // With the mutex held, after a count below changed.
  void Recount();

  const int32_t cores_;
  std::mutex mutex_;
  std::condition_variable wake_;  // helpers: an offer or the end
  std::condition_variable left_;  // callers: a helper left a job
  std::vector<Job*> offers_;
  std::vector<std::thread> helpers_;
  bool ending_ = false;
  std::vector<Block> idle_;
  int32_t calls_ = 0;      // calls under way (Call)
  int32_t helping_ = 0;    // helpers inside a job
  int64_t joins_ = 0;
  std::vector<Job*> running_;  // jobs that helpers are in
  std::atomic<bool> crowded_{false};
#if defined(__linux__)
  // The cores a helper started away from its caller's may run on once it
  // runs (PlaceNewHelper), set before it can look; none while no helper was
  // placed.
  cpu_set_t helperCores_{};
#endif
};

}  // namespace quorvel::oil
