// The manual against the code: docs/configuration.md must list exactly the
// keys the configuration reader takes, each under the section of the record
// that reads it, and every link between the README and the manual's pages
// must lead to a file that exists and, with an anchor, to a heading of it.
//
// The keys are taken from the reader's own sources (src/domain/config/*.cpp
// and *.h):
// every UnmarshalKey, UnmarshalOptionalKey and UnmarshalDefaultKey names its
// key as a literal, inside the function that reads one record. kSections says
// which section of the page documents which of those functions; a function
// that reads keys and is in no section, or a section with a key table that
// is not in kSections, fails the test, so a new record cannot slip past it.
//
// Only text is read here: no reader code is linked, so the test builds in a
// moment and runs on any preset.
#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <map>
#include <regex>
#include <set>
#include <sstream>
#include <string>
#include <string_view>
#include <vector>

#ifndef PIVRA_SOURCE_DIR
#error "PIVRA_SOURCE_DIR must name the project's source directory"
#endif

namespace pivra::docs {
namespace {

namespace fs = std::filesystem;

const fs::path kRoot = PIVRA_SOURCE_DIR;

std::string ReadFile(const fs::path& p) {
  std::ifstream in(p, std::ios::binary);
  std::stringstream s;
  s << in.rdbuf();
  return s.str();
}

std::vector<std::string> Lines(const std::string& text) {
  std::vector<std::string> out;
  std::string line;
  std::istringstream in(text);
  while (std::getline(in, line)) out.push_back(line);
  return out;
}

// ---- The code's keys

// Every key literal of the reader's sources, by the function that reads it.
// A function starts at a line that begins in column 0 with a declaration
// (not a comment, preprocessor line, namespace, brace or template head); its
// name is the identifier before that line's first "(".
std::map<std::string, std::set<std::string>> KeysByFunction() {
  static const std::regex key(R"(Unmarshal(?:Optional|Default)?Key\(\s*"([^"]+)\")");
  static const std::regex name(R"(([A-Za-z_][A-Za-z0-9_]*)\s*$)");
  std::map<std::string, std::set<std::string>> out;
  const fs::path dir = kRoot / "src/domain/config";
  for (const auto& entry : fs::directory_iterator(dir)) {
    if (entry.path().extension() != ".cpp" && entry.path().extension() != ".h") continue;
    // The file with its comment lines blanked (offsets kept), so that a key
    // shown in a comment is not taken for one the code reads.
    std::string text;
    for (std::string line : Lines(ReadFile(entry.path()))) {
      const size_t first = line.find_first_not_of(' ');
      if (first != std::string::npos && line.compare(first, 2, "//") == 0) line.assign(line.size(), ' ');
      text += line + '\n';
    }
    // Function starts, by offset.
    std::map<size_t, std::string> starts;
    size_t offset = 0;
    for (const std::string& line : Lines(text)) {
      const size_t paren = line.find('(');
      const bool declaration = !line.empty() && line[0] != ' ' && line[0] != '#' && line[0] != '/' &&
                               line[0] != '}' && !line.starts_with("namespace") && !line.starts_with("template") &&
                               paren != std::string::npos;
      std::smatch m;
      const std::string head = declaration ? line.substr(0, paren) : std::string();
      if (declaration && std::regex_search(head, m, name)) starts[offset] = m[1];
      offset += line.size() + 1;
    }
    for (auto it = std::sregex_iterator(text.begin(), text.end(), key); it != std::sregex_iterator(); ++it) {
      const size_t at = static_cast<size_t>(it->position(0));
      auto fn = starts.upper_bound(at);
      EXPECT_TRUE(fn != starts.begin()) << entry.path() << ": key " << (*it)[1] << " outside any function";
      if (fn == starts.begin()) continue;
      --fn;
      out[fn->second].insert((*it)[1]);
    }
  }
  return out;
}

// Which section of docs/configuration.md (by its heading's anchor) documents
// the keys of which reader functions.
const std::map<std::string, std::vector<std::string>> kSections = {
    {"top-level-keys", {"UnmarshalConfig", "unmarshalPipelineKeys"}},
    {"flags", {"UnmarshalFlags"}},
    {"settings", {"UnmarshalSettings"}},
    {"api", {"UnmarshalLocalAPI"}},
    {"apilistener",
     {"UnmarshalLocalAPIListener", "unmarshalLocalAPIListenerUnix", "unmarshalLocalAPIListenerTCP"}},
    {"fleetmanagement",
     {"UnmarshalFleetManagement", "unmarshalFleetManagementEnrolled", "unmarshalFleetManagementLegacy"}},
    {"fleetmanagementautoenrollment", {"UnmarshalAutoEnrollment"}},
    {"fleetmanagementlabels", {"UnmarshalLabel"}},
    {"tls-of-the-http-sinks-and-fleet-management", {"UnmarshalTLS"}},
    {"keys-of-every-source", {"UnmarshalSource"}},
    {"file-source", {"unmarshalSourceFile"}},
    {"journald-source", {"unmarshalSourceJournald"}},
    {"cmd-source", {"unmarshalSourceCmd"}},
    {"internal-source", {"unmarshalSourceInternal"}},
    {"syslog-source", {"unmarshalSourceSyslog"}},
    {"joining", {"UnmarshalSourceSyslogUDPJoining", "unmarshalSourceSyslogUDPJoiningCiscoISE"}},
    {"syslog_tls-source", {"unmarshalSourceSyslogTLS"}},
    {"clientauthentication",
     {"UnmarshalSourceSyslogTLSClientAuthentication", "unmarshalSourceSyslogTLSClientAuthenticationCA",
      "unmarshalSourceSyslogTLSClientAuthenticationFingerprint"}},
    {"tls-of-the-syslog_tls-source", {"UnmarshalServerTLS"}},
    {"keys-of-every-database-source", {"ReadDatabaseKeys"}},
    {"mysql-postgres-and-mssql-sources", {"unmarshalServerSource"}},
    {"oracle-source", {"unmarshalSourceOracle"}},
    {"servers", {"UnmarshalSourceOracleServer"}},
    {"query",
     {"UnmarshalDatabaseQuery", "unmarshalDatabaseQueryBuilder", "unmarshalDatabaseQueryCustom",
      "ReadQueryColumns"}},
    {"keys-of-every-transform", {"UnmarshalTransform"}},
    {"regex_filter-transform", {"unmarshalTransformRegexFilter"}},
    {"static_fields-transform", {"unmarshalTransformStaticFields"}},
    {"kubernetes-transform", {"unmarshalTransformKubernetes"}},
    {"labels-and-annotations", {"unmarshalKubernetesKV"}},
    {"fields", {"UnmarshalKubernetesFields"}},
    {"keys-of-every-sink", {"UnmarshalSink"}},
    {"http-sinks-pivra-quorvane-tessary-hec", {"unmarshalHTTPSink"}},
    {"hec-sink", {"unmarshalSinkHec"}},
    {"queue", {"UnmarshalQueue"}},
    {"memory-queue", {"unmarshalQueueMemory"}},
    {"disk-queue", {"unmarshalQueueDisk"}},
};

// ---- Markdown

// The anchor a heading gets: lower case, punctuation other than "-" and "_"
// dropped, spaces to "-".
std::string Slug(std::string_view heading) {
  std::string out;
  for (unsigned char c : heading) {
    if (std::isalnum(c) || c == '-' || c == '_' || c >= 0x80) {
      out += static_cast<char>(std::tolower(c));
    } else if (c == ' ') {
      out += '-';
    }
  }
  return out;
}

// The page's lines outside fenced code blocks; lines inside become empty, so
// line numbers stay.
std::vector<std::string> ProseLines(const std::string& text) {
  std::vector<std::string> out = Lines(text);
  bool fenced = false;
  for (std::string& line : out) {
    const bool fence = line.starts_with("```");
    if (fence) fenced = !fenced;
    if (fence || fenced) line.clear();
  }
  return out;
}

// The anchors of a page's headings, numbered as repeated headings are
// ("x", "x-1", ...).
std::set<std::string> Anchors(const std::string& text) {
  std::set<std::string> out;
  std::map<std::string, int> seen;
  for (const std::string& line : ProseLines(text)) {
    if (!line.starts_with("#")) continue;
    const size_t text_at = line.find_first_not_of('#');
    if (text_at == std::string::npos || line[text_at] != ' ') continue;
    const std::string slug = Slug(line.substr(text_at + 1));
    const int n = seen[slug]++;
    out.insert(n == 0 ? slug : slug + "-" + std::to_string(n));
  }
  return out;
}

// The keys of each key table of the page, by the anchor of the heading above
// it. A key table is a table whose header's first cell is "key"; each row's
// first cell holds the key in backquotes.
std::map<std::string, std::vector<std::string>> KeyTables(const std::string& text) {
  std::map<std::string, std::vector<std::string>> out;
  std::string section;
  bool in_table = false;
  static const std::regex row(R"(^\|\s*`([^`]+)`\s*\|)");
  for (const std::string& line : ProseLines(text)) {
    if (line.starts_with("#")) {
      const size_t text_at = line.find_first_not_of('#');
      section = Slug(line.substr(text_at + 1));
      in_table = false;
      continue;
    }
    if (!line.starts_with("|")) {
      in_table = false;
      continue;
    }
    if (line.starts_with("| key |")) {
      in_table = true;
      out[section];
      continue;
    }
    if (!in_table || line.starts_with("|--") || line.starts_with("| --")) continue;
    std::smatch m;
    if (std::regex_search(line, m, row)) {
      out[section].push_back(m[1]);
    } else {
      ADD_FAILURE() << "a row of the key table under #" << section << " names no key in backquotes: " << line;
    }
  }
  return out;
}

// The Markdown files of the manual and the README.
std::vector<fs::path> Pages() {
  std::vector<fs::path> out = {kRoot / "README.md"};
  for (const auto& entry : fs::recursive_directory_iterator(kRoot / "docs")) {
    if (entry.is_regular_file() && entry.path().extension() == ".md") out.push_back(entry.path());
  }
  return out;
}

// ---- The tests

class ConfigurationPage : public ::testing::Test {
 protected:
  void SetUp() override {
    page_ = ReadFile(kRoot / "docs/configuration.md");
    ASSERT_FALSE(page_.empty()) << "docs/configuration.md is missing or empty";
    code_ = KeysByFunction();
    ASSERT_FALSE(code_.empty()) << "no key literals found under src/domain/config";
    tables_ = KeyTables(page_);
  }
  std::string page_;
  std::map<std::string, std::set<std::string>> code_;
  std::map<std::string, std::vector<std::string>> tables_;
};

// Each section lists the keys of its functions, no fewer and no more, each
// once.
TEST_F(ConfigurationPage, EachSectionListsExactlyTheKeysItsRecordReads) {
  for (const auto& [section, functions] : kSections) {
    SCOPED_TRACE("docs/configuration.md#" + section);
    std::set<std::string> want;
    for (const std::string& fn : functions) {
      const auto it = code_.find(fn);
      EXPECT_NE(it, code_.end()) << "the reader has no function " << fn << " that reads keys; update kSections";
      if (it != code_.end()) want.insert(it->second.begin(), it->second.end());
    }
    const auto table = tables_.find(section);
    ASSERT_NE(table, tables_.end()) << "no key table under a heading with this anchor";
    std::set<std::string> got;
    for (const std::string& key : table->second) {
      EXPECT_TRUE(got.insert(key).second) << "key `" << key << "` is listed twice";
    }
    for (const std::string& key : want) {
      EXPECT_TRUE(got.contains(key)) << "the code reads key `" << key << "`, which the page does not list";
    }
    for (const std::string& key : got) {
      EXPECT_TRUE(want.contains(key)) << "the page lists key `" << key << "`, which the code does not read here";
    }
  }
}

// No reader function and no key table is left out of kSections.
TEST_F(ConfigurationPage, EveryReaderAndEveryKeyTableHasItsSection) {
  std::set<std::string> mapped;
  for (const auto& [section, functions] : kSections) mapped.insert(functions.begin(), functions.end());
  for (const auto& [fn, keys] : code_) {
    EXPECT_TRUE(mapped.contains(fn)) << "function " << fn << " reads keys (" << *keys.begin()
                                     << ", ...) but no section of the page is said to document them";
  }
  for (const auto& [section, keys] : tables_) {
    EXPECT_TRUE(kSections.contains(section)) << "the key table under #" << section
                                             << " documents no reader function known to this test";
  }
}

// Every type a source, sink, queue, transform or listener is read as is
// named on the page.
TEST_F(ConfigurationPage, EveryTypeIsNamed) {
  std::set<std::string> types;
  static const std::regex kind(R"re(kType = "([^"]+)")re");
  const std::string records = ReadFile(kRoot / "src/domain/config/records.h");
  for (auto it = std::sregex_iterator(records.begin(), records.end(), kind); it != std::sregex_iterator(); ++it) {
    types.insert((*it)[1]);
  }
  static const std::regex compared(R"re((?:type|mode) == "([^"]+)")re");
  for (const char* file : {"sink_readers.cpp", "settings_readers.cpp", "transform_readers.cpp"}) {
    const std::string text = ReadFile(kRoot / "src/domain/config" / file);
    for (auto it = std::sregex_iterator(text.begin(), text.end(), compared); it != std::sregex_iterator(); ++it) {
      types.insert((*it)[1]);
    }
  }
  types.erase("nop");  // built by the pipeline set-up, never read from a file
  ASSERT_GT(types.size(), 20u);
  for (const std::string& type : types) {
    EXPECT_NE(page_.find("`" + type + "`"), std::string::npos) << "type `" << type << "` is not named on the page";
  }
}

// Every relative link of the README and the manual leads to a file or
// directory that exists, and an anchor to a heading of the page it names.
TEST(ManualLinks, EveryLinkResolves) {
  static const std::regex link(R"(\]\(([^)\s]+)\))");
  static const std::regex code_span("`[^`]*`");
  size_t checked = 0;
  for (const fs::path& page : Pages()) {
    const std::string text = ReadFile(page);
    ASSERT_FALSE(text.empty()) << page;
    const std::vector<std::string> lines = ProseLines(text);
    for (size_t n = 0; n < lines.size(); ++n) {
      const std::string line = std::regex_replace(lines[n], code_span, "");
      for (auto it = std::sregex_iterator(line.begin(), line.end(), link); it != std::sregex_iterator(); ++it) {
        const std::string target = (*it)[1];
        if (target.starts_with("http://") || target.starts_with("https://") || target.starts_with("mailto:")) {
          continue;
        }
        ++checked;
        const std::string where = page.lexically_relative(kRoot).string() + ":" + std::to_string(n + 1);
        const size_t hash = target.find('#');
        const std::string file = target.substr(0, hash);
        const fs::path resolved = file.empty() ? page : (page.parent_path() / file).lexically_normal();
        if (!fs::exists(resolved)) {
          ADD_FAILURE() << where << ": " << target << " names no file";
          continue;
        }
        if (hash == std::string::npos) continue;
        const std::string anchor = target.substr(hash + 1);
        EXPECT_TRUE(resolved.extension() == ".md" && Anchors(ReadFile(resolved)).contains(anchor))
            << where << ": " << target << " names no heading of " << resolved.lexically_relative(kRoot);
      }
    }
  }
  EXPECT_GT(checked, 50u) << "too few links found: is the link pattern still right?";
}

}  // namespace
}  // namespace pivra::docs
