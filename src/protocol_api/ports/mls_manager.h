#pragma once

namespace kestrane::protocol {

// The MLS manager as the protocol core holds it: present only after MLS
// initialisation, behind a reader-writer lock. The MLS layer fills it in.
class MlsManager {
 public:
  virtual ~MlsManager() = default;
};

}  // namespace kestrane::protocol
