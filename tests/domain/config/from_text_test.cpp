// The readers over values as the YAML reader decodes them from text: the
// kinds YAML 1.1 gives plain scalars reach the readers unchanged.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "domain/config/unmarshal.h"
#include "domain/config/yaml/reader.h"
#include "values.h"

namespace pivra::config {
namespace {

using ::testing::ElementsAre;
using testing::Lines;

// Stands in for a real configuration record, with one field for each kind of reader the tests
// need: string, integer, bool and string list.
struct Listener {
  std::string path;
  uint32_t perm = 0;
  bool enabled = false;
  std::vector<std::string> caFile;
};

Result<Listener> UnmarshalListener(const YAMLValue& v, const Path& path) {
  // Static storage lets the lambda below use it without a capture, and the reader is built only on
  // the first call.
  static const auto files = ElementOrArrayUnmarshaller(StringUnmarshaller);
  return UnmarshalStruct([](const std::vector<MappingItem>& items, const Path& path) {
    Listener r;
    UnmarshalMapState state = UnmarshalMap(items, path);
    // Only path is required. The other three keys fall back to the value given here when absent,
    // so a missing perm becomes octal 0660.
    state.Unmarshal(UnmarshalKey("path", r.path, StringUnmarshaller),
                    UnmarshalDefaultKey("perm", r.perm, IntUnmarshaller<uint32_t>, uint32_t{0660}),
                    UnmarshalDefaultKey("enabled", r.enabled, BoolUnmarshaller, false),
                    UnmarshalDefaultKey("caFile", r.caFile, files, std::vector<std::string>{}));
    // Finalize has to follow the Unmarshal call, since a key counts as unknown only once the
    // wanted keys have been named.
    return Result<Listener>{std::move(r), state.Finalize()};
  })(v, path);
}

// The text holds only the inner mapping; the path passed in is what puts "api.listener" before
// every expected problem.
Result<Listener> Read(std::string_view text) {
  auto [doc, err] = ParseYAML(text);
  EXPECT_FALSE(err) << err.Message();
  return UnmarshalListener(doc, Path({"api", "listener"}));
}

TEST(FromText, PlainScalarKinds) {
  // The leading zero makes 0660 octal, 6*64 + 6*8 = 432, and a bare yes is a bool. The bare 12345
  // is an int, which the string reader refuses rather than converts.
  auto [got, problems] = Read("path: 12345\nperm: 0660\nenabled: yes\ncaFile: /etc/ca.pem\n");
  EXPECT_THAT(Lines(problems), ElementsAre("api.listener.path: invalid type int, wanted string (Error)"));
  EXPECT_EQ(got.perm, 432u);
  EXPECT_TRUE(got.enabled);
  EXPECT_THAT(got.caFile, ElementsAre("/etc/ca.pem"));

  // Quotes turn each scalar into a string, so path now passes while perm and enabled fail. A key
  // with nothing after it is present but null, and gets a problem instead of its default.
  auto quoted = Read("path: '12345'\nperm: '0660'\nenabled: 'yes'\ncaFile:\n");
  EXPECT_EQ(quoted.value.path, "12345");
  EXPECT_THAT(Lines(quoted.problems),
              ElementsAre("api.listener.perm: invalid type string, wanted int (Error)",
                          "api.listener.enabled: invalid type string, wanted bool (Error)",
                          "api.listener.caFile: missing value for required field (Error)"));
}

TEST(FromText, DuplicateThenMissingThenUnknown) {
  // Keys are case-sensitive, so "Path" yields two problems: path is missing and Path is unknown.
  // Of the two enabled values the first stays, and the integer key 1 adds no problem.
  auto [got, problems] = Read("Path: /run/a.sock\nenabled: true\nenabled: false\n1: x\n");
  EXPECT_TRUE(got.enabled);
  EXPECT_THAT(Lines(problems), ElementsAre("api.listener.enabled: duplicate field (Error)",
                                           "api.listener.path: missing key (Error)",
                                           "api.listener.Path: invalid field (Error)"));
}

}  // namespace
}  // namespace pivra::config
