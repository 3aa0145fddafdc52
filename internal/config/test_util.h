#pragma once

// Helpers shared by the tests of this directory: a scratch directory and scoped environment
// variables.

#include "testsupport/scoped_env.h"
#include "testsupport/temp_dir.h"

namespace ids::config::testing {

using testsupport::ScopedEnv;
using testsupport::TempDir;

}  // namespace ids::config::testing
