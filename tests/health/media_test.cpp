// Line bytes in each medium: escaped, never passed through; RFC 3339 times both ways.
#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <cstdlib>
#include <ctime>
#include <string>

#include "health/csv_rows.h"
#include "media/json_writer.h"
#include "media/text_media.h"
#include "media/time_stamp.h"

namespace {

using namespace zorhealth;

// Checks the text forms that line bytes, times, readings and JSON values take on output, mostly by
// comparing whole strings. One 17-byte sample with quotes, a backslash, markup, control bytes, a
// byte above ASCII and a line end goes through the JSON, HTML and CSV escapers, and again through
// JsonWriter as key and value. Times are formatted and parsed back, so the two directions check
// each other. The TZ variable and the local-time switch outlive a single call, so the tests that
// change them put them back before they end.
const std::string kHostile = std::string("a\"b\\c<d>&'\x01\x02\x7f\xff,\r\n", 17);

TEST(Media, HostileBytesAreEscapedForEachMedium) {
    EXPECT_EQ(JsonString(kHostile),
              "\"a\\\"b\\\\c<d>&'\\u0001\\u0002\\u007F\\u00FF,\\u000D\\u000A\"");
    EXPECT_EQ(HtmlText(kHostile),
              "a&quot;b\\\\c&lt;d&gt;&amp;&#39;\\x01\\x02\\x7f\\xff,\\x0d\\x0a");
    EXPECT_EQ(CsvText(kHostile), "\"a\"\"b\\\\c<d>&'\\x01\\x02\\x7f\\xff,\\x0d\\x0a\"");
    EXPECT_EQ(CsvField("plain"), "plain");
    // CsvField only quotes: the line break stays as raw bytes inside the quotes. CsvText, used
    // above on the hostile sample, turns the same two bytes into \x0d\x0a.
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
    // The cases cover zero, a time with milliseconds and 29 February 2000, a leap day because 2000
    // divides by 400.
    for (Case k :
         {Case{0, "1970-01-01T00:00:00.000Z"}, Case{1798219301123000, "2026-12-25T17:21:41.123Z"},
          Case{951782400000000, "2000-02-29T00:00:00.000Z"}}) {
        EXPECT_EQ(Rfc3339(k.us), k.text);
        // Starting from -1 matters for the epoch case, whose right answer is 0: a parser that
        // returned true without storing a time would otherwise pass.
        int64_t back = -1;
        ASSERT_TRUE(ParseRfc3339(k.text, &back)) << k.text;
        EXPECT_EQ(back, k.us);
    }
    // An offset is subtracted to reach UTC: 18:21:41.5+01:00 is 17:21:41.5Z. The single fraction
    // digit means tenths, so .5 adds 500000 microseconds.
    int64_t t = 0;
    ASSERT_TRUE(ParseRfc3339("2026-12-25T18:21:41.5+01:00", &t));
    EXPECT_EQ(t, 1798219301500000);
    // In order: nothing, no time, no zone, month 13, a point without digits, and a space where the
    // T belongs.
    for (const char* bad : {"", "2026-12-25", "2026-12-25T17:21:41", "2026-13-01T00:00:00Z",
                            "2026-12-25T17:21:41.Z", "2026-12-25 17:21:41Z"}) {
        EXPECT_FALSE(ParseRfc3339(bad, &t)) << bad;
    }
}

// The zone's offset at that instant, summer time and half and three-quarter hours included;
// TZ chooses the zone, so natively only (on Windows the zone is the system's).
TEST(Media, LocalTimeShowsTheZonesOwnOffsetAtThatInstant) {
#if defined(_WIN32)
    GTEST_SKIP() << "the local zone on Windows is the system's, not TZ's";
#else
    struct Case {
        const char* tz;
        int64_t us;
        const char* text;
    };
    constexpr int64_t kWinter = 1798219301123000;  // 2026-12-25T17:21:41.123Z
    // The last microseconds are 999999 so that rounding would show: the expected text ends in
    // .999, cut and not carried into the next second.
    constexpr int64_t kSummer = 1784000000999999;  // 2026-07-14T03:33:20.999999Z
    // In a POSIX zone string the offset counts westward, so "<-10>10" is ten hours behind UTC. The
    // time of -1500 microseconds must round down to -2 ms, giving .998 of the second before the
    // epoch; cutting toward zero would give .999.
    const Case cases[] = {
        {"UTC0", kWinter, "2026-12-25 17:21:41.123+00:00"},
        {"Europe/Paris", kWinter, "2026-12-25 18:21:41.123+01:00"},
        {"Europe/Paris", kSummer, "2026-07-14 05:33:20.999+02:00"},
        {"America/St_Johns", kWinter, "2026-12-25 13:51:41.123-03:30"},
        {"America/St_Johns", kSummer, "2026-07-14 01:03:20.999-02:30"},
        {"Asia/Kathmandu", kWinter, "2026-12-25 23:06:41.123+05:45"},
        {"<-10>10", kSummer, "2026-07-13 17:33:20.999-10:00"},  // a date behind UTC's
        {"UTC0", -1500, "1969-12-31 23:59:59.998+00:00"},
    };
    const char* was = std::getenv("TZ");
    // Copied before the loop, because setenv may invalidate the pointer that getenv returned. An
    // unset TZ is remembered by the null pointer, not by the empty copy.
    const std::string saved = was ? was : "";
    for (const Case& c : cases) {
        SCOPED_TRACE(c.tz);
        setenv("TZ", c.tz, 1);
        // EXPECT and not ASSERT, so that a failing case still reaches the lines below that restore
        // TZ. The loop does not call tzset, so LocalTimeText has to notice the new zone by itself.
        EXPECT_EQ(LocalTimeText(c.us), c.text);
    }
    was ? setenv("TZ", saved.c_str(), 1) : unsetenv("TZ");
    // Brings the C library's zone data back in line with the restored variable for the tests that
    // run later.
    tzset();
#endif
}

// In any zone, the system's included: the text names the same instant, to the millisecond,
// and only the human outputs' choice follows --local-time.
TEST(Media, LocalTimeNamesTheSameInstantAndOnlyWhenChosen) {
    constexpr int64_t kAt = 1798219301123000;
    std::string text = LocalTimeText(kAt);
    // 29 is 10 for the date, 1 for the space, 12 for the time with milliseconds and 6 for the
    // offset. It must hold before index 10, the separator, is overwritten with the T that
    // ParseRfc3339 requires.
    ASSERT_EQ(text.size(), 29u) << text;
    text[10] = 'T';
    int64_t back = 0;
    ASSERT_TRUE(ParseRfc3339(text, &back)) << text;
    EXPECT_EQ(back, kAt);

    EXPECT_EQ(HumanTime(kAt), Rfc3339(kAt));
    ShowLocalTime(true);
    EXPECT_EQ(HumanTime(kAt), LocalTimeText(kAt));
    // The switch keeps its setting between calls, so leaving it on would change HumanTime for
    // later tests in the same process.
    ShowLocalTime(false);
    EXPECT_EQ(HumanTime(kAt), Rfc3339(kAt));
}

// Fields of a CSV row written without quotes around a comma.
size_t Fields(const std::string& row) {
    return static_cast<size_t>(std::count(row.begin(), row.end(), ',')) + 1;
}

// The first reading fails with a comma and a quote in its detail, so that field must be quoted
// with the quote doubled, and its value column stays empty.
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
    // The same reading is turned into a success, so the time, sweep and answer columns must not
    // move. The value column comes from valueText, as value is never set here, and -1.5 gets no
    // apostrophe in front.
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
    // Both rows have unquoted fields without commas, so counting commas is valid here; the header
    // gives 9 commas and 10 fields.
    EXPECT_EQ(Fields(lost), Fields(CsvHeader()));
    EXPECT_EQ(Fields(CsvRow(r)), Fields(CsvHeader()));
}

