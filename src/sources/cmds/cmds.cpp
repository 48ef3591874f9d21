/*
 * Runs a program as a child process again and again and turns what it writes into single-event
 * batches for a receiver. Each pass of a Run loop resolves program and environment anew, then
 * takes one of two run methods: one hands on lines as they are read, the other keeps each stream's
 * bytes until the child is gone. Both leave pipes, start, kill and reaping to execute and differ
 * in the sinks they give it and in how they treat an exit error. The throttled logs belong to the
 * Run call, so their counts span its runs.
 */
#include "sources/cmds/cmds.h"

#include <fcntl.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <utility>

#include "domain/event.h"
#include "sources/cmds/output.h"
#include "x/syserr.h"

namespace pivra::cmds {

namespace {

// Index 0 is standard output and 1 standard error; the sinks, the kept buffers and the descriptors
// in execute follow the same order.
constexpr const char* kStreamNames[2] = {"stdout", "stderr"};

// A close-on-exec pipe whose descriptors are not 0, 1 or 2 (the child's
// file actions would otherwise overwrite one with another) and whose read
// end does not block.
Error newOutputPipe(int fds[2]) {
  if (::pipe2(fds, O_CLOEXEC) != 0) return Wrap(Error::New(ErrnoText(errno)), "could not create pipe");
  for (int i = 0; i < 2; i++) {
    // With standard input closed in the agent, pipe2 may return 0 and 3: the 0 is then duplicated
    // to the lowest free number from 3 up, say 4, and closed.
    if (fds[i] > 2) continue;
    const int moved = ::fcntl(fds[i], F_DUPFD_CLOEXEC, 3);
    // Saved now because the close calls that follow may change errno before the message is built.
    const int saved = errno;
    ::close(fds[i]);
    fds[i] = moved;
    if (moved < 0) {
      // fds[i] is -1 here, so only the other end is left to close; the caller gets no open
      // descriptor with an error.
      if (fds[1 - i] >= 0) ::close(fds[1 - i]);
      return Wrap(Error::New(ErrnoText(saved)), "could not create pipe");
    }
  }
  ::fcntl(fds[0], F_SETFL, O_NONBLOCK);
  return {};
}

// A run's exit error once the source has ended: the child was killed
// because the source ended, not by itself.
bool killedBySourceEnd(const rt::Context& ctx, const Error& err) {
  // Takes the source's context, not the run's: a run that merely hit its time limit must not count
  // as ended by the source.
  return ctx.Done() && err.As<ExitError>() != nullptr;
}

}  // namespace

CmdSource::CmdSource(int64_t maxBufferSize, std::string workingDir, std::vector<std::string> args,
                     domain::FieldsPtr fields, std::optional<std::map<std::string, std::string>> env,
                     pivralog::Logger logger)
    : MaxBufferSize(maxBufferSize > 0 ? maxBufferSize : kDefaultMaxBufferSize),
      WorkingDir(std::move(workingDir)),
      Args(std::move(args)),
      Fields(std::move(fields)),
      logger_(std::move(logger)),
      environmentVars_(std::move(env)) {
  // Keeps Args[0] valid for prepareCmd; a missing program then shows up as a failed lookup at each
  // run.
  if (Args.empty()) Args.emplace_back();
}

// Called before every run, so a program installed or an environment changed meanwhile takes effect
// at the next start. It does not fail itself: an error waits in lookErr until execute returns it
// as startErr.
CmdSource::prepared CmdSource::prepareCmd() const {
  prepared p;
  p.spec.argv = Args;
  p.spec.dir = WorkingDir;
  auto env = ExpandEnvironment(environmentVars_ ? &*environmentVars_ : nullptr);
  auto path = LookPath(Args[0]);
  if (!env) {
    p.lookErr = env.error();
  } else if (path) {
    p.spec.env = std::move(*env);
    p.spec.path = std::move(*path);
  } else {
    p.lookErr = path.error();
  }
  p.cmdLine = path ? p.spec.path : Args[0];
  // Joined without quoting, for display only: the arguments "-c", "a b" and "-c", "a", "b" read
  // the same here, while the child gets them apart through argv.
  for (size_t i = 1; i < Args.size(); i++) {
    p.cmdLine += ' ';
    p.cmdLine += Args[i];
  }
  return p;
}

CmdSource::result CmdSource::execute(const rt::Context& runCtx, const prepared& p, const sinkMaker& sinksFor) const {
  result r;
  if (p.lookErr) {
    r.startErr = p.lookErr;
    return r;
  }
  // No child is started for a run that is already over. The context's own error is returned, which
  // lets the Run loops tell a cancellation from a failure.
  if (runCtx.Done()) {
    r.startErr = runCtx.Err();
    return r;
  }
  int out[2] = {-1, -1}, err[2] = {-1, -1};
  if (Error e = newOutputPipe(out)) {
    r.startErr = e;
    return r;
  }
  if (Error e = newOutputPipe(err)) {
    ::close(out[0]);
    ::close(out[1]);
    r.startErr = e;
    return r;
  }
  // The child gets the write ends, and the copies here are closed right after, started or not: a
  // pipe reports end of file only once all its write ends are closed.
  auto proc = Process::Start(p.spec, out[1], err[1]);
  ::close(out[1]);
  ::close(err[1]);
  if (!proc) {
    ::close(out[0]);
    ::close(err[0]);
    r.startErr = proc.error();
    return r;
  }
  Process& child = **proc;
  r.pid = child.Pid();
  // Tells when the child has ended without reaping it.
  const int pidfd = static_cast<int>(::syscall(SYS_pidfd_open, child.Pid(), 0));
  if (pidfd < 0) {
    ::close(out[0]);
    ::close(err[0]);
    r.startErr = Wrap(Error::New(ErrnoText(errno)), "could not watch the child process");
    return r;  // the child is killed and reaped with `proc`
  }
  // Armed before any output is read, since a receiver that waits can hold this thread for long;
  // the kill then comes from the thread that ends runCtx.
  rt::AfterDoneHandle killOnEnd = rt::AfterDone(runCtx, [&child] { child.Kill(); });
  // Made only now because the sinks need the process id, which every event carries.
  std::array<outputStream, 2> streams = sinksFor(r.pid);
  for (int i = 0; i < 2; i++) {
    streams[i].fd = i == 0 ? out[0] : err[0];
    streams[i].name = kStreamNames[i];
  }
  // The run is over once the child is: whatever it left behind in its
  // group goes with it, and only what the pipes hold then is read.
  r.readErr = pumpOutput(streams, pidfd, [&child] { child.Kill(); });
  ::close(pidfd);
  // The kill stays armed during this wait, so the end of runCtx can still cut it short. It is
  // stopped before Reap because a reaped process id may be reused, and a late kill could then hit
  // another process.
  child.WaitExited();
  killOnEnd.Stop();
  r.exit = child.Reap();
  return r;
}

void CmdSource::send(const rt::Context& ctx, const interfaces::BatchReceiver& receiver, std::string line,
                     const char* stream, int64_t pid, const std::string& cmdLine) const {
  // Built anew for each event: the timestamp is the moment of handing on, which for consolidated
  // output is after the child has ended.
  domain::FieldsPtr fields = domain::Extend(Fields)
                                 .AddTimestamp(domain::Now())
                                 .Add("@collect.stream", stream)
                                 .Add("@collect.pid", std::to_string(pid))
                                 .Add("@collect.cmd", cmdLine)
                                 .Result();
  auto batch = domain::NewSingleEventBatchTransferOwnership(std::move(line), std::move(fields));
  // A refused batch (ctx ended) is released by the receiver.
  receiver(ctx, std::move(batch), nullptr);
}

Error CmdSource::runOnceStreaming(const rt::Context& runCtx, const rt::Context& outCtx, const prepared& p,
                                  const interfaces::BatchReceiver& receiver, truncationLog& cuts) {
  // The sinks hold references to this call's parameters, which works because execute drops the
  // streams before it returns.
  result r = execute(runCtx, p, [&](int64_t pid) {
    logger_.Info().Int("cmd.pid", pid).Str("cmd", p.cmdLine).Msg("Started cmd execution");
    std::array<outputStream, 2> sinks;
    for (int i = 0; i < 2; i++) {
      // One splitter per stream, so an unfinished line on standard output is not joined with text
      // from standard error. Write and finish share it, since finish must see the remainder that
      // write left.
      auto splitter = std::make_shared<lineSplitter>(
          MaxBufferSize,
          [this, &outCtx, &receiver, &p, pid, i](std::string_view line) {
            send(outCtx, receiver, std::string(line), kStreamNames[i], pid, p.cmdLine);
          },
          [this, &cuts](int64_t length) { cuts.Cut(1, length, MaxBufferSize); });
      sinks[i].write = [splitter](std::string_view data) { splitter->Write(data); };
      sinks[i].finish = [splitter] { splitter->Finish(); };
    }
    return sinks;
  });
  if (r.startErr) return r.startErr;
  logProcessStats(r.exit, r.pid, p.cmdLine);
  logStopped(r.exit, r.pid, p.cmdLine);
  // The exit error comes first: a reading error is returned only when the child itself ended well.
  if (Error e = r.exit.Err()) return e;
  return r.readErr;
}

Error CmdSource::runOnce(const rt::Context& runCtx, const rt::Context& outCtx, const prepared& p,
                         const interfaces::BatchReceiver& receiver, truncationLog& cuts) {
  logger_.Info().Str("cmd", p.cmdLine).Msg("Starting cmd execution");
  std::array<limitedWriter, 2> kept{limitedWriter(MaxBufferSize, cuts), limitedWriter(MaxBufferSize, cuts)};
  result r = execute(runCtx, p, [&kept](int64_t) {
    std::array<outputStream, 2> sinks;
    for (int i = 0; i < 2; i++) {
      // Binds to the buffer itself, not to the loop variable, which is gone by the time output
      // arrives.
      sinks[i].write = [&w = kept[i]](std::string_view data) { w.Write(data); };
      sinks[i].finish = [] {};
    }
    return sinks;
  });
  if (r.startErr) return r.startErr;
  // After a reading error nothing of the run is sent, not even the bytes already kept.
  if (r.readErr) return r.readErr;
  // Standard output goes first, whatever order the child wrote in; a stream that stayed empty
  // makes no event.
  for (int i = 0; i < 2; i++) {
    std::string& buf = kept[i].Buffer();
    if (!buf.empty()) send(outCtx, receiver, std::move(buf), kStreamNames[i], r.pid, p.cmdLine);
  }
  logProcessStats(r.exit, r.pid, p.cmdLine);
  logStopped(r.exit, r.pid, p.cmdLine);
  // A non-zero exit is no error in this mode; it shows only as cmd.exitcode in the log line above.
  return {};
}

void CmdSource::logProcessStats(const ExitState& st, int64_t pid, const std::string& cmdLine) const {
  logger_.Debug()
      .Int("cmd.pid", pid)
      .Int("usertime", st.userTime.count())
      .Int("systemtime", st.systemTime.count())
      .Str("cmd", cmdLine)
      .Msg("Cmd stats");
}

void CmdSource::logStopped(const ExitState& st, int64_t pid, const std::string& cmdLine) const {
  logger_.Info().Int("cmd.exitcode", st.exitCode).Int("cmd.pid", pid).Str("cmd", cmdLine).Msg("Cmd execution stopped");
}

CmdSource::runLogs::runLogs(const pivralog::Logger& logger, rt::Clock& clock)
    : cuts(logger, clock), failures(clock, [logger](const failed& f) {
        logger.Warn().Err(f.err).Str("cmd", f.cmd).Int("count", f.count).Msg("Error during cmd execution");
      }) {}

void CmdSource::logRunError(runLogs& logs, const Error& err, const prepared& p, bool endedBySource) const {
  if (endedBySource) {
    logger_.Debug().Err(err).Str("cmd", p.cmdLine).Msg("Error during cmd execution");
    return;
  }
  // Changes the pending record in place: three failures between two log lines leave a count of 3
  // with the third run's error and command.
  logs.failures.Note([&](runLogs::failed& f) {
    f.count++;
    f.err = err;
    f.cmd = p.cmdLine;
  });
}

IntervalCmdSource::IntervalCmdSource(int64_t maxBufferSize, std::string workingDir, std::vector<std::string> args,
                                     domain::FieldsPtr fields, std::optional<std::map<std::string, std::string>> env,
                                     std::chrono::nanoseconds interval, OutputMode outputMode, pivralog::Logger logger)
    : CmdSource(maxBufferSize, std::move(workingDir), std::move(args), std::move(fields), std::move(env),
                std::move(logger)),
      Interval(interval),
      Output(outputMode) {}

Error IntervalCmdSource::Run(const rt::Context& ctx, const interfaces::BatchReceiverFactory& newReceiver) {
  const interfaces::BatchReceiver receiver = newReceiver();
  rt::Clock& clock = ctx.GetClock();
  runLogs logs(logger_, clock);
  for (;;) {
    if (ctx.Done()) return {};
    // Derived from ctx, so the child is killed by whichever comes first, the time limit or the
    // source's end.
    auto [runCtx, endRun] = rt::WithTimeout(ctx, Interval);
    const rt::Time start = clock.Now();
    const prepared p = prepareCmd();
    Error err = Output == OutputMode::Consolidated ? runOnce(runCtx, ctx, p, receiver, logs.cuts)
                                                   : runOnceStreaming(runCtx, ctx, p, receiver, logs.cuts);
    // Must be read before endRun, which ends the context itself.
    const bool timedOut = runCtx.Err() == rt::ErrDeadlineExceeded;
    endRun();
    // Both conditions are needed: an exit error within the limit is a real failure, and a child
    // that ended well at the limit is nothing to report. Only streaming output gets here, as
    // runOnce returns no exit error.
    if (err && err.As<ExitError>() != nullptr && timedOut) {
      logger_.Info()
          .Str("cmd", p.cmdLine)
          .Int("interval", Interval.count())
          .Msg("Cmd running time exceeded interval limit");
      err = {};
    }
    // The source ended before the child was started, so there is nothing to log.
    if (err.Is(rt::ErrCanceled)) err = {};
    if (err) logRunError(logs, err, p, killedBySourceEnd(ctx, err));
    // The source's end is no failure, whatever the last run did: that was
    // logged with the run.
    const rt::Duration left = Interval - clock.Since(start);
    // The interval counts from the start of the run: with 10 s, a run of 3 s is followed by a
    // pause of 7 s, and one killed at 10 s leaves nothing, so the next starts at once.
    if (left > rt::Duration::zero()) {
      if (rt::SleepFor(ctx, left)) return {};
    } else if (ctx.Done()) {
      return {};
    }
  }
}

StreamingCmdSource::StreamingCmdSource(int64_t maxBufferSize, std::string workingDir, std::vector<std::string> args,
                                       domain::FieldsPtr fields,
                                       std::optional<std::map<std::string, std::string>> env, pivralog::Logger logger)
    : CmdSource(maxBufferSize, std::move(workingDir), std::move(args), std::move(fields), std::move(env),
                std::move(logger)) {}

Error StreamingCmdSource::Run(const rt::Context& ctx, const interfaces::BatchReceiverFactory& newReceiver) {
  const interfaces::BatchReceiver receiver = newReceiver();
  runLogs logs(logger_, ctx.GetClock());
  while (!ctx.Done()) {
    const prepared p = prepareCmd();
    // The same context serves both purposes: a run has no time limit here, and only the source's
    // end stops the child.
    Error err = runOnceStreaming(ctx, ctx, p, receiver, logs.cuts);
    if (err.Is(rt::ErrCanceled)) return {};
    if (err) logRunError(logs, err, p, killedBySourceEnd(ctx, err));
    // The pause follows every end, clean or failed, and counts from the end of the run; a program
    // that cannot be found is thus tried again after each pause.
    if (rt::SleepFor(ctx, RestartStreamingAfter)) return {};
  }
  return {};
}

std::shared_ptr<IntervalCmdSource> NewIntervalCmdSource(int64_t maxBufferSize, std::string workingDir,
                                                        std::vector<std::string> args, domain::FieldsPtr fields,
                                                        std::optional<std::map<std::string, std::string>> env,
                                                        std::chrono::nanoseconds interval, OutputMode outputMode,
                                                        pivralog::Logger logger) {
  // Checked only here: the constructor and the public Interval member accept any value.
  if (interval <= std::chrono::nanoseconds::zero()) {
    logger.Warn().Dur("interval", interval).Msg("Cmd interval must be positive, running it every 1s instead.");
    interval = std::chrono::seconds(1);
  }
  return std::make_shared<IntervalCmdSource>(maxBufferSize, std::move(workingDir), std::move(args), std::move(fields),
                                             std::move(env), interval, outputMode, std::move(logger));
}

std::shared_ptr<StreamingCmdSource> NewStreamingCmdSource(int64_t maxBufferSize, std::string workingDir,
                                                          std::vector<std::string> args, domain::FieldsPtr fields,
                                                          std::optional<std::map<std::string, std::string>> env,
                                                          pivralog::Logger logger) {
  return std::make_shared<StreamingCmdSource>(maxBufferSize, std::move(workingDir), std::move(args),
                                              std::move(fields), std::move(env), std::move(logger));
}

}  // namespace pivra::cmds
