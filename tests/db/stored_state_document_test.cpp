#include <gtest/gtest.h>

#include <cmath>
#include <limits>
#include <string>

#include "db_utils/stored_state_document.hpp"

using namespace vantrel;
using db_utils::page_number_text;
using db_utils::written_as_the_page_writes;

namespace {

// Numbers as the page's JSON serialisation writes them (the texts are what a browser's
// JSON.stringify gives for the same double).
TEST(StoredStateDocument, NumbersAreWrittenAsThePageWritesThem) {
  struct Case {
    double value;
    const char* text;
  } cases[] = {
      {0, "0"},
      {-0.0, "0"},
      {5, "5"},
      {-5, "-5"},
      {7.3, "7.3"},
      {1500.5, "1500.5"},
      {1'700'000'000'000, "1700000000000"},
      {0.1 + 0.2, "0.30000000000000004"},
      {1e20, "100000000000000000000"},
      {1e21, "1e+21"},
      {123456789012345680000.0, "123456789012345680000"},
      {0.000001, "0.000001"},
      {1e-7, "1e-7"},
      {-1.5e-7, "-1.5e-7"},
      {1.7976931348623157e308, "1.7976931348623157e+308"},
      {5e-324, "5e-324"},
      {2.5e25, "2.5e+25"},
      {std::numeric_limits<double>::infinity(), "null"},
  };
  for (const auto& c : cases) EXPECT_EQ(page_number_text(c.value), c.text) << c.text;
}

// A stored item is kept as the page's own text only when the page, reading it and writing it back,
// would write the same bytes.
TEST(StoredStateDocument, AnItemCountsAsThePagesOwnTextOnlyWhenWrittenAsThePageWritesIt) {
  struct Case {
    const char* text;
    bool page_writes_it;
  } cases[] = {
      {R"({"id":"1-a","n":[1,2.5,-3e-7,true,false,null],"o":{}})", true},
      {"{\"t\":\"caf\xC3\xA9 \xE2\x80\xA8 \\\" \\\\ \\b\\f\\n\\r\\t \\u0001\\u001f\"}", true},
      {R"({"01":1,"a-1":2,"4294967295":3})", true},  // keys that are no array index keep their place
      {R"({"n":[0,-5,123456789012345,1234567890123456,9007199254740993e3]})", false},
      {R"({"n":[0,-5,123456789012345,1234567890123456],"t":"a\"b\\","u":"\\\""})", true},
      {R"({"id": "1-a"})", false},
      {"{\"id\":\"1-a\"}\n", false},
      {R"({"n":1.0})", false},
      {R"({"n":-0})", false},
      {R"({"n":1E5})", false},
      {R"({"n":12345678901234567890})", false},  // beyond a double's exact integers
      {R"({"t":"\/"})", false},
      {R"({"t":"\u00e9"})", false},
      {R"({"t":"\u001F"})", false},
      {R"({"t":"\u0008"})", false},
      {R"({"0":1})", false},
      {R"({"a":{"12":1}})", false},
  };
  for (const auto& c : cases) EXPECT_EQ(written_as_the_page_writes(c.text), c.page_writes_it) << c.text;
}

}  // namespace
