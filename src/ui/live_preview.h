// Painting previews off the interface thread: one worker thread paints the
// newest request into a buffer of its own and hands the finished buffer back.
// A newer request replaces one that has not started, and stops a run in
// progress at the effect's next chunk of rows; a stopped run is never
// delivered. After two runs in a row stopped that way the next one is let
// finish, so that a picture too large to paint between two moves of a thumb
// still shows results while the thumb moves. Results carry the request's
// generation, for the receiver to drop those no longer wanted.
#pragma once

#include <atomic>
#include <condition_variable>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <thread>
#include <vector>

namespace quorvel {

// A picture as the effect starts from it: 24-bit, rows top-down, `stride`
// bytes apart.
struct PreviewSource {
  int32_t width = 0;
  int32_t height = 0;
  int32_t stride = 0;
  std::vector<uint8_t> pixels;
};

struct PreviewResult {
  uint64_t generation = 0;
  int32_t brush = 0;
  int32_t smooth = 0;
  std::shared_ptr<const PreviewSource> source;
  // The painted picture, laid out as the source; row padding left unset.
  std::unique_ptr<uint8_t[]> pixels;
  uint32_t elapsedMs = 0;  // the effect's own time
};

class PreviewRunner {
 public:
  // `deliver` runs on the worker thread with every finished, unstopped run.
  using Delivery = std::function<void(std::shared_ptr<PreviewResult>)>;
  explicit PreviewRunner(Delivery deliver);
  // Stops the run in progress and waits for the worker to end.
  ~PreviewRunner();
  PreviewRunner(const PreviewRunner&) = delete;
  PreviewRunner& operator=(const PreviewRunner&) = delete;

  // Paints `source` with the (clamped) parameters; replaces a waiting request
  // and stops a run in progress (see above).
  void Request(std::shared_ptr<const PreviewSource> source, int32_t brush, int32_t smooth, uint64_t generation);
  // Drops a waiting request and stops a run in progress, whatever came before.
  void Abandon();
  // A request waiting or a run in progress.
  bool Busy() const;

  // For tests: while held, the worker stops before painting the request it
  // has taken; RunsStarted counts requests taken, AtGate says one waits there.
  void Hold(bool held);
  int RunsStarted() const { return started_.load(); }
  // Whether the run taken was told to stop.
  bool StopAsked() const { return stop_.load(); }
  bool AtGate() const;

 private:
  struct Job {
    std::shared_ptr<const PreviewSource> source;
    int32_t brush, smooth;
    uint64_t generation;
  };
  void Loop();

  Delivery deliver_;
  mutable std::mutex mutex_;
  std::condition_variable wake_;
  std::optional<Job> pending_;
  static constexpr int kStopsInARow = 2;
  bool running_ = false;
  bool stoppedByNewer_ = false;  // the run in progress was stopped by a newer request
  int stoppedInARow_ = 0;
  bool quit_ = false;
  bool held_ = false;
  bool atGate_ = false;
  std::atomic<bool> stop_{false};
  std::atomic<int> started_{0};
  std::thread thread_;
};

}  // namespace quorvel
