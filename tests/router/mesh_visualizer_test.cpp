#include "router/mesh_visualizer.h"

#include <gtest/gtest.h>

namespace kestrane::router {
namespace {

DeliveryRecord delivery(std::optional<std::uint64_t> delivered, std::uint8_t hops,
                      std::optional<std::uint64_t> latency = std::nullopt) {
  DeliveryRecord r;
  r.delivered = delivered;
  r.hops = hops;
  r.latency_ms = latency;
  return r;
}

TEST(MeshVisualizer, EmptyReadersAnswerNothing) {
  MeshVisualizer v;
  EXPECT_TRUE(v.topology().nodes.empty());
  EXPECT_TRUE(v.topology().edges.empty());
  EXPECT_TRUE(v.message_stats().empty());
  EXPECT_FALSE(v.median_hops());
  EXPECT_FALSE(v.median_latency());
  EXPECT_EQ(v.delivery_success_rate(), 0.0f);
}

TEST(MeshVisualizer, MediansAreUpperAndHopsCountDeliveredOnly) {
  MeshVisualizer v;
  v.log() = {delivery(1, 3), delivery(2, 5), delivery(std::nullopt, 1)};
  EXPECT_EQ(v.median_hops(), 5);
  EXPECT_FLOAT_EQ(v.delivery_success_rate(), 2.0f / 3.0f);

  MeshVisualizer pending;
  pending.log() = {delivery(std::nullopt, 0, 100), delivery(std::nullopt, 0, 300), delivery(std::nullopt, 0, 200)};
  EXPECT_EQ(pending.median_latency(), 200u);
  EXPECT_FALSE(pending.median_hops());
}

}  // namespace
}  // namespace kestrane::router
