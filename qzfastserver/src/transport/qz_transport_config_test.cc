// The window overrides: the text of one variable, and the configuration
// built from both.
#include "qzfastserver/qz_transport_config.h"

#include <gtest/gtest.h>

namespace qz {
namespace {

// Each case pairs the text of one variable with the bytes it should parse to, or nullopt where the
// text is rejected.
TEST(TransportConfig, WindowOverrideParsing) {
  struct Case {
    const char* text;
    std::optional<uint64_t> want;
  };
  // The cases bracket both limits: 4194303 KiB scales by 1024 and 4194304 saturates, while the
  // parsed count may reach 4294967295 but not 4294967296; any sign other than one leading '+', and
  // any space, suffix or hex prefix, is rejected.
  const Case cases[] = {
      {"64", 65536},         {"+64", 65536},        {"0", 0},
      {"+0", 0},             {"0064", 65536},       {"4194303", 4194303ull * 1024},
      {"4194304", 4294967295ull}, {"4294967295", 4294967295ull},
      {"4294967296", std::nullopt}, {"99999999999999999999", std::nullopt},
      {"64k", std::nullopt}, {"-1", std::nullopt},  {"-0", std::nullopt},
      {"", std::nullopt},    {"+", std::nullopt},   {"-", std::nullopt},
      {"++64", std::nullopt}, {" 64", std::nullopt}, {"64 ", std::nullopt},
      {"6 4", std::nullopt}, {"0x40", std::nullopt},
  };
  // The streamed text names the failing case.
  for (const Case& c : cases) EXPECT_EQ(parse_window_kb(c.text), c.want) << '"' << c.text << '"';
  EXPECT_EQ(parse_window_kb(nullptr), std::nullopt);
}

// Each variable sets its own window and nothing else; an unset or invalid
// one leaves the window of the plain configuration.
TEST(TransportConfig, OverridesSetTheirOwnWindowOnly) {
  // The default configuration, whose windows are expected wherever an override is unset or
  // rejected.
  const TransportConfig plain;
  struct Case {
    const char* rwnd;
    const char* stream_rwnd;
    std::optional<uint64_t> want_rwnd, want_stream;  // nullopt: plain value
  };
  // Several cases pair a valid text with an invalid or unset one, in both orders, so a rejection
  // or absence in one window cannot pass for a change in the other.
  const Case cases[] = {
      {nullptr, nullptr, std::nullopt, std::nullopt},
      {"4194304", "+64", 4294967295u, 65536},
      {"+64", "4194304", 65536, 4294967295u},
      {"64k", "-1", std::nullopt, std::nullopt},
      {"", " 64", std::nullopt, std::nullopt},
      {"64 ", "", std::nullopt, std::nullopt},
      {"0", nullptr, 0, std::nullopt},
      {nullptr, "0", std::nullopt, 0},
      {"4194303", "4294967296", 4194303ull * 1024, std::nullopt},
      {"4294967296", "4294967295", std::nullopt, 4294967295u},
      {"99999999999999999999", "1", std::nullopt, 1024},
  };
  for (const Case& c : cases) {
    // A null pointer stands for an unset variable and is printed as (unset) rather than streamed.
    SCOPED_TRACE(::testing::Message() << (c.rwnd ? c.rwnd : "(unset)") << " / "
                                    << (c.stream_rwnd ? c.stream_rwnd : "(unset)"));
    // The expected configuration starts as the plain one and takes only the windows the case
    // names.
    TransportConfig want = plain;
    want.receive_window = c.want_rwnd.value_or(plain.receive_window);
    want.stream_receive_window = c.want_stream.value_or(plain.stream_receive_window);
    const TransportConfig got = TransportConfig::with_overrides(c.rwnd, c.stream_rwnd);
    EXPECT_EQ(got.receive_window, want.receive_window);
    EXPECT_EQ(got.stream_receive_window, want.stream_receive_window);
    EXPECT_TRUE(got == want);  // every other field as it was
  }
}

}  // namespace
}  // namespace qz
