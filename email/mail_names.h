#pragma once

namespace orv::email {

// The host-style name this installation uses in Message-IDs and when greeting mail servers.
inline constexpr const char* kMailDomain = "notifications.harborlamp.local";
inline constexpr const char* kEhloName = "collector.harborlamp.local";

}  // namespace orv::email
