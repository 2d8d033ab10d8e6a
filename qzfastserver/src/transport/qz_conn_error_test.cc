// Connection error texts at the edges of the named ranges.
#include "qz_conn_error.h"

#include <gtest/gtest.h>

namespace qz {
namespace {

TEST(ConnError, DescribeNamesCodesAndAddsTheReason) {
  struct Case {
    bool application;
    uint64_t code;
    const char* reason;
    const char* want;
  };
  // The cases sit at the edges of each range. 0x10 is the last table entry and 0x11 is the code
  // named apart. 0x12 and 0xff fall between the ranges and show as hex. 0x100 and 0x1ff bound the
  // crypto range, and 0x200 lies just past it. UINT64_MAX fills all 16 hex digits and 20 decimal
  // digits.
  const Case cases[] = {
      {true, 7, "bye", "application error 7: bye"},
      {true, 0, "", "application error 0"},
      {true, UINT64_MAX, "", "application error 18446744073709551615"},
      {false, 0x00, "", "transport error NO_ERROR"},
      {false, 0x0a, "unknown null-hs message", "transport error PROTOCOL_VIOLATION: unknown null-hs message"},
      {false, 0x10, "", "transport error NO_VIABLE_PATH"},
      {false, 0x11, "", "transport error VERSION_NEGOTIATION_ERROR"},
      {false, 0x12, "", "transport error 0x12"},
      {false, 0xff, "x", "transport error 0xff: x"},
      {false, 0x100, "", "transport error CRYPTO_ERROR 0x100"},
      {false, 0x12a, "alert", "transport error CRYPTO_ERROR 0x12a: alert"},
      {false, 0x1ff, "", "transport error CRYPTO_ERROR 0x1ff"},
      {false, 0x200, "", "transport error 0x200"},
      {false, UINT64_MAX, "", "transport error 0xffffffffffffffff"},
  };
  // Each case passes its reason unchanged, so an empty reason checks that no ": " suffix is added.
  for (const Case& c : cases) EXPECT_EQ(describe_error(c.application, c.code, c.reason), c.want);
}

}  // namespace
}  // namespace qz
