// The store rules of RTMP destinations 2 to 4 (/mnt/rtmpx.ini) and what the status may show of a URL.
#include "encode/core/rtmp_destinations.h"

#include <gtest/gtest.h>

#include <string>

TEST(RtmpDestinations, LinesOfTheFile)
{
    const std::string longUrl = "rtmp://h/live/" + std::string(250, 'k');
    struct Case {
        const char *what;
        std::string text;
        bool cut;
        const char *url[3];     // per destination; "" none
        const char *problem[3]; // a part of the refusal, or "" for none
        int ignored;
    };
    const Case cases[] = {
        {"empty file", "", false, {"", "", ""}, {"", "", ""}, 0},
        {"one bare line without its end", "rtmp://a/live/x", false, {"rtmp://a/live/x", "", ""}, {"", "", ""}, 0},
        {"quoted, a gap, CRLF", "'rtmp://a/l/x?k=1&y=2'\r\n\nrtmps://c/l/z\n", false,
         {"rtmp://a/l/x?k=1&y=2", "", "rtmps://c/l/z"}, {"", "", ""}, 0},
        {"a blank, a quote, no scheme", "rtmp://a/l/x y\nrtmp://b/l/'x\nhttp://c/l/z\n", false, {"", "", ""},
         {"no blank", "no blank", "must start with"}, 0},
        {"quotes the page would leave out", "'rtmp://a/l/x'\n", false, {"rtmp://a/l/x", "", ""}, {"", "", ""}, 0},
        {"TLS, and schemes that only look like it", "rtmps://a.example.com:443/app/k\nrtmps:/b/l/x\nrtmpts://c/l/z\n",
         false, {"rtmps://a.example.com:443/app/k", "", ""}, {"", "must start with", "must start with"}, 0},
        {"too long", longUrl + "\n", false, {"", "", ""}, {"longer than 255", "", ""}, 0},
        {"a line cut by the read limit", "rtmp://a/l/x\nrtmp://b/l/y", true, {"rtmp://a/l/x", "", ""},
         {"", "longer than 255", ""}, 0},
        {"past destination 4", "rtmp://a/l/1\n\nrtmp://c/l/3\nrtmp://d/l/4\n\nrtmp://e/l/5\n", false,
         {"rtmp://a/l/1", "", "rtmp://c/l/3"}, {"", "", ""}, 2},
    };
    for (const Case &c : cases) {
        RtmpExtraDestinations d = RtmpDestinations_parseExtra(c.text, c.cut);
        for (int i = 0; i < kRtmpExtraDestinations; i++) {
            EXPECT_EQ(d.line[i].url, c.url[i]) << c.what << ", destination " << i + 2;
            if (*c.problem[i] == '\0') {
                EXPECT_EQ(d.line[i].problem, "") << c.what << ", destination " << i + 2;
            } else {
                EXPECT_NE(d.line[i].problem.find(c.problem[i]), std::string::npos)
                    << c.what << ", destination " << i + 2 << ": " << d.line[i].problem;
            }
        }
        EXPECT_EQ(d.ignoredLines, c.ignored) << c.what;
        // What the page stores reads back as the same destinations.
        std::string urls[kRtmpExtraDestinations];
        for (int i = 0; i < kRtmpExtraDestinations; i++) {
            urls[i] = d.line[i].url;
        }
        RtmpExtraDestinations back = RtmpDestinations_parseExtra(RtmpDestinations_formatExtra(urls), false);
        for (int i = 0; i < kRtmpExtraDestinations; i++) {
            EXPECT_EQ(back.line[i].url, urls[i]) << c.what << ", written back, destination " << i + 2;
        }
    }
}

TEST(RtmpDestinations, StatusShowsNoStreamKey)
{
    const char *cases[][2] = {
        {"rtmp://10.0.0.9/live/secretkey", "rtmp://10.0.0.9/live/\u2026"},
        {"rtmp://10.0.0.9:1936/live?key=secret", "rtmp://10.0.0.9:1936/live/\u2026"},
        {"rtmps://user:pass@ingest.example.com/app/a/b", "rtmps://ingest.example.com/app/\u2026"},
        {"rtmp://10.0.0.9/live", "rtmp://10.0.0.9/live"},
        {"rtmp://10.0.0.9", "rtmp://10.0.0.9"},
    };
    for (const auto &c : cases) {
        EXPECT_EQ(RtmpUrl_public(c[0]), c[1]) << c[0];
    }
}
