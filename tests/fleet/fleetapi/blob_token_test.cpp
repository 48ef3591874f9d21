// The enrollment blob, the stored token file and the older-format record's
// JSON.
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <filesystem>

#include "fleet/fleetapi/client.h"
#include "support/base64url.h"
#include "support/tempdir.h"
#include "x/syserr.h"

namespace pivra::fleetapi {
namespace {

namespace fs = std::filesystem;

using ::pivra::testing::Base64URL;

TEST(DecodeEnrollBlobTest, Accepts) {
  // "?>?" and "~~" make the alphabet's last two characters appear.
  const std::string json = R"({"url":"https://fleet.example/?>?","installToken":"t~~~k","header":true,"more":[1]})";
  const std::string blob = Base64URL(json);
  // Guards the test itself: without these characters the URL-safe alphabet would go unexercised.
  ASSERT_NE(blob.find_first_of("-_"), std::string::npos);
  // Line breaks inside the text, both CRLF and LF, must be skipped by the decoder, as must one at
  // the end.
  std::string wrapped = blob;
  wrapped.insert(10, "\r\n");
  wrapped.insert(30, "\n");
  for (const std::string& text : {blob, wrapped, blob + "\n"}) {
    auto b = DecodeEnrollBlob(text);
    ASSERT_TRUE(b) << b.error().Message();
    // The unknown key "more" is ignored.
    EXPECT_EQ(*b, (EnrollBlob{"https://fleet.example/?>?", "t~~~k", true}));
  }
  // No key is required at this level: an empty object decodes to the default values.
  auto minimal = DecodeEnrollBlob(Base64URL("{}"));
  ASSERT_TRUE(minimal);
  EXPECT_EQ(*minimal, EnrollBlob{});
}

TEST(DecodeEnrollBlobTest, Refuses) {
  // Placed in several of the refused blobs, so that an error message quoting its input is caught
  // below.
  const std::string secret = "s3cr3t";
  const std::string good = Base64URL(R"({"url":"u","installToken":")" + secret + R"("})");
  struct Case {
    std::string name, text;
  };
  // Padding, the standard alphabet, spaces and leftover digits must be refused although a lenient
  // base64 reader might take them. The NUL case gives its length explicitly, because a string
  // built from the literal alone would end before that byte.
  const std::vector<Case> cases = {
      {"padding", Base64URL("{\"url\":\"u\"}") + "="},  // 11 bytes: padding would be "="
      {"double padding", Base64URL("{\"url\":\"\"}") + "=="},
      {"plus", Base64URL(">>>") + "+A"},
      {"slash", "/" + good},
      {"standard alphabet", Base64URL("\xfb\xff\xbf")},
      {"space", good.substr(0, 4) + " " + good.substr(4)},
      {"dangling digit", Base64URL(R"({"url":"uu"})") + "A"},  // 12 bytes: whole quads, then one digit
      {"trailing NUL", Base64URL(std::string("{}\0", 3))},
      {"not JSON", Base64URL(secret + "{")},
      {"JSON list", Base64URL("[\"" + secret + "\"]")},
      {"wrong kind", Base64URL(R"({"header":")" + secret + R"("})")},
      {"number for url", Base64URL(R"({"url":5,"installToken":")" + secret + R"("})")},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    std::string text = c.text;
    if (c.name == "standard alphabet") {
      // The three bytes encode to "-_-_", which becomes "+/+/": the same data in the standard
      // alphabet, so only the choice of characters can cause the refusal.
      for (char& ch : text) ch = ch == '-' ? '+' : ch == '_' ? '/' : ch;
      ASSERT_NE(text.find_first_of("+/"), std::string::npos);
    }
    auto b = DecodeEnrollBlob(text);
    ASSERT_FALSE(b) << text;
    EXPECT_EQ(b.error().Message().find(secret), std::string::npos) << b.error().Message();
  }
}

class TokenFileTest : public ::testing::Test {
 protected:
  // Must stay ahead of the path, whose initialiser reads it. GoogleTest builds a new fixture for
  // each test, so no test sees another's files.
  pivra::testing::TempDir dir{"token-file"};
  std::string path = TokenFilePath(dir.str());

