/*
 * Checks the writers that carry a finished log line to its outputs: a filter with a threshold, a
 * join that hands a line to several writers in turn, and a writer onto a file descriptor. The
 * filter and join tests put recording writers at the end of the path and compare what arrived,
 * while the descriptor test reads a temporary file back. The level travels beside the text as its
 * own argument, so the lines here need not be JSON.
 */
#include "pivralog/writers.h"

#include <gtest/gtest.h>

#include <fcntl.h>
#include <unistd.h>

#include <fstream>
#include <sstream>

#include "pivralog/recording_writer.h"

namespace pivra::pivralog {
namespace {

TEST(LevelWriterFilter, ThresholdTable) {
  const Level levels[] = {Level::Trace, Level::Debug, Level::Info, Level::Warn, Level::Error,
                          Level::Fatal, Level::Panic, Level::None};
  const Level thresholds[] = {Level::Trace, Level::Warn, Level::Panic, Level::None, Level::Disabled};
  for (Level threshold : thresholds) {
    auto rec = std::make_shared<RecordingWriter>();
    LevelWriterFilter f(rec, threshold);
    for (Level l : levels) f.WriteLevel(l, std::string(LevelName(l)) + "\n");
    std::vector<std::pair<Level, std::string>> want;
    for (Level l : levels) {
      // The expectation rests on the numeric order of Level: against the threshold Warn, a Debug
      // line is left out and an Error line is expected.
      if (l >= threshold) want.emplace_back(l, std::string(LevelName(l)) + "\n");
    }
    EXPECT_EQ(rec->Lines(), want) << "threshold " << int(threshold);
  }
  // A line without a level is stopped only by "disabled".
  auto rec = std::make_shared<RecordingWriter>();
  LevelWriterFilter f(rec, Level::None);
  f.WriteLevel(Level::None, "x\n");
  f.SetLevel(Level::Disabled);
  f.WriteLevel(Level::None, "y\n");
  EXPECT_EQ(rec->Texts(), std::vector<std::string>{"x\n"});
}

TEST(LevelWriterFilter, SetLevelAndSetWriterApplyToTheNextLine) {
  auto first = std::make_shared<RecordingWriter>();
  auto second = std::make_shared<RecordingWriter>();
  LevelWriterFilter f(first, Level::Warn);
  f.WriteLevel(Level::Debug, "a\n");
  f.SetLevel(Level::Debug);
  EXPECT_EQ(f.GetLevel(), Level::Debug);
  f.WriteLevel(Level::Debug, "b\n");
  // Only the target changes. The threshold stays at Debug, which is why the Info line still
  // passes; under the initial Warn it would be dropped.
  f.SetWriter(second);
  f.WriteLevel(Level::Info, "c\n");
  EXPECT_EQ(first->Texts(), std::vector<std::string>{"b\n"});
  EXPECT_EQ(second->Texts(), std::vector<std::string>{"c\n"});
}

// A debug line with a warn threshold on one output reaches only the other.
TEST(JoinWriters, EachOutputInOrderWithItsLevel) {
  // One list shared by both outputs records the order between them, which two separate recorders
  // could not show.
  std::vector<std::string> order;
  struct Tagged : LevelWriter {
    std::vector<std::string>* order;
    std::string tag;
    void WriteLevel(Level l, std::string_view line) override {
      order->push_back(tag + ":" + std::string(LevelName(l)) + ":" + std::string(line));
    }
  };
  auto a = std::make_shared<Tagged>();
  a->order = &order;
  a->tag = "stderr";
  auto b = std::make_shared<Tagged>();
  b->order = &order;
  b->tag = "ring";
  auto joined = JoinWriters({std::make_shared<LevelWriterFilter>(a, Level::Warn), b});
  joined->WriteLevel(Level::Debug, "d\n");
  joined->WriteLevel(Level::Error, "e\n");
  EXPECT_EQ(order, (std::vector<std::string>{"ring:debug:d\n", "stderr:error:e\n", "ring:error:e\n"}));
}

TEST(FdWriter, WritesWholeLines) {
  char path[] = "/tmp/pivralog_fdwriter_XXXXXX";
  int fd = mkstemp(path);
  ASSERT_GE(fd, 0);
  FdWriter w(fd);
  // A long line right after a short one shows that neither is cut: the file must hold 4 + 100001
  // bytes.
  std::string big(100000, 'x');
  w.WriteLevel(Level::Info, "one\n");
  w.WriteLevel(Level::Info, big + "\n");
  close(fd);
  std::ifstream in(path);
  std::stringstream ss;
  ss << in.rdbuf();
  unlink(path);
  EXPECT_EQ(ss.str(), "one\n" + big + "\n");
}

}  // namespace
}  // namespace pivra::pivralog
