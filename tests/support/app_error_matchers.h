// Matching the driver's errors by kind:
//   EXPECT_THAT([&] { parse_config("", "f"); }, test::throws_error(app::ErrorKind::config));
// For tests that link the driver.
#pragma once

#include <gmock/gmock.h>

#include "app/config/error.h"

namespace vandrel::test {

inline auto throws_error(app::ErrorKind kind) {
  return testing::Throws<app::Error>(testing::Property(&app::Error::kind, kind));
}

}  // namespace vandrel::test
