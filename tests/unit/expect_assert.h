// Test helper: expects a fatal assertion of our own code. The process logs
// the assertion line at err and aborts; the statement runs in a child whose
// log goes to stderr, where the regex is matched.
#pragma once

#include <gtest/gtest.h>

#include <cstdio>

#include "log.h"

#define EXPECT_KIV_ASSERT(statement, regex)                                                 \
  EXPECT_DEATH(                                                                              \
      {                                                                                      \
        ::kiv::log_add_stream(::kiv::SEVERITY_ERR, ::kiv::SEVERITY_ERR, "<stderr>", stderr); \
        statement;                                                                           \
      },                                                                                     \
      regex)
