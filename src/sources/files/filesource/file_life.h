// One tailed file's handle and what tells it apart, apart from reading it:
// opening it (first, and again after a rest, at its latest name through the
// opener) and closing it; what an open that found it nowhere means (it was
// renamed out of the directory set, deleted or written again in place: the
// tailer waits for the discovery's word, or looks again after a while); the
// first bytes that say it is still the file it was (truncated and written
// again past the position, it is not); where a run begins in it (a copy cut
// short holds nothing new; a file smaller than its position was written
// again and is read from its start); and the file's leaving the set, after
// which it is read to its end and what could not be is said.
//
// The tailer asks; FileLife decides nothing about reading, requests or
// descriptors (an open refused for want of them is the caller's to try
// again: see DescriptorTurn).
//
// Thread-safety: a FileLife belongs to one tailer and is used on its
// strand; the look-again timer's callback is the tailer's post.
#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <string_view>

#include "pivralog/logger.h"
#include "rt/clock.h"
#include "sources/util/file.h"
#include "x/error.h"

namespace pivra::filesource {

class FileLife {
 public:
  FileLife(sourceutil::FileOpener opener, bool copy) : opener_(std::move(opener)), copy_(copy) {}

  // ---- the handle --------------------------------------------------------

  // Opens the file through the opener; the error says why not.
  Error Open(const pivralog::Logger& log);
  void Close(const pivralog::Logger& log);
  bool IsOpen() const { return file_.IsOpen(); }
  sourceutil::File& File() { return file_; }

  // ---- not found -------------------------------------------------------

  // After an open that failed with `err`: true when the file was found
  // nowhere and is not leaving, so that the tailer waits, closed, for the
  // discovery to say where it went; `lookAgain` is called after `after` all
  // the same.
  bool Lose(const Error& err, rt::Clock& clock, rt::Duration after, std::function<void()> lookAgain,
            const pivralog::Logger& log);
  // Waiting for the discovery's word.
  bool Lost() const { return lost_; }
  // The word came: true when the file was lost, and is looked for again.
  bool Found() {
    const bool was = lost_;
    StopLooking();
    return was;
  }
  // The wait ends.
  void StopLooking();

  // ---- its first bytes -------------------------------------------------

  // The first bytes of a plain file, read at the start.
  void KeepHead(std::string_view head);
  // False when the file's first bytes are no longer those kept: it was
  // truncated and written again, so what lies at the position now belongs
  // to another file.
  bool SameHead();

  // ---- where a run begins ----------------------------------------------

  enum class Start {
    atPosition,    // read on from the stored position
    nothingNew,    // a copy cut short: it holds nothing past the position
    fromTheStart,  // smaller than its position and not a copy: written again in place
  };
  // For a plain file of `length` bytes whose stored position is `offset`.
  Start Begin(int64_t offset, int64_t length) const;

  // ---- leaving the set -------------------------------------------------

  void Leave() { leaving_ = true; }
  void Stay() { leaving_ = false; }
  bool Leaving() const { return leaving_; }
  // The file left the set while closed and could not be opened again
  // (`err`): what it held past `offset` of its `length` is said to be
  // unread, unless a copy took its identity over and reads on.
  void WarnUnread(int64_t offset, int64_t length, const Error& err, const pivralog::Logger& log) const;

 private:
  const sourceutil::FileOpener opener_;
  const bool copy_;  // a copy that took the identity over
  sourceutil::File file_;
  bool lost_ = false;
  std::unique_ptr<rt::Timer> lostTimer_;
  bool leaving_ = false;
  size_t headLength_ = 0;
  uint32_t headSum_ = 0;
};

}  // namespace pivra::filesource
