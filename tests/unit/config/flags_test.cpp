#include "config/flags.h"

#include <chrono>
#include <gtest/gtest.h>
#include <sstream>
#include <string>
#include <vector>

namespace kestal::config {
namespace {

using namespace std::chrono_literals;

// A small flag set with one flag of each kind.
struct Fixture {
  std::ostringstream out;
  FlagSet fs{"relay", out};
  std::string listen;
  int32_t mtu = 0;
  bool insecure = false;
  Duration poll{};

  Fixture() {
    fs.StringVar(&listen, "listen", "0.0.0.0:8082", "");
    fs.IntVar(&mtu, "mtu", 1433, "");
    fs.BoolVar(&insecure, "insecure-http", false, "");
    fs.DurationVar(&poll, "firewall-poll", 10s, "");
  }
};

struct SyntaxCase {
  std::vector<std::string> args;
  std::string listen;
  int32_t mtu;
  bool insecure;
  Duration poll;
  std::vector<std::string> rest;
};

TEST(FlagSet, Syntax) {
  const SyntaxCase cases[] = {
      {{}, "0.0.0.0:8082", 1433, false, 10s, {}},
      {{"-listen", "a:1"}, "a:1", 1433, false, 10s, {}},
      {{"--listen", "a:1"}, "a:1", 1433, false, 10s, {}},
      {{"-listen=a:1"}, "a:1", 1433, false, 10s, {}},
      {{"--listen=a=b"}, "a=b", 1433, false, 10s, {}},
      {{"-listen", "-not-a-flag"}, "-not-a-flag", 1433, false, 10s, {}},
      {{"-mtu", "1400"}, "0.0.0.0:8082", 1400, false, 10s, {}},
      {{"-mtu=0x578"}, "0.0.0.0:8082", 1400, false, 10s, {}},
      {{"-mtu=0b10"}, "0.0.0.0:8082", 2, false, 10s, {}},
      {{"-mtu=0o10"}, "0.0.0.0:8082", 8, false, 10s, {}},
      {{"-mtu=-5"}, "0.0.0.0:8082", -5, false, 10s, {}},
      {{"-insecure-http"}, "0.0.0.0:8082", 1433, true, 10s, {}},
      {{"-insecure-http=T"}, "0.0.0.0:8082", 1433, true, 10s, {}},
      {{"-insecure-http", "-insecure-http=false"}, "0.0.0.0:8082", 1433, false, 10s, {}},
      // A boolean never consumes the next argument, which then ends the flags.
      {{"-insecure-http", "false", "-mtu=1"}, "0.0.0.0:8082", 1433, true, 10s, {"false", "-mtu=1"}},
      {{"-firewall-poll", "1h30m"}, "0.0.0.0:8082", 1433, false, 90min, {}},
      {{"-firewall-poll=300ms"}, "0.0.0.0:8082", 1433, false, 300ms, {}},
      {{"-mtu=1", "-mtu=2"}, "0.0.0.0:8082", 2, false, 10s, {}},
      {{"serve", "-mtu=1"}, "0.0.0.0:8082", 1433, false, 10s, {"serve", "-mtu=1"}},
      {{"-mtu=1", "-", "-mtu=2"}, "0.0.0.0:8082", 1, false, 10s, {"-", "-mtu=2"}},
      {{"-mtu=1", "--", "-mtu=2"}, "0.0.0.0:8082", 1, false, 10s, {"-mtu=2"}},
      {{"-listen="}, "", 1433, false, 10s, {}},
  };
  for (const auto& c : cases) {
    std::string trace;
    for (const auto& a : c.args) {
      trace += a + " ";
    }
    SCOPED_TRACE(trace);
    Fixture f;
    auto st = f.fs.Parse(c.args);
    ASSERT_TRUE(st.has_value()) << st.error().Message();
    EXPECT_EQ(f.listen, c.listen);
    EXPECT_EQ(f.mtu, c.mtu);
    EXPECT_EQ(f.insecure, c.insecure);
    EXPECT_EQ(f.poll, c.poll);
    EXPECT_EQ(f.fs.Args(), c.rest);
    EXPECT_EQ(f.out.str(), "");
  }
}

TEST(FlagSet, ErrorsPrintTheErrorThenTheUsage) {
  const std::pair<std::vector<std::string>, std::string> cases[] = {
      {{"-foo"}, "flag provided but not defined: -foo"},
      {{"--foo=1"}, "flag provided but not defined: -foo"},
      {{"-listen"}, "flag needs an argument: -listen"},
      {{"-mtu"}, "flag needs an argument: -mtu"},
      {{"-mtu", "x"}, R"(invalid value "x" for flag -mtu: parse error)"},
      {{"-mtu=1400.5"}, R"(invalid value "1400.5" for flag -mtu: parse error)"},
      {{"-mtu=3000000000"}, R"(invalid value "3000000000" for flag -mtu: value out of range)"},
      {{"-insecure-http=yes"}, R"(invalid boolean value "yes" for -insecure-http: parse error)"},
      {{"-insecure-http="}, R"(invalid boolean value "" for -insecure-http: parse error)"},
      {{"-firewall-poll=10"}, R"(invalid value "10" for flag -firewall-poll: parse error)"},
      {{"---listen=x"}, "bad flag syntax: ---listen=x"},
      {{"-=x"}, "bad flag syntax: -=x"},
      {{"-mtu=1", "-nope"}, "flag provided but not defined: -nope"},
  };
  for (const auto& [args, want] : cases) {
    SCOPED_TRACE(args.front());
    Fixture f;
    auto st = f.fs.Parse(args);
    ASSERT_FALSE(st.has_value());
    EXPECT_EQ(st.error().Message(), want);
    EXPECT_TRUE(f.out.str().starts_with(want + "\nUsage of relay:\n")) << f.out.str();
  }
}

TEST(FlagSet, HelpWritesUsageAndReturnsErrHelp) {
  for (const char* arg : {"-h", "-help", "--help", "--h"}) {
    Fixture f;
    auto st = f.fs.Parse(std::vector<std::string>{arg});
    ASSERT_FALSE(st.has_value()) << arg;
    EXPECT_TRUE(st.error().Is(ErrHelp));
    EXPECT_EQ(st.error().Message(), "flag: help requested");
    EXPECT_TRUE(f.out.str().starts_with("Usage of relay:\n")) << f.out.str();
  }
}

TEST(FlagSet, UsageLayout) {
  std::ostringstream out;
  FlagSet fs{"relay", out};
  std::string s1, s2, s3;
  int32_t i1 = 0, i2 = 0;
  bool b1 = false, b2 = false, b3 = false;
  Duration d1{}, d2{};
  fs.StringVar(&s1, "relay-state", "/var/lib/kestal/relay.state", "path to relay state file");
  fs.StringVar(&s2, "acme-email", "", "");
  fs.StringVar(&s3, "api-token", "from-env", "");
  fs.MarkSensitive("api-token");
  fs.IntVar(&i1, "mtu", 1433, "");
  fs.IntVar(&i2, "queue", 0, "");
  fs.BoolVar(&b1, "auto-update", true, "allow self-update\nsecond line");
  fs.BoolVar(&b2, "zero-copy", false, "");
  fs.BoolVar(&b3, "v", false, "verbose");
  fs.DurationVar(&d1, "bootstrap-token-ttl", 24h, "");
  fs.DurationVar(&d2, "poll", Duration{0}, "poll `interval` between runs");
  fs.Usage();
  EXPECT_EQ(out.str(), "Usage of relay:\n"
                       "  -acme-email string\n"
                       "    \t\n"
                       "  -api-token string\n"
                       "    \t (default set, value hidden)\n"
                       "  -auto-update\n"
                       "    \tallow self-update\n"
                       "    \tsecond line (default true)\n"
                       "  -bootstrap-token-ttl duration\n"
                       "    \t (default 24h0m0s)\n"
                       "  -mtu int\n"
                       "    \t (default 1433)\n"
                       "  -poll interval\n"
                       "    \tpoll interval between runs\n"
                       "  -queue int\n"
                       "    \t\n"
                       "  -relay-state string\n"
                       "    \tpath to relay state file (default \"/var/lib/kestal/relay.state\")\n"
                       "  -v\tverbose\n"
                       "  -zero-copy\n"
                       "    \t\n");
}

TEST(FlagSet, RedefinitionIsAProgrammingError) {
  std::ostringstream out;
  FlagSet fs{"relay", out};
  std::string a, b;
  fs.StringVar(&a, "listen", "", "");
  EXPECT_THROW(fs.StringVar(&b, "listen", "", ""), std::logic_error);
}

} // namespace
} // namespace kestal::config