  std::vector<std::string> Entries() const {
    std::vector<std::string> out;
    for (const auto& e : fs::directory_iterator(dir.path())) out.push_back(e.path().filename());
    // Directory iteration has no defined order, so the names are sorted before they are compared.
    std::sort(out.begin(), out.end());
    return out;
  }
};

TEST_F(TokenFileTest, WritesReadsAndReplaces) {
  EXPECT_EQ(path, dir.str() + "/token.json");
  // An Error is true when it holds a failure, so ASSERT_FALSE means success here, the reverse of
  // calls that return a value or an error.
  ASSERT_FALSE(WriteTokenFile(path, "first"));
  ASSERT_FALSE(WriteTokenFile(path, "se\"cond"));
  // Pins the exact bytes: a single key, the quote escaped and no newline at the end.
  EXPECT_EQ(*ReadFile(path), R"({"accessToken":"se\"cond"})");
  // Comparing the result with a plain string also proves that the read succeeded, since an error
  // never equals a value.
  EXPECT_EQ(ReadTokenFile(path), "se\"cond");
  struct stat st {};
  ASSERT_EQ(::stat(path.c_str(), &st), 0);
  // The mask keeps the setuid, setgid and sticky bits too, so none of them may be set either.
  EXPECT_EQ(st.st_mode & 07777, 0600u);
  // No temporary file is left behind.
  EXPECT_EQ(Entries(), std::vector<std::string>{"token.json"});
}

TEST_F(TokenFileTest, ModeIs0600WhateverTheUmask) {
  // A umask of 0 hides nothing: any wider mode used to create the file would show. It applies to
  // the whole process, so it is restored before an assertion can leave the test.
  const mode_t old = ::umask(0);
  Error err = WriteTokenFile(path, "t");
  ::umask(old);
  ASSERT_FALSE(err) << err.Message();
  struct stat st {};
  ASSERT_EQ(::stat(path.c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 07777, 0600u);
}

TEST_F(TokenFileTest, ReadsLeniently) {
  struct Case {
    std::string text;
    std::optional<std::string> token;  // nullopt: an error
  };
  // A missing or null key reads as an empty token without error, while a wrong type, cut-off JSON
  // and an empty file are errors.
  const std::vector<Case> cases = {
      {"{}", ""},
      {R"({"other":1})", ""},
      {R"({"accessToken":null})", ""},
      {R"({"accessToken":"a","x":[]})", "a"},
      {R"({"accessToken":5})", std::nullopt},
      {R"({"accessToken":"s3cr3t)", std::nullopt},
      {"", std::nullopt},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.text);
    ASSERT_FALSE(WriteFile(path, c.text, 0600));
    auto t = ReadTokenFile(path);
    if (c.token) {
      ASSERT_TRUE(t) << t.error().Message();
      EXPECT_EQ(*t, *c.token);
    } else {
      ASSERT_FALSE(t);
      // The cut-off case holds a token, which must not turn up in the message.
      EXPECT_EQ(t.error().Message().find("s3cr3t"), std::string::npos);
    }
  }
  auto missing = ReadTokenFile(dir.str() + "/none.json");
  ASSERT_FALSE(missing);
  // The system error survives in the returned Error, so a caller can tell an absent file from a
  // damaged one.
  EXPECT_EQ(ErrnoOf(missing.error()), ENOENT);
}

TEST_F(TokenFileTest, PlantedSymlinkIsReplacedNotFollowed) {
  const std::string target = dir.str() + "/elsewhere";
  ASSERT_FALSE(WriteFile(target, "keep", 0644));
  fs::create_symlink(target, path);
  ASSERT_FALSE(WriteTokenFile(path, "t"));
  EXPECT_EQ(*ReadFile(target), "keep");
  // This looks at the path itself without following it: the link was replaced by a regular file
  // and its target kept its text.
  EXPECT_FALSE(fs::is_symlink(path));
  EXPECT_EQ(ReadTokenFile(path), "t");
}

TEST_F(TokenFileTest, FailureBeforeRenameLeavesOldTokenWhole) {
  ASSERT_FALSE(WriteTokenFile(path, "old"));
  // A directory in place of the target makes the rename fail after the
  // temporary file was written: nothing else must change.
  const std::string dirTarget = dir.str() + "/sub/token.json";
  // Creates token.json itself as a directory, and a file cannot be renamed over a directory.
  fs::create_directories(dirTarget);
  Error err = WriteTokenFile(dirTarget, "new");
  ASSERT_TRUE(err);
  EXPECT_NE(err.Message().find("rename"), std::string::npos) << err.Message();
  EXPECT_TRUE(fs::is_empty(dir.str() + "/sub/token.json"));
  // The one entry is the token.json directory, so the temporary file was removed after the failed
  // rename.
  EXPECT_EQ(std::distance(fs::directory_iterator(dir.str() + "/sub"), fs::directory_iterator()), 1);

  // A name that leaves no room for the temporary file's suffix: the write
  // fails before anything is created, whoever runs the test.
  const std::string longPath = dir.str() + "/" + std::string(250, 't');
  // A name of 250 bytes still fits the usual limit of 255, so this write succeeds; the longer
  // temporary name does not fit.
  ASSERT_FALSE(WriteFile(longPath, R"({"accessToken":"old"})", 0600));
  Error tooLong = WriteTokenFile(longPath, "new");
  ASSERT_TRUE(tooLong);
  EXPECT_EQ(ErrnoOf(tooLong), ENAMETOOLONG);
  EXPECT_EQ(ReadTokenFile(longPath), "old");

  // A directory that cannot be written: the old file stays as it was.
  if (::geteuid() != 0) {
    // Mode 0500 allows names to be looked up but not created. Root is not held back by these bits,
    // so the block is skipped for it.
    ASSERT_EQ(::chmod(dir.str().c_str(), 0500), 0);
    // The result is only stored here, so that the mode is restored before an assertion can return
    // and leave a directory that cannot be cleaned up.
    Error denied = WriteTokenFile(path, "newer");
    ::chmod(dir.str().c_str(), 0700);
    ASSERT_TRUE(denied);
    EXPECT_EQ(ErrnoOf(denied), EACCES);
  }
  EXPECT_EQ(*ReadFile(path), R"({"accessToken":"old"})");
  // Neither the failed nor the successful writes left anything else behind.
  EXPECT_EQ(Entries(), (std::vector<std::string>{"sub", "token.json", std::string(250, 't')}));
}

TEST_F(TokenFileTest, TemporaryNameIsNeverFollowed) {
  // Whatever sits at names like the temporary one, a symlink included, is
  // left alone: the temporary file is created new under a fresh name.
  const std::string target = dir.str() + "/victim";
  ASSERT_FALSE(WriteFile(target, "keep", 0644));
  // Stands at an obvious temporary name; writing through it would overwrite the target.
  fs::create_symlink(target, path + ".tmp");
  for (int i = 0; i < 5; ++i) ASSERT_FALSE(WriteTokenFile(path, "t" + std::to_string(i)));
  EXPECT_EQ(*ReadFile(target), "keep");
  EXPECT_TRUE(fs::is_symlink(path + ".tmp"));
  // The last of the five writes counts, and its number is 4.
  EXPECT_EQ(ReadTokenFile(path), "t4");
}

TEST(MetricEventJSONTest, KeysInOrderAndOmissions) {
  MetricEvent empty;
  // Empty texts and the empty list of log sources are written out, while empty management errors
  // and diagnostics are left out altogether.
  EXPECT_EQ(MetricEventJSON(empty),
            R"({"machineId":"","system":"","version":"","hostname":"","ingestCounter":0,"status":"",)"
            R"("lastActivity":"","logSources":[]})");

  MetricEvent full;
  full.MachineID = "m";
  full.System = "Debian 12 amd64";
  full.Version = "1.2";
  full.Hostname = "h<1>";
  // The largest 64-bit unsigned value, which would lose digits if it passed through a double.
  full.IngestCounter = 18446744073709551615u;
  full.Status = "running";
  full.LastActivity = "2024-05-01T12:00:00Z";
  // The first source leaves token, parser and errors empty and the second fills them; only the
  // second may show those keys in the output.
  full.LogSources = {
      {"a", "file", "", "pivra", "", 1, 2, 3, {}},
      {"b", "syslog", "tok", "hec", "json", 4, 5, 6, {{"id-1", "broken"}}},
  };
  full.ManagementErrors = {"e1"};
  full.Diagnostics = {{"d1", ""}, {"d2", "x"}};
  EXPECT_EQ(MetricEventJSON(full),
            R"({"machineId":"m","system":"Debian 12 amd64","version":"1.2","hostname":"h\u003c1\u003e",)"
            R"("ingestCounter":18446744073709551615,"status":"running","lastActivity":"2024-05-01T12:00:00Z",)"
            R"("logSources":[{"sourceName":"a","sourceType":"file","sinkType":"pivra","collectedBytes":1,)"
            R"("collectedEvents":2,"collectedBatches":3},{"sourceName":"b","sourceType":"syslog","token":"tok",)"
            R"("sinkType":"hec","parser":"json","collectedBytes":4,"collectedEvents":5,"collectedBatches":6,)"
            R"("errors":[{"sourceIdentifier":"id-1","error":"broken"}]}],"managementErrors":["e1"],)"
            R"("diagnostics":[{"description":"d1"},{"description":"d2","error":"x"}]})");
}

}  // namespace
}  // namespace pivra::fleetapi
