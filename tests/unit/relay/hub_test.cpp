/*
 * Drives a relay Hub with fake QUIC connections and checks how it admits, routes, queues, sends,
 * counts and logs. A typical test adds connections, ties one to an agent name with AssociateAgent,
 * forwards datagrams to that name and then runs the io_context, because a forward just queues and
 * the send task on the loop delivers. Results are read from the fake connection's own record, the
 * hub's snapshot and metrics, and the recorded log events. Threaded tests run the same loop on its
 * own thread behind a work guard, then stop, join and restart it so that the teardown can still
 * drain it.
 */
#include "fixtures/event_recorder.h"
#include "fixtures/fake_quic.h"
#include "metrics/metrics.h"
#include "metrics/relay_metrics.h"
#include "relay/hub.h"
#include "relay/protocol.h"

#include <boost/asio/executor_work_guard.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/use_future.hpp>
#include <future>
#include <gtest/gtest.h>
#include <map>
#include <thread>

namespace kestal::relay {
namespace {

using testing::Drain;
using testing::EventRecorder;
using testing::FakeConn;
using testing::RunUntil;

// Makes a fresh datagram for each call, since the forwards take their argument as an rvalue and a
// refused one stays with the caller.
Datagram dg(std::string_view s) {
  return Datagram::Copy(s);
}

// Members are destroyed in reverse order, so the hub goes before the metrics and the log it holds
// raw pointers to, and before both io_contexts.
class HubTest : public ::testing::Test {
protected:
  // Starts with the default configuration, which has no connection limit; a test that needs a
  // limit or a shorter send time-out calls makeHub again.
  void SetUp() override { makeHub(HubConfig{}); }
  // Removing every connection ends the send tasks, so each test leaves nothing running.
  void TearDown() override {
    // A test may have removed some of these itself. That is harmless, because a second Remove of
    // the same connection changes nothing.
    for (auto& c : conns) {
      hub->Remove(c.get());
    }
    // The send tasks live on the loop, so it has to run once more for them to end while the hub,
    // the log and the metrics still exist.
    Drain(io);
  }

  // Replaces the hub together with both metric sets, so counters start from zero. The log and ids
  // are kept, so events and identifiers from the earlier hub stay visible to the test.
  void makeHub(HubConfig cfg) {
    if (hub) {
      // Skipped on the first call from SetUp, when there is no hub whose tasks would have to end.
      TearDown();
    }
    conns.clear();
    // The old hub must go before the next two lines free the metric sets it points to.
    hub.reset();
    metricSet = metrics::NewWithRegistry("relay", nullptr);
    relayFamily = std::make_unique<metrics::RelayMetrics>();
    hub = NewHub(cfg, metricSet.get(), &log, relayFamily.get());
  }

  // Adds a connection that is not yet tied to an agent. The fixture keeps a reference of its own
  // beside the returned one, which the use_count check in the removal test relies on.
  std::shared_ptr<FakeConn> addConn(std::string addr = "192.0.2.1:40000") {
    auto c = std::make_shared<FakeConn>(io.get_executor(), std::move(addr));
    ids.push_back(hub->Add(c));
    conns.push_back(c);
    return c;
  }

  // Reads the drop counter of one reason label, so a test can tell a full queue from a send
  // backlog.
  uint64_t dropped(std::string_view reason) {
    return metricSet->QuicDatagramsDroppedTotal.Get({{"reason", std::string(reason)}});
  }

