// `config validate`, `config sources` and `config sinks` through the agent
// binary: exit codes, reports and tables.
#include <signal.h>
#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "agent_process.h"
#include "support/hostile_yaml.h"

namespace {

#ifdef PIVRA_EXAMPLES_DIR
// The build supplies the directory through the macro, which must expand to a string literal
// because it initialises a plain character pointer.
constexpr const char* kExamplesDir = PIVRA_EXAMPLES_DIR;
#else
constexpr const char* kExamplesDir = "";  // the tests skip without the binary
#endif

namespace fs = std::filesystem;
using pivra::testing::Agent;
using pivra::testing::Outcome;
using ::testing::HasSubstr;
using ::testing::StartsWith;
using ::testing::UnorderedElementsAreArray;

// Each test puts a configuration file into the test's own directory, runs a sub-command on it and
// checks the exit code, stdout and stderr held in an Outcome. Exec covers runs that end by
// themselves. Tests that must send a signal or set environment variables construct an Agent
// directly.
class ConfigCommandTest : public pivra::testing::AgentTest {
 protected:
  // Returns the full path rather than the name, because the tests pass it to --cfg and also build
  // expected error messages from it.
  fs::path Write(const std::string& name, const std::string& text) {
    fs::path p = dir_ / name;
    pivra::testing::WriteFile(p, text);
    return p;
  }

