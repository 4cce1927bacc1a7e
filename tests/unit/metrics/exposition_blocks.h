#pragma once

#include <algorithm>
#include <gtest/gtest.h>
#include <string>
#include <string_view>
#include <vector>

namespace kestal::metrics::testing {

// Block is one family of an exposition text: its header lines and sample lines.
struct Block {
  std::string name;
  std::string help;
  std::string type;
  std::vector<std::string> samples;
};

// ParseBlocks splits an exposition text into families, checking the block framing (HELP,
// TYPE, samples, one empty line) on the way.
inline std::vector<Block> ParseBlocks(std::string_view text) {
  std::vector<Block> blocks;
  std::vector<std::string> lines;
  size_t pos = 0;
  while (pos < text.size()) {
    size_t nl = text.find('\n', pos);
    EXPECT_NE(nl, std::string_view::npos) << "text must end with a line feed";
    if (nl == std::string_view::npos) {
      break;
    }
    lines.emplace_back(text.substr(pos, nl - pos));
    pos = nl + 1;
  }
  size_t i = 0;
  while (i < lines.size()) {
    Block b;
    const std::string& help = lines[i];
    EXPECT_TRUE(help.starts_with("# HELP ")) << help;
    size_t sp = help.find(' ', 7);
    b.name = help.substr(7, sp - 7);
    b.help = sp == std::string::npos ? "" : help.substr(sp + 1);
    EXPECT_LT(i + 1, lines.size());
    if (i + 1 >= lines.size()) {
      break;
    }
    const std::string want = "# TYPE " + b.name + " ";
    EXPECT_TRUE(lines[i + 1].starts_with(want)) << lines[i + 1];
    b.type = lines[i + 1].substr(want.size());
    i += 2;
    while (i < lines.size() && !lines[i].empty()) {
      b.samples.push_back(lines[i++]);
    }
    EXPECT_LT(i, lines.size()) << "block " << b.name << " lacks its empty line";
    ++i;
    blocks.push_back(std::move(b));
  }
  return blocks;
}

struct FamilySpec {
  const char* name;
  const char* type;
  bool labelled;
  const char* help;
};

// ExpectedOrder lists family names as the exposition orders them: plain counters, gauges,
// histograms, then labelled counters, gauges, histograms, each kind in registration order.
inline std::vector<std::string> ExpectedOrder(const std::vector<FamilySpec>& families) {
  auto rank = [](const FamilySpec& f) {
    const std::string t = f.type;
    int r = t == "counter" ? 0 : t == "gauge" ? 1 : 2;
    return r + (f.labelled ? 3 : 0);
  };
  std::vector<FamilySpec> sorted = families;
  std::stable_sort(sorted.begin(), sorted.end(),
                   [&](const FamilySpec& a, const FamilySpec& b) { return rank(a) < rank(b); });
  std::vector<std::string> names;
  for (const auto& f : sorted) {
    names.emplace_back(f.name);
  }
  return names;
}

} // namespace kestal::metrics::testing
