// Line bytes in each medium: escaped, never passed through; RFC 3339 times both ways.
#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>

#include "health/csv_rows.h"
#include "media/json_writer.h"
#include "media/text_media.h"

namespace {

using namespace zorhealth;

const std::string kHostile = std::string("a\"b\\c<d>&'\x01\x02\x7f\xff,\r\n", 17);

TEST(Media, HostileBytesAreEscapedForEachMedium) {
    EXPECT_EQ(JsonString(kHostile),
              "\"a\\\"b\\\\c<d>&'\\u0001\\u0002\\u007F\\u00FF,\\u000D\\u000A\"");
    EXPECT_EQ(HtmlText(kHostile),
              "a&quot;b\\\\c&lt;d&gt;&amp;&#39;\\x01\\x02\\x7f\\xff,\\x0d\\x0a");
    EXPECT_EQ(CsvText(kHostile), "\"a\"\"b\\\\c<d>&'\\x01\\x02\\x7f\\xff,\\x0d\\x0a\"");
    EXPECT_EQ(CsvField("plain"), "plain");
    EXPECT_EQ(CsvField("two\r\nlines"), "\"two\r\nlines\"");
    // A spreadsheet would run these as formulas.
    EXPECT_EQ(CsvText("=HYPERLINK(1)"), "'=HYPERLINK(1)");
    EXPECT_EQ(CsvText("+1"), "'+1");
}

TEST(Media, Rfc3339RoundTripsInUtc) {
    struct Case {
        int64_t us;
        const char* text;
    };
    for (Case k :
         {Case{0, "1970-01-01T00:00:00.000Z"}, Case{1798219301123000, "2026-12-25T17:21:41.123Z"},
          Case{951782400000000, "2000-02-29T00:00:00.000Z"}}) {
        EXPECT_EQ(Rfc3339(k.us), k.text);
        int64_t back = -1;
        ASSERT_TRUE(ParseRfc3339(k.text, &back)) << k.text;
        EXPECT_EQ(back, k.us);
    }
    int64_t t = 0;
    ASSERT_TRUE(ParseRfc3339("2026-12-25T18:21:41.5+01:00", &t));
    EXPECT_EQ(t, 1798219301500000);
    for (const char* bad : {"", "2026-12-25", "2026-12-25T17:21:41", "2026-13-01T00:00:00Z",
                            "2026-12-25T17:21:41.Z", "2026-12-25 17:21:41Z"}) {
        EXPECT_FALSE(ParseRfc3339(bad, &t)) << bad;
    }
}

// Fields of a CSV row written without quotes around a comma.
size_t Fields(const std::string& row) {
    return static_cast<size_t>(std::count(row.begin(), row.end(), ',')) + 1;
}

TEST(Csv, OneRowPerReadingOrPortChangeWithAHeader) {
    Reading r;
    r.timeUs = 1798219301123000;
    r.sweep = 4;
    r.tag = "151";
    r.result = 1;
    r.rttMs = 33.25;
    r.attempts = 1;
    r.failure = FailureKind::kNotANumber;
    r.detail = "ZORLW: Reply text is not a number: 1,\"2";
    EXPECT_EQ(CsvHeader(), "time,sweep,tag,result,value,rtt_ms,attempts,failure,detail,event\r\n");
    EXPECT_EQ(CsvRow(r),
              "2026-12-25T17:21:41.123Z,4,151,1,,33.250,1,not_a_number,"
              "\"ZORLW: Reply text is not a number: 1,\"\"2\",\r\n");
    r.failure = FailureKind::kNone;
    r.result = 0;
    r.detail.clear();
    r.hasValue = true;
    r.valueText = "-1.5";
    EXPECT_EQ(CsvRow(r), "2026-12-25T17:21:41.123Z,4,151,0,-1.5,33.250,1,,,\r\n");
    // A port change is a row of its own, as wide as the header: its reason in "detail".
    const std::string lost =
        CsvRow(PortChange{r.timeUs, PortEvent::kLost, 0, "port error: ZORLW:Fail to flush"});
    EXPECT_EQ(lost,
              "2026-12-25T17:21:41.123Z,,,,,,,,port error: ZORLW:Fail to flush,port_lost\r\n");
    EXPECT_EQ(Fields(lost), Fields(CsvHeader()));
    EXPECT_EQ(Fields(CsvRow(r)), Fields(CsvHeader()));
}

TEST(JsonWriter, NestsWithCommasOnlyBetweenMembers) {
    JsonWriter w;
    w.Object().Key("a").Array().End().Key("b").Object().End().Key("c").Array();
    w.Int(1).Object().Key("d").Null().Key("e").Bool(false).End().Array().Int(-2).End().End();
    w.Key("f").Bool(true).End();
    EXPECT_EQ(w.Text(), R"({"a":[],"b":{},"c":[1,{"d":null,"e":false},[-2]],"f":true})");
}

TEST(JsonWriter, KeysAndStringsAreEscapedToAscii) {
    JsonWriter w;
    w.Object().Key(kHostile).String(kHostile).End();
    const std::string s = JsonString(kHostile);
    EXPECT_EQ(w.Text(), "{" + s + ":" + s + "}");
}

TEST(JsonWriter, NumbersHaveOneFormAndNullWhereJsonHasNone) {
    JsonWriter w;
    w.Array().Int(uint64_t{18446744073709551615u}).Int(int64_t{-9223372036854775807 - 1});
    w.Fixed(2.0 / 3, 3).Fixed(0.12345, 4).Fixed(-0.0004, 3).Fixed(NAN, 3).Fixed(-INFINITY, 3);
    w.End();
    EXPECT_EQ(w.Text(),
              "[18446744073709551615,-9223372036854775808,0.667,0.1235,-0.000,null,null]");

    struct Case {
        const char* text;
        bool number;
    };
    for (const Case& c : {Case{"0", true},
                          {"-12.5", true},
                          {"1e+10", true},
                          {"2.5E-3", true},
                          {"", false},
                          {"-", false},
                          {"01", false},
                          {"1.", false},
                          {".5", false},
                          {"1e", false},
                          {"inf", false},
                          {"nan", false},
                          {"12 ", false},
                          {"0x1A", false}}) {
        JsonWriter v;
        v.Number(c.text);
        EXPECT_EQ(v.Text(), c.number ? c.text : "null") << '"' << c.text << '"';
    }
}

}  // namespace
