// Deployment names of the network that the application layer compares
// peer domains with. The table itself lives with the clients
// (qz_deploy.h); this header keeps the application's spelling of it.
#pragma once

#include "qzfastserver/qz_deploy.h"
#include "qzfastserver/qz_enctype.h"

namespace qz::deployment {

// The encryption-type default policy spells the origin-shield suffix on its
// own; both must name the same layer.
static_assert(qz::kOriginShieldSuffix == kOriginShieldSuffix);

}  // namespace qz::deployment