  asio::io_context io;
  asio::io_context otherWorker; // outlives the hub, which may hold it as an endpoint
  EventRecorder log;
  std::unique_ptr<metrics::Metrics> metricSet;
  std::unique_ptr<metrics::RelayMetrics> relayFamily;
  std::unique_ptr<Hub> hub;
  // Identifiers in the order the hub gave them out, including those of connections already
  // removed.
  std::vector<std::string> ids;
  std::vector<std::shared_ptr<FakeConn>> conns;
};

TEST_F(HubTest, IdentifiersCountUpAndAreNeverReused) {
  auto a = addConn();
  auto b = addConn();
  // Removed before the third add: if identifiers were reused, the next connection would get quic-1
  // again instead of quic-3.
  hub->Remove(a.get());
  auto c = addConn();
  EXPECT_EQ(ids, (std::vector<std::string>{"quic-1", "quic-2", "quic-3"}));
  EXPECT_EQ(hub->ConnIDOf(b.get()), "quic-2");
  // A connection the hub no longer knows gives an empty identifier.
  EXPECT_EQ(hub->ConnIDOf(a.get()), "");

  auto added = log.Named("quic_connection_added");
  ASSERT_EQ(added.size(), 3u);
  EXPECT_EQ(added[0].Text("quic_conn_id"), "quic-1");
  EXPECT_EQ(added[0].Text("peer_addr"), "192.0.2.1:40000");
  // The total keeps counting removed connections while the gauge follows the present ones: 3 adds
  // less 1 removal leaves 2.
  EXPECT_EQ(metricSet->QuicConnectionsTotal.Get(), 3u);
  EXPECT_EQ(metricSet->QuicConnectionsActive.Get(), 2.0);
  EXPECT_EQ(relayFamily->ConnectionsPerSecond.Get(), 3u);
  EXPECT_EQ(relayFamily->TelemetrySnapshot().Handshakes, 3u);
  EXPECT_EQ(relayFamily->QUICHandshakesTotal.Get({{"status", "success"}}), 3u);
}

TEST_F(HubTest, AcquireConnCountsAdmissionsAndRefusesAtCapacity) {
  makeHub(HubConfig{.MaxConnections = 2});
  // Each admission is followed by an Add, since the capacity is compared with the connections the
  // hub holds.
  EXPECT_TRUE(hub->AcquireConn("198.51.100.7"));
  auto a = addConn();
  EXPECT_TRUE(hub->AcquireConn("198.51.100.8"));
  auto b = addConn();
  EXPECT_FALSE(hub->AcquireConn("198.51.100.9"));
  EXPECT_FALSE(hub->AcquireConn("198.51.100.9"));
  auto snap = hub->HealthSnapshot();
  // The snapshot was taken before the later admission, so it shows two of each; the log below
  // already has three accepted events.
  EXPECT_EQ(snap.ConnectionsAccepted, 2u);
  EXPECT_EQ(snap.ConnectionsRejected, 2u);

  hub->Remove(a.get());
  // The removal brought the count from 2 to 1, so the address refused twice before is now let in.
  EXPECT_TRUE(hub->AcquireConn("198.51.100.9"));

  auto accepted = log.Named("quic_connection_accepted");
  ASSERT_EQ(accepted.size(), 3u);
  EXPECT_EQ(accepted[0].Text("remote_ip"), "198.51.100.7");
  // The logged total is the count before the new connection is added: 0 for the first, 1 for the
  // second.
  EXPECT_EQ(accepted[0].Text("total_conns"), "0");
  EXPECT_EQ(accepted[1].Text("total_conns"), "1");

  // Without a capacity every connection is admitted.
  makeHub(HubConfig{});
  for (int i = 0; i < 5; ++i) {
    EXPECT_TRUE(hub->AcquireConn("198.51.100.1"));
  }
  // This hub is new, so the two refusals of the previous one do not show here.
  EXPECT_EQ(hub->HealthSnapshot().ConnectionsRejected, 0u);
}

TEST_F(HubTest, DatagramToAgentIsSentAndCounted) {
  auto a = addConn();
  auto b = addConn();
  hub->AssociateAgent(b.get(), "agent-b");

  // Takes just a size, not a payload: it accounts 12 received bytes to the connection and returns
  // its identifier.
  auto r = hub->ReceiveDatagram(a.get(), 12);
  EXPECT_TRUE(r.Accepted);
  EXPECT_EQ(r.ConnID, "quic-1");
  EXPECT_TRUE(hub->ForwardDatagramToAgent("agent-b", dg("hello")));
  // The forward above has merely queued the datagram; the loop must run before the fake connection
  // shows it and the outgoing counters move.
  ASSERT_TRUE(RunUntil(io, [&] { return b->sent.size() == 1; }));
  EXPECT_EQ(b->sent[0], "hello");

  auto snap = hub->HealthSnapshot();
  EXPECT_EQ(snap.DatagramsInTotal, 1u);
  EXPECT_EQ(snap.DatagramsOutTotal, 1u);
  EXPECT_EQ(snap.DatagramsDroppedTotal, 0u);
  EXPECT_EQ(metricSet->QuicDatagramsInTotal.Get(), 1u);
  EXPECT_EQ(metricSet->QuicBytesInTotal.Get(), 12u);
  EXPECT_EQ(metricSet->QuicDatagramsOutTotal.Get(), 1u);
  EXPECT_EQ(metricSet->QuicBytesOutTotal.Get(), 5u);
  EXPECT_EQ(relayFamily->BandwidthInBytes.Get(), 12u);
  EXPECT_EQ(relayFamily->BandwidthOutBytes.Get(), 5u);

  auto acts = hub->GetPeerActivities();
  // The first connection never identified, so there is one record, and the 12 bytes it received
  // appear in the totals but not in agent-b's BytesIn.
  ASSERT_EQ(acts.size(), 1u);
  EXPECT_EQ(acts[0].BytesOut, 5);
  EXPECT_EQ(acts[0].BytesIn, 0);

  hub->Remove(b.get());
  auto closed = log.Named("quic_connection_closed");
  ASSERT_EQ(closed.size(), 1u);
  EXPECT_EQ(closed[0].Text("quic_conn_id"), "quic-2");
  EXPECT_EQ(closed[0].Text("agent_id"), "agent-b");
  // The close event carries the connection's own totals, not the hub's: one datagram of 5 bytes
  // out and nothing in.
  EXPECT_EQ(closed[0].Text("datagrams_out"), "1");
  EXPECT_EQ(closed[0].Text("bytes_out"), "5");
  EXPECT_EQ(closed[0].Text("datagrams_in"), "0");
  EXPECT_EQ(closed[0].Text("bytes_in"), "0");
}

TEST_F(HubTest, DatagramsKeepQueueOrder) {
  auto b = addConn();
  hub->AssociateAgent(b.get(), "b");
  for (int i = 0; i < 50; ++i) {
    // All 50 are queued before the loop runs at all, so the order seen below is the order of the
    // queue. They fit easily into its 1024 places.
    ASSERT_TRUE(hub->ForwardDatagramToAgent("b", dg(std::to_string(i))));
  }
  ASSERT_TRUE(RunUntil(io, [&] { return b->sent.size() == 50; }));
  for (int i = 0; i < 50; ++i) {
    EXPECT_EQ(b->sent[i], std::to_string(i));
  }
}

TEST_F(HubTest, UnknownTargetsAndConnectionsAreSilentNoOps) {
  auto a = addConn();
  Datagram d = dg("x");
  // std::move is only a cast. A forward that finds no route does not take the datagram out of it,
  // which the next line checks.
  EXPECT_FALSE(hub->ForwardDatagramToAgent("never-identified", std::move(d)));
  EXPECT_TRUE(d.Valid()); // left with the caller
  // Never added to the hub, so receiving, associating and removing it must leave no trace. In
  // particular the association must not create a route to "s".
  FakeConn stranger(io.get_executor());
  EXPECT_FALSE(hub->ReceiveDatagram(&stranger, 10).Accepted);
  hub->AssociateAgent(&stranger, "s");
  hub->Remove(&stranger);
  EXPECT_FALSE(hub->ForwardDatagramToAgent("s", dg("x")));

  auto snap = hub->HealthSnapshot();
  EXPECT_EQ(snap.DatagramsInTotal, 0u);
  EXPECT_EQ(snap.DatagramsDroppedTotal, 0u);
  // An unknown target is reported to the caller as a refusal, but it raises no drop counter and
  // creates no labelled series.
  EXPECT_EQ(metricSet->QuicDatagramsDroppedTotal.SeriesCount(), 0u);
  EXPECT_EQ(hub->ConnectionCount(), 1);
  EXPECT_TRUE(hub->GetPeerActivities().empty());
  EXPECT_EQ(log.Count("quic_connection_closed"), 0u);
}

TEST_F(HubTest, QueueHolds1024AndDropsThe1025thAsBufferFull) {
  auto b = addConn();
  hub->AssociateAgent(b.get(), "b");
  // The send task has not run yet, so nothing leaves the queue.
  for (size_t i = 0; i < Hub::kSendQueueCapacity; ++i) {
    ASSERT_TRUE(hub->ForwardDatagramToAgent("b", dg("p"))) << i;
  }
  // Held in a variable so that its state can be checked after the refusal.
  Datagram extra = dg("p");
  EXPECT_FALSE(hub->ForwardDatagramToAgent("b", std::move(extra)));
  EXPECT_TRUE(extra.Valid());
  EXPECT_EQ(hub->HealthSnapshot().DatagramsDroppedTotal, 1u);
  EXPECT_EQ(dropped("buffer_full"), 1u);
  EXPECT_EQ(dropped("send_backlog"), 0u);

  // Once the task drains the queue, datagrams are accepted again.
  ASSERT_TRUE(RunUntil(io, [&] { return b->sent.size() == Hub::kSendQueueCapacity; }));
  // Accepted although the previous forward was refused: fullness depends on the queue at that
  // moment and leaves no lasting mark on the connection.
  EXPECT_TRUE(hub->ForwardDatagramToAgent("b", dg("p")));
}

TEST_F(HubTest, TenConsecutiveSendFailuresCloseTheConnection) {
  auto b = addConn();
  hub->AssociateAgent(b.get(), "b");
  b->sendMode = FakeConn::SendMode::Fail;
  b->sendError = "stream blocked";
  // Two more than the limit of ten, so datagrams are still queued when the connection is closed.
  for (int i = 0; i < 12; ++i) {
    ASSERT_TRUE(hub->ForwardDatagramToAgent("b", dg("p")));
  }
  ASSERT_TRUE(RunUntil(io, [&] { return b->closed; }));
  // Gives the send task a chance to go on with the two left over. Without this run, the count of
  // 10 calls below would not prove that it stopped.
  Drain(io);
  EXPECT_EQ(b->closeCode, 0u);
  EXPECT_EQ(b->closeReason, "send failures");
  EXPECT_EQ(b->sendCalls, 10); // the task ends with the close
  auto errs = log.Named("quic_relay_send_error");
  ASSERT_EQ(errs.size(), 10u);
  for (int i = 0; i < 10; ++i) {
    EXPECT_EQ(errs[i].level, "error");
    // The number in the event is the length of the current run of failures, so it climbs from 1 to
    // 10 here.
    EXPECT_EQ(errs[i].Text("consecutive_errors"), std::to_string(i + 1));
    EXPECT_EQ(errs[i].Text("error"), "stream blocked");
    EXPECT_EQ(errs[i].Text("quic_conn_id"), "quic-1");
  }
  // Closed by the send task, the connection stays in the hub until its handler removes it.
  EXPECT_EQ(hub->ConnectionCount(), 1);
}

// A datagram the target's path cannot carry is dropped as too large; however many there are,
// they do not close the target (another agent could otherwise disconnect it at will).
TEST_F(HubTest, TooLargeDatagramsAreDroppedWithoutClosingTheTarget) {
  auto b = addConn();
  hub->AssociateAgent(b.get(), "b");
  b->sendMode = FakeConn::SendMode::TooLarge;
  // Twice the ten failures that would close the connection if this outcome counted as one.
  for (int i = 0; i < 20; ++i) {
    ASSERT_TRUE(hub->ForwardDatagramToAgent("b", dg("p")));
  }
  // The mode applies when the send task makes the call, not when the datagram is queued, so all 20
  // calls must be over before it is switched.
  ASSERT_TRUE(RunUntil(io, [&] { return b->sendCalls == 20; }));
  b->sendMode = FakeConn::SendMode::Succeed;
  ASSERT_TRUE(hub->ForwardDatagramToAgent("b", dg("q")));
  // The delivery of "q" shows that the send task is still running after 20 drops.
  ASSERT_TRUE(RunUntil(io, [&] { return b->sent.size() == 1; }));
  EXPECT_FALSE(b->closed);
  EXPECT_TRUE(log.Named("quic_relay_send_error").empty());
  // The drops are counted once each, although every one of these datagrams had been accepted into
  // the queue.
  EXPECT_EQ(hub->HealthSnapshot().DatagramsDroppedTotal, 20u);
}

TEST_F(HubTest, ASuccessResetsTheFailureCount) {
  auto b = addConn();
  hub->AssociateAgent(b.get(), "b");
  // Sends one datagram at a time and waits for its call, so that the mode set for it cannot apply
  // to another one.
  auto sendWith = [&](FakeConn::SendMode mode, int n) {
    for (int i = 0; i < n; ++i) {
      b->sendMode = mode;
      int before = b->sendCalls;
      ASSERT_TRUE(hub->ForwardDatagramToAgent("b", dg("p")));
      // A failed assertion in a lambda leaves just the lambda; the checks after the three runs
      // would then report the missing events.
      ASSERT_TRUE(RunUntil(io, [&] { return b->sendCalls == before + 1; }));
    }
  };
  // 9 failures, 1 success and 9 failures make 18 in all, but no run reaches ten, so the connection
  // must stay open.
  sendWith(FakeConn::SendMode::Fail, 9);
  sendWith(FakeConn::SendMode::Succeed, 1);
  sendWith(FakeConn::SendMode::Fail, 9);
  Drain(io);
  EXPECT_FALSE(b->closed);
  auto errs = log.Named("quic_relay_send_error");
  ASSERT_EQ(errs.size(), 18u);
  // Index 8 ends the first run at 9, index 9 starts the second one again at 1, and index 17 ends
  // it at 9.
  EXPECT_EQ(errs[8].Text("consecutive_errors"), "9");
  EXPECT_EQ(errs[9].Text("consecutive_errors"), "1");
  EXPECT_EQ(errs[17].Text("consecutive_errors"), "9");
}

TEST_F(HubTest, SendSlowerThanTwoSecondsCountsAsTimeout) {
  auto b = addConn();
  hub->AssociateAgent(b.get(), "b");
  // The fake transport keeps the send open, so nothing but the hub's own limit can end the wait.
  b->sendMode = FakeConn::SendMode::Hold;
  ASSERT_TRUE(hub->ForwardDatagramToAgent("b", dg("slow")));
  // The default limit of 2 s passes in real time, hence the longer bound of 10 s for this wait.
  ASSERT_TRUE(RunUntil(
      io, [&] { return log.Count("quic_relay_send_error") == 1; }, std::chrono::seconds(10)));
  auto err = log.Named("quic_relay_send_error")[0];
  EXPECT_EQ(err.Text("error"), "send timeout (2s)");
  EXPECT_EQ(err.Text("consecutive_errors"), "1");
  EXPECT_EQ(metricSet->RelaySendLoopTimeoutsTotal.Get(), 1u);

  // The abandoned send finishes later on its own; it is not counted as sent by the hub.
  ASSERT_EQ(b->held.size(), 1u);
  b->CompleteHeld({});
  Drain(io);
  // The late completion reported success, yet the total stays 0, because the send was already
  // counted as timed out.
  EXPECT_EQ(hub->HealthSnapshot().DatagramsOutTotal, 0u);
}

TEST_F(HubTest, SixteenOutstandingSendsDropAsSendBacklog) {
  // With 20 ms per time-out the 16 stuck sends take about a third of a second; with the default of
  // 2 s they would take 32.
  makeHub(HubConfig{.SendTimeout = std::chrono::milliseconds(20)});
  auto b = addConn();
  hub->AssociateAgent(b.get(), "b");
  // Waits until the datagram has either produced an error event or been delivered. Both counts are
  // taken before the forward, so older events cannot end the wait early.
  auto sendOne = [&](FakeConn::SendMode mode) {
    b->sendMode = mode;
    size_t errsBefore = log.Count("quic_relay_send_error");
    size_t sentBefore = b->sent.size();
    ASSERT_TRUE(hub->ForwardDatagramToAgent("b", dg("p")));
    ASSERT_TRUE(RunUntil(io, [&] {
      return log.Count("quic_relay_send_error") > errsBefore || b->sent.size() > sentBefore;
    }));
  };
  // Nine time-outs, a success (resets the count), seven more: 16 sends still with the transport.
  for (int i = 0; i < 9; ++i) {
    sendOne(FakeConn::SendMode::Hold);
  }
  // Without this success the tenth time-out in a row would close the connection before 16 sends
  // could be outstanding.
  sendOne(FakeConn::SendMode::Succeed);
  for (int i = 0; i < 7; ++i) {
    sendOne(FakeConn::SendMode::Hold);
  }
  // Timed-out sends stay with the transport and keep their slots: 9 + 7 = 16. The success in
  // between holds none.
  ASSERT_EQ(b->held.size(), 16u);
  EXPECT_EQ(log.Named("quic_relay_send_error").back().Text("error"), "send timeout (20ms)");
  EXPECT_EQ(metricSet->RelaySendLoopTimeoutsTotal.Get(), 16u);

  // Still accepted, because the queue has room. The drop happens later, when the send task finds
  // no free slot, so the caller does not learn of it.
  ASSERT_TRUE(hub->ForwardDatagramToAgent("b", dg("p")));
  ASSERT_TRUE(RunUntil(io, [&] { return hub->HealthSnapshot().DatagramsDroppedTotal == 1; }));
  EXPECT_EQ(dropped("send_backlog"), 1u);
  // 9 + 1 + 7 = 17 calls; the dropped datagram never reached the transport.
  EXPECT_EQ(b->sendCalls, 17);
  EXPECT_EQ(log.Count("quic_relay_send_error"), 16u); // a backlog drop is not a send error

  // A finished send gives its slot back.
  b->CompleteHeld({});
  sendOne(FakeConn::SendMode::Succeed);
  // One finished send was enough for the next datagram to go out, which makes it call 18.
  EXPECT_EQ(b->sendCalls, 18);
  EXPECT_FALSE(b->closed);
}

TEST_F(HubTest, ReidentifyOnASecondConnection) {
  auto first = addConn("192.0.2.1:1");
  auto second = addConn("192.0.2.1:2");
  hub->AssociateAgent(first.get(), "agent");
  // The latest association wins: from here on, datagrams for the agent go to the second
  // connection, while both identifications count in one record.
  hub->AssociateAgent(second.get(), "agent");
  auto acts = hub->GetPeerActivities();
  ASSERT_EQ(acts.size(), 1u);
  EXPECT_EQ(acts[0].TotalConnects, 2);

  ASSERT_TRUE(hub->ForwardDatagramToAgent("agent", dg("to-new")));
  ASSERT_TRUE(RunUntil(io, [&] { return second->sent.size() == 1; }));
  EXPECT_TRUE(first->sent.empty());

  // Removing the old connection leaves the new one current but drops the activity record.
  hub->Remove(first.get());
  // The record is dropped on removal of any connection that carried the agent's name, even though
  // the agent can still be reached through the second one.
  EXPECT_TRUE(hub->GetPeerActivities().empty());
  ASSERT_TRUE(hub->ForwardDatagramToAgent("agent", dg("still")));
  ASSERT_TRUE(RunUntil(io, [&] { return second->sent.size() == 2; }));
  // The old connection still reports the agent it had identified as, although the agent had moved
  // away from it.
  EXPECT_EQ(log.Named("quic_connection_closed")[0].Text("agent_id"), "agent");

  hub->AssociateAgent(second.get(), "agent");
  acts = hub->GetPeerActivities();
  ASSERT_EQ(acts.size(), 1u);
  // The record is a new one, so it counts from 1 and not on from the earlier 2.
  EXPECT_EQ(acts[0].TotalConnects, 1);

  // Removing the current connection forgets the agent.
  hub->Remove(second.get());
  EXPECT_FALSE(hub->ForwardDatagramToAgent("agent", dg("gone")));
  EXPECT_TRUE(hub->GetPeerActivities().empty());
}

// A repeated IDENTIFY that changes nothing keeps every port's cached route; any real change
// of an agent's connection moves the generation.
TEST_F(HubTest, OnlyRouteChangesMoveTheRouteGeneration) {
  auto c1 = addConn();
  auto c2 = addConn();
  struct Step {
    const char* name;
    FakeConn* conn;
    const char* agent;
    // Whether this step must change the route generation, compared with its value just before the
    // step.
    bool moves;
  };
  // The steps build on each other, so their order matters: each one starts from the routes the
  // previous one left.
  const Step steps[] = {
      {"first identify", c1.get(), "a", true},
      {"same agent, same connection", c1.get(), "a", false},
      {"again", c1.get(), "a", false},
      {"agent moves to another connection", c2.get(), "a", true},
      {"back on the first connection", c1.get(), "a", true},
      {"the connection names another agent", c1.get(), "b", true},
      {"that agent again", c1.get(), "b", false},
  };
  for (const Step& st : steps) {
    SCOPED_TRACE(st.name);
    const uint64_t before = hub->RouteGeneration();
    hub->AssociateAgent(st.conn, st.agent);
    // Any difference will do; by how much the generation moves is not part of the rule.
    EXPECT_EQ(hub->RouteGeneration() != before, st.moves);
  }
  // The activity record still counts every IDENTIFY.
  auto acts = hub->GetPeerActivities();
  ASSERT_EQ(acts.size(), 2u);
  for (const auto& a : acts) {
    // The first five steps identify as "a" and the last two as "b", whether or not they changed a
    // route.
    EXPECT_EQ(a.TotalConnects, a.PeerNodeID == "a" ? 5 : 2) << a.PeerNodeID;
  }
  ASSERT_TRUE(hub->ForwardDatagramToAgent("b", dg("x")));
  ASSERT_TRUE(RunUntil(io, [&] { return c1->sent.size() == 1; }));
}

// Datagrams queued for a target go back to their pool when the target is removed, although a
// sender's port still caches the route and never forwards again.
TEST_F(HubTest, RemovingATargetReleasesItsQueuedDatagrams) {
  auto pool = DatagramPool::New();
  auto sender = addConn();
  auto b = addConn();
  hub->AssociateAgent(b.get(), "b");
  // The first send stays with the transport, which keeps the other nine datagrams in the queue.
  b->sendMode = FakeConn::SendMode::Hold;
  auto port = hub->PortFor(sender.get());
  ASSERT_TRUE(port);
  const std::string payload = "payload";
  const auto bytes =
      std::span<const uint8_t>(reinterpret_cast<const uint8_t*>(payload.data()), payload.size());
  for (int i = 0; i < 10; ++i) {
    // The first forward makes the port remember the route to b. That memory must not keep the
    // queue alive after the removal.
    ASSERT_TRUE(port->Forward("b", pool->CopyOf(bytes)));
  }
  Drain(io);
  ASSERT_EQ(b->held.size(), 1u); // one with the transport, nine queued
  // Taken with all ten datagrams out of the pool, so each later increase is a number of returned
  // blocks. The pool's absolute size does not matter.
  const size_t freeBefore = pool->FreeBlocks();
  hub->Remove(b.get());
  Drain(io);
  // Nine queued datagrams come back at once; the tenth is still in use by the transport.
  EXPECT_EQ(pool->FreeBlocks(), freeBefore + 9);
  // The held one comes back when its transport reports; the port now finds no route.
  b->CompleteHeld(Fail("connection closed"));
  Drain(io);
  EXPECT_EQ(pool->FreeBlocks(), freeBefore + 10);
  EXPECT_EQ(port->Forward("b", pool->CopyOf(bytes)).Reason, DropReason::NoRoute);

  // A parked send task (nothing with the transport) gives its queue back the same way.
  auto c = addConn();
  hub->AssociateAgent(c.get(), "c");
  c->sendMode = FakeConn::SendMode::Hold;
  for (int i = 0; i < 3; ++i) {
    ASSERT_TRUE(port->Forward("c", pool->CopyOf(bytes)));
  }
  // Three datagrams for c are queued and the loop has not run since, so none is with the
  // transport.
  const size_t freeNow = pool->FreeBlocks();
  hub->Remove(c.get()); // before the send task ran at all
  Drain(io);
  EXPECT_EQ(pool->FreeBlocks(), freeNow + 3);
  // The task found its connection removed on its first run, so it released the queue without
  // sending anything.
  EXPECT_EQ(c->sendCalls, 0);
}

TEST_F(HubTest, RemoveEndsTheSendTaskAndUpdatesMetrics) {
  auto b = addConn();
  // Makes the fake fail to give its address; the close event must then carry an empty peer_addr
  // and still be logged.
  b->addrError = true;
  hub->AssociateAgent(b.get(), "b");
  Drain(io); // the send task is now waiting for datagrams
  hub->Remove(b.get());
  hub->Remove(b.get()); // a second Remove changes nothing
  Drain(io);
  EXPECT_EQ(hub->ConnectionCount(), 0);
  EXPECT_EQ(metricSet->QuicConnectionsActive.Get(), 0.0);
  double sum = 0;
  uint64_t n = 0;
  metricSet->QuicConnectionDuration.SumAndCount(sum, n);
  // One duration for two Remove calls: the second one must not be measured again.
  EXPECT_EQ(n, 1u);
  auto closed = log.Named("quic_connection_closed");
  ASSERT_EQ(closed.size(), 1u);
  EXPECT_EQ(closed[0].Text("peer_addr"), "");
  // Nothing is left running on the loop: the send task has ended.
  io.restart();
  // A stopped context would run nothing and return 0 in any case, so the restart before it is what
  // gives this check its meaning.
  EXPECT_EQ(io.poll(), 0u);
  // A third reference would mean that the hub or a suspended send task still holds the connection.
  EXPECT_EQ(b.use_count(), 2); // the test's and the fixture's references only
}

TEST_F(HubTest, PeerActivityRecords) {
  auto a = addConn();
  a->rttNanos = 7'900'000; // 7.9 ms reads as 7
  // Read before the association, as the lower bound for FirstSeen.
  const auto before = std::chrono::system_clock::now();
  hub->AssociateAgent(a.get(), "agent-a");
  hub->ReceiveDatagram(a.get(), 100);
  hub->ReceiveDatagram(a.get(), 50);
  auto acts = hub->GetPeerActivities();
  ASSERT_EQ(acts.size(), 1u);
  const auto& r = acts[0];
  // The hub leaves the relay's own identifier empty in the records it returns.
  EXPECT_EQ(r.RelayID, "");
  EXPECT_EQ(r.PeerNodeID, "agent-a");
  EXPECT_EQ(r.TotalConnects, 1);
  // 100 + 50, the two sizes accounted after the connection had identified.
  EXPECT_EQ(r.BytesIn, 150);
  EXPECT_EQ(r.LastLatencyMs, 7);
  EXPECT_GE(r.FirstSeen, before);
  EXPECT_GE(r.LastSeen, r.FirstSeen);

  // The latency is refreshed from the current connection when read.
  a->rttNanos = 12'000'000;
  // No datagram and no new association came in between, so the new value can only come from the
  // read itself.
  EXPECT_EQ(hub->GetPeerActivities()[0].LastLatencyMs, 12);

  // A connection that never identified has no record and counts for nobody.
  auto anon = addConn();
  hub->ReceiveDatagram(anon.get(), 10);
  EXPECT_EQ(hub->GetPeerActivities().size(), 1u);
  EXPECT_EQ(hub->GetPeerActivities()[0].BytesIn, 150);
}

// A port caches the route of its last target; every association or removal anywhere must
// make it look again, whether the cached answer was a connection or "no route".
TEST_F(HubTest, PortsFollowRouteChanges) {
  auto a = addConn();
  auto b1 = addConn();
  hub->AssociateAgent(b1.get(), "agent-b");
  // Without a connection there is no port, and the result is an empty optional.
  EXPECT_FALSE(hub->PortFor(nullptr).has_value());
  auto port = hub->PortFor(a.get());
  ASSERT_TRUE(port.has_value());
  EXPECT_EQ(port->ConnID(), "quic-1");

  // This first forward fills the port's cache with b1, which the move two lines below must make
  // out of date.
  ASSERT_TRUE(port->Forward("agent-b", dg("one")));
  auto b2 = addConn();
  hub->AssociateAgent(b2.get(), "agent-b"); // the agent moved
  ASSERT_TRUE(port->Forward("agent-b", dg("two")));
  // Asks for an agent that does not exist yet, so that the port holds "no route" as its cached
  // answer.
  EXPECT_EQ(port->Forward("agent-c", dg("x")).Reason, DropReason::NoRoute);
  auto c = addConn();
  hub->AssociateAgent(c.get(), "agent-c"); // a cached "no route" is looked up again
  ASSERT_TRUE(port->Forward("agent-c", dg("three")));
  ASSERT_TRUE(
      RunUntil(io, [&] { return b1->sent.size() + b2->sent.size() + c->sent.size() == 3; }));
  // "one" was queued before the agent moved and stays with the old connection; a move redirects
  // later datagrams only.
  EXPECT_EQ(b1->sent, std::vector<std::string>{"one"});
  EXPECT_EQ(b2->sent, std::vector<std::string>{"two"});
  EXPECT_EQ(c->sent, std::vector<std::string>{"three"});

  hub->Remove(b2.get());
  EXPECT_EQ(port->Forward("agent-b", dg("gone")).Reason, DropReason::NoRoute);

  EXPECT_TRUE(port->Receive(10));
  hub->Remove(a.get());
  EXPECT_FALSE(port->Receive(10)); // a removed connection's datagrams are not accounted
  // One of the two Receive calls was counted: the one made before the removal.
  EXPECT_EQ(hub->HealthSnapshot().DatagramsInTotal, 1u);
}

// Bytes count for the agent the connection was associated with when they moved.
TEST_F(HubTest, PeerBytesFollowTheAssociation) {
  auto x = addConn();
  auto peer = addConn();
  hub->AssociateAgent(peer.get(), "peer");
  auto port = hub->PortFor(x.get());
  ASSERT_TRUE(port);
  // Counts for the hub's totals, but no agent is credited with these 7 bytes, neither now nor once
  // the connection identifies.
  ASSERT_TRUE(port->Receive(7)); // before any association: nobody's
  hub->AssociateAgent(x.get(), "one");
  ASSERT_TRUE(port->Receive(100));
  ASSERT_TRUE(hub->ForwardDatagramToAgent("one", dg("12345")));
  // The 5 bytes must really have gone out before the connection takes another name, since they
  // count for the agent it has at that time.
  ASSERT_TRUE(RunUntil(io, [&] { return x->sent.size() == 1; }));
  hub->AssociateAgent(x.get(), "two");
  ASSERT_TRUE(port->Receive(30));
  hub->AssociateAgent(x.get(), "two"); // the same association again changes no count
  ASSERT_TRUE(port->Receive(1));

  // Looked up by name, so the checks do not depend on the order in which the hub returns the
  // records.
  std::map<std::string, RelayPeerActivity> byAgent;
  for (auto& act : hub->GetPeerActivities()) {
    byAgent[act.PeerNodeID] = act;
  }
  // "one" keeps its record although its connection now goes by "two"; only a removal drops it.
  ASSERT_EQ(byAgent.size(), 3u);
  EXPECT_EQ(byAgent["one"].BytesIn, 100);
  EXPECT_EQ(byAgent["one"].BytesOut, 5);
  // 30 + 1: repeating the association neither resets the byte count nor starts a new record.
  EXPECT_EQ(byAgent["two"].BytesIn, 31);
  EXPECT_EQ(byAgent["two"].BytesOut, 0);
  // Both identifications as "two" count, although the second one changed no route.
  EXPECT_EQ(byAgent["two"].TotalConnects, 2);
  EXPECT_EQ(byAgent["peer"].BytesIn, 0);
  EXPECT_GE(byAgent["two"].LastSeen, byAgent["one"].LastSeen);
}

// Senders on their own threads while the target moves between connections: every datagram
// the hub accepted arrives on one of them, none twice.
TEST_F(HubTest, ForwardingWhileRoutesChangeLosesNothing) {
  auto b1 = addConn("192.0.2.1:1");
  auto b2 = addConn("192.0.2.1:2");
  hub->AssociateAgent(b1.get(), "b");
  std::vector<std::shared_ptr<FakeConn>> senders = {addConn("192.0.2.2:1"), addConn("192.0.2.2:2")};
  // Two senders offer 6000 datagrams to queues of 1024, so some may be refused. The test therefore
  // compares against what was accepted, not against what was offered.
  constexpr int kPerSender = 3000;
  std::atomic<int> accepted{0};
  std::atomic<bool> sendersDone{false};
  // Keeps run() from returning whenever the loop has nothing to do for a moment.
  auto work = asio::make_work_guard(io);
  std::thread loop([&] { io.run(); });
  std::vector<std::thread> threads;
  for (auto& s : senders) {
    threads.emplace_back([&, conn = s.get()] {
      auto port = hub->PortFor(conn);
      for (int i = 0; i < kPerSender && port; ++i) {
        if (port->Forward("b", dg("d"))) {
          accepted.fetch_add(1);
        }
      }
    });
  }
  std::thread mover([&] {
    // Bounded by 300 moves and ends early once the senders are done, since later moves would test
    // nothing.
    for (int i = 0; i < 300 && !sendersDone.load(); ++i) {
      // Even rounds move the agent to b2 and odd ones back to b1, so each round is a real route
      // change.
      hub->AssociateAgent((i % 2 == 0 ? b2 : b1).get(), "b");
      std::this_thread::yield();
    }
  });
  for (auto& t : threads) {
    t.join();
  }
  // Set after the senders are joined, so accepted has its final value before the deliveries are
  // compared with it.
  sendersDone = true;
  mover.join();
  // Deliveries happen on the loop thread; read the counts there.
  auto delivered = [&] {
    // The sent lists are filled on the loop thread. Reading them in a posted task keeps the read
    // from running at the same time as a delivery.
    return asio::post(io, asio::use_future([&] { return b1->sent.size() + b2->sent.size(); }))
        .get();
  };
  // Polls until everything has arrived, at most 500 times with 2 ms between; the check after it
  // decides.
  for (int i = 0; i < 500 && delivered() < static_cast<size_t>(accepted.load()); ++i) {
    std::this_thread::sleep_for(std::chrono::milliseconds(2));
  }
  EXPECT_EQ(delivered(), static_cast<size_t>(accepted.load()));
  EXPECT_EQ(hub->HealthSnapshot().DatagramsOutTotal, static_cast<uint64_t>(accepted.load()));
  // The order matters: release the guard, stop and join the loop, then restart the context,
  // because the fixture's teardown has to run it again and a stopped context runs nothing.
  work.reset();
  io.stop();
  loop.join();
  io.restart();
}

// Senders handled on data-plane workers and one on another thread push to one target while
// its send task runs: each sender's datagrams arrive once each and in the order sent.
TEST_F(HubTest, WorkersAndOtherThreadsForwardingToOneTargetKeepEachSendersOrder) {
  auto b = addConn("192.0.2.1:1");
  hub->AssociateAgent(b.get(), "b");
  constexpr int kSenders = 3;
  constexpr int kPerSender = 3000;
  std::vector<std::shared_ptr<FakeConn>> senders;
  for (int s = 0; s < kSenders; ++s) {
    senders.push_back(addConn("192.0.2.2:" + std::to_string(s + 1)));
  }
  auto work = asio::make_work_guard(io);
  std::thread loop([&] { io.run(); });
  std::vector<std::thread> threads;
  for (int s = 0; s < kSenders; ++s) {
    threads.emplace_back([&, s, conn = senders[s].get()] {
      // The first two threads take shards 0 and 1; the last one gets none and stands for a thread
      // outside the data plane.
      if (s < kSenders - 1) {
        SetThreadShard(s);
      }
      auto port = hub->PortFor(conn);
      ASSERT_TRUE(port.has_value());
      for (int i = 0; i < kPerSender; ++i) {
        // The text is "sender:number", such as "2:17", so both can be read back on arrival.
        Datagram d = dg(std::to_string(s) + ":" + std::to_string(i));
        // A full queue is retried once the send task has made room (bounded).
        ForwardOutcome r;
        // The same datagram can be offered again because a refused forward leaves it in d. The
        // next number waits until this one is accepted, which keeps the sender's order.
        for (int attempt = 0; attempt < 1'000'000; ++attempt) {
          r = port->Forward("b", std::move(d));
          if (r.Reason != DropReason::BufferFull) {
            break;
          }
          std::this_thread::yield();
        }
        // Fails for any refusal other than a full queue, and also if the queue was still full
        // after the last attempt.
        ASSERT_TRUE(r) << DropReasonText(r.Reason);
      }
    });
  }
  for (auto& t : threads) {
    t.join();
  }
  constexpr size_t kTotal = size_t{kSenders} * kPerSender;
  // Copies the whole list on the loop thread, so the result can be examined here without sharing
  // it.
  auto sentCopy = [&] { return asio::post(io, asio::use_future([&] { return b->sent; })).get(); };
  for (int i = 0; i < 1000 && sentCopy().size() < kTotal; ++i) {
    std::this_thread::sleep_for(std::chrono::milliseconds(2));
  }
  const std::vector<std::string> sent = sentCopy();
  work.reset();
  io.stop();
  loop.join();
  io.restart();

  EXPECT_EQ(sent.size(), kTotal);
  // The number expected next from each sender. With next[2] at 17, "2:17" passes and moves it to
  // 18; a gap, a repeat or a swap within one sender fails at once, while any mixture between
  // senders is fine.
  std::vector<int> next(kSenders, 0);
  for (const auto& text : sent) {
    const auto colon = text.find(':');
    ASSERT_NE(colon, std::string::npos) << text;
    const int s = std::stoi(text.substr(0, colon));
    ASSERT_TRUE(s >= 0 && s < kSenders) << text;
    ASSERT_EQ(text.substr(colon + 1), std::to_string(next[s])) << "sender " << s;
    ++next[s];
  }
  EXPECT_EQ(next, std::vector<int>(kSenders, kPerSender));
}

TEST_F(HubTest, OpenAgentStreamDistinguishesItsFailures) {
  auto b = addConn();
  hub->AssociateAgent(b.get(), "b");

  // Two layers: an empty optional means that the open has not finished, while the Result inside
  // tells a stream from an error.
  std::optional<Result<std::shared_ptr<QUICStream>>> notFound, ok, failed, disconnected;
  asio::co_spawn(io, hub->OpenAgentStream("nobody", {}),
                 [&](std::exception_ptr, auto r) { notFound = std::move(r); });
  asio::co_spawn(io, hub->OpenAgentStream("b", {}),
                 [&](std::exception_ptr, auto r) { ok = std::move(r); });
  ASSERT_TRUE(RunUntil(io, [&] { return notFound && ok; }));
  ASSERT_FALSE(notFound->has_value());
  // An unknown agent is told apart by its error value, so callers need not compare the text.
  EXPECT_TRUE(Is(notFound->error(), ErrAgentNotFound));
  EXPECT_EQ(notFound->error().Message(), "agent not connected");
  ASSERT_TRUE(ok->has_value());
  EXPECT_EQ(b->relayOpened.size(), 1u);

  b->openError = "too many streams";
  asio::co_spawn(io, hub->OpenAgentStream("b", {}),
                 [&](std::exception_ptr, auto r) { failed = std::move(r); });
  ASSERT_TRUE(RunUntil(io, [&] { return failed.has_value(); }));
  ASSERT_FALSE(failed->has_value());
  // A failure of the transport keeps its own text behind the prefix "open stream: ".
  EXPECT_EQ(failed->error().Message(), "open stream: too many streams");

  // The agent goes away while the open waits for its stream limit.
  b->openError.reset();
  b->blockOpens = true;
  asio::co_spawn(io, hub->OpenAgentStream("b", {}),
                 [&](std::exception_ptr, auto r) { disconnected = std::move(r); });
  // Lets the open start and get stuck; without this run the agent would already be gone when the
  // open looks it up, giving the other error.
  Drain(io);
  EXPECT_FALSE(disconnected.has_value());
  // Removed first and closed second, so that when the open fails the hub no longer has the
  // connection and reports a disconnect instead of a plain open error.
  hub->Remove(b.get());
  b->AgentCloses();
  ASSERT_TRUE(RunUntil(io, [&] { return disconnected.has_value(); }));
  ASSERT_FALSE(disconnected->has_value());
  EXPECT_TRUE(Is(disconnected->error(), ErrAgentDisconnected));
  EXPECT_EQ(disconnected->error().Message(), "agent disconnected during stream open");
}

TEST_F(HubTest, OpenAgentStreamEndsWithTheLifetime) {
  auto b = addConn();
  hub->AssociateAgent(b.get(), "b");
  b->blockOpens = true;
  std::stop_source lifetime;
  std::optional<Result<std::shared_ptr<QUICStream>>> r;
  asio::co_spawn(io, hub->OpenAgentStream("b", lifetime.get_token()),
                 [&](std::exception_ptr, auto res) { r = std::move(res); });
  Drain(io);
  EXPECT_FALSE(r.has_value());
  // The connection stays open and in the hub, so the stop request alone ends the wait.
  lifetime.request_stop();
  ASSERT_TRUE(RunUntil(io, [&] { return r.has_value(); }));
  ASSERT_FALSE(r->has_value());
  // A cancelled open is reported with the same prefix as a failed one, not as a disconnected
  // agent.
  EXPECT_EQ(r->error().Message(), "open stream: context canceled");
}

TEST_F(HubTest, SignalRedirectWritesOneLineAndCloses) {
  auto b = addConn();
  hub->AssociateAgent(b.get(), "agent-b");
  asio::co_spawn(io, hub->SignalRedirectAsync("agent-b", "relay2.example.net:4243"),
                 asio::detached);
  // An empty target is sent as such and logged with the action "drain"; a named one is logged as
  // "reassign".
  asio::co_spawn(io, hub->SignalRedirectAsync("agent-b", ""), asio::detached);
  // An unknown agent gets no stream and no event, neither sent nor dropped, which the counts of 2
  // and 0 confirm.
  asio::co_spawn(io, hub->SignalRedirectAsync("unknown", "x"), asio::detached);
  ASSERT_TRUE(RunUntil(io, [&] { return log.Count("signal_redirect_sent") == 2; }));
  ASSERT_EQ(b->relayOpened.size(), 2u);

  // Sized in advance, so the coroutines can write to their elements without the vector moving
  // them.
  std::vector<std::string> got(2);
  for (int i = 0; i < 2; ++i) {
    // The index is captured by value, because the coroutine runs after this round of the loop has
    // ended.
    asio::co_spawn(
        io, [&, i]() -> asio::awaitable<void> { got[i] = co_await b->relayOpened[i]->ReadAll(); },
        asio::detached);
  }
  ASSERT_TRUE(RunUntil(io, [&] { return !got[0].empty() && !got[1].empty(); }));
  EXPECT_EQ(got[0], "{\"type\":\"REDIRECT\",\"target\":\"relay2.example.net:4243\"}\n");
  EXPECT_EQ(got[1], "{\"type\":\"REDIRECT\",\"target\":\"\"}\n");

  auto sent = log.Named("signal_redirect_sent");
  EXPECT_EQ(sent[0].Text("action"), "reassign");
  EXPECT_EQ(sent[0].Text("quic_conn_id"), "quic-1");
  EXPECT_EQ(sent[0].Text("agent_id"), "agent-b");
  EXPECT_EQ(sent[0].Text("target"), "relay2.example.net:4243");
  EXPECT_EQ(sent[1].Text("action"), "drain");
  EXPECT_EQ(log.Count("signal_redirect_dropped"), 0u);
}

TEST_F(HubTest, SignalRedirectDropsWhenTheStreamCannotBeOpened) {
  auto b = addConn();
  hub->AssociateAgent(b.get(), "b");
  b->openError = "refused";
  asio::co_spawn(io, hub->SignalRedirectAsync("b", "t"), asio::detached);
  ASSERT_TRUE(RunUntil(io, [&] { return log.Count("signal_redirect_dropped") == 1; }));
  auto d = log.Named("signal_redirect_dropped")[0];
  EXPECT_EQ(d.level, "warn");
  EXPECT_EQ(d.Text("reason"), "stream_open_failed");
  // The transport's bare text, without the "open stream: " prefix that OpenAgentStream puts before
  // it.
  EXPECT_EQ(d.Text("error"), "refused");
  EXPECT_EQ(d.Text("target"), "t");
  EXPECT_EQ(d.Text("quic_conn_id"), "quic-1");
}

// A worker's stream to an agent on another worker: the bytes cross both ways intact and in
// order although the caller reuses its buffer at once, the half-close follows them, and a
// redirect signal sent from that worker reaches the agent.
TEST_F(HubTest, StreamsAndSignalsToAnAgentOnAnotherWorkerCrossBothWays) {
  auto b = addConn();
  hub->AssociateAgent(b.get(), "b");
  // The second io_context plays the calling worker, while the agent's connection stays on the
  // fixture's own.
  asio::io_context& caller = otherWorker;
  auto agentWork = asio::make_work_guard(io);
  auto callerWork = asio::make_work_guard(caller);
  std::thread agentLoop([&] { io.run(); });
  std::thread callerLoop([&] { caller.run(); });

  // The length is 40 whole buffers of 1000 bytes, so the copy below never reads past the end. The
  // letters repeat every 23 places, which does not divide 1000, so neighbouring blocks differ and
  // a swap would show.
  std::string pattern;
  for (int i = 0; i < 40000; ++i) {
    pattern += static_cast<char>('a' + i % 23);
  }
  // The agent echoes what it reads, then ends its direction.
  std::promise<std::string> agentGot;
  asio::co_spawn(
      io,
      [&]() -> asio::awaitable<void> {
        asio::steady_timer tick(io);
        // The stream appears once the caller's open has crossed over, so the agent looks for it
        // every millisecond, up to 5000 times.
        for (int i = 0; i < 5000 && b->relayOpened.empty(); ++i) {
          tick.expires_after(std::chrono::milliseconds(1));
          co_await tick.async_wait(asio::use_awaitable);
        }
        if (b->relayOpened.empty()) {
          // Fulfils the promise on the failure path too, so the test thread gets a reason instead
          // of waiting for its time limit.
          agentGot.set_value("<no stream>");
          co_return;
        }
        auto agent = b->relayOpened[0];
        // Ends with the caller's half-close, so the echo starts once the whole pattern has been
        // read.
        std::string got = co_await agent->ReadAll();
        (void)co_await agent->WriteText(got);
        (void)agent->Close();
        agentGot.set_value(got);
      },
      asio::detached);
  std::promise<std::string> callerGot;
  asio::co_spawn(
      caller,
      [&]() -> asio::awaitable<void> {
        auto opened = co_await hub->OpenAgentStream("b", {});
        if (!opened) {
          callerGot.set_value("<open: " + opened.error().Message() + ">");
          co_return;
        }
        std::shared_ptr<QUICStream> s = std::move(*opened);
        std::vector<uint8_t> buf(1000);
        for (size_t off = 0; off < pattern.size(); off += buf.size()) {
          std::copy_n(pattern.data() + off, buf.size(), buf.data());
          auto w = co_await s->Write(buf);
          if (!w || *w != buf.size()) {
            callerGot.set_value("<write failed>");
            co_return;
          }
          // Overwrites the bytes as soon as the write returns. If the stream still referred to
          // this buffer, the agent would read zeros instead of letters.
          std::fill(buf.begin(), buf.end(), uint8_t{0});
        }
        (void)s->Close();
        std::string back;
        // 777 does not divide 1000, so the reads fall across the borders of the writes.
        std::vector<uint8_t> in(777);
        for (;;) {
          auto n = co_await s->Read(in);
          if (!n) {
            back += "<error: " + n.error().Message() + ">";
            break;
          }
          // Zero bytes mean that the agent has ended its direction.
          if (*n == 0) {
            break;
          }
          back.append(reinterpret_cast<const char*>(in.data()), *n);
        }
        // Awaited before the promise is set, so the event count and the second stream are there
        // when the test thread looks.
        co_await hub->SignalRedirectAsync("b", "relay2.example.net:4243");
        callerGot.set_value(back);
      },
      asio::detached);

  auto callerDone = callerGot.get_future();
  auto agentDone = agentGot.get_future();
  ASSERT_EQ(callerDone.wait_for(std::chrono::seconds(20)), std::future_status::ready);
  ASSERT_EQ(agentDone.wait_for(std::chrono::seconds(1)), std::future_status::ready);
  const std::string echoed = callerDone.get();
  const std::string got = agentDone.get();
  EXPECT_EQ(got.size(), pattern.size());
  // Compared as a truth value, so a mismatch does not print 40000 characters; the sizes are
  // checked separately for a first hint.
  EXPECT_TRUE(got == pattern);
  EXPECT_EQ(echoed.size(), pattern.size());
  EXPECT_TRUE(echoed == pattern);
  EXPECT_EQ(log.Count("signal_redirect_sent"), 1u);
  // Reads the second stream, the one opened for the signal, on the agent's own loop.
  auto signal = asio::co_spawn(
      io,
      [&]() -> asio::awaitable<std::string> { co_return co_await b->relayOpened[1]->ReadAll(); },
      asio::use_future);
  ASSERT_EQ(signal.wait_for(std::chrono::seconds(5)), std::future_status::ready);
  EXPECT_EQ(signal.get(), "{\"type\":\"REDIRECT\",\"target\":\"relay2.example.net:4243\"}\n");

  callerWork.reset();
  agentWork.reset();
  caller.stop();
  io.stop();
  callerLoop.join();
  agentLoop.join();
  // The fixture drains just this context in its teardown, so the caller's one can stay stopped.
  io.restart();
}

TEST_F(HubTest, SignalRedirectFromAnotherThreadGivesUpOnAStuckOpen) {
  auto b = addConn();
  hub->AssociateAgent(b.get(), "b");
  b->blockOpens = true; // the agent never grants a stream: the 2 s limit ends the attempt
  auto guard = asio::make_work_guard(io);
  // SignalRedirect blocks its caller, so the loop that carries it out must run on another thread.
  std::thread loop([&] { io.run(); });
  // The wait of 10 s is longer than the 2 s limit for the open, so the limit decides and the event
  // is already logged when the call returns.
  hub->SignalRedirect("b", "t", {}, std::chrono::seconds(10));
  hub->SignalRedirect("unknown", "t"); // returns at once
  guard.reset();
  io.stop();
  loop.join();
  auto d = log.Named("signal_redirect_dropped");
  // Just the signal for "b" is recorded; the unknown agent adds no event.
  ASSERT_EQ(d.size(), 1u);
  EXPECT_EQ(d[0].Text("reason"), "stream_open_failed");
  EXPECT_EQ(d[0].Text("error"), "stream open timed out after 2s");
}

// The heartbeat thread must not sit in a redirect when the relay stops: a stop request or the
// hub's CloseAll ends the wait, and once either happened no signal is attempted at all.
TEST_F(HubTest, SignalRedirectFromAnotherThreadEndsOnStop) {
  struct Case {
    const char* name;
    bool byCloseAll;
  };
  for (const Case& c : {Case{"stop request", false}, Case{"CloseAll", true}}) {
    SCOPED_TRACE(c.name);
    // A new hub for each case, because CloseAll has a lasting effect on the one it was called on.
    makeHub(HubConfig{});
    auto b = addConn();
    hub->AssociateAgent(b.get(), "b");
    b->blockOpens = true; // the open waits until the 2 s limit of the signal
    io.restart();
    auto guard = asio::make_work_guard(io);
    std::thread loop([&] { io.run(); });
    std::stop_source stop;
    auto call = std::async(std::launch::async, [&] {
      hub->SignalRedirect("b", "t", stop.get_token(), std::chrono::minutes(10));
    });
    // Bounded: the open starts on the loop thread at once.
    for (int i = 0; i < 500 && b->openCalls == 0; ++i) {
      std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    EXPECT_EQ(b->openCalls, 1);
    // The log survives makeHub, so the second case has to count from what the first one left.
    const size_t drops = log.Count("signal_redirect_dropped");
    if (c.byCloseAll) {
      // The stop token is left alone in this case, so the later signal can be turned away only by
      // the hub's own state.
      hub->CloseAll();
    } else {
      stop.request_stop();
    }
    // 30 s is far below the 10 minutes the call was allowed, so a finished call proves that the
    // stop ended it.
    EXPECT_EQ(call.wait_for(std::chrono::seconds(30)), std::future_status::ready);
    // After the stop nothing new is tried.
    hub->SignalRedirect("b", "t", stop.get_token(), std::chrono::minutes(10));
    // The signal still under way ends with its connection; let it finish before the loop stops.
    asio::post(io, [b] { b->AgentCloses(); });
    for (int i = 0; i < 500 && log.Count("signal_redirect_dropped") == drops; ++i) {
      std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    // Exactly one more: the signal under way reports its failed open, and the one made after the
    // stop adds nothing.
    EXPECT_EQ(log.Count("signal_redirect_dropped"), drops + 1);
    guard.reset();
    io.stop();
    loop.join();
    call.wait();
    // The signal made after the stop did not even try to open a stream.
    EXPECT_EQ(b->openCalls, 1);
  }
}

// One receiver that stops taking datagrams holds only its own queue: its drops are counted as
// its own, and other agents' datagrams go on at once.
TEST_F(HubTest, AStalledReceiverHoldsOnlyItsOwnQueue) {
  auto b = addConn();
  auto c = addConn();
  hub->AssociateAgent(b.get(), "b");
  hub->AssociateAgent(c.get(), "c");
  b->sendMode = FakeConn::SendMode::Hold;
  ASSERT_TRUE(hub->ForwardDatagramToAgent("b", dg("b-0")));
  // Moves b-0 from the queue to the transport, which leaves all 1024 places free for the loop
  // below.
  Drain(io); // the first send is now with b's transport
  ASSERT_EQ(b->held.size(), 1u);
  size_t refused = 0;
  // Offers numbers 1 to 1074: 1 to 1024 fill the queue, 1025 to 1074 are refused.
  for (size_t i = 1; i <= Hub::kSendQueueCapacity + 50; ++i) {
    auto r = hub->ForwardDatagramToAgent("b", dg("b-" + std::to_string(i)));
    if (!r) {
      EXPECT_EQ(r.Reason, DropReason::BufferFull);
      ++refused;
    }
  }
  EXPECT_EQ(refused, 50u);
  for (int i = 0; i < 10; ++i) {
    ASSERT_TRUE(hub->ForwardDatagramToAgent("c", dg("c-" + std::to_string(i))));
  }
  ASSERT_TRUE(RunUntil(io, [&] { return c->sent.size() == 10; }));
  EXPECT_EQ(b->sendCalls, 1); // one datagram at a time goes to a blocked transport
  EXPECT_EQ(dropped("buffer_full"), 50u);
  EXPECT_EQ(dropped("send_backlog"), 0u);
  EXPECT_EQ(hub->ForwardDatagramToAgent("nobody", dg("x")).Reason, DropReason::NoRoute);

  // Once b's transport moves again, its queue drains in order.
  b->sendMode = FakeConn::SendMode::Succeed;
  b->CompleteHeld({});
  // The one that was held plus the full queue, 1025 in all.
  ASSERT_TRUE(RunUntil(io, [&] { return b->sent.size() == 1 + Hub::kSendQueueCapacity; }));
  for (size_t i = 0; i < b->sent.size(); ++i) {
    // The numbers have no gap because the refused datagrams were the last 50 offered.
    ASSERT_EQ(b->sent[i], "b-" + std::to_string(i));
  }
  // The held send was completed before its 2 s limit, so the stall did not count as an error.
  EXPECT_EQ(log.Count("quic_relay_send_error"), 0u);
}

TEST_F(HubTest, CloseAllClosesEveryConnectionButKeepsTrackers) {
  auto a = addConn();
  auto b = addConn();
  hub->CloseAll();
  Drain(io);
  for (auto* c : {a.get(), b.get()}) {
    EXPECT_TRUE(c->closed);
    EXPECT_EQ(c->closeCode, 0u);
    EXPECT_EQ(c->closeReason, "shutdown");
  }
  // Closing does not remove: the connections count until Remove is called for each, which here is
  // left to the teardown.
  EXPECT_EQ(hub->ConnectionCount(), 2);
}

TEST_F(HubTest, SnapshotAndRTTs) {
  makeHub(HubConfig{.MaxConnections = 10});
  EXPECT_FALSE(hub->HealthSnapshot().Ready);
  hub->SetReady(true);
  auto a = addConn();
  auto b = addConn();
  a->rttNanos = 1'000'000;
  b->rttNanos = 3'000'000;
  auto snap = hub->HealthSnapshot();
  EXPECT_TRUE(snap.Ready);
  EXPECT_EQ(snap.Connections, 2);
  EXPECT_EQ(snap.MaxConnections, 10);
  auto rtts = hub->ActiveConnRTTs();
  // Sorted first, so the comparison does not depend on the order in which the hub lists its
  // connections.
  std::sort(rtts.begin(), rtts.end());
  EXPECT_EQ(rtts,
            (std::vector<Duration>{std::chrono::milliseconds(1), std::chrono::milliseconds(3)}));
  hub->Remove(a.get());
  hub->Remove(b.get());
  EXPECT_TRUE(hub->ActiveConnRTTs().empty());
}

TEST(HealthStatusTest, DegradedAboveNinetyPercent) {
  struct Case {
    int64_t max, conns;
    bool degraded;
  };
  // The limit is nine tenths of the maximum, cut to a whole number, and the count must exceed it.
  // A maximum of 1 gives 0, so a single connection is already degraded; so does a maximum of 0.
  for (auto c : std::vector<Case>{{10000, 9000, false},
                                  {10000, 9001, true},
                                  {1, 0, false},
                                  {1, 1, true},
                                  {15, 13, false}, // 13.5 truncates to 13
                                  {15, 14, true},
                                  {0, 0, false},
                                  {0, 1, true}}) {
    HealthStatus s;
    s.MaxConnections = c.max;
    s.Connections = c.conns;
    EXPECT_EQ(s.IsDegraded(), c.degraded) << c.max << "/" << c.conns;
  }
}

TEST(HubWithoutCollaboratorsTest, EveryOperationWorks) {
  // Declared before the hub and the connections, so it is destroyed after everything that uses its
  // executor.
  asio::io_context io;
  // No metrics, no log and no relay family: each operation below must cope with these null
  // pointers.
  auto hub = NewHub(HubConfig{.MaxConnections = 5}, nullptr, nullptr, nullptr);
  ASSERT_TRUE(hub->AcquireConn("192.0.2.1"));
  auto a = std::make_shared<FakeConn>(io.get_executor());
  auto b = std::make_shared<FakeConn>(io.get_executor());
  hub->Add(a);
  hub->Add(b);
  hub->AssociateAgent(b.get(), "b");
  EXPECT_TRUE(hub->ReceiveDatagram(a.get(), 3).Accepted);
  EXPECT_TRUE(hub->ForwardDatagramToAgent("b", Datagram::Copy("abc")));
  ASSERT_TRUE(RunUntil(io, [&] { return b->sent.size() == 1; }));
  b->sendMode = FakeConn::SendMode::Fail;
  // Ten failures in a row, enough to close the connection and end its send task.
  for (int i = 0; i < 10; ++i) {
    hub->ForwardDatagramToAgent("b", Datagram::Copy("x"));
  }
  ASSERT_TRUE(RunUntil(io, [&] { return b->closed; }));
  // The closed connection is still in the hub and its task no longer empties the queue. Of 1100
  // datagrams at least 76 cannot fit into 1024 places, so the full-queue path runs too.
  for (int i = 0; i < 1100; ++i) {
    hub->ForwardDatagramToAgent("b", Datagram::Copy("x"));
  }
  asio::co_spawn(io, hub->SignalRedirectAsync("b", "t"), asio::detached);
  Drain(io);
  EXPECT_EQ(hub->GetPeerActivities().size(), 1u);
  hub->CloseAll();
  hub->Remove(a.get());
  hub->Remove(b.get());
  // There is no fixture here, so the test itself lets the remaining tasks finish.
  Drain(io);
  EXPECT_EQ(hub->ConnectionCount(), 0);
  // The hub counts drops on its own, so the snapshot works without a metric set.
  EXPECT_GT(hub->HealthSnapshot().DatagramsDroppedTotal, 0u);
}

} // namespace
} // namespace kestal::relay