TEST(JsonWriter, NestsWithCommasOnlyBetweenMembers) {
    JsonWriter w;
    w.Object().Key("a").Array().End().Key("b").Object().End().Key("c").Array();
    // End closes the innermost open object or array, whichever it is. Here the first End closes
    // the object after "e", the next the array holding -2, and the last the array of "c"; the root
    // stays open for "f".
    w.Int(1).Object().Key("d").Null().Key("e").Bool(false).End().Array().Int(-2).End().End();
    w.Key("f").Bool(true).End();
    EXPECT_EQ(w.Text(), R"({"a":[],"b":{},"c":[1,{"d":null,"e":false},[-2]],"f":true})");
}

TEST(JsonWriter, KeysAndStringsAreEscapedToAscii) {
    JsonWriter w;
    w.Object().Key(kHostile).String(kHostile).End();
    // JsonString serves as the reference because its output for this sample is spelled out in full
    // in the first test.
    const std::string s = JsonString(kHostile);
    EXPECT_EQ(w.Text(), "{" + s + ":" + s + "}");
}

TEST(JsonWriter, NumbersHaveOneFormAndNullWhereJsonHasNone) {
    JsonWriter w;
    // Both ends of the 64-bit range, which a detour through double would not keep exactly. The
    // minimum is written as a subtraction because 9223372036854775808 does not fit a signed 64-bit
    // literal.
    w.Array().Int(uint64_t{18446744073709551615u}).Int(int64_t{-9223372036854775807 - 1});
    // Fixed rounds to the given number of places, so 2/3 becomes 0.667. A tiny negative keeps its
    // sign as -0.000, and NaN and infinity become null because JSON has no form for them.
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
        // Each text gets a fresh writer, so the output is that one value alone. Number copies a
        // text only if all of it fits JSON's number grammar; a leading zero, a trailing space or
        // hex turns the whole value into null.
        JsonWriter v;
        v.Number(c.text);
        EXPECT_EQ(v.Text(), c.number ? c.text : "null") << '"' << c.text << '"';
    }
}

}  // namespace
