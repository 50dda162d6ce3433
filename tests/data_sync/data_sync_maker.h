#pragma once

// A core fixture's maker for the data-sync module: the module made over the
// views of the fixture's context, on the fixture's clock, behind `before`.

#include <memory>
#include <utility>
#include <vector>

#include "data_sync/data_sync_module.h"
#include "protocol/protocol_fakes.h"

namespace kestrane::data_sync::testing {

inline protocol::testing::CoreFixture::ViewModuleMaker with_data_sync(
    std::shared_ptr<DataSyncModule>& out, std::vector<std::shared_ptr<protocol::Module>> before = {}) {
  return [&out, before = std::move(before)](const std::shared_ptr<base::FakeEnv>& env,
                                            protocol::ModuleContext& context) {
    out = std::make_shared<DataSyncModule>(true, env, DataSyncViews::from(context));
    std::vector<std::shared_ptr<protocol::Module>> modules = before;
    modules.push_back(out);
    return modules;
  };
}

}  // namespace kestrane::data_sync::testing
