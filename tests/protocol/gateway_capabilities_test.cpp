// The gateway's advertised capabilities: each report replaces the set, with
// its name bounds, and a Reticulum carrier drop forgets it.
#include <gtest/gtest.h>

#include <set>
#include <string>
#include <vector>

#include "base/log.h"
#include "protocol/protocol_core.h"
#include "protocol_fakes.h"

namespace kestrane::protocol {
namespace {

using testing::CoreFixture;

std::vector<std::string> numbered_capabilities(int n) {
  std::vector<std::string> out;
  for (int i = 0; i < n; ++i) out.push_back("cap-" + std::to_string(i));
  return out;
}

// Runs each report on the same core, with its own starting set.
TEST(GatewayCapabilities, EachReportReplacesTheSetWithinItsBounds) {
  struct Case {
    const char* name;
    std::vector<std::string> report;
    std::set<std::string> kept;
  };
  // The first 64 of the 70 names reported in the first case, cap-0 to cap-63.
  std::vector<std::string> first_64 = numbered_capabilities(64);
  // 65 entries but two distinct names. The bound counts entries taken, not the size of the
  // resulting set, so "second" comes too late.
  std::vector<std::string> copies(64, "same");
  copies.push_back("second");
  const Case cases[] = {
      {"70 distinct names: the first 64", numbered_capabilities(70), {first_64.begin(), first_64.end()}},
      {"64 copies of a name count as 64: the next is not taken", copies, {"same"}},
      {"empty and 129-byte names are skipped, a 128-byte one taken",
       {"", std::string(129, 'x'), std::string(128, 'y')},
       {std::string(128, 'y')}},
      {"an empty report empties the set", {}, {}},
  };
  CoreFixture f;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // Gives each case something to replace; without it the empty report would pass even if it did
    // nothing.
    f.core->owners().carriers.set_gateway_capabilities({"earlier"});
    // Opened after the set-up call, which logs an update too, so exactly one line is expected.
    base::log::CaptureSink logs;
    f.core->owners().carriers.set_gateway_capabilities(c.report);
    EXPECT_EQ(f.core->owners().carriers.gateway_capabilities(), c.kept);
    const auto updated = logs.with_message("Gateway capabilities updated");
    ASSERT_EQ(updated.size(), 1u);
    // The logged count is of names kept, not names reported: 64 for the 70 distinct ones, 1 for
    // the 64 copies.
    EXPECT_EQ(*updated[0].field("count"), std::to_string(c.kept.size()));
  }
}

TEST(GatewayCapabilities, AReticulumCarrierDropForgetsThem) {
  CoreFixture f;
  // Gives the core the carrier whose status the calls below change.
  f.add_transport(TransportType::Reticulum);
  f.core->owners().carriers.set_gateway_capabilities({"relay", "lxmf"});
  (void)f.core->owners().carriers.carrier_status_changed(TransportType::Reticulum, true);
  EXPECT_EQ(f.core->owners().carriers.gateway_capabilities().size(), 2u) << "a carrier coming up keeps them";
  (void)f.core->owners().carriers.carrier_status_changed(TransportType::Internet, false);
  EXPECT_EQ(f.core->owners().carriers.gateway_capabilities().size(), 2u) << "another carrier's drop keeps them";
  // Stays open across both drops below, so a total still at 1 after the second shows that it
  // logged nothing.
  base::log::CaptureSink logs;
  (void)f.core->owners().carriers.carrier_status_changed(TransportType::Reticulum, false);
  EXPECT_TRUE(f.core->owners().carriers.gateway_capabilities().empty());
  EXPECT_EQ(logs.with_message("Gateway capabilities cleared on carrier drop").size(), 1u);
  (void)f.core->owners().carriers.carrier_status_changed(TransportType::Reticulum, false);
  EXPECT_EQ(logs.with_message("Gateway capabilities cleared on carrier drop").size(), 1u) << "an empty set logs nothing";
}

}  // namespace
}  // namespace kestrane::protocol
