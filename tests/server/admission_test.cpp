// The admission registry's bookkeeping: which idle connection goes first, per-client shares,
// the header budget closing the largest first, the wake-up of a waiting accept loop; and the
// memory guard's hysteresis.
#include "server/admission.h"

#include <gtest/gtest.h>

#include <memory>
#include <string>
#include <vector>

#include "server/memory_guard.h"

namespace relay::server {
namespace {

// Records what the registry asked of it.
struct FakeConnection final : Evictable {
  // The log is held by reference and shared by the connections of a test, so it shows the order of
  // requests across them; it must outlive them.
  explicit FakeConnection(std::string name, std::vector<std::string>& log)
      : name(std::move(name)), log(log) {}
  // Only records the request. The ticket stays as it is, so the test itself decides with Release
  // when the connection is gone.
  void EvictIdle() override { log.push_back("idle " + name); }
  void EvictHeader() override { log.push_back("header " + name); }
  std::string name;
  std::vector<std::string>& log;
};

// Members are destroyed in reverse order, so the ticket goes first, while this pointer still keeps
// the connection alive.
struct Registered {
  std::shared_ptr<FakeConnection> connection;
  Admission::Ticket ticket;
};

class AdmissionTest : public ::testing::Test {
 protected:
  // The connection is moved into the result only after Admit has been given it. The ticket may
  // come back empty when the client is refused, so callers that expect this must test it.
  Registered Add(Admission& admission, const std::string& name, const std::string& client) {
    auto connection = std::make_shared<FakeConnection>(name, log_);
    Admission::Ticket ticket = admission.Admit(client, connection);
    return {std::move(connection), std::move(ticket)};
  }
  // As a fixture member it outlives the connections and the registry, which are locals of the test
  // bodies.
  std::vector<std::string> log_;
};

TEST_F(AdmissionTest, AtTheBoundTheLongestIdleGoesFirstAndBusyOnesStay) {
  Admission admission({.max_connections = 4});
  Registered a = Add(admission, "a", "10.0.0.1");
  Registered b = Add(admission, "b", "10.0.0.2");
  Registered c = Add(admission, "c", "10.0.0.3");
  // Three of four places are taken, so there is room and nobody is asked to close.
  EXPECT_TRUE(admission.MakeRoom());
  Registered d = Add(admission, "d", "10.0.0.4");
  // a is busy; b served a request and went idle again, so c has been idle longest.
  a.ticket.SetIdle(false);
  b.ticket.SetIdle(false);
  b.ticket.SetIdle(true);
  // MakeRoom asks one idle connection per call and still returns false, because a place becomes
  // free only with Release. New connections count as idle from the start; b moved to the back when
  // it became idle again, which gives the order c, d, b.
  EXPECT_FALSE(admission.MakeRoom());
  EXPECT_FALSE(admission.MakeRoom());
  EXPECT_FALSE(admission.MakeRoom());
  EXPECT_FALSE(admission.MakeRoom());  // nothing idle is left to ask
  EXPECT_EQ(log_, (std::vector<std::string>{"idle c", "idle d", "idle b"}));
  EXPECT_EQ(admission.counters().idle_evicted, 3u);
  // Now three of four places are taken, so the next call finds room without asking anyone.
  c.ticket.Release();
  EXPECT_EQ(admission.connections(), 3u);
  EXPECT_TRUE(admission.MakeRoom());
}

TEST_F(AdmissionTest, AWaitingAcceptIsWokenOnceWhenAConnectionGoes) {
  Admission admission({.max_connections = 2});
  int wakes = 0;
  EXPECT_FALSE(admission.WaitForRoom([&] { ++wakes; }));  // room: nothing to wait for
  Registered a = Add(admission, "a", "10.0.0.1");
  Registered b = Add(admission, "b", "10.0.0.1");
  // Both places are taken, so the callback is kept. The two releases together run it once, as a
  // wake-up is used up when it fires. accept_paused counts this call but not the earlier one that
  // found room.
  ASSERT_TRUE(admission.WaitForRoom([&] { ++wakes; }));
  EXPECT_EQ(wakes, 0);
  a.ticket.Release();
  b.ticket.Release();
  EXPECT_EQ(wakes, 1);
  EXPECT_EQ(admission.counters().accept_paused, 1u);
}

TEST_F(AdmissionTest, EachClientGetsItsShare) {
  Admission admission({.max_connections_per_client = 2});
  Registered a1 = Add(admission, "a1", "10.0.0.1");
  Registered a2 = Add(admission, "a2", "10.0.0.1");
  // The third connection of the client gets an empty ticket and is not counted, so the registry
  // holds three, not four. The other client is not affected, and a release gives the first one its
  // place back.
  Registered a3 = Add(admission, "a3", "10.0.0.1");
  Registered b1 = Add(admission, "b1", "10.0.0.2");
  EXPECT_TRUE(a1.ticket && a2.ticket && b1.ticket);
  EXPECT_FALSE(a3.ticket);
  EXPECT_EQ(admission.connections(), 3u);
  a1.ticket.Release();
  Registered a4 = Add(admission, "a4", "10.0.0.1");
  EXPECT_TRUE(a4.ticket);
  EXPECT_EQ(admission.counters().client_refused, 1u);
}

TEST_F(AdmissionTest, PastTheHeaderBudgetTheLargestHeadersGoFirst) {
  Admission admission({.header_memory_bytes = 100});
  Registered a = Add(admission, "a", "10.0.0.1");
  Registered b = Add(admission, "b", "10.0.0.1");
  Registered c = Add(admission, "c", "10.0.0.1");
  a.ticket.SetHeaderBytes(30);
  b.ticket.SetHeaderBytes(60);
  EXPECT_TRUE(log_.empty());
  c.ticket.SetHeaderBytes(20);  // 110: b, the largest, goes; a and c fit
  EXPECT_EQ(log_, (std::vector<std::string>{"header b"}));
  EXPECT_EQ(admission.header_bytes(), 50u);
  // A connection already asked to close has left the sum, so its growth must neither count again
  // nor cause a second request.
  b.ticket.SetHeaderBytes(80);  // on its way out: counted no more
  EXPECT_EQ(admission.header_bytes(), 50u);
  // The value replaces the connection's earlier one and is not added to it: 0 takes a's 30 off the
  // sum and leaves c's 20.
  a.ticket.SetHeaderBytes(0);    // a's header complete
  c.ticket.SetHeaderBytes(150);  // alone over the budget: itself
  EXPECT_EQ(log_, (std::vector<std::string>{"header b", "header c"}));
  EXPECT_EQ(admission.header_bytes(), 0u);
  // A header finished before its eviction arrived: the next one counts again.
  c.ticket.SetHeaderBytes(0);
  c.ticket.SetHeaderBytes(40);
  EXPECT_EQ(admission.header_bytes(), 40u);
  // Release gives back the 40 bytes still counted, with no SetHeaderBytes(0) needed before it.
  c.ticket.Release();
  EXPECT_EQ(admission.header_bytes(), 0u);
  EXPECT_EQ(admission.counters().header_evicted, 2u);
}

TEST_F(AdmissionTest, UnderPressureEveryIdleConnectionIsAskedToClose) {
  Admission admission({});
  Registered a = Add(admission, "a", "10.0.0.1");
  Registered b = Add(admission, "b", "10.0.0.2");
  Registered c = Add(admission, "c", "10.0.0.3");
  b.ticket.SetIdle(false);
  // The result is the number newly asked. The busy b is passed over, and the second call gives 0
  // although a and c are still registered.
  EXPECT_EQ(admission.EvictAllIdle(), 2u);
  EXPECT_EQ(log_, (std::vector<std::string>{"idle a", "idle c"}));
  EXPECT_EQ(admission.EvictAllIdle(), 0u);  // asked once
}

TEST_F(AdmissionTest, UnderPressureLargeUnfinishedHeadersAreAskedToClose) {
  Admission admission({});
  Registered a = Add(admission, "a", "10.0.0.1");
  Registered b = Add(admission, "b", "10.0.0.2");
  Registered c = Add(admission, "c", "10.0.0.3");
  a.ticket.SetHeaderBytes(4096);
  b.ticket.SetHeaderBytes(900000);
  c.ticket.SetHeaderBytes(70000);
  // Works by size alone, with no budget set: 900000 and 70000 are over 65536, 4096 is not. The
  // bytes of those asked leave the sum at once, so only a's remain.
  EXPECT_EQ(admission.EvictHeadersOver(65536), 2u);
  EXPECT_EQ(log_, (std::vector<std::string>{"header b", "header c"}));
  EXPECT_EQ(admission.header_bytes(), 4096u);
}

TEST(MemoryGuardTest, OnAboveNinetyPercentOffBelowEighty) {
  MemoryGuard guard(1000);
  using C = MemoryGuard::Change;
  struct Step {
    uint64_t resident;
    C change;
    bool pressure;
  };
  // The steps run on one guard, so their order matters. Both limits are strict: 900 does not enter
  // but 901 does, and 800 does not leave but 799 does. Between them the state stays, so 850
  // reports nothing here, and 950 under pressure is no new change.
  const Step steps[] = {{900, C::kNone, false},    {901, C::kEntered, true}, {950, C::kNone, true},
                        {800, C::kNone, true},     {799, C::kLeft, false},   {850, C::kNone, false},
                        {2000, C::kEntered, true}, {0, C::kLeft, false}};
  for (const Step& step : steps) {
    SCOPED_TRACE(step.resident);
    EXPECT_EQ(guard.Update(step.resident), step.change);
    EXPECT_EQ(guard.under_pressure(), step.pressure);
  }
  // A limit of 0 switches the guard off: even the largest value brings no change.
  MemoryGuard off(0);
  EXPECT_EQ(off.Update(UINT64_MAX), C::kNone);
  EXPECT_FALSE(off.under_pressure());
}

TEST(MemoryGuardTest, ReadsThisProcessResidentSize) {
  std::optional<uint64_t> resident = ResidentBytes();
  ASSERT_TRUE(resident);
  EXPECT_GT(*resident, 0u);
}

}  // namespace
}  // namespace relay::server
