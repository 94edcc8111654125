// SPDX-License-Identifier: Apache-2.0
// printf-style text for labels, tips and undo names.
#pragma once

#include <string>

// The pattern filled in with the arguments, at whatever length it comes to.
std::string QXFormat(const char* pattern, ...) __attribute__((format(printf, 1, 2)));
