#include "image/oil_context.h"

#include <algorithm>
#include <atomic>
#include <exception>
#include <new>

#if defined(__linux__)
#include <pthread.h>
#include <sched.h>
#endif

namespace quorvel::oil {

namespace {
std::atomic<bool> processEnding{false};
}  // namespace

// Destroyed at exit, which joins the helpers and frees the kept memory,
// unless the process is ending with its helpers stopped: a stopped helper may
// hold the internal lock of a condition variable, whose destruction would
// then wait for ever. Nor is it destroyed while a call is painting (the
// process ends from a progress callback, or while another thread paints):
// that call's helpers may wait for rows it will never hand over, and the
// call itself would come back to a context that is gone. The system then
// ends the threads and takes back the memory.
struct EngineContext::Holder {
  union {
    EngineContext context;
  };
  Holder() { new (&context) EngineContext(); }
  ~Holder() {
    if (!processEnding.load() && context.EndIfIdle()) context.~EngineContext();
  }
};

EngineContext& EngineContext::Get() {
  static Holder holder;
  return holder.context;
}

namespace {

// The cores this process may run on: its affinity mask where the system
// tells it, else all the machine has.
int32_t UsableCores() {
#if defined(__linux__)
  cpu_set_t set;
  CPU_ZERO(&set);
  if (sched_getaffinity(0, sizeof set, &set) == 0 && CPU_COUNT(&set) > 0) return CPU_COUNT(&set);
#endif
  return static_cast<int32_t>(std::max(1u, std::thread::hardware_concurrency()));
}

}  // namespace

EngineContext::EngineContext() : cores_(UsableCores()) {}

void EngineContext::ProcessEnding() { processEnding.store(true); }

bool EngineContext::EndIfIdle() {
  std::lock_guard lock(mutex_);
  if (calls_ > 0) return false;
  ending_ = true;
  return true;
}

EngineContext::~EngineContext() {
  {
    std::lock_guard lock(mutex_);
    ending_ = true;
  }
  wake_.notify_all();
  for (std::thread& t : helpers_) t.join();
}

Block EngineContext::TakeBlock(size_t bytes) {
  {
    std::lock_guard lock(mutex_);
    // The smallest idle block that is large enough; smaller ones will not
    // serve a picture this size again soon, so they go.
    auto best = idle_.end();
    for (auto it = idle_.begin(); it != idle_.end(); ++it)
      if (it->size() >= bytes && (best == idle_.end() || it->size() < best->size())) best = it;
    if (best != idle_.end()) {
      Block b = std::move(*best);
      idle_.erase(best);
      return b;
    }
    std::erase_if(idle_, [&](const Block& b) { return b.size() < bytes; });
  }
  try {
    return Block(bytes);
  } catch (const std::bad_alloc&) {
    ReleaseIdle();
    return Block(bytes);
  }
}

void EngineContext::GiveBack(Block block) {
  block.MarkUsed();
  std::lock_guard lock(mutex_);
  try {
    idle_.push_back(std::move(block));
  } catch (const std::bad_alloc&) {
    return;  // not kept
  }
  if (idle_.size() > static_cast<size_t>(cores_)) {
    auto smallest = std::min_element(idle_.begin(), idle_.end(),
                                     [](const Block& a, const Block& b) { return a.size() < b.size(); });
    idle_.erase(smallest);
  }
}

size_t EngineContext::IdleBytes() {
  std::lock_guard lock(mutex_);
  size_t bytes = 0;
  for (const Block& b : idle_) bytes += b.size();
  return bytes;
}

void EngineContext::ReleaseIdle() {
  std::vector<Block> gone;
  std::lock_guard lock(mutex_);
  gone.swap(idle_);
}

int32_t EngineContext::Helpers() {
  std::lock_guard lock(mutex_);
  return static_cast<int32_t>(helpers_.size());
}

void EngineContext::StartHelpers() {
  // Every job in running_ has a helper in it, so it never holds more than
  // there are helpers: no helper need ever grow it.
  running_.reserve(static_cast<size_t>(cores_));
  while (static_cast<int32_t>(helpers_.size()) < cores_ - 1) {
    try {
      helpers_.emplace_back([this] { HelperLoop(); });
    } catch (const std::exception&) {
      // Fewer helpers for now (the system's limit on threads, or no memory
      // for a stack): callers paint what they do not take, and the next call
      // that wants helpers tries again.
      break;
    }
    PlaceNewHelper(helpers_.back());
  }
}

// A new thread may be queued on the core of the thread that made it, busy
// with the call, until the system next balances its cores: 1-4 ms measured
// on a virtual machine that packs threads onto few cores. So a new helper
// may first run on any core the process may use but the caller's, and takes
// back the caller's whole set (HelperLoop) as soon as it runs; the mutex,
// held here, keeps it from doing so before it is placed. Later wake-ups go
// to the core it last ran on, where that is idle.
void EngineContext::PlaceNewHelper(std::thread& helper) {
#if defined(__linux__)
  cpu_set_t allowed;
  CPU_ZERO(&allowed);
  const int here = sched_getcpu();
  if (here < 0 || here >= CPU_SETSIZE || sched_getaffinity(0, sizeof allowed, &allowed) != 0) return;
  cpu_set_t others = allowed;
  CPU_CLR(here, &others);
  if (CPU_COUNT(&others) == 0) return;
  if (pthread_setaffinity_np(helper.native_handle(), sizeof others, &others) == 0) helperCores_ = allowed;
#else
  (void)helper;
#endif
}

void EngineContext::StartHelpersEarly() {
  std::lock_guard lock(mutex_);
  StartHelpers();
}

void EngineContext::Offer(Job& job) {
  if (job.wanted <= 0) return;
  {
    std::lock_guard lock(mutex_);
    StartHelpers();
    if (helpers_.empty()) return;
    offers_.push_back(&job);
  }
  if (job.wanted == 1) {
    wake_.notify_one();
  } else {
    wake_.notify_all();
  }
}

void EngineContext::Withdraw(Job& job) {
  std::unique_lock lock(mutex_);
  std::erase(offers_, &job);
  left_.wait(lock, [&] { return job.active == 0; });
}

void EngineContext::Recount() {
  const bool crowded = calls_ + helping_ > cores_;
  if (crowded && !crowded_.load(std::memory_order_relaxed)) {
    crowded_.store(true, std::memory_order_relaxed);
    // Helpers waiting for work in a call see it at once.
    for (Job* job : running_)
      if (job->wake) job->wake();
  } else if (!crowded) {
    crowded_.store(false, std::memory_order_relaxed);
  }
}

EngineContext::Call::Call(EngineContext& context) : context_(context) {
  std::lock_guard lock(context_.mutex_);
  ++context_.calls_;
  context_.Recount();
}

EngineContext::Call::~Call() {
  {
    std::lock_guard lock(context_.mutex_);
    --context_.calls_;
    context_.Recount();
  }
  context_.wake_.notify_all();  // a core may be free for an offer that waits
}

int32_t EngineContext::HelpingForTest() {
  std::lock_guard lock(mutex_);
  return helping_;
}

int64_t EngineContext::JoinsForTest() {
  std::lock_guard lock(mutex_);
  return joins_;
}

bool EngineContext::HelpersRunAnywhereForTest() {
#if defined(__linux__)
  cpu_set_t mine;
  CPU_ZERO(&mine);
  if (sched_getaffinity(0, sizeof mine, &mine) != 0) return false;
  std::lock_guard lock(mutex_);
  for (std::thread& t : helpers_) {
    cpu_set_t theirs;
    CPU_ZERO(&theirs);
    if (pthread_getaffinity_np(t.native_handle(), sizeof theirs, &theirs) != 0 || !CPU_EQUAL(&theirs, &mine))
      return false;
  }
#endif
  return true;
}

void EngineContext::HelperLoop() {
  std::unique_lock lock(mutex_);
#if defined(__linux__)
  if (CPU_COUNT(&helperCores_) > 0) pthread_setaffinity_np(pthread_self(), sizeof helperCores_, &helperCores_);
#endif
  for (;;) {
    // An offer is taken only while a core is free of calls and helpers.
    wake_.wait(lock, [&] { return ending_ || (!offers_.empty() && calls_ + helping_ < cores_); });
    if (ending_) return;
    Job* job = offers_.front();
    ++job->active;
    if (++job->joined == job->wanted) offers_.erase(offers_.begin());
    ++joins_;
    ++helping_;
    if (job->active == 1) running_.push_back(job);
    Recount();
    lock.unlock();
    job->help();
    lock.lock();
    --helping_;
    Recount();
    if (--job->active == 0) {
      std::erase(running_, job);
      left_.notify_all();
    }
    wake_.notify_all();  // another helper may take an offer in its place
  }
}

}  // namespace quorvel::oil
