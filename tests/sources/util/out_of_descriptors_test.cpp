#include "sources/util/out_of_descriptors.h"

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "pivralog/recording_writer.h"

namespace pivra::sourceutil {
namespace {

using namespace std::chrono_literals;

// The first refusal is said at once, those within ten seconds with the
// next line, and what is left when a source ends by Flush, with the last
// refusal's error: a count is never dropped unsaid.
TEST(OutOfDescriptorsLog, SaysEveryRefusalOnceAtMostEveryTenSecondsAndTheRestAtTheEnd) {
  auto out = std::make_shared<pivralog::RecordingWriter>();
  const pivralog::Logger log(out, pivralog::Level::Debug);
  OutOfDescriptorsLog l;
  const rt::Time t0{};
  l.Flush(log);  // nothing to say
  l.Note(log, Error::New("a"), t0);
  l.Note(log, Error::New("b"), t0 + 3s);
  l.Note(log, Error::New("c"), t0 + 9s);
  l.Note(log, Error::New("d"), t0 + 10s);
  l.Note(log, Error::New("e"), t0 + 12s);
  l.Note(log, Error::New("f"), t0 + 13s);
  l.Flush(log);
  l.Flush(log);  // said already

  std::vector<std::pair<int64_t, std::string>> said;
  for (const std::string& line : out->Texts()) {
    auto j = nlohmann::json::parse(line);
    EXPECT_EQ(j["message"], "Could not open files for want of descriptors; trying them again");
    EXPECT_EQ(j["level"], "error");
    said.emplace_back(j["count"].get<int64_t>(), j["error"].get<std::string>());
  }
  EXPECT_EQ(said, (std::vector<std::pair<int64_t, std::string>>{{1, "a"}, {3, "d"}, {2, "f"}}));
}

}  // namespace
}  // namespace pivra::sourceutil
