#include "sources/cmds/output.h"

#include <poll.h>
#include <sys/ioctl.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <memory>

#include "rt/tasks.h"
#include "x/syserr.h"

namespace pivra::cmds {

lineSplitter::lineSplitter(int64_t max, LineFunc line, TruncatedFunc truncated)
    : max_(static_cast<size_t>(std::max<int64_t>(max, 1))), line_(std::move(line)), truncated_(std::move(truncated)) {}

void lineSplitter::emit(std::string_view line, int64_t length) {
  if (line.size() > max_) {
    line_(line.substr(0, max_));
    truncated_(length);
    return;
  }
  line_(line);
}

void lineSplitter::Write(std::string_view data) {
  while (!data.empty()) {
    const size_t lf = data.find('\n');
    const std::string_view seg = data.substr(0, lf);
    if (skipping_) {
      skippedLength_ += static_cast<int64_t>(seg.size());
      if (lf == std::string_view::npos) return;
      skipping_ = false;
      truncated_(skippedLength_);
    } else if (lf != std::string_view::npos) {
      std::string_view line = seg;
      if (!partial_.empty()) {
        partial_.append(seg);
        line = partial_;
      }
      const int64_t length = static_cast<int64_t>(line.size());
      if (!line.empty() && line.back() == '\r') line.remove_suffix(1);
      emit(line, length);
      partial_.clear();
    } else if (partial_.size() + seg.size() <= max_ + 1) {
      // One byte beyond the limit is kept: it may be the carriage return of
      // a line that fits.
      partial_.append(seg);
      return;
    } else {
      const int64_t length = static_cast<int64_t>(partial_.size() + seg.size());
      partial_.append(seg.substr(0, max_ - std::min(partial_.size(), max_)));
      partial_.resize(max_);
      line_(partial_);
      partial_.clear();
      skipping_ = true;
      skippedLength_ = length;
      return;
    }
    data.remove_prefix(lf + 1);
  }
}

void lineSplitter::Finish() {
  if (skipping_) {
    skipping_ = false;
    truncated_(skippedLength_);
  } else if (!partial_.empty()) {
    emit(partial_, static_cast<int64_t>(partial_.size()));
  }
  partial_.clear();
}

void limitedWriter::Write(std::string_view data) {
  const int64_t available = std::max<int64_t>(limit_ - static_cast<int64_t>(buf_.size()), 0);
  if (static_cast<int64_t>(data.size()) <= available) {
    buf_.append(data);
    return;
  }
  // Only the first cut cuts the event; later writes drop more of it.
  cuts_.Cut(cut_ ? 0 : 1, static_cast<int64_t>(data.size()), available);
  cut_ = true;
  buf_.append(data.substr(0, static_cast<size_t>(available)));
}

namespace {

constexpr size_t kReadSize = 64 * 1024;

// One read of the stream into `buf`: the bytes handed on; 0 at the end of
// the stream or on a failure (kept in `err` when it is the first); -1 when
// there is nothing to read yet.
ssize_t readOnce(outputStream& s, char* buf, size_t want, Error& err) {
  const ssize_t n = ::read(s.fd, buf, want);
  if (n > 0) {
    s.write(std::string_view(buf, static_cast<size_t>(n)));
    return n;
  }
  if (n < 0 && (errno == EAGAIN || errno == EINTR)) return -1;
  if (n < 0 && !err) err = Wrap(Error::New(ErrnoText(errno)), std::string("could not read ") + s.name);
  return 0;
}

}  // namespace

Error pumpOutput(std::array<outputStream, 2>& streams, int pidfd, const std::function<void()>& ended) {
  auto buf = std::make_unique_for_overwrite<char[]>(kReadSize);
  bool open[2] = {true, true};
  Error err;
  auto close = [&](int i) {
    ::close(streams[i].fd);
    open[i] = false;
    streams[i].finish();
  };
  // While the child runs: whatever any pipe has, until the child ends.
  for (bool running = true; running;) {
    pollfd fds[3];
    int which[3];
    nfds_t n = 0;
    for (int i = 0; i < 2; i++) {
      if (!open[i]) continue;
      fds[n] = {streams[i].fd, POLLIN, 0};
      which[n++] = i;
    }
    fds[n] = {pidfd, POLLIN, 0};
    which[n++] = -1;
    int r;
    {
      rt::WaitPoint wp("child process");
      r = ::poll(fds, n, -1);
    }
    if (r < 0) {
      if (errno == EINTR) continue;
      // No way to wait: the run ends here, the group is killed below.
      running = false;
    }
    for (nfds_t k = 0; k < n && r > 0; k++) {
      if (fds[k].revents == 0) continue;
      if (which[k] < 0) {
        running = false;
        continue;
      }
      if (readOnce(streams[which[k]], buf.get(), kReadSize, err) == 0) close(which[k]);
    }
  }
  ended();
  // Then what each pipe holds now, and no more.
  for (int i = 0; i < 2; i++) {
    if (!open[i]) continue;
    int avail = 0;
    int64_t left = ::ioctl(streams[i].fd, FIONREAD, &avail) == 0 ? avail : 0;
    while (left > 0) {
      const ssize_t got = readOnce(streams[i], buf.get(), std::min<size_t>(kReadSize, static_cast<size_t>(left)), err);
      if (got <= 0) break;
      left -= got;
    }
    close(i);
  }
  return err;
}

}  // namespace pivra::cmds
