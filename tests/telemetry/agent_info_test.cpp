// The agent's own description: os-release parsing and the system text made
// from it, and the metrics provider against this process.
#include "telemetry/agent_info.h"

#include <limits.h>
#include <unistd.h>

#include <chrono>
#include <map>
#include <string>

#include <gtest/gtest.h>

#include "machineid/machineid.h"
#include "metrics/ingest.h"
#include "support/tempdir.h"
#include "version/version.h"
#include "x/syserr.h"

namespace {

using namespace pivra::telemetry;
using Values = std::map<std::string, std::string>;

// Each text is parsed on its own and the whole map is compared, so a key that should have been
// dropped fails the row just as a missing one does.
TEST(ParseOSRelease, Lines) {
  struct Case {
    const char* name;
    std::string text;
    Values want;
  };
  // The escape row shows which backslashes are consumed inside double quotes: those before a
  // quote, a backslash, a backtick or a dollar sign. A backslash before n stays as two characters,
  // so no newline is made. In the malformed row just OK=1 survives; a key with a blank, a key
  // starting with a digit, an empty key, text after the closing quote and an unclosed quote each
  // drop their line without stopping the parse.
  const Case cases[] = {
      {"double quotes", "NAME=\"Debian GNU/Linux\"\nVERSION=\"12 (bookworm)\"\n",
       {{"NAME", "Debian GNU/Linux"}, {"VERSION", "12 (bookworm)"}}},
      {"unquoted, one after another", "ID=debian\nVERSION_ID=12\nNAME=Debian",
       {{"ID", "debian"}, {"VERSION_ID", "12"}, {"NAME", "Debian"}}},
      {"single quotes are literal", "A='x \"y\" \\$z'\n", {{"A", "x \"y\" \\$z"}}},
      {"escapes in double quotes", R"(A="q\"b\\t\`d\$e\n")" "\n", {{"A", "q\"b\\t`d$e\\n"}}},
      {"empty values", "A=\nB=\"\"\nC=''\n", {{"A", ""}, {"B", ""}, {"C", ""}}},
      {"comments and blank lines", "# NAME=\"Commented\"\n\n   \nNAME=\"Debian\"\n  # x=1\nVERSION=\"12\"\n",
       {{"NAME", "Debian"}, {"VERSION", "12"}}},
      {"a later key wins", "NAME=\"One\"\nNAME=Two\n", {{"NAME", "Two"}}},
      {"blanks and CR around a line", "  NAME=\"Debian\"  \r\nID=debian\r\n", {{"NAME", "Debian"}, {"ID", "debian"}}},
      {"an equals sign inside the value", "URL=\"https://x/?a=b\"\n", {{"URL", "https://x/?a=b"}}},
      {"malformed lines are skipped",
       "no equals sign\nNAME=\"open quote\nBAD KEY=1\n1X=2\n=3\nV=\"a\"b\nOK=1\nQ='open\n",
       {{"OK", "1"}}},
      {"nothing", "", {}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(ParseOSRelease(c.text), c.want);
  }
}

