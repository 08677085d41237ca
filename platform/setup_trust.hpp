// Whether the platform itself vouches for a downloaded setup program as
// coming from the publisher of the client's releases. On Windows: its
// Authenticode signature verified by the trust provider, its signer named
// as the publisher. Other systems have no such signature and answer ok (the
// release key's signature is checked there by the caller).
#pragma once
#include <string>

namespace velso::platform {

struct SetupTrust {
  bool ok = false;
  std::string error;  // why not, when not ok
};

SetupTrust check_setup_publisher(const std::string& path, const std::string& publisher);

}  // namespace velso::platform
