#pragma once

// The storage conformance probe: checks a host's protocol-state provider
// against the contract the library relies on, and reports in JSON.

#include <string>
#include <vector>

#include "protocol_api/ports/protocol_state_store.h"

namespace kestrane::file_store {

struct ConformanceFailure {
  std::string check;
  std::string detail;
};

struct ConformanceReport {
  std::vector<std::string> passed;
  std::vector<ConformanceFailure> failures;

  // No detail: the check passed.
  void record(std::string name, std::optional<std::string> detail);
};

ConformanceReport run_conformance_checks(protocol::ProtocolStateStorageProvider& provider);
// Never fails: every provider failure is an entry of the report.
std::string run_storage_conformance(protocol::ProtocolStateStorageProvider& provider);
std::string conformance_report_json(const ConformanceReport& report);

}  // namespace kestrane::file_store
