// The "journald" row: what it hands the journal source, and when it fails
// the generation's set-up.
#include "controller/journald_setup.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "controller/source_row_fixture.h"
#include "rt/test_util.h"
#include "sources/journald/journal_files.h"
#include "sources/journald/library.h"
#include "support/tempdir.h"

namespace pivra::controller {
namespace {

using pivra::testing::Entry;

class JournaldSetupTest : public testing::SourceRowTest {
 protected:
  JournaldSetupTest() : SourceRowTest("journal", "journald") {}

  // Runs the row under test with one fixed field and limits of 1 MiB a batch and 1 KiB an event,
  // so the tests vary nothing but the record. The Error it returns is false on success.
  Error Setup(config::SourceJournald record) {
    return SetupRow("journald", config::Source(record), domain::NewFieldsBuilder().Add("k", "v").Result(),
                    {.MaxBatchSize = 1 << 20, .MaxEventSize = 1 << 10});
  }

  pivra::testing::TempDir dir{"pivra-journald-setup"};
};

TEST_F(JournaldSetupTest, TheDirectoryIsThePipelinesIdentifierAndItsEntriesArePublished) {
  // The journal has to exist before the set-up, which opens it; WriteJournal reports success as an
  // empty string.
  ASSERT_EQ(pivra::testing::WriteJournal(dir.path() / "x.journal", {Entry(1, {{"MESSAGE", "hello"}})}), "");
  Error err = Setup({.directory = optional::Some(dir.str())});
  ASSERT_FALSE(err) << err.Message();
  EXPECT_EQ(builder->Identifiers(), std::vector<std::string>{dir.str()});
  // Set-up may return before the entry is published, so the queue is polled.
  EXPECT_TRUE(rt::testing::Eventually([&] { return queue->PublishedBytes() > 0; }));
}

// What the first start cannot open fails the generation; nothing is started.
TEST_F(JournaldSetupTest, AJournalThatCannotBeOpenedFailsTheSetUp) {
  // noLibrary stays in scope for both set-ups. The second still expects the message about units,
  // so that conflict has to be reported ahead of the library that cannot be opened.
  journald::ScopedLibraryNames noLibrary({"libpivra-missing.so.0"});
  EXPECT_EQ(Setup({.directory = optional::Some(dir.str())}).Message(), "unable to open a handle to the library");
  EXPECT_EQ(Setup({.includeUnits = optional::Some<std::vector<std::string>>({"a.service"}),
                   .excludeUnits = optional::Some<std::vector<std::string>>({"b.service"})})
                .Message(),
            "cannot specify excludes and includes at the same time");
  EXPECT_TRUE(builder->Identifiers().empty());
}

}  // namespace
}  // namespace pivra::controller
