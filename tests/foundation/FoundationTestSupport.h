// SPDX-License-Identifier: Apache-2.0
// The shared test helpers moved to tests/support/QXTestSupport.h (on every test
// program's include path); this name stays for tests written against it.
#pragma once

#include "../support/QXTestSupport.h"