  // The one-shot commands end by themselves, within the runner's patience.
  Outcome Exec(std::vector<std::string> args) { return pivra::testing::RunToEnd(dir_, std::move(args)); }
};

// Splits at newlines and drops them. A final newline adds no empty entry, but blank lines in
// between are kept: "a\n\nb\n" gives "a", "" and "b". Empty text gives an empty vector, so callers
// check for that before they index the result.
std::vector<std::string> Lines(const std::string& text) {
  std::vector<std::string> out;
  std::stringstream ss(text);
  for (std::string l; std::getline(ss, l);) out.push_back(l);
  return out;
}

TEST_F(ConfigCommandTest, EveryExampleValidates) {
  const fs::path examples = kExamplesDir;
  int seen = 0;
  // No error_code is passed, so a directory that cannot be opened throws and fails the test
  // instead of looking like an empty one.
  for (const auto& e : fs::recursive_directory_iterator(examples)) {
    // The comparison is exact: a file ending in .yml is neither checked nor counted.
    if (e.path().extension() != ".yaml") continue;
    seen++;
    SCOPED_TRACE(e.path().string());
    std::vector<std::string> args = {"config", "validate", "--cfg", e.path().string()};
    // The demo's receiver is local and speaks plain HTTP: it is run, and
    // checked, with the flag that allows that, and refused without it.
    if (e.path().filename() == "demo.yaml") {
      // Exec takes its arguments by value, so args is still whole after this run and can be
      // extended for the accepted one.
      Outcome refused = Exec(args);
      EXPECT_EQ(refused.code, 1);
      EXPECT_THAT(refused.err, HasSubstr("sinks.receiver.url: must begin with https:// (Error)"));
      args.push_back("--allow-insecure-http");
    }
    Outcome r = Exec(args);
    EXPECT_EQ(r.code, 0) << r.err;
    EXPECT_EQ(r.out, "");
  }
  // Without this, a directory holding no .yaml file would let the test pass with nothing checked.
  EXPECT_GT(seen, 0);
}

TEST_F(ConfigCommandTest, FilesThatCannotBeUsed) {
  // The two fragments fit together: the source sends to sink s, which the sink fragment defines.
  // Joined they have no fault of their own, so a case built from both fails only for what it adds.
  const std::string source = "sources:\n  f:\n    type: file\n    include: [/tmp/x.log]\n    sink: s\n";
  const std::string sink = "sinks:\n  s:\n    type: hec\n    url: https://h.example.com\n    token: t\n";
  // The err text is looked for as a substring of stderr, so a case may give the whole report or
  // just the line that sets it apart.
  struct Case {
    const char* name;
    std::string text;
    std::string err;
  };
  // The "not YAML" case expects the path of f.yaml, so it depends on the name the loop below
  // writes. Its text stops after "yaml: ", which leaves the parser's wording open. In the tag
  // case, column 4 is the exclamation mark: "a" is column 1, the colon 2 and the space 3.
  const std::vector<Case> cases = {
      {"unknown key", source + sink + "bogus: 1\n",
       "There are problems in the configuration file. This will prevent the collector from running.\n\n"
       "Problems:\n  - bogus: invalid field (Error)\n\n"},
      {"no sources", sink,
       "There are problems in the configuration file.\n\nThe underlying problem was: No sources configured.\n\n"},
      {"plain http without the switch",
       source + "sinks:\n  s:\n    type: hec\n    url: http://h.example.com\n    token: t\n",
       "  - sinks.s.url: must begin with https:// (Error)\n"},
      {"not YAML", "sources: [\n",
       "The configuration file could not be read. Trying to read file " + (dir_ / "f.yaml").string() +
           ".\n\nThe underlying problem was: yaml: "},
      // What a terminal would take as a title change, a clear-screen or a
      // clipboard write is spelt out.
      {"control bytes in a key", source + sink + "\"bad\\e]0;TITLE\\akey\": 1\n",
       "  - bad\\x1b]0;TITLE\\akey: invalid field (Error)\n"},
      {"control bytes in a tag", "a: !%1B%5B2J%1B%5D52;c;eA%07 x\n",
       "The underlying problem was: yaml: line 1, column 4: unsupported tag !\\x1b[2J\\x1b]52;c;eA\\a\n"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    fs::path p = Write("f.yaml", c.text);
    Outcome r = Exec({"config", "validate", "--cfg", p.string()});
    EXPECT_EQ(r.code, 1);
    EXPECT_THAT(r.err, HasSubstr(c.err));
    // Finding the escaped spelling does not rule out the raw bytes elsewhere in the output, so
    // every case is also searched for a literal ESC or BEL.
    EXPECT_EQ(r.err.find_first_of("\x1b\x07"), std::string::npos) << r.err;
    EXPECT_EQ(r.out, "");
  }

  // The file is never created. This run uses `sources`, so the read error is checked through a
  // sub-command other than validate, and the whole of stderr is compared.
  const std::string missing = (dir_ / "missing.yaml").string();
  Outcome r = Exec({"config", "sources", "--cfg", missing});
  EXPECT_EQ(r.code, 1);
  EXPECT_EQ(r.err, "The configuration file could not be read. Trying to read file " + missing +
                       ".\n\nThe underlying problem was: open " + missing + ": no such file or directory\n");
}

TEST_F(ConfigCommandTest, SwitchesAndCommandErrors) {
  // The sink's URL is plain http on purpose: validation passes only with --allow-insecure-http,
  // which the first run gives and the later ones leave out.
  fs::path p = Write("f.yaml",
                     "sources:\n  f:\n    type: file\n    include: [/tmp/x.log]\n    sink: s\n"
                     "sinks:\n  s:\n    type: hec\n    url: http://h.example.com\n    token: t\n");
  Outcome ok = Exec({"config", "validate", "--allow-insecure-http", "--cfg", p.string(), "--log-level", "info"});
  EXPECT_EQ(ok.code, 0) << ok.err;
  EXPECT_THAT(ok.err, HasSubstr("\"message\":\"Success\""));

  // The level reader's own words, and what would have been taken.
  for (const char* sub : {"validate", "sources", "sinks"}) {
    SCOPED_TRACE(sub);
    // This file would also be refused for its http URL, as the flag is missing here. The exact
    // comparison of stderr below therefore shows that a bad level is reported alone, without the
    // file's own problem.
    Outcome bad = Exec({"config", sub, "--cfg", p.string(), "--log-level", "zz"});
    EXPECT_EQ(bad.code, 1);
    const std::string message =
        "Unknown Level String: 'zz', defaulting to NoLevel\n"
        "Valid values are: trace, debug, info, warn, error, fatal, panic, disabled.\n";
    // The same message goes to both streams, and only stderr carries the "Error: " prefix.
    EXPECT_EQ(bad.err, "Error: " + message);
    EXPECT_EQ(bad.out, message);
  }

  Outcome noCfg = Exec({"config", "validate"});
  EXPECT_EQ(noCfg.code, 1);
  EXPECT_THAT(noCfg.err, HasSubstr("Error: "));
  EXPECT_THAT(noCfg.out, HasSubstr("--cfg"));
}

// The file is read up to one byte past the reader's limit of 8 MiB, so an
// endless file ends at once; a FIFO, as the shell's <(...) gives, is read
// as its writer fills it.
TEST_F(ConfigCommandTest, FilesAreReadWithinTheLimit) {
  const std::string limit = "more than the limit of 8388608 bytes";
  // Builds the complete stderr of a failed read, so the size checks below can compare for equality
  // and would notice any extra output.
  const auto readError = [](const std::string& path, const std::string& problem) {
    return "The configuration file could not be read. Trying to read file " + path +
           ".\n\nThe underlying problem was: " + problem + "\n";
  };
  // The reported size is what was read, not the size of the source: 8388608 + 1 = 8388609.
  Outcome endless = Exec({"config", "validate", "--cfg", "/dev/zero"});
  EXPECT_EQ(endless.code, 1);
  EXPECT_EQ(endless.err, readError("/dev/zero", "yaml: the text is 8388609 bytes, " + limit));

  // The text is one long YAML comment, so its size is the only thing to object to. It has 2 +
  // 9000000 + 1 = 9000003 bytes, and that full size is reported, not the 8388609 at which reading
  // an endless file stops.
  fs::path big = Write("big.yaml", "# " + std::string(9'000'000, 'x') + "\n");
  Outcome tooBig = Exec({"config", "validate", "--cfg", big.string()});
  EXPECT_EQ(tooBig.code, 1);
  EXPECT_EQ(tooBig.err, readError(big.string(), "yaml: the text is 9000003 bytes, " + limit));

  const fs::path fifo = dir_ / "cfg.fifo";
  ASSERT_EQ(::mkfifo(fifo.c_str(), 0600), 0);
  // Opening a FIFO for writing blocks until a reader opens it, so the write needs its own thread:
  // done here before Exec, it would wait for a command that had not been started.
  std::thread writer([&] {
    pivra::testing::WriteFile(fifo, "sources:\n  f:\n    type: file\n    include: [/tmp/x.log]\n    sink: s\n"
                                    "sinks:\n  s:\n    type: hec\n    url: https://h.example.com\n    token: t\n");
  });
  Outcome piped = Exec({"config", "sources", "--cfg", fifo.string()});
  // The join comes before the checks, since a std::thread destroyed while still joinable
  // terminates the whole test program.
  writer.join();
  EXPECT_EQ(piped.code, 0) << piped.err;
  EXPECT_EQ(piped.out, "Type             Name                 Details\nfile             f                    sink: s\n");
}

// The command never takes the stop signals over, so one ends it, also while
// it waits for a FIFO's writer to write.
TEST_F(ConfigCommandTest, AStopSignalEndsTheCommand) {
  const fs::path fifo = dir_ / "cfg.fifo";
  ASSERT_EQ(::mkfifo(fifo.c_str(), 0600), 0);
  for (int sig : {SIGTERM, SIGINT}) {
    SCOPED_TRACE(sig);
    Agent a(dir_, {"config", "validate", "--cfg", fifo.string()});
    // The write end is held open with nothing written, so the reader gets neither data nor an end
    // of file. It must stay open until Wait returns: closed earlier, it would let the command
    // finish reading and exit with a code of its own.
    const int writer = pivra::testing::OpenFifoWriterOnceRead(fifo);
    ASSERT_GE(writer, 0);
    a.Signal(sig);
    // The usual shell form for death by a signal: 128 + 15 = 143 for SIGTERM and 128 + 2 = 130 for
    // SIGINT.
    EXPECT_EQ(a.Wait(), 128 + sig) << "ended by the signal itself";
    ::close(writer);
  }
}

// A word after the file, which would read as a second file checked, is
// refused with the sub-command's usage, before the file is read.
TEST_F(ConfigCommandTest, SubCommandsRefusePositionalWordsAndShowTheInheritedFlags) {
  fs::path p = Write("f.yaml",
                     "sources:\n  f:\n    type: file\n    include: [/tmp/x.log]\n    sink: s\n"
                     "sinks:\n  s:\n    type: hec\n    url: https://h.example.com\n    token: t\n");
  for (const char* sub : {"validate", "sources", "sinks"}) {
    SCOPED_TRACE(sub);
    // Only the first stray word is named: the run that passes both "other.yaml" and "x" expects
    // the same text as the run with one word.
    const std::string refusal = std::string("unknown command \"other.yaml\" for \"pivra-vez-iravorodi config ") + sub +
                                "\"\n";
    // The stray word is tried after --cfg and before it, so the refusal cannot depend on where it
    // stands among the flags.
    for (const std::vector<std::string>& args : {std::vector<std::string>{"--cfg", p.string(), "other.yaml", "x"},
                                                 {"other.yaml", "--cfg", p.string()}}) {
      std::vector<std::string> line = {"config", sub};
      line.insert(line.end(), args.begin(), args.end());
      Outcome words = Exec(line);
      EXPECT_EQ(words.code, 1) << words.err;
      EXPECT_EQ(words.out, refusal);
      EXPECT_THAT(words.err, StartsWith("Error: " + refusal));
      EXPECT_THAT(words.err, HasSubstr("Usage: pivra-vez-iravorodi config " + std::string(sub) + " [OPTIONS]"));
    }

    // Help is asked for without --cfg and still exits 0, although validate without that flag exits
    // 1.
    Outcome help = Exec({"config", sub, "--help"});
    EXPECT_EQ(help.code, 0);
    for (const char* flag : {"--cfg", "--allow-insecure-http", "--log-pretty", "--log-level"}) {
      EXPECT_THAT(help.out, HasSubstr(flag));
    }
  }
  // A flag nobody declares is still refused.
  Outcome unknown = Exec({"config", "validate", "--cfg", p.string(), "--nope"});
  EXPECT_EQ(unknown.code, 1);
  EXPECT_THAT(unknown.err, HasSubstr("Error: The following argument was not expected: --nope"));
}

// Each key whose variable the environment does not set is named, as the
// agent names it at start; the file still passes.
TEST_F(ConfigCommandTest, UnsetVariablesAreNamed) {
  // One reference sits inside a list entry and the other is a whole value, so the reported paths
  // cover both an index (include.0) and a plain key. Neither variable may be set in the
  // environment the tests run in.
  fs::path p = Write("f.yaml",
                     "sources:\n  f:\n    type: file\n    include:\n      - /tmp/${PIVRA_TEST_UNSET_DIR}/x.log\n"
                     "    sink: s\n"
                     "sinks:\n  s:\n    type: hec\n    url: https://h.example.com\n"
                     "    token: ${PIVRA_TEST_UNSET_TOKEN}\n");
  for (const char* sub : {"validate", "sources", "sinks"}) {
    SCOPED_TRACE(sub);
    Outcome r = Exec({"config", sub, "--cfg", p.string()});
    EXPECT_EQ(r.code, 0) << r.err;
    std::vector<std::string> warned;
    for (const std::string& line : Lines(r.err)) {
      // Other lines are skipped before parsing, because parse throws on text that is not JSON.
      if (line.find("Environment variable is not set; it reads as empty") == std::string::npos) continue;
      EXPECT_THAT(line, ::testing::StartsWith("{\"level\":\"warn\""));
      const auto json = nlohmann::json::parse(line);
      // A missing field reads as an empty string here, so it shows up as a mismatch in the
      // comparison below instead of an exception.
      warned.push_back(json.value("variable", "") + " " + json.value("path", ""));
    }
    EXPECT_THAT(warned, UnorderedElementsAreArray({"PIVRA_TEST_UNSET_DIR sources.f.include.0",
                                                   "PIVRA_TEST_UNSET_TOKEN sinks.s.token"}))
        << r.err;
  }

  // In the console form, coloured only on a terminal (here a file).
  pivra::testing::Agent pretty(dir_, {"config", "validate", "--cfg", p.string(), "--log-pretty"}, {"NO_COLOR="});
  EXPECT_EQ(pretty.Wait(), 0);
  EXPECT_THAT(pretty.Stderr(), HasSubstr(" WRN "));
  EXPECT_THAT(pretty.Stderr(), HasSubstr("Environment variable is not set; it reads as empty"));
  EXPECT_THAT(pretty.Stderr(), ::testing::Not(HasSubstr("\x1b[")));
}

// Texts that expand past 8 MiB together, aliases counted each time, are a
// problem at the key where the budget ran out; found before the bytes are
// taken, so refused at once.
TEST_F(ConfigCommandTest, ExpansionPastTheLimitIsAProblem) {
  // 12 copies of 1 MiB once expanded: the ninth passes 8 MiB.
  fs::path p = Write("f.yaml", pivra::testing::AliasedReferences("PIVRA_TEST_KIB", 1024, 12));
  // The variable holds 1024 bytes, and 1024 references to it make 1 MiB. Eight copies come to
  // exactly 8388608 bytes, which is still allowed; the ninth goes over, and counted from 0 its key
  // is include.8.
  Agent a(dir_, {"config", "validate", "--cfg", p.string()}, {"PIVRA_TEST_KIB=" + std::string(1024, 'x')});
  EXPECT_EQ(a.Wait(), 1);
  EXPECT_EQ(a.Stderr(),
            "There are problems in the configuration file. This will prevent the collector from running.\n\n"
            "Problems:\n  - sources.f.include.8: the texts with their environment variables expanded come to more "
            "than 8388608 bytes (Error)\n\n\n");
  EXPECT_EQ(a.Stdout(), "");
}

// A file that reads well but could not start as written: two listeners on
// one port are refused; a file it names that cannot be read here is only
// warned about, since it may exist only where the agent runs.
TEST_F(ConfigCommandTest, FilesThatCouldNotStart) {
  const std::string sink = "sinks:\n  s:\n    type: hec\n    url: https://h.example.com\n    token: t\n";
  const std::string missing = (dir_ / "missing.crt").string();
  // syslog_tls listens on TCP too, so it collides with the tcp source on 1514. The missing
  // certificate and key are in the same file, so one run shows an error and two informational
  // findings together, and the error alone decides the exit code.
  fs::path clash = Write("clash.yaml", "sources:\n"
                                       "  a:\n    type: syslog\n    mode: tcp\n    port: 1514\n    sink: s\n"
                                       "  b:\n    type: syslog_tls\n    port: 1514\n    certificateFile: " +
                                           missing + "\n    keyFile: " + missing +
                                           "\n    clientAuthentication:\n      type: none\n    sink: s\n" + sink);
  Outcome refused = Exec({"config", "validate", "--cfg", clash.string()});
  EXPECT_EQ(refused.code, 1);
  EXPECT_EQ(refused.err,
            "There are problems in the configuration file. This will prevent the collector from running.\n\n"
            "Problems:\n"
            "  - sources.b.port: tcp port 1514 on every address is already bound by source \"a\" (Error)\n"
            "  - sources.b.certificateFile: could not read \"" + missing + "\": no such file or directory "
            "(Informational)\n"
            "  - sources.b.keyFile: could not read \"" + missing + "\": no such file or directory (Informational)\n"
            "\n\n");

  // The tls block is appended after the sink fragment and works only because that text ends inside
  // sink s, at the same indentation. Anything placed between them would move the block to another
  // parent.
  fs::path unreadable = Write("ca.yaml", "sources:\n"
                                         "  a:\n    type: syslog\n    mode: udp\n    port: 1514\n    sink: s\n" +
                                             sink + "    tls:\n      caFile: " + missing + "\n");
  for (const char* sub : {"validate", "sinks"}) {
    SCOPED_TRACE(sub);
    Outcome warned = Exec({"config", sub, "--cfg", unreadable.string()});
    EXPECT_EQ(warned.code, 0) << warned.err;
    // With warnings alone the text arrives inside a JSON log line, so its newlines and quotes are
    // expected in escaped form, unlike the plain report of the refused file above.
    EXPECT_THAT(warned.err, HasSubstr("There are warnings about the configuration file.\\n\\nWarnings:\\n"
                                      "  - sinks.s.tls.caFile: could not read \\\"" + missing +
                                      "\\\": no such file or directory (Informational)\\n"));
  }
}

// The file has no sources, which is an error in FilesThatCannotBeUsed. In full mode it passes
// instead, with a notice on stderr and a table that is only its header.
TEST_F(ConfigCommandTest, FullModeIsNotValidatedAndListsNothing) {
  fs::path p = Write("f.yaml", "fleetManagement:\n  mode: full\n  url: https://fleet.example.com\n");
  Outcome r = Exec({"config", "sources", "--cfg", p.string()});
  EXPECT_EQ(r.code, 0) << r.err;
  EXPECT_THAT(r.err, HasSubstr("Remote configuration not validated"));
  EXPECT_EQ(r.out, "Type             Name                 Details\n");
}

TEST_F(ConfigCommandTest, Tables) {
  // The three sinks differ in what they leave out. 1536 MB prints as 1.5 GB (1536 / 1024), while
  // 500 stays in MB. Sink m gives no queue and shows 1.0 GB memory; the others give no workers and
  // show 4x. No source uses m, yet it is listed.
  fs::path p = Write("f.yaml",
                     "sources:\n"
                     "  f:\n    type: file\n    include: [/tmp/x.log]\n    sink: a-sink-name-longer-than-twenty\n"
                     "  g:\n    type: file\n    include: [/tmp/y.log]\n    sink: d\n"
                     "sinks:\n"
                     "  a-sink-name-longer-than-twenty:\n    type: hec\n    url: https://h.example.com\n"
                     "    token: t\n    queue:\n      type: memory\n      maxLimitInMB: 1536\n"
                     "  d:\n    type: hec\n    url: https://h.example.com\n    token: t\n"
                     "    queue:\n      type: disk\n      maxLimitInMB: 500\n"
                     "  m:\n    type: hec\n    url: https://h.example.com\n    token: t\n    workers: 2\n");
  Outcome sinks = Exec({"config", "sinks", "--cfg", p.string()});
  ASSERT_EQ(sinks.code, 0) << sinks.err;
  std::vector<std::string> lines = Lines(sinks.out);
  ASSERT_FALSE(lines.empty());
  EXPECT_EQ(lines[0], "Type             Name                 Details");
  // The header must come first, but the rows may come in any order. The name column is 20 wide,
  // and the 30-character name is printed whole, pushing its details to the right instead of being
  // cut.
  EXPECT_THAT(std::vector<std::string>(lines.begin() + 1, lines.end()),
              UnorderedElementsAreArray({
                  "hec              a-sink-name-longer-than-twenty 1.5 GB memory, 4x workers",
                  "hec              d                    500 MB disk, 4x workers",
                  "hec              m                    1.0 GB memory, 2x workers",
              }));

  // The flags may also come before the sub-command's name.
  Outcome sources = Exec({"config", "--cfg", p.string(), "sources"});
  ASSERT_EQ(sources.code, 0) << sources.err;
  lines = Lines(sources.out);
  ASSERT_FALSE(lines.empty());
  EXPECT_EQ(lines[0], "Type             Name                 Details");
  EXPECT_THAT(std::vector<std::string>(lines.begin() + 1, lines.end()),
              UnorderedElementsAreArray({
                  "file             f                    sink: a-sink-name-longer-than-twenty",
                  "file             g                    sink: d",
              }));
}

}  // namespace
