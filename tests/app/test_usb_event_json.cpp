/*
 * Checks that each USB event gets the page event name and JSON payload the page reads. Progress
 * becomes "usb:progress" with done and total. A load summary becomes "usb:done" with keys in
 * alphabetical order. Both event_json and the per-kind writers are checked.
 */
#include "app/page_events.hpp"
#include "app/usb/usb_event_json.hpp"

#include <gtest/gtest.h>

#include <cstdint>
#include <limits>
#include <string_view>

namespace tn::app::usb {
namespace {

using tn::usb::LoadSummary;
using tn::usb::UsbEvent;
using tn::usb::UsbProgress;

// Used to show that full 64-bit counts are written as exact integers.
constexpr std::uint64_t kMax = std::numeric_limits<std::uint64_t>::max();

TEST(UsbEventJson, NamesAndPayloadsAsThePageReadsThem) {
  struct Case {
    UsbEvent event;
    std::string_view name;
    std::string_view payload;
  };
  const Case cases[] = {
      {UsbProgress{1, 3}, "usb:progress", R"({"done":1,"total":3})"},
      {UsbProgress{0, 0}, "usb:progress", R"({"done":0,"total":0})"},
      {UsbProgress{kMax, kMax}, "usb:progress", R"({"done":18446744073709551615,"total":18446744073709551615})"},
      {LoadSummary{.written = 3, .renamed = 1, .verified = 3}, "usb:done", R"({"renamed":1,"verified":3,"written":3})"},
      {LoadSummary{}, "usb:done", R"({"renamed":0,"verified":0,"written":0})"},
      {LoadSummary{.written = kMax, .renamed = 2, .verified = kMax}, "usb:done",
       R"({"renamed":2,"verified":18446744073709551615,"written":18446744073709551615})"},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(events::name_of(c.event), c.name);
    EXPECT_EQ(event_json(c.event).dump(), c.payload);
  }
}

// progress_json and done_json give the same payloads as event_json does for the matching event.
TEST(UsbEventJson, EachEventHasItsOwnWriter) {
  EXPECT_EQ(progress_json(UsbProgress{4, 9}).dump(), R"({"done":4,"total":9})");
  EXPECT_EQ(done_json(LoadSummary{.written = 7, .renamed = 0, .verified = 7}).dump(),
            R"({"renamed":0,"verified":7,"written":7})");
}

}  // namespace
}  // namespace tn::app::usb
