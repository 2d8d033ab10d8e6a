// Route table and CORS policies in the plain form Python passes them to the
// server start (declared with the cluster's start configuration); the router
// compiles them (qz_router.h).
#pragma once

#include "qzfastserver/qz_app_config.h"
