// Start-up capture: the process logger's lines from the program's first
// instruction until SetupLogger, held in memory and replayed into the real
// outputs once the flags and the configuration have set the threshold.
//
// Thread-safety: the capturer may be written from any thread (start-up
// normally logs from one). CaptureStartupLog and the replay run on the
// start-up thread, before other threads log.
#pragma once

#include <memory>
#include <mutex>
#include <string>
#include <string_view>
#include <vector>

#include "pivralog/logger.h"

namespace pivra::pivralog {

class StartupLogCapturer : public LevelWriter {
 public:
  // Keeps a private copy of the line with its level.
  void WriteLevel(Level level, std::string_view line) override;
  // A line written without a level (raw text included).
  void Write(std::string_view line) { WriteLevel(Level::None, line); }

  // Replays every captured line through `logger`, in capture order, then
  // forgets them. Each line is decoded and written again at its captured
  // level: every key but "level" and "message" (so its own "time" and
  // "caller"), in the order captured, then the message. Lines that are not
  // JSON objects are dropped; fatal and panic lines do not stop the process.
  void Emit(const Logger& logger);

  size_t Size() const;

 private:
  struct Captured {
    std::string line;
    Level level;
  };
  mutable std::mutex mu_;
  std::vector<Captured> events_;  // guarded by mu_
};

// Starts capturing: the process logger becomes one that writes into a new
// pending capturer, at every level, with "time" and "caller" but without the
// fixed fields (the replay adds them).
void CaptureStartupLog();

namespace detail {
// The pending capturer, taken away (null when none).
std::shared_ptr<StartupLogCapturer> TakeStartupCapture();
}  // namespace detail

}  // namespace pivra::pivralog
