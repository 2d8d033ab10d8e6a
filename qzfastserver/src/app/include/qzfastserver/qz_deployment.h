// Deployment names of the network that the application layer compares
// peer domains with. One compiled table: a deployment changes them here.
#pragma once

#include <array>
#include <string_view>

#include "qzfastserver/qz_enctype.h"

namespace qz::deployment {

// The origin-shield layer's domain suffix (shared with the cluster's
// encryption-type default policy).
inline constexpr std::string_view kOriginShieldSuffix = qz::kOriginShieldSuffix;

// Label that client nodes carry after "~" at the end of their domain.
inline constexpr std::string_view kClientNodeLabel = "client.qz";

// Domain endings reserved for the network's own services; a peer whose
// domain ends with one of them (byte-wise, not label-aligned) is a system
// peer. The client-node label is one of them.
inline constexpr std::array<std::string_view, 4> kSystemSuffixes = {
    kClientNodeLabel,
    "kdc.qz",
    "dns.qz",
    "rgate.qz",
};

}  // namespace qz::deployment
