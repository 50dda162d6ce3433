// The frame entry of data sync as a peer's frames reach it: the text after
// the marker goes through the checks, the body reader and its handler, over
// a replica that already holds a document of the peer's space. Whatever the
// frame, the entry returns and the replica stays readable.
#include <cstdint>
#include <cstdlib>
#include <memory>
#include <string_view>

#include "base/fake_env.h"
#include "base/log.h"
#include "data_sync/data_sync_module.h"
#include "protocol/protocol_fakes.h"
#include "testing/memory_stores.h"

extern "C" int LLVMFuzzerInitialize(int*, char***) {
  kestrane::base::log::set_default_level(kestrane::base::log::Level::Error);
  return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  using namespace kestrane;
  protocol::ProtocolConfig config = protocol::testing::valid_config();
  config.data.enabled = true;
  std::shared_ptr<data_sync::DataSyncModule> module;
  protocol::testing::CoreFixture fixture(
      config, [&](const std::shared_ptr<base::FakeEnv>& env,
                  protocol::ModuleContext& context) -> std::vector<std::shared_ptr<protocol::Module>> {
        module = std::make_shared<data_sync::DataSyncModule>(true, env, data_sync::DataSyncViews::from(context));
        return {module};
      });
  protocol::RecordKey key{};
  fixture.core->owners().installation.set_protocol_state_store(std::make_shared<testing::MemoryProtocolStateStore>(), key);
  const data_store::DataContext d = module->data_context();
  if (!module->layer().text_insert(d, "bob", "d", "t", 0, "held") || !module->layer().flush_doc(d, "bob", "d"))
    std::abort();

  module->handle_sync_frame("bob", "bob", std::string_view(reinterpret_cast<const char*>(data), size));
  if (!module->layer().collect_version_offer(d, "bob")) std::abort();
  return 0;
}
