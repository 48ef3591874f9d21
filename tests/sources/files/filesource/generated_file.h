// Generated files for the splitter's property tests: lines of random
// lengths and endings under one multi-line rule, in one encoding, and the
// source settings of that rule.
#pragma once

#include <gtest/gtest.h>

#include <cstdint>
#include <functional>
#include <memory>
#include <random>
#include <string>
#include <string_view>
#include <vector>

#include "sources/files/filesource/filesource.h"
#include "sources/util/line_endings.h"
#include "sources/util/multiline.h"
#include "x/re2match.h"

#include <re2/re2.h>

namespace pivra::filesource {

// A generated file: lines of random lengths (some beyond the event size)
// with LF, CR LF and lone CR endings, under one multi-line rule, in one
// encoding; with `longEvents`, multi-line events of many lines, far beyond
// the event size and some beyond one read.
struct GeneratedFile {
  std::string encoding;  // "UTF-8", "UTF-16LE", "UTF-16BE"
  std::string rule;      // "", "beginsWith", "continuesWith", "endsWith"
  std::string bytes;
  std::vector<size_t> begins;  // where the lines that begin events start
};

inline void appendUnit(std::string& out, char32_t c, const std::string& encoding) {
  if (encoding == "UTF-8") {
    if (c < 0x80) {
      out += static_cast<char>(c);
    } else if (c < 0x800) {
      out += static_cast<char>(0xC0 | (c >> 6));
      out += static_cast<char>(0x80 | (c & 0x3F));
    } else if (c < 0x10000) {
      out += static_cast<char>(0xE0 | (c >> 12));
      out += static_cast<char>(0x80 | ((c >> 6) & 0x3F));
      out += static_cast<char>(0x80 | (c & 0x3F));
    } else {
      out += static_cast<char>(0xF0 | (c >> 18));
      out += static_cast<char>(0x80 | ((c >> 12) & 0x3F));
      out += static_cast<char>(0x80 | ((c >> 6) & 0x3F));
      out += static_cast<char>(0x80 | (c & 0x3F));
    }
    return;
  }
  auto unit = [&](unsigned u) {
    const char hi = static_cast<char>(u >> 8), lo = static_cast<char>(u & 0xFF);
    if (encoding == "UTF-16LE") {
      out += lo;
      out += hi;
    } else {
      out += hi;
      out += lo;
    }
  };
  if (c >= 0x10000) {
    unit(0xD800 + ((c - 0x10000) >> 10));
    unit(0xDC00 + ((c - 0x10000) & 0x3FF));
  } else {
    unit(static_cast<unsigned>(c));
  }
}

inline GeneratedFile generateFile(std::mt19937& rng, const std::string& encoding, const std::string& rule,
                           int64_t maxEvent, bool longEvents = false) {
  auto pick = [&](int n) { return static_cast<int>(rng() % static_cast<unsigned>(n)); };
  GeneratedFile f{encoding, rule, {}, {}};
  const int lines = longEvents ? 24 + pick(40) : 4 + pick(20);
  const size_t unit = encoding == "UTF-8" ? 1 : 2;
  const int maxChars = static_cast<int>(static_cast<size_t>(maxEvent) / unit) - 6;
  for (int i = 0; i < lines; i++) {
    std::u32string text;
    // With long events, few lines begin one: events of many lines, far
    // beyond the event size.
    if (rule == "beginsWith" && (longEvents ? pick(16) == 0 : pick(5) < 2)) text += U"B";
    if (rule == "continuesWith" && (longEvents ? pick(16) != 0 : pick(5) < 3)) text += U" ";
    const int len = pick(longEvents ? 6 : 8) == 0 ? maxChars + 4 + pick(2 * maxChars) : pick(maxChars / 2 + 1);
    for (int j = 0; j < len; j++) {
      const int k = pick(40);
      text += k == 0 ? U'\u00e9' : k == 1 ? U'\U0001F600' : static_cast<char32_t>(U'a' + pick(26));
    }
    if (rule == "endsWith" && pick(3) == 0) text += U"END";
    if (rule == "beginsWith" ? text.starts_with(U'B') : rule == "continuesWith" && !text.starts_with(U' ')) {
      f.begins.push_back(f.bytes.size());
    }
    for (char32_t c : text) appendUnit(f.bytes, c, encoding);
    if (i == lines - 1 && pick(3) == 0) break;  // the last line may have no ending
    const int e = pick(10);
    if (e < 5) {
      appendUnit(f.bytes, U'\n', encoding);
    } else if (e < 8) {
      appendUnit(f.bytes, U'\r', encoding);
      appendUnit(f.bytes, U'\n', encoding);
    } else {
      appendUnit(f.bytes, U'\r', encoding);
    }
  }
  return f;
}

// The settings of `f`'s encoding and rule, with events cut to `maxEvent`.
inline void ApplyRule(Config& cfg, const GeneratedFile& f, int64_t maxEvent) {
  cfg.Encoding = f.encoding;
  cfg.Limits.MaxEventSize = maxEvent;
  cfg.MultiLineContinuationFunc = {};
  cfg.DetectNewLineEndingFuncCreator = {};
  if (f.rule == "beginsWith" || f.rule == "continuesWith") {
    auto cont = f.rule == "beginsWith" ? sourceutil::NewMultiLineContinuationFunc("^B", "")
                                       : sourceutil::NewMultiLineContinuationFunc("", "^ ");
    ASSERT_TRUE(cont.has_value());
    cfg.MultiLineContinuationFunc = *cont;
  } else if (f.rule == "endsWith") {
    auto re = std::make_shared<const re2::RE2>("END\\s*$");
    cfg.DetectNewLineEndingFuncCreator = [re](sourceutil::DetectLineEndingFunc detector,
                                              std::function<std::string(std::string_view)> toUTF8) {
      std::function<bool(std::string_view)> matches = [re, toUTF8](std::string_view line) {
        return x::PartialMatch(toUTF8 ? toUTF8(line) : std::string(line), *re);
      };
      return sourceutil::RegexMultiLineEndings(std::move(detector), std::move(matches));
    };
  }
}

}  // namespace pivra::filesource
