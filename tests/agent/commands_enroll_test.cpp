// The enrollment command's pieces that need no service: labels, the
// generated configuration and its way back through the agent's reader, and
// the merge with a local file.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "agent/commands_enroll.h"
#include "domain/config/parse.h"
#include "domain/config/yaml/reader.h"

namespace {

using pivra::agent::enroll::EnrollFlags;
using pivra::agent::enroll::generateConfig;
using pivra::agent::enroll::Label;
using pivra::agent::enroll::mergeLocalConfig;
using pivra::agent::enroll::parseLabels;
using pivra::agent::enroll::parseLabelsJSON;
using pivra::agent::enroll::yamlUnmarshalToSlice;
using pivra::config::YAMLValue;
using ::testing::HasSubstr;
using ::testing::UnorderedElementsAre;

TEST(EnrollLabelsTest, ItemsSplitAtTheFirstEqualsSign) {
  struct Case {
    std::vector<std::string> items;
    std::vector<Label> want;
  } cases[] = {
      {{"a=b=c"}, {{"a", "b=c"}}},
      {{"a="}, {{"a", ""}}},
      {{"z=1", "a=2", "=x"}, {{"z", "1"}, {"a", "2"}, {"", "x"}}},
      {{}, {}},
  };
  for (const auto& c : cases) {
    auto got = parseLabels(c.items);
    ASSERT_TRUE(got) << got.error().Message();
    EXPECT_EQ(*got, c.want);
  }
  auto bad = parseLabels({"a=1", "novalue"});
  ASSERT_FALSE(bad);
  EXPECT_EQ(bad.error().Message(), "invalid label format");
}

TEST(EnrollLabelsTest, JSONObjectOfTexts) {
  auto got = parseLabelsJSON(R"({"a":"","b":"x","c":"y=z"})");
  ASSERT_TRUE(got) << got.error().Message();
  EXPECT_THAT(*got, UnorderedElementsAre(Label{"b", "x"}, Label{"c", "y=z"}));
  for (const char* bad : {R"({"a":1})", R"({"a":null})", "[]", "{", ""}) {
    EXPECT_FALSE(parseLabelsJSON(bad)) << bad;
  }
}

// The generated text read back as YAML: the top-level keys in order, and the
// fleetManagement section's.
std::vector<std::string> Keys(const YAMLValue& map) {
  std::vector<std::string> keys;
  for (const auto& item : map.Items()) keys.push_back(item.key.Str());
  return keys;
}

const YAMLValue* Get(const YAMLValue& map, std::string_view key) {
  for (const auto& item : map.Items()) {
    if (item.key.Str() == key) return &item.value;
  }
  return nullptr;
}

TEST(EnrollConfigTest, KeysAreWrittenOnlyWhenSet) {
  EnrollFlags plain;
  auto [text, err] = generateConfig(plain, "https://fleet.example", {});
  ASSERT_FALSE(err) << err.Message();
  EXPECT_EQ(text,
            "dataDirectory: /var/lib/pivra-vez-iravorodi\n"
            "fleetManagement:\n"
            "  url: https://fleet.example\n"
            "  mode: full\n");

  struct Case {
    const char* name;
    EnrollFlags flags;
    std::vector<std::string> fleetKeys;
    std::string tlsKey;  // the one key under tls, if any
  };
  EnrollFlags insecureAndCert;
  insecureAndCert.noCheckCertificate = true;
  insecureAndCert.caCert = "PEM";
  insecureAndCert.caFile = "/ca.pem";
  EnrollFlags certAndFile;
  certAndFile.caCert = "PEM";
  certAndFile.caFile = "/ca.pem";
  EnrollFlags fileOnly;
  fileOnly.caFile = "/ca.pem";
  EnrollFlags proxy;
  proxy.proxy = "system";
  const Case cases[] = {
      {"insecure wins", insecureAndCert, {"url", "mode", "tls"}, "insecure"},
      {"caCert before caFile", certAndFile, {"url", "mode", "tls"}, "caCert"},
      {"caFile", fileOnly, {"url", "mode", "tls"}, "caFile"},
      {"proxy", proxy, {"url", "mode", "proxy"}, ""},
  };
  for (const auto& c : cases) {
    auto [t, e] = generateConfig(c.flags, "https://fleet.example", {});
    ASSERT_FALSE(e) << c.name;
    auto [doc, perr] = pivra::config::ParseYAMLMapping(t);
    ASSERT_FALSE(perr) << c.name << ": " << perr.Message();
    EXPECT_EQ(Keys(doc), (std::vector<std::string>{"dataDirectory", "fleetManagement"})) << c.name;
    const YAMLValue* fleet = Get(doc, "fleetManagement");
    ASSERT_NE(fleet, nullptr);
    EXPECT_EQ(Keys(*fleet), c.fleetKeys) << c.name;
    if (!c.tlsKey.empty()) {
      EXPECT_EQ(Keys(*Get(*fleet, "tls")), std::vector<std::string>{c.tlsKey}) << c.name;
    }
  }

  EnrollFlags switches;
  switches.allowRemoteCMD = true;
  auto [t, e] = generateConfig(switches, "https://fleet.example", {{"a", "1"}});
  ASSERT_FALSE(e);
  EXPECT_THAT(t, HasSubstr("  labels:\n"));
  EXPECT_THAT(t, HasSubstr("flags:\n  allowRemoteCMD: true\n"));
  EXPECT_THAT(t, ::testing::Not(HasSubstr("allowInsecureHTTP")));
}

TEST(EnrollConfigTest, ReadsBackThroughTheAgentsReaderToTheSameValues) {
  const std::string pem =
      "-----BEGIN CERTIFICATE-----\n"
      "MIIBszCCAVmgAwIBAgIUQ1Jj\n"
      "-----END CERTIFICATE-----\n";
  // Texts a YAML 1.1 reader would take for something else when written plain.
  const std::vector<Label> labels = {
      {"yes", "no"},       {"on", "off"},         {"y", "n"},         {"num", "0x1F"},    {"float", "1e3"},
      {"octal", "0755"},   {"date", "2001-12-14"}, {"null", "~"},      {"pad", " padded "}, {"colon", "a: b"},
      {"hash", "#x"},      {"empty", ""},         {"unicode", "größe"}, {"dash", "- x"},    {"True", "True"},
  };
  EnrollFlags f;
  f.data = "0700";
  f.caCert = pem;
  f.proxy = "http://user@proxy.example:3128";
  f.allowInsecureHTTP = true;
  auto [text, err] = generateConfig(f, "https://fleet.example:8443/base", labels);
  ASSERT_FALSE(err) << err.Message();
  // The certificate stays readable in the file.
  EXPECT_THAT(text, HasSubstr("caCert: |\n      -----BEGIN CERTIFICATE-----\n"));

  auto ctx = pivra::config::NewConfigContext({.AllowInsecureHTTP = true, .AllowNoPipelines = true});
  auto [parsed, perr] = ctx.Init(text);
  ASSERT_FALSE(perr) << perr.Message() << "\n" << text;
  const auto& sc = parsed.config.staticConfig;
  EXPECT_EQ(sc.dataDirectory.OrZero(), "0700");
  EXPECT_TRUE(sc.flags.allowInsecureHTTP);
  const auto* full = sc.fleetManagement.If<pivra::config::FleetManagementFull>();
  ASSERT_NE(full, nullptr) << text;
  EXPECT_EQ(full->url, "https://fleet.example:8443/base");
  EXPECT_EQ(full->proxy.String(), "http://user@proxy.example:3128");
  ASSERT_EQ(full->tls.caCert.size(), 1u);
  EXPECT_EQ(full->tls.caCert[0], pem);
  ASSERT_EQ(full->labels.size(), labels.size()) << text;
  for (size_t i = 0; i < labels.size(); i++) {
    EXPECT_EQ(full->labels[i].name, labels[i].name) << text;
    EXPECT_EQ(full->labels[i].value, labels[i].value) << text;
  }
}

TEST(EnrollMergeTest, GeneratedKeysFirstThenTheLocalFileWithoutItsOwn) {
  const std::string existing =
      "sources:\n"
      "  app:\n"
      "    type: file\n"
      "    include: [/var/log/app.log]\n"
      "flags:\n"
      "  allowRemoteCMD: true\n"
      "sinks:\n"
      "  out:\n"
      "    type: stdout\n"
      "fleetManagement:\n"
      "  mode: legacy\n"
      "api:\n"
      "  enabled: false\n"
      "  listener: {type: unix}\n"
      "dataDirectory: /old\n"
      "logLevel: 'false'\n"
      "1: number key\n";
  auto items = yamlUnmarshalToSlice(existing);
  ASSERT_TRUE(items) << items.error().Message();
  EnrollFlags f;
  f.mode = "localConfig";
  auto [generated, gerr] = generateConfig(f, "https://fleet.example", {});
  ASSERT_FALSE(gerr);
  auto [merged, err] = mergeLocalConfig(*items, generated);
  ASSERT_FALSE(err) << err.Message();

  auto [doc, perr] = pivra::config::ParseYAMLMapping(merged);
  ASSERT_FALSE(perr) << perr.Message();
  std::vector<std::string> keys;
  for (const auto& item : doc.Items()) {
    keys.push_back(item.key.kind() == YAMLValue::Kind::Int ? "#" + std::to_string(item.key.IntValue())
                                                          : item.key.Str());
  }
  EXPECT_EQ(keys, (std::vector<std::string>{"dataDirectory", "fleetManagement", "sources", "sinks", "api", "logLevel",
                                            "#1"}))
      << merged;
  EXPECT_EQ(Get(doc, "dataDirectory")->Str(), "/var/lib/pivra-vez-iravorodi");
  EXPECT_EQ(Get(*Get(doc, "fleetManagement"), "mode")->Str(), "localConfig");
  // Carried-over values keep their kinds: a bool stays a bool, a quoted
  // text stays a text, the nested order stays.
  const YAMLValue* api = Get(doc, "api");
  EXPECT_EQ(Get(*api, "enabled")->kind(), YAMLValue::Kind::Bool);
  EXPECT_EQ(Keys(*api), (std::vector<std::string>{"enabled", "listener"}));
  EXPECT_EQ(Get(doc, "logLevel")->kind(), YAMLValue::Kind::String);
  EXPECT_EQ(Get(doc, "logLevel")->Str(), "false");

  for (const char* broken : {"a: [", "- a\n- b\n"}) {
    EXPECT_FALSE(yamlUnmarshalToSlice(broken)) << broken;
  }
}

}  // namespace
