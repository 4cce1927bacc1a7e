/*
 * Exercises the recovery, security-header and logging wrappers in isolation, each around a small
 * lambda handler. Requests go straight into the wrapped handler and answers land in a recorder, so
 * no socket is involved, while a fake logger keeps the events for inspection. The recovery tests
 * separate ordinary exceptions, which become a 500, from the abort signal, which must travel on.
 * The logging tests compare the identifier in the response, in the inner request and in the log
 * line, which have to agree.
 */
#include "mgmt/middleware.h"
#include "mgmt/server.h"
#include "test_support.h"

#include <array>
#include <gtest/gtest.h>
#include <stdexcept>

namespace kestal::mgmt {
namespace {

using testing::FakeLogger;
using testing::MakeRequest;
using testing::ResponseRecorder;

// The length test is needed besides the character test, because find_first_not_of also returns
// npos for an empty or short string.
bool isLowerHex32(const std::string& s) {
  return s.size() == 32 && s.find_first_not_of("0123456789abcdef") == std::string::npos;
}

TEST(RequestIDTest, FreshLowerHexEachTime) {
  std::string a = newRequestID();
  std::string b = newRequestID();
  EXPECT_TRUE(isLowerHex32(a)) << a;
  EXPECT_TRUE(isLowerHex32(b)) << b;
  EXPECT_NE(a, b);
}

TEST(RecoveryTest, ExceptionBecomes500WithOneLogLine) {
  FakeLogger log;
  Handler h =
      WrapHandlerWithRecovery(&log, WrapHandlerWithLogging(&log, [](ResponseWriter&, Request&) {
        // Passes through the logging wrapper first and is caught by the recovery wrapper around
        // it, which is why the http_request line is never written.
        throw std::runtime_error("boom");
      }));
  ResponseRecorder w;
  Request r = MakeRequest("POST", "/x");
  r.header.Set("X-Request-Id", "abc");
  h(w, r);
  EXPECT_EQ(w.code, 500);
  EXPECT_EQ(w.body, "");
  auto events = log.Events();
  // This has to be an ASSERT, because events[0] is indexed right after it and would be out of
  // bounds on an empty log.
  ASSERT_EQ(events.size(), 1u) << "the crash skips the http_request line";
  EXPECT_EQ(events[0].level, "error");
  EXPECT_EQ(events[0].msg, "panic_recovered");
  EXPECT_EQ(events[0].Text("error"), "boom");
  EXPECT_EQ(events[0].Text("method"), "POST");
  EXPECT_EQ(events[0].Text("path"), "/x");
  // The identifier lives on the request the logging wrapper passed inward.
  EXPECT_EQ(events[0].Text("request_id"), "");
}

TEST(RecoveryTest, NonStandardThrowAndNoLogger) {
  // An int does not derive from std::exception, so a handler that catches only that type would let
  // it escape. The null logger checks in the same run that recovery answers 500 without logging.
  Handler h = WrapHandlerWithRecovery(nullptr, [](ResponseWriter&, Request&) { throw 42; });
  ResponseRecorder w;
  Request r = MakeRequest("GET", "/");
  h(w, r);
  EXPECT_EQ(w.code, 500);
}

TEST(RecoveryTest, AbortPassesThroughUnlogged) {
  FakeLogger log;
  Handler h =
      WrapHandlerWithRecovery(&log, [](ResponseWriter&, Request&) { throw AbortHandler{}; });
  ResponseRecorder w;
  Request r = MakeRequest("GET", "/");
  // AbortHandler is the one exception here that recovery must rethrow, so that the code above it
  // can drop the connection instead of sending a 500.
  EXPECT_THROW(h(w, r), AbortHandler);
  EXPECT_TRUE(log.Events().empty());
}

TEST(SecurityHeadersTest, HSTSOnlyOverTLSAndEarlierValuesReplaced) {
  Handler h = WrapHandlerWithSecurityHeaders([](ResponseWriter& w, Request&) { w.Write("x"); });
  for (bool tls : {false, true}) {
    SCOPED_TRACE(tls);
    ResponseRecorder w;
    // Plants a value before the wrapper runs. The later comparison with a one-element list then
    // fails both if the old value survives and if DENY is merely appended next to it.
    w.HeaderMap().Set("X-Frame-Options", "SAMEORIGIN");
    Request r = MakeRequest("GET", "/");
    r.tls = tls;
    h(w, r);
    const Header& sent = w.Sent();
    EXPECT_EQ(sent.Get("X-Content-Type-Options"), "nosniff");
    EXPECT_EQ(sent.Values("X-Frame-Options"), std::vector<std::string>{"DENY"});
    EXPECT_EQ(sent.Get("Referrer-Policy"), "no-referrer");
    // Checked for both values of tls, so the header must be absent over plain HTTP as well as
    // present over TLS.
    EXPECT_EQ(sent.Has("Strict-Transport-Security"), tls);
    if (tls) {
      EXPECT_EQ(sent.Get("Strict-Transport-Security"), "max-age=63072000; includeSubDomains");
    }
  }
}

TEST(LoggingTest, WithoutLoggerTheHandlerIsUnchanged) {
  bool called = false;
  Handler h = WrapHandlerWithLogging(nullptr, [&](ResponseWriter&, Request& r) {
    called = true;
    EXPECT_EQ(r.requestID, "");
  });
  ResponseRecorder w;
  Request r = MakeRequest("GET", "/");
  h(w, r);
  EXPECT_TRUE(called);
  // With no logger, no identifier is generated either, so neither the request nor the response
  // carries one.
  EXPECT_FALSE(w.Sent().Has("X-Request-Id"));
}

// One case per request shape: which identifier, what the handler reads and answers, and what
// the log line must say.
TEST(LoggingTest, LineReportsWhatHappened) {
  struct Case {
    std::string name;
    std::string clientID;  // "" = none sent
    std::string body;      // request body; "" = none
    std::size_t readBytes; // how much the handler reads
    int status;            // 0 = handler never sets one
    std::string answer;
  };
  const std::vector<Case> cases = {
      {"generated id, implicit 200", "", "", 0, 0, "hello"},
      {"client id kept", "client-chosen id", "", 0, 201, ""},
      {"unread body counts nothing", "", "0123456789", 0, 204, ""},
      {"partly read body", "", "0123456789", 4, 200, "ab"},
      {"fully read body", "", "0123456789", 100, 404, "nope"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    FakeLogger log;
    std::string seenID;
    Handler h = WrapHandlerWithLogging(&log, [&](ResponseWriter& w, Request& r) {
      seenID = r.requestID;
      if (c.readBytes > 0) {
        std::array<char, 128> buf{};
        std::size_t want = std::min(c.readBytes, buf.size());
        std::size_t got = 0;
        // Read may deliver fewer bytes than asked for, so the loop goes on until it has enough or
        // gets 0 at the end. The case that asks for 100 bytes of a 10-byte body ends through that
        // 0.
        while (got < want) {
          std::size_t n = r.body->Read(std::span<char>(buf.data() + got, want - got));
          if (n == 0) {
            break;
          }
          got += n;
        }
      }
      // With status 0 the handler goes straight to Write, which must imply 200; the log line is
      // expected to show that 200 and not 0.
      if (c.status != 0) {
        w.WriteHeader(c.status);
      }
      w.Write(c.answer);
    });
    ResponseRecorder w;
    Request r = MakeRequest("POST", "/p");
    if (!c.clientID.empty()) {
      r.header.Set("X-Request-Id", c.clientID);
    }
    if (!c.body.empty()) {
      r.body = std::make_shared<StringBodyReader>(c.body);
    }
    h(w, r);

    std::string id = w.Sent().Get("X-Request-Id");
    if (c.clientID.empty()) {
      EXPECT_TRUE(isLowerHex32(id)) << id;
    } else {
      EXPECT_EQ(id, c.clientID);
    }
    EXPECT_EQ(seenID, id);
    EXPECT_EQ(r.requestID, "") << "the caller's request is left as it was";
    auto lines = log.Named("http_request");
    ASSERT_EQ(lines.size(), 1u);
    const auto& l = lines[0];
    EXPECT_EQ(l.level, "info");
    EXPECT_EQ(l.Text("method"), "POST");
    EXPECT_EQ(l.Text("path"), "/p");
    EXPECT_EQ(l.Int("status"), c.status == 0 ? 200 : c.status);
    // Counts what the handler consumed, not what the client sent. For the 10-byte body, reading 0,
    // 4 or 100 bytes gives 0, 4 and 10.
    EXPECT_EQ(l.Int("bytes_in"), static_cast<int64_t>(std::min(c.readBytes, c.body.size())));
    EXPECT_EQ(l.Int("bytes_out"), static_cast<int64_t>(c.answer.size()));
    EXPECT_GE(l.Int("latency_ms"), 0);
    EXPECT_EQ(l.Text("request_id"), id);
  }
}

} // namespace
} // namespace kestal::mgmt
