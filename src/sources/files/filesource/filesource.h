// The tailer of one file: a pull source that holds the bytes between its
// consumed position and the file size the file-source manager last reported,
// answers the scheduler's requests with batches cut from the file (plain,
// gzip or bzip2; UTF-8 or UTF-16), and records each batch's end offset as the
// file's checkpoint once the queue says the batch is safe.
//
// A line longer than the maximum event size (or than a batch) gives one
// event of its first bytes, and the rest of it is skipped up to its line
// ending, whether the line was whole when read or is still being written:
// the bytes the writer adds to a line already cut are skipped too, also by
// the next tailer of the file (the checkpoint says a line is being skipped).
//
// A tailer is an actor: it runs on a strand of a shared executor and pins no
// thread while it waits. Its timers come from the context's clock.
//
// Thread-safety: Produce, SetSize, SetPath, Close and ReadToEnd may be
// called from any thread and never wait; the acknowledgement callbacks of its
// batches may be called from any thread and never block. Start is called
// once.
#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>

#include "domain/event.h"
#include "domain/fields.h"
#include "interfaces/interfaces.h"
#include "pivralog/logger.h"
#include "rt/clock.h"
#include "rt/executor.h"
#include "sources/util/cut_log.h"
#include "sources/util/file.h"
#include "sources/util/line_endings.h"
#include "sources/util/multiline.h"
#include "x/error.h"

namespace pivra::filesource {

// The settings shared by every tailer of one file source.
struct Config {
  std::string SourceName;
  int64_t FingerprintBytes = 0;  // for the discovery; the tailer ignores it
  std::shared_ptr<interfaces::Checkpointer> Checkpointer;
  sourceutil::MultiLineContinuationFunc MultiLineContinuationFunc;  // may be empty
  // Wraps the tailer's own line-ending detector with an end-of-event
  // pattern; may be empty. The pattern tests toUTF8(line) when toUTF8 is
  // set (UTF-16 files), the raw line otherwise.
  std::function<sourceutil::DetectLineEndingFunc(sourceutil::DetectLineEndingFunc detector,
                                                 std::function<std::string(std::string_view)> toUTF8)>
      DetectNewLineEndingFuncCreator;
  domain::FieldsPtr Fields;
  domain::UpstreamLimits Limits;
  rt::Duration InactiveTimeout{0};  // 0 or less: never stop for inactivity
  std::optional<std::string> Encoding;  // "UTF-8", "UTF-16BE", "UTF-16LE"; empty: detect
  // Where tailers run; a process-wide executor when null.
  std::shared_ptr<rt::Executor> Executor;
  // The descriptors tailers may hold open together; the process's share
  // (DescriptorShare::Process) when null.
  std::shared_ptr<class DescriptorShare> Descriptors;
  pivralog::Logger Logger;
  // Where the lines cut to MaxEventSize are counted, shared by the source's
  // tailers; each tailer keeps its own when null.
  std::shared_ptr<sourceutil::CutLog> Cuts;

  // A new tailer; nothing is opened or read until it is started. `copy`:
  // the file is a copy that took its identity over from a file with the
  // same first bytes (a rotation's copy), so it holds what the identity held
  // up to its size; a checkpoint past its end means it holds nothing new.
  std::shared_ptr<class FileSource> NewFileSource(std::string id, std::string path, int64_t size,
                                                 sourceutil::FileOpener opener, bool copy = false) const;
};

// What the file-source manager sees of a tailer.
class FileSource : public interfaces::ActorLogSource {
 public:
  // The newest size wins; dropped once the tailer is done. Never waits.
  virtual void SetSize(int64_t newSize) = 0;
  // The newest path wins; dropped once the tailer is done. Never waits.
  virtual void SetPath(std::string newPath) = 0;
  // Ends the tailer (no error); called at most once.
  virtual void Close() = 0;
  // The file has left the source's set (renamed out of its patterns, or
  // deleted while open): the discovery reports nothing more of it, so the
  // tailer watches the open file's size itself, reads it to its end, and
  // ends (no error) once it has read everything and the file has not grown
  // for kLeftFileGrace (or ends earlier on its inactivity time-out). A
  // file found smaller than reported was truncated and ends at once. A
  // tailer whose file is closed for want of descriptors opens it again when
  // its turn comes, through its opener (which looks for it in the directory
  // set when it is not where the discovery saw it last), and reads it to
  // its end likewise; not found ("no such file" from the opener), it ends,
  // and a warn line gives what was not read, if anything was and no copy
  // took the identity over (signalWrongHandle from the opener). A tailer
  // whose opener finds its file nowhere before this call waits for it (or
  // for a new size or path) rather than ending. Called at most once,
  // instead of Close.
  virtual void ReadToEnd() = 0;
};

// How long a file that left the set is still read after it stopped growing:
// a program keeps writing to its open descriptor for a moment after its log
// was renamed, until it opens the log anew.
inline constexpr rt::Duration kLeftFileGrace = std::chrono::seconds(5);

// The end of a tailer after its inactivity time-out at file length Length:
// "inactivity timeout, length=%d: signal: source is completed"; it wraps the
// "source is completed" signal, so it counts as a normal end.
class InactivityTimeoutError final : public ErrorNode {
 public:
  explicit InactivityTimeoutError(int64_t length);
  const std::shared_ptr<const ErrorNode>& Cause() const override;
  int64_t Length;
};

Error NewInactivityTimeoutError(int64_t length);

// The executor tailers use when their Config names none (one thread per
// core, made on first use).
std::shared_ptr<rt::Executor> DefaultExecutor();

// The number of files all tailers hold open now.
int32_t OpenFiles();

// The log of one file source's cut lines: "File source line too large, event
// truncated." at warn level, at most every 10 s.
std::shared_ptr<sourceutil::CutLog> NewCutLog(pivralog::Logger logger, std::shared_ptr<rt::Clock> clock);

}  // namespace pivra::filesource
