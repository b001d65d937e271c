/*
 * Runs previews on one worker thread. Request and Abandon change the waiting job and the stop flag
 * under the mutex. Loop takes the newest job, clears the flag and paints with PaintFast, which
 * polls that flag. It delivers only a run that was not stopped, and only then marks itself idle. A
 * count of runs stopped by newer requests decides whether Request may stop the current run; a
 * delivered run resets that count.
 */
#include "ui/live_preview.h"

#include <utility>

#include "image/oil_fast.h"
#include "image/oil_params.h"
#include "platform/ticks.h"

namespace quorvel {

// thread_ is the last member, so the worker starts only after deliver_, the mutex and every flag
// exist.
PreviewRunner::PreviewRunner(Delivery deliver) : deliver_(std::move(deliver)), thread_([this] { Loop(); }) {}

PreviewRunner::~PreviewRunner() {
  {
    std::lock_guard lock(mutex_);
    // quit_ ends both waits in Loop, and clearing held_ frees a worker parked at the gate; stop_
    // makes PaintFast return early, so join does not wait for a whole picture.
    quit_ = true;
    held_ = false;
    pending_.reset();
  }
  stop_.store(true);
  wake_.notify_all();
  thread_.join();
}

void PreviewRunner::Request(std::shared_ptr<const PreviewSource> source, int32_t brush, int32_t smooth,
                            uint64_t generation) {
  {
    std::lock_guard lock(mutex_);
    // Parameters are clamped here, so the result reports the values actually painted.
    pending_ = Job{std::move(source), oil::ClampBrush(brush), oil::ClampSmooth(smooth), generation};
    // With kStopsInARow at 2: two runs ended while stoppedByNewer_ was set bring stoppedInARow_ to
    // 2. A third request then leaves the run going, and once that run is delivered the count is
    // reset to 0.
    if (running_ && stoppedInARow_ < kStopsInARow) {
      stop_.store(true);
      stoppedByNewer_ = true;
    }
  }
  wake_.notify_all();
}

void PreviewRunner::Abandon() {
  std::lock_guard lock(mutex_);
  pending_.reset();
  if (running_) stop_.store(true);
  // A stop from Abandon is not counted as one by a newer request, so it does not use up the
  // allowance that Request has.
  stoppedByNewer_ = false;
}

bool PreviewRunner::Busy() const {
  std::lock_guard lock(mutex_);
  return running_ || pending_.has_value();
}

void PreviewRunner::Hold(bool held) {
  {
    std::lock_guard lock(mutex_);
    held_ = held;
  }
  wake_.notify_all();
}

bool PreviewRunner::AtGate() const {
  std::lock_guard lock(mutex_);
  return atGate_;
}

void PreviewRunner::Loop() {
  for (;;) {
    Job job;
    {
      std::unique_lock lock(mutex_);
      // Sleeps until there is a job or the runner is ending.
      wake_.wait(lock, [this] { return quit_ || pending_.has_value(); });
      if (quit_) return;
      job = std::move(*pending_);
      pending_.reset();
      running_ = true;
      // Stop and stop-by-newer flags belong to the previous run, so they are reset for this one.
      stop_.store(false);
      stoppedByNewer_ = false;
      started_.fetch_add(1);
      atGate_ = true;
      // The test gate: held_ keeps the worker here with the job already taken, and RunsStarted and
      // AtGate report it.
      wake_.wait(lock, [this] { return !held_; });
      atGate_ = false;
      if (quit_) return;
    }

    auto result = std::make_shared<PreviewResult>();
    result->generation = job.generation;
    result->brush = job.brush;
    result->smooth = job.smooth;
    result->source = job.source;
    bool done = false;
    // A stop asked while the worker waited at the gate skips painting altogether.
    if (!stop_.load()) {
      try {
        const PreviewSource& source = *job.source;
        // Not cleared first: the effect writes every pixel, and only pixels are shown.
        result->pixels.reset(new uint8_t[source.pixels.size()]);
        const oil::Frame frame{source.width, source.height, source.stride};
        const uint32_t start = GetTickCount();
        oil::FastSettings settings;
        settings.stop = &stop_;
        const bool finished =
            oil::PaintFast(source.pixels.data(), result->pixels.get(), frame, job.brush, job.smooth, {}, settings);
        result->elapsedMs = TicksBetween(start, GetTickCount());
        // A stop arriving after PaintFast has returned still drops the result.
        done = finished && !stop_.load();
      } catch (const std::bad_alloc&) {
        done = false;  // no memory for a preview: the picture shown stays
      }
    }
    // Handed over before the worker counts as idle, so an idle runner has
    // nothing more on its way.
    if (done) deliver_(std::move(result));
    {
      std::lock_guard lock(mutex_);
      running_ = false;
      // A run ended by Abandon or by a failed allocation leaves the count as it was; only a stop
      // by a newer request raises it.
      if (done) {
        stoppedInARow_ = 0;
      } else if (stoppedByNewer_) {
        ++stoppedInARow_;
      }
    }
  }
}

}  // namespace quorvel
