// hls.ini as the encoder and the /hls/ program read it: every value rule in one table, the push URL as
// it may be shown, and the file's three fates (missing: off in silence; bad: one line, off; good: on).
#include "encode/core/hls_settings.h"

#include "tests/core/settings_rules.h"
#include "tests/support/temp_root.h"

#include <gtest/gtest.h>

#include <string>

namespace {

const SettingsCase kCases[] = {
    {"enable=1\n", true, ""},
    {"# comment\r\n\r\nenable=1\r\nsegment=10\r\nsegments=30\r\npublic=1\r\n", true, ""},
    {"enable=1\nsegment=1\nsegments=3\npush_url=https://u:p@ingest.example:8443/live/box1\n", true, ""},
    {"enable=0\npush_url=\n", true, ""},
    {"enable=2\n", false, "enable=2"},
    {"segment=0\n", false, "segment=0"},
    {"segment=11\n", false, "segment=11"},
    {"segment=+2\n", false, "segment=+2"},
    {"segment=1.5\n", false, "segment=1.5"},
    {"segments=2\n", false, "segments=2"},
    {"segments=31\n", false, "segments=31"},
    {"public=yes\n", false, "public=yes"},
    {"push_url=ftp://host/x\n", false, "push_url=ftp://host/x"},
    {"push_url=http://\n", false, "push_url=http://"},
    {"push_url=http:///path\n", false, "push_url=http:///path"},
    {"push_url=http://host/a b\n", false, "push_url=http://host/a b"},
    {"push_url=http://host/a\"b\n", false, "push_url=http://host/a\"b"},
    {"push_url=http://host/a\\b\n", false, "push_url=http://host/a\\b"},
    // A bad URL's refusal still keeps its password back.
    {"push_url=http://u:secret@host/a'b\n", false, "push_url=http://u:***@host/a'b"},
    {"push_url=http://host/\x01\n", false, "push_url=(unprintable)"},
    {"Enable=1\n", false, "Enable=1"},
    {"enable\n", false, "enable="},
};

TEST(HlsSettings, EveryValueRule)
{
    expectValueRules<HlsSettings>(kCases, HlsSettings_parse, HlsSettings_format, HlsSettings_EOK, HlsSettings_EINVAL);
    HlsSettings s;
    std::string why;
    std::string head = "push_url=http://h/";
    EXPECT_EQ(HlsSettings_parse(head + std::string(1024 - 9, 'a') + "\n", s, why), HlsSettings_EOK);
    EXPECT_EQ(HlsSettings_parse(head + std::string(1024 - 8, 'a') + "\n", s, why), HlsSettings_EINVAL);
    EXPECT_EQ(HlsSettings_parse("enable=1\n" + std::string(HLS_SETTINGS_FILE_BYTES, '\n'), s, why),
              HlsSettings_EINVAL);
}

TEST(HlsSettings, ShownUrlHidesOnlyThePassword)
{
    const struct {
        const char *url, *shown;
    } cases[] = {
        {"https://ingest.example/live", "https://ingest.example/live"},
        {"https://user:pa:ss@ingest.example:443/live", "https://user:***@ingest.example:443/live"},
        {"http://a:b@c@host/x", "http://a:***@host/x"},
        {"http://user@host/x", "http://user@host/x"},  // no password to hide
        {"http://host/a:b@c", "http://host/a:b@c"},    // an '@' in the path is no credential
        {"http://u:p@host?x=1", "http://u:***@host?x=1"},
        {"", ""},
    };
    for (const auto &c : cases) {
        EXPECT_EQ(HlsSettings_shownUrl(c.url), c.shown) << c.url;
    }
}

TEST(HlsSettings, MissingIsSilentBadIsOneLine)
{
    TempRoot root;
    HlsSettings s;
    testing::internal::CaptureStdout();
    EXPECT_EQ(HlsSettings_read(s), HlsSettings_EMISSING);
    EXPECT_EQ(testing::internal::GetCapturedStdout(), "");
    EXPECT_FALSE(s.enable);

    root.write("/mnt/hls.ini", "enable=1\nsegments=99\n");
    testing::internal::CaptureStdout();
    EXPECT_EQ(HlsSettings_read(s), HlsSettings_EINVAL);
    EXPECT_EQ(testing::internal::GetCapturedStdout(), "hls.ini: bad segments=99 (not 3..30), hls output off\n");
    EXPECT_FALSE(s.enable);

    root.write("/mnt/hls.ini", "enable=1\npublic=1\n");
    EXPECT_EQ(HlsSettings_read(s), HlsSettings_EOK);
    EXPECT_TRUE(s.enable);
    EXPECT_TRUE(s.open);
    EXPECT_EQ(s.segmentS, 1);
    EXPECT_EQ(s.segments, 6);
}

} // namespace