// Both NAME and VERSION must be present and non-empty, otherwise the text falls back to plain
// linux. The first row also sets PRETTY_NAME and VERSION_ID, and neither shows up as such: "Debian
// GNU/Linux" plus "12 (bookworm)" gives the result. The architecture is spelled out in each
// expected text, so the rows hold for amd64 builds.
TEST(SystemDescription, FromOSRelease) {
  struct Case {
    const char* name;
    const char* text;  // nullptr: the file could not be read
    const char* want;
  };
  const Case cases[] = {
      {"quoted name and version",
       "PRETTY_NAME=\"Debian GNU/Linux 12 (bookworm)\"\nNAME=\"Debian GNU/Linux\"\nVERSION_ID=\"12\"\n"
       "VERSION=\"12 (bookworm)\"\nID=debian\n",
       "Debian GNU/Linux 12 (bookworm) (amd64)"},
      {"unquoted lines in a row", "ID=debian\nNAME=Debian\nVERSION=12\n", "Debian 12 (amd64)"},
      {"a comment before the name", "# comment\nNAME=\"Debian\"\nVERSION='12'\n", "Debian 12 (amd64)"},
      {"the later of two names", "NAME=\"One\"\nNAME=\"Two\"\nVERSION=\"3\"\n", "Two 3 (amd64)"},
      {"no version", "NAME=\"Debian GNU/Linux\"\nID=debian\n", "linux (amd64)"},
      {"empty version", "NAME=\"Debian GNU/Linux\"\nVERSION=\"\"\n", "linux (amd64)"},
      {"empty name", "NAME=\nVERSION=\"12\"\n", "linux (amd64)"},
      {"empty file", "", "linux (amd64)"},
      {"no file", nullptr, "linux (amd64)"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // The string needs a name because its address is passed on the next line. An unreadable file
    // is told apart from an empty one by a null pointer, though both end in the same fallback.
    const std::string text = c.text != nullptr ? c.text : "";
    EXPECT_EQ(SystemDescription(c.text != nullptr ? &text : nullptr), c.want);
  }
}

TEST(SystemDescription, OfThisHost) {
  auto text = pivra::ReadFile("/etc/os-release");
  // The expected value is built from the host's own file, so this holds on any distribution, and a
  // host without the file takes the null branch.
  EXPECT_EQ(System(), SystemDescription(text ? &*text : nullptr));
}

TEST(DefaultMetricsProvider, ThisProcess) {
  // Read before the provider is built, so that it bounds LastActivity from below whether that time
  // is taken at construction or at the call.
  const auto before = std::chrono::system_clock::now();
  DefaultMetricsProvider p;

  char host[HOST_NAME_MAX + 1] = {};
  // The buffer is zeroed and one byte is held back, so the name is terminated even if gethostname
  // fills all the space it is given.
  ASSERT_EQ(::gethostname(host, sizeof host - 1), 0);
  EXPECT_EQ(p.Hostname(), host);
  EXPECT_FALSE(p.Hostname().empty());

  EXPECT_EQ(p.Status(), "Running");
  EXPECT_EQ(p.System(), System());
  EXPECT_EQ(p.UserAgent(), pivra::version::UserAgent());
  if (pivra::version::IsRelease()) {
    EXPECT_EQ(p.Version(), pivra::version::BuildVersion);
  } else {
    EXPECT_EQ(p.Version(), "debug");
  }

  const auto last = p.LastActivity();
  EXPECT_GE(last, before);
  EXPECT_LE(last, std::chrono::system_clock::now());

  // Fixed before main: earlier than this test, and the same on every call.
  EXPECT_LE(ProcessStartTime(), before);
  EXPECT_EQ(ProcessStartTime(), ProcessStartTime());
}

// A read hands over the sum so far and sets it to zero: 100 + 23 reads as 123, and the next read
// gives 0.
TEST(DefaultMetricsProvider, IngestCounterReadsAndResets) {
  DefaultMetricsProvider p;
  p.IngestCounter();  // whatever came before
  pivra::metrics::AddIngestCounter(100);
  pivra::metrics::AddIngestCounter(23);
  EXPECT_EQ(p.IngestCounter(), 123u);
  EXPECT_EQ(p.IngestCounter(), 0u);
  // A copy reads the same process-wide counter.
  pivra::metrics::AddIngestCounter(7);
  DefaultMetricsProvider copy = p;
  EXPECT_EQ(copy.IngestCounter(), 7u);
  // The copy has already taken the 7, so the original finds nothing left.
  EXPECT_EQ(p.IngestCounter(), 0u);
}

// The identifier is process-wide, so the empty value expected first needs a process in which Init
// has not yet run. The provider is built before Init and still reports the new identifier, so it
// looks it up on each call.
TEST(DefaultMetricsProvider, MachineIDOnceInitialised) {
  DefaultMetricsProvider p;
  EXPECT_EQ(p.MachineID(), "");
  pivra::testing::TempDir dir("agent-info-machineid");
  ASSERT_FALSE(pivra::machineid::Init(dir.str()));
  EXPECT_TRUE(pivra::machineid::IsValid(p.MachineID()));
  EXPECT_EQ(p.MachineID(), pivra::machineid::Get());
}

}  // namespace
