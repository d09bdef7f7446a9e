// The settings program run as a CGI in a factory root: the whole response and every store file after
// each request, for each group of actions, and the refusal of values that could run a command.
#include "tests/support/process.h"
#include "tests/support/temp_root.h"
#include "tests/web/cgi_runner.h"
#include "tests/web/page_script.h"

#include <filesystem>
#include <map>
#include <string>
#include <vector>

namespace {

using Files = std::map<std::string, std::string>;

// The settings report of the factory store (Wi-Fi switched off).
const std::string kFactoryReport = "\nip=192.168.1.100\nnetmask=255.255.255.0\ngateway=192.168.1.1\n"
                                   "wifi: disable\n"
                                   "ttl=64\n"
                                   "\nts receive ip=192.168.1.200\nts receive port=1234\n"
                                   "\nRead: detect format\n"
                                   "bitrate=4000000\nframerate=30\nI frame num=30,IDR frame num=30\n"
                                   "H264 Max Delay: 1000ms\n"
                                   "H264 encode select: High Profile\n"
                                   "H264 encode select: High Quality Mode\n"
                                   "H264 encode standard: Level 4.0\n\n"
                                   "ts output: enable, mode: udp \n"
                                   "ts select:main stream\nrtsp/rtmp select:main stream\n"
                                   "tcp stream tag output: disable\n"
                                   "rtsp server and rtmp: disable\n"
                                   "disable video sclaing\n\n"
                                   "audio enable=2\n"
                                   "audio in: 3.5\n"
                                   "3.5 audio volume+:60\n"
                                   "audio sample=44100\naudio bitrate=96000\n\n";

// The values the "Modify:" summary shows, factory unless overridden.
struct Modified {
    std::string ip = "192.168.1.100";
    std::string netmask = "255.255.255.0";
    std::string gateway = "192.168.1.1";
    std::string bitrate = "4000000";
    std::string framerate = "30";
    std::string tz = "192.168.1.200";
    std::string tc = "1234";
    std::string fi = "30";
    std::string ctrlencode = "2";
    std::string audiosample = "44100";
    std::string audiobps = "96000";

    std::string text() const
    {
        return "Modify:\nip=" + ip + "\nnetmask=" + netmask + "\ngateway=" + gateway + "\nbitrate=" + bitrate +
               "\nframerate=" + framerate + "\nts receive ip=" + tz + "\nts receive port=" + tc + "\nI frame num=" + fi +
               "\naudio enable=" + ctrlencode + "\naudio sample=" + audiosample + "\naudio bitrate=" + audiobps + "\n";
    }
};

std::string readCmd(const std::string &line)
{
    return "\nread cmd ok, read len = " + std::to_string(line.size()) + ", cmdbuf = " + line + "\n";
}

// Replaces the one line of `text` that starts with `prefix`.
std::string withLine(std::string text, const std::string &prefix, const std::string &line)
{
    size_t b = text.find("\n" + prefix);
    b = text.compare(0, prefix.size(), prefix) == 0 ? 0 : b + 1;
    size_t e = text.find('\n', b);
    return text.replace(b, e - b, line);
}

class SettingsCgi : public ::testing::Test {
protected:
    TempRoot root{true};
    std::string factoryScript;

    void SetUp() override { factoryScript = root.read("/mnt/autorun.sh"); }

    CgiResponse get(const std::vector<CgiField> &fields)
    {
        return cgiGet(SETTINGS_CGI_BINARY, root.dir(), cgiUrlEncoded(fields));
    }
    CgiResponse post(const std::vector<CgiField> &fields) { return cgiPostUrl(SETTINGS_CGI_BINARY, root.dir(), fields); }
    CgiResponse multipart(const std::vector<CgiField> &fields)
    {
        return cgiPostMultipart(SETTINGS_CGI_BINARY, root.dir(), fields);
    }

    static std::string plain(const std::string &body) { return kTextPlain + body; }
    std::string shellLog() const { return root.exists("/tmp/shell.log") ? root.read("/tmp/shell.log") : ""; }

    // Every file of the root but the shell log and the store's lock (which holds nothing).
    Files files() const
    {
        Files f;
        for (const auto &e : std::filesystem::recursive_directory_iterator(root.dir())) {
            if (e.is_regular_file()) {
                std::string rel = e.path().string().substr(root.dir().size());
                if (rel != "/tmp/shell.log" && rel != "/tmp/store.lock") {
                    f[rel] = root.read(rel);
                }
            }
        }
        return f;
    }

    // The files that differ between two snapshots.
    static std::vector<std::string> changed(const Files &a, const Files &b)
    {
        std::vector<std::string> out;
        for (const auto &[path, content] : b) {
            auto it = a.find(path);
            if (it == a.end() || it->second != content) {
                out.push_back(path);
            }
        }
        for (const auto &[path, content] : a) {
            if (b.find(path) == b.end()) {
                out.push_back(path);
            }
        }
        return out;
    }

    // The factory script with one block line replaced.
    std::string scriptWith(const std::string &prefix, const std::string &line) const
    {
        return withLine(factoryScript, prefix, line);
    }
};

using Paths = std::vector<std::string>;

} // namespace

TEST_F(SettingsCgi, ReportOnlyChangesNothing)
{
    Files before = files();
    CgiResponse r = get({{"name44_submit", "show"}});
    EXPECT_EQ(r.status, 0);
    EXPECT_EQ(r.out, plain(kFactoryReport));
    EXPECT_EQ(changed(before, files()), Paths{});
    EXPECT_EQ(shellLog(), "");
}

TEST_F(SettingsCgi, ScriptActionRewritesTheBlockAndKeepsTheBody)
{
    Files before = files();
    CgiResponse r = post({{"name1_submit", "Set"}, {"ip", "10.0.0.5"}});
    Modified m;
    m.ip = "10.0.0.5";
    EXPECT_EQ(r.out, plain("set ip:10.0.0.5\n" + kFactoryReport + readCmd("ip=10.0.0.5\n") + m.text() + "set ok"));
    std::string first = scriptWith("ip=", "ip=10.0.0.5");
    EXPECT_EQ(root.read("/mnt/autorun.sh"), first);
    EXPECT_EQ(root.read("/mnt/autorun.sh.swp"), factoryScript);
    EXPECT_EQ(changed(before, files()), (Paths{"/mnt/autorun.sh", "/mnt/autorun.sh.swp"}));
    EXPECT_NE(shellLog().find("sync\n"), std::string::npos);

    // The second rewrite keeps the body again and saves the first one.
    r = post({{"name3_submit", "Set"}, {"bitrate", "2500000"}});
    std::string second = withLine(first, "bitrate=", "bitrate=2500000");
    EXPECT_EQ(root.read("/mnt/autorun.sh"), second);
    EXPECT_EQ(root.read("/mnt/autorun.sh.swp"), first);
    size_t body = factoryScript.find("end_of_settings");
    ASSERT_NE(body, std::string::npos);
    EXPECT_EQ(second.substr(second.find("end_of_settings")), factoryScript.substr(body));
    EXPECT_NE(r.out.find("\nip=10.0.0.5\n"), std::string::npos); // the report shows the first change
}

TEST_F(SettingsCgi, EveryScriptKeyLandsInItsLine)
{
    struct Case {
        const char *button, *field, *value, *confirm, *line;
    };
    const Case cases[] = {
        {"vs_width_submit", "vs_width", "1920", "set video scaling width=1920\n", "width=1920"},
        {"vs_height_submit", "vs_height", "1080", "set video scaling height=1080\n", "height=1080"},
        {"rtmpurl_submit", "rtmpurl", "rtmp://10.1.1.1/app/st1", "set url:rtmp://10.1.1.1/app/\u2026, stream key set\n",
         "url=rtmp://10.1.1.1/app/st1"},
        {"name2_submit", "netmask", "255.255.0.0", "set netmask:255.255.0.0\n", "netmask=255.255.0.0"},
        {"name45_submit", "gateway", "10.0.0.1", "set gateway:10.0.0.1\n", "gateway=10.0.0.1"},
        {"name_audio_submit", "audiosample", "48000", "set audiosample:48000\n", "audiosample=48000"},
        {"name_audio2_submit", "audiobitrate", "128000", "set bitrate:128000\n", "audiobps=128000"},
        {"name4_submit", "framerate", "25", "set framerate:25\n", "framerate=25"},
        {"namez_submit", "tz", "239.1.1.1", "set ts receive ip:239.1.1.1\n", "tz=239.1.1.1"},
        {"namec_submit", "tc", "5000", "set ts receive port:5000\n", "tc=5000"},
        {"namei_submit", "fi", "60", "set i frame num:60\n", "fi=60"},
    };
    for (const Case &c : cases) {
        root.write("/mnt/autorun.sh", factoryScript);
        CgiResponse r = post({{c.button, "Set"}, {c.field, c.value}});
        std::string line = c.line;
        EXPECT_EQ(r.out.substr(0, std::string(kTextPlain).size() + std::string(c.confirm).size()), plain(c.confirm));
        EXPECT_EQ(r.out.substr(r.out.size() - 6), "set ok") << c.button;
        std::string key = line.substr(0, line.find('=') + 1);
        EXPECT_EQ(root.read("/mnt/autorun.sh"), scriptWith(key, line)) << c.button;
    }
}

TEST_F(SettingsCgi, UnsafeValuesAreRefusedAndChangeNothing)
{
    using namespace std::string_literals;
    struct Case {
        const char *button, *field;
        std::string value;
        const char *line;
    };
    const Case cases[] = {
        {"name1_submit", "ip", "1.2.3.4;reboot", "refused ip: not an IPv4 address (four numbers 0-255 joined by dots)\n"},
        {"name1_submit", "ip", "1.2.3.4\nreboot", "refused ip: not an IPv4 address (four numbers 0-255 joined by dots)\n"},
        {"namez_submit", "tz", "$(reboot)", "refused tz: not an IPv4 address (four numbers 0-255 joined by dots)\n"},
        {"rtmpurl_submit", "rtmpurl", "rtmp://h/$(touch X)",
         "refused rtmpurl: no blank, quote, backslash, control or non-ASCII character allowed\n"},
        {"rtmpurl_submit", "rtmpurl", "rtmp://h/x';reboot;'",
         "refused rtmpurl: no blank, quote, backslash, control or non-ASCII character allowed\n"},
        {"rtmpurl_submit", "rtmpurl", "http://h/x", "refused rtmpurl: it must start with rtmp:// or rtmps://\n"},
        {"wifi_ip_submit", "wifi_ip", "1.2.3.`reboot`",
         "refused wifi_ip: not an IPv4 address (four numbers 0-255 joined by dots)\n"},
        {"ssid_submit", "ssid", "home\"\npsk=\"x", "refused ssid: no double quote, backslash or control character allowed\n"},
        {"ssid_submit", "ssid", "a\\b", "refused ssid: no double quote, backslash or control character allowed\n"},
        {"passkey_submit", "passkey", "short", "refused passkey: a passphrase is 8 to 63 characters\n"},
        {"passkey_submit", "passkey", "pass\"word1", "refused passkey: printable ASCII only, no double quote or backslash\n"},
        {"passkey_submit", "passkey", "mypassssid=abc",
         "refused passkey: it holds text that would be read back as another setting (such as \"ip=\")\n"},
        {"name3_submit", "bitrate", "4000000;reboot", "refused bitrate: decimal digits only, 1 to 9 of them\n"},
        {"name3_submit", "bitrate", "-5", "refused bitrate: decimal digits only, 1 to 9 of them\n"},
        {"namec_submit", "tc", "70000", "refused tc: a whole number from 1 to 65535\n"},
        {"namei_submit", "fi", "12345678", "refused fi: a whole number from 1 to 9999999\n"},
        {"namei_submit", "fi", "0", "refused fi: a whole number from 1 to 9999999\n"},
        {"vs_width_submit", "vs_width", "1280`reboot`", "refused vs_width: decimal digits only, 1 to 9 of them\n"},
        {"namelr_submit", "lr", "300", "refused lr: a whole number from 0 to 256\n"},
        {"name_volume_submit", "volume", "60;reboot", "refused volume: decimal digits only, 1 to 3 of them\n"},
        {"name_volume_submit", "volume", "120", "refused volume: a whole number from 0 to 119\n"},
        {"mg_xy", "mg_x", "1;reboot", "refused mg_x: decimal digits only, 1 to 5 of them\n"},
        // A value with a NUL in it is refused whole, never stored as what comes before the NUL.
        {"name3_submit", "bitrate", "1\0junk"s, "error len"},
        {"name1_submit", "ip", "10.0.0.5\0"s, "error len"},
        {"mg_xy", "mg_x", "16\0"s, "error len"},
        {"namec_submit", "tc", "\0"s, "error len"},
    };
    root.write("/mnt/wifi/ifwifi", "0\n");
    Files before = files();
    for (const Case &c : cases) {
        CgiResponse r = post({{c.button, "Set"}, {c.field, c.value}});
        EXPECT_EQ(r.out, plain(c.line)) << c.value;
        EXPECT_EQ(changed(before, files()), Paths{}) << c.value;
    }
    // Multipart carries line breaks as they are typed; they are dropped, and the rest is still refused.
    CgiResponse r = multipart({{"name1_submit", "Set"}, {"ip", "1.2.3.4\r\nreboot"}});
    EXPECT_EQ(r.out, plain(cases[0].line));
    EXPECT_EQ(changed(before, files()), Paths{});
    r = multipart({{"name3_submit", "Set"}, {"bitrate", "1\0junk"s}});
    EXPECT_EQ(r.out, plain("error len"));
    EXPECT_EQ(changed(before, files()), Paths{});
    EXPECT_EQ(shellLog(), "");
}

// An ingest URL with a query string is stored in single quotes, and every answer shows it as the
// status does: without its stream key.
TEST_F(SettingsCgi, UrlWithQueryStringIsStoredQuotedAndShownWithoutItsKey)
{
    const std::string typed = "rtmp://127.0.0.1:1935/live/NAME?key=a&x=1";
    const std::string shown = "rtmp://127.0.0.1:1935/live/\u2026, stream key set (\u2026&x=1)";
    CgiResponse r = post({{"rtmpurl_submit", "Set"}, {"rtmpurl", typed}});
    const std::string line = "url='" + typed + "'";
    EXPECT_EQ(r.out, plain("set url:" + shown + "\n" + kFactoryReport + readCmd("url=" + shown + "\n") +
                           Modified().text() + "set ok"));
    EXPECT_EQ(root.read("/mnt/autorun.sh"), scriptWith("url=", line));

    // The page's report reads it back (with RTMP switched on, alone or beside the RTSP server, it shows
    // the URL).
    root.write("/mnt/rtsp.ini", "1\n");
    for (const char *rtmp : {"1\n", "2\n"}) {
        root.write("/mnt/rtsporrtmp.ini", rtmp);
        r = get({{"name44_submit", "show"}});
        EXPECT_NE(r.out.find("rtmp: enable\nrtmp live url: " + shown + "\n"), std::string::npos) << rtmp << r.out;
    }

    // A later rewrite of another key keeps it, and a word holding "end" is a URL like any other.
    post({{"name3_submit", "Set"}, {"bitrate", "2500000"}});
    EXPECT_EQ(root.read("/mnt/autorun.sh"), withLine(scriptWith("url=", line), "bitrate=", "bitrate=2500000"));
    r = post({{"rtmpurl_submit", "Set"}, {"rtmpurl", "rtmp://h/live/weekend"}});
    EXPECT_EQ(r.out.substr(r.out.size() - 6), "set ok");
    EXPECT_NE(root.read("/mnt/autorun.sh").find("\nurl=rtmp://h/live/weekend\nend_of_settings"), std::string::npos);
}

// What the shell would act on is stored, but inert: running the start script runs none of it, and the
// shell's own $url is the typed text.
TEST_F(SettingsCgi, InjectionAttemptsInTheUrlRunNothingAtBoot)
{
    const std::string work = root.path("/tmp/work");
    std::filesystem::create_directories(work);
    for (const char *typed : {"rtmp://h/$(touch${IFS}X)", "rtmp://h/`touch${IFS}X`", "rtmp://h/x;touch${IFS}X",
                              "rtmp://h/x&&touch${IFS}X", "rtmp://h/x|touch${IFS}X", "rtmp://h/x>X", "rtmp://h/x#y",
                              "rtmp://h/~/x${HOME}"}) {
        root.write("/mnt/autorun.sh", factoryScript);
        CgiResponse r = post({{"rtmpurl_submit", "Set"}, {"rtmpurl", typed}});
        ASSERT_EQ(r.out.substr(r.out.size() - 6), "set ok") << typed << r.out;
        std::string script = root.read("/mnt/autorun.sh");
        // The variable block alone, then the value the shell gave $url.
        root.write("/tmp/work/block.sh", script.substr(0, script.find("end_of_settings")) + "printf '%s' \"$url\"\n");
        int status = -1;
        std::string url = runCommand("cd '" + work + "' && sh ./block.sh", &status);
        EXPECT_EQ(status, 0) << typed;
        EXPECT_EQ(url, typed);
        // The whole script, as the boot runs it (the program it starts is replaced by `true`).
        runCommand("cd '" + work + "' && ENCODE_ROOT='" + root.dir() + "' ENCODE_BIN=true sh '" +
                       root.path("/mnt/autorun.sh") + "' >/dev/null 2>&1",
                   &status);
        EXPECT_EQ(status, 0) << typed;
        EXPECT_FALSE(std::filesystem::exists(work + "/X")) << typed;
    }
}

TEST_F(SettingsCgi, ABlockThatWouldLeaveTheWindowIsNotWritten)
{
    Files before = files();
    std::string url = "rtmp://a.rtmp.example.com/live2/" + std::string(60, 'k');
    const std::string shown = "rtmp://a.rtmp.example.com/live2/\u2026, stream key set (\u2026kkkk)";
    CgiResponse r = post({{"rtmpurl_submit", "Set"}, {"rtmpurl", url}});
    EXPECT_EQ(r.out, plain("set url:" + shown + "\n" + kFactoryReport + readCmd("url=" + shown + "\n") +
                           Modified().text() +
                           "the new settings block would not end inside the first 300 bytes of autorun.sh; "
                           "not rewritten\n"));
    EXPECT_EQ(changed(before, files()), Paths{});
}

TEST_F(SettingsCgi, ScriptWithoutEndInItsWindowIsNotRewritten)
{
    std::string noEnd = "ip=1.1.1.1\n" + std::string(400, '#') + "\nend\n";
    root.write("/mnt/autorun.sh", noEnd);
    Files before = files();
    CgiResponse r = post({{"name3_submit", "Set"}, {"bitrate", "100"}});
    EXPECT_NE(r.out.find("\nip=1.1.1.1\n"), std::string::npos);
    const std::string tail = readCmd("bitrate=100\n") +
                             "no \"end\" in the first 300 bytes of autorun.sh, its settings block cannot be told "
                             "from its body; not rewritten\n";
    ASSERT_GT(r.out.size(), tail.size());
    EXPECT_EQ(r.out.substr(r.out.size() - tail.size()), tail);
    EXPECT_EQ(changed(before, files()), Paths{});
}

TEST_F(SettingsCgi, MissingOrOversizeStartScript)
{
    std::filesystem::remove(root.path("/mnt/autorun.sh"));
    CgiResponse r = post({{"name3_submit", "Set"}, {"bitrate", "100"}});
    EXPECT_EQ(r.out, plain("set bitrate:100\nCan't open file autorun.sh"));

    // A script longer than the rewrite reads would lose its tail: it is left alone.
    std::string big = factoryScript + std::string(2000, '#') + "\n";
    root.write("/mnt/autorun.sh", big);
    r = post({{"name3_submit", "Set"}, {"bitrate", "100"}});
    EXPECT_NE(r.out.find("autorun.sh is longer than 2000 bytes; not rewritten\n"), std::string::npos);
    EXPECT_EQ(root.read("/mnt/autorun.sh"), big);
}

TEST_F(SettingsCgi, ColourKeysEditColorIni)
{
    CgiResponse r = post({{"namelr_submit", "Set"}, {"lr", "7"}, {"namebb_submit", "Set"}, {"bb", "200"}});
    EXPECT_EQ(root.read("/mnt/color.ini"), "200 128 128 0 0 7");
    EXPECT_EQ(r.out.substr(0, std::string(kTextPlain).size() + 9), plain("set ok:7\n"));
    EXPECT_NE(r.out.find("set okset ok:200\n"), std::string::npos);
    EXPECT_EQ(root.read("/mnt/autorun.sh"), factoryScript); // the block itself is unchanged
}

TEST_F(SettingsCgi, WifiReportAndRewrites)
{
    root.write("/mnt/wifi/ifwifi", "0\n");
    CgiResponse r = get({{"name44_submit", ""}});
    const std::string wifiOn = "wifi: enable\nssid=\"video\"\nwifi ip=192.168.2.100\n";
    EXPECT_EQ(r.out, plain(withLine(kFactoryReport, "wifi: disable", wifiOn.substr(0, wifiOn.size() - 1))));

    Files before = files();
    r = multipart({{"ssid_submit", "Set"}, {"ssid", "my net"}});
    EXPECT_EQ(r.out, plain("set ssid:my net\ncurrent:\nssid=\"video\", psk set\n"
                           "modify:\nssid=\"my net\", psk set\nset ok"));
    EXPECT_EQ(root.read("/mnt/wifi/wpa.conf"),
              "network={\nssid=\"my net\"\npsk=\"coder\"\nkey_mgmt=WPA-PSK\nproto=WPA WPA2\n}");
    r = multipart({{"passkey_submit", "Set"}, {"passkey", "weekend-pass"}});
    EXPECT_EQ(r.out, plain("passkey: set (\u2026pass)\ncurrent:\nssid=\"my net\", psk set\n"
                           "modify:\nssid=\"my net\", psk set (\u2026pass)\nset ok"));
    // The page sends the field empty when only the other fields change: the stored key stays.
    const std::string keyed = root.read("/mnt/wifi/wpa.conf");
    EXPECT_EQ(post({{"passkey_submit", "Set"}, {"passkey", ""}}).out, plain("passkey kept: the field was empty\n"));
    EXPECT_EQ(root.read("/mnt/wifi/wpa.conf"), keyed);
    r = post({{"wifi_ip_submit", "Set"}, {"wifi_ip", "10.9.8.7"}});
    EXPECT_EQ(r.out, plain("set wifi ip:10.9.8.7\ncurrent:\nwifi ip=192.168.2.100\nmodify:\nwifi ip=10.9.8.7\nset ok"));
    EXPECT_EQ(root.read("/mnt/wifi/wifi_ip.conf"), "ifconfig wlan0 10.9.8.7\n");
    EXPECT_EQ(changed(before, files()), (Paths{"/mnt/wifi/wifi_ip.conf", "/mnt/wifi/wpa.conf"}));

    // A start-script change with Wi-Fi on runs both Wi-Fi rewrites in the report: unchanged files.
    Files mid = files();
    r = post({{"name4_submit", "Set"}, {"framerate", "25"}});
    EXPECT_NE(r.out.find("wifi: enable\ncurrent:\nssid=\"my net\", psk set (\u2026pass)\nmodify:\nssid=\"my net\", "
                         "psk set (\u2026pass)\nset okcurrent:\nwifi ip=10.9.8.7\nmodify:\nwifi ip=10.9.8.7\nset okttl=64\n"),
              std::string::npos);
    EXPECT_EQ(changed(mid, files()), (Paths{"/mnt/autorun.sh", "/mnt/autorun.sh.swp"}));

    std::filesystem::remove(root.path("/mnt/wifi/wpa.conf"));
    r = post({{"ssid_submit", "Set"}, {"ssid", "x"}});
    EXPECT_EQ(r.out, plain("set ssid:x\nCan't open file"));
    root.write("/mnt/wifi/ifwifi", "");
    r = get({{"name44_submit", ""}});
    EXPECT_NE(r.out.find("gateway=192.168.1.1\nerror\nttl=64\n"), std::string::npos);
}

TEST_F(SettingsCgi, CodecRadios)
{
    CgiResponse r = post({{"codec_submit", "Apply"}, {"ctrlaz", "amale"}, {"ctrlez", "amale"}, {"ctrlbz", "female"},
                          {"ctrlcz", "female"}, {"ctrldz", "female"}, {"ifwifi", "male"}, {"audioin", "female"}});
    EXPECT_EQ(r.out, plain("enable ts output, mode: http\nenable wifi\nenable stream tag output\nenable rtmp\n"
                           "H264 encode Main Profile select\nH264 encode High speed mode select\n"
                           "select audio in of hdmi\n"));
    EXPECT_EQ(root.read("/mnt/ts.ini"), "0\n");
    EXPECT_EQ(root.read("/mnt/httpts.ini"), "1\n");
    EXPECT_EQ(root.read("/mnt/rtsp.ini"), "1\n");
    EXPECT_EQ(root.read("/mnt/rtsporrtmp.ini"), "1\n");
    EXPECT_EQ(root.read("/mnt/kavex_encProfileIdc.ini"), "1\n");
    EXPECT_EQ(root.read("/mnt/kavex_encQuality.ini"), "1\n");
    EXPECT_EQ(root.read("/mnt/tcp.ini"), "1\n");
    EXPECT_EQ(root.read("/mnt/wifi/ifwifi"), "0\n");
    EXPECT_EQ(root.read("/mnt/ha.ini"), "1\n");

    // The report reads them back.
    r = get({{"name44_submit", ""}});
    EXPECT_NE(r.out.find("ts output: enable, mode: http \n"), std::string::npos);
    EXPECT_NE(r.out.find("tcp stream tag output: enable\nrtmp: enable\n"
                         "rtmp live url: rtmp://192.168.1.200/live/\u2026, stream key set\n"),
              std::string::npos);
    EXPECT_NE(r.out.find("H264 encode select: Main Profile\nH264 encode select: High Speed Mode\n"), std::string::npos);
    EXPECT_NE(r.out.find("audio in: hdmi\n"), std::string::npos);

    r = post({{"codec_submit", ""}, {"ctrlaz", "female"}, {"ctrlez", "female"}, {"ctrlbz", "amale"}, {"ctrlcz", "x"}});
    EXPECT_EQ(r.out, plain("disable ts output\nenable rtsp server\nH264 encode Baseline Profile select\n"
                           "refused ctrlcz: not one of the offered choices\n"));
    EXPECT_EQ(root.read("/mnt/ts.ini"), "1\n");
    EXPECT_EQ(root.read("/mnt/httpts.ini"), "0\n");
    EXPECT_EQ(root.read("/mnt/rtsporrtmp.ini"), "0\n");
    EXPECT_EQ(root.read("/mnt/kavex_encProfileIdc.ini"), "2\n");
    EXPECT_EQ(root.read("/mnt/kavex_encQuality.ini"), "1\n"); // an unknown radio value is refused

    // Radios without the codec button do nothing.
    Files before = files();
    r = post({{"ctrlaz", "male"}});
    EXPECT_EQ(r.out, plain(""));
    EXPECT_EQ(changed(before, files()), Paths{});

    // On the ra202 board the digital input is SDI.
    root.write("/mnt/ra202.ini", "1");
    r = post({{"codec_submit", ""}, {"audioin", "female"}});
    EXPECT_EQ(r.out, plain("select audio in of sdi\n"));
    r = post({{"codec_submit", ""}, {"audioin", "male"}});
    EXPECT_EQ(r.out, plain("select audio in of 3.5\n"));
    EXPECT_EQ(root.read("/mnt/ha.ini"), "0\n");
}

// The RTSP / RTMP radio stores both switches with each choice, and an unknown value is refused;
// the report says what each stored pair runs.
TEST_F(SettingsCgi, RtspRtmpChoicesStoredAndReported)
{
    const std::string server = "rtsp server: enable\n";
    const std::string rtmp = "rtmp: enable\nrtmp live url: rtmp://192.168.1.200/live/\u2026, stream key set\n";
    const std::string off = "rtsp server and rtmp: disable\n";
    const char *unknown = "refused ctrlez: not one of the offered choices\n";
    struct Step {
        const char *sent; // the ctrlez value; nullptr: the two files are written as below instead
        const char *answer;
        const char *rtsp; // rtsp.ini and rtsporrtmp.ini after the step; nullptr: missing
        const char *rtmp;
        std::string outputs; // the report's lines for them
    };
    const Step steps[] = {
        {"afemale", "enable rtsp server and rtmp\n", "1\n", "2\n", server + rtmp},
        {"AFEMALE", unknown, "1\n", "2\n", server + rtmp},
        {"afemale ", unknown, "1\n", "2\n", server + rtmp},
        {"amale", "enable rtmp\n", "1\n", "1\n", rtmp},
        {"female", "enable rtsp server\n", "1\n", "0\n", server},
        {"male", "disable rtsp server and rtmp\n", "0\n", "0\n", off},
        {"", unknown, "0\n", "0\n", off},
        {nullptr, "", "0\n", "2\n", off},
        {nullptr, "", "1\n", nullptr, server}, // the encoder feeds the server without the file
        {nullptr, "", "1\n", "", server},
        {nullptr, "", "1\n", "x", server},
    };
    for (const Step &s : steps) {
        const std::string what = s.sent != nullptr ? std::string("sent ") + s.sent : std::string("stored ") + s.rtsp;
        if (s.sent != nullptr) {
            Files before = files();
            CgiResponse r = post({{"codec_submit", "Apply"}, {"ctrlez", s.sent}});
            EXPECT_EQ(r.out, plain(s.answer)) << what;
            if (s.answer == unknown) {
                EXPECT_EQ(changed(before, files()), Paths{}) << what;
            }
        } else {
            root.write("/mnt/rtsp.ini", s.rtsp);
            if (s.rtmp != nullptr) {
                root.write("/mnt/rtsporrtmp.ini", s.rtmp);
            } else {
                std::filesystem::remove(root.path("/mnt/rtsporrtmp.ini"));
            }
        }
        EXPECT_EQ(root.read("/mnt/rtsp.ini"), s.rtsp) << what;
        EXPECT_EQ(root.exists("/mnt/rtsporrtmp.ini") ? root.read("/mnt/rtsporrtmp.ini") : "<missing>",
                  s.rtmp != nullptr ? s.rtmp : "<missing>")
            << what;
        CgiResponse r = get({{"name44_submit", "show"}});
        EXPECT_EQ(r.out, plain(withLine(kFactoryReport, off, s.outputs.substr(0, s.outputs.size() - 1)))) << what;
    }
}

TEST_F(SettingsCgi, CaptureModeAndAutoRebootRadios)
{
    CgiResponse r = post({{"codec_submit", ""}, {"ctrlau", "female"}, {"ctrlax", "female"}});
    const std::string detect = "\nRead: detect format\n";
    EXPECT_EQ(r.out, plain(detect + "\nSet: fix format capture\n" + "\nRead: fix format capture\nSet format: "
                           "1280x720,60HZ\n\n\nSet: sdk control(default)\n"));
    EXPECT_EQ(root.read("/mnt/format.ini"), "1 25");
    EXPECT_EQ(root.read("/mnt/qiehuan"), "0\n");
    r = post({{"codec_submit", ""}, {"ctrlax", "male"}});
    EXPECT_EQ(root.read("/mnt/qiehuan"), "1\n");

    // With a selectable input the report names it and, in detect mode, the auto-reboot choice.
    root.write("/mnt/ra101.ini", "2");
    root.write("/tmp/format.ini", "1280 720\n");
    r = post({{"codec_submit", ""}, {"ctrlau", "male"}});
    EXPECT_EQ(r.out, plain("\n>>>>>>HDMI input\nRead: fix format capture\nSet format: 1280x720,60HZ\n\n"
                           "\nSet: detect capture\n"));
    r = get({{"name44_submit", ""}});
    EXPECT_NE(r.out.find("\n>>>>>>HDMI input\nRead: detect format\nautodetect: auto reboot\nFormat: 1280x720,60HZ\n\n"
                         "bitrate="),
              std::string::npos);
    std::filesystem::remove(root.path("/mnt/ra101.ini"));
    r = get({{"name44_submit", ""}});
    EXPECT_NE(r.out.find("\nRead: detect format\ndetect format:1280x720\n\nbitrate="), std::string::npos);

    // Without format.ini the report says so and the mode is not written on its own.
    std::filesystem::remove(root.path("/mnt/format.ini"));
    r = post({{"codec_submit", ""}, {"ctrlau", "female"}});
    EXPECT_EQ(r.out, plain("error open color config file\r"));
    EXPECT_FALSE(root.exists("/mnt/format.ini"));
}

TEST_F(SettingsCgi, CodecTemplateRestoresTheFactorySettings)
{
    root.write("/mnt/ts.ini", "1\n");
    post({{"name1_submit", ""}, {"ip", "10.0.0.9"}});
    CgiResponse r = post({{"codec_submit", ""}, {"ctrlts", "female"}, {"selvs", "male"}});
    std::string mp3 = root.read("/mnt/autorun.sh.h264.mp3.org");
    EXPECT_EQ(root.read("/mnt/ts.ini"), root.read("/mnt/dfc/ts.ini"));
    // The template, then the scaling radio's rewrite on top of it.
    EXPECT_EQ(root.read("/mnt/autorun.sh"), withLine(mp3, "ctrlcodec=", "ctrlcodec=1"));
    EXPECT_EQ(root.read("/mnt/autorun.sh.swp"), mp3);
    EXPECT_EQ(r.out.substr(0, std::string(kTextPlain).size() + 32), plain("h264 and mp3)\nset video scaling\n"));
    EXPECT_NE(r.out.find("set ok"), std::string::npos);
    r = get({{"name44_submit", ""}});
    EXPECT_NE(r.out.find("enable video sclaing\nvideo sclaing width=1280\nvideo sclaing height=720\n\n"), std::string::npos);

    // Without the template nothing is copied and no factory setting is restored.
    std::filesystem::remove(root.path("/mnt/autorun.sh.h264.aac.org"));
    root.write("/mnt/ts.ini", "1\n");
    Files before = files();
    r = post({{"codec_submit", ""}, {"ctrlts", "male"}});
    EXPECT_EQ(r.out, plain("Can't copy the start script template; nothing changed\n"));
    EXPECT_EQ(changed(before, files()), Paths{});
}

TEST_F(SettingsCgi, MaskAndRegion)
{
    CgiResponse r = post({{"mg_xy", ""}, {"mg_x", "100"}});
    EXPECT_EQ(r.out, plain("set x=100,y=\n"));
    EXPECT_EQ(root.read("/mnt/m.ini"), "0 112 16 160 96 0 16 16 160 96");
    r = post({{"mg_a_submit", ""}, {"mg_a", "female"}, {"gx_a_submit", ""}, {"gx_a", "female"}, {"gx_wh", ""},
              {"gx_w", "16"}, {"gx_h", "0"}, {"mg_gx", ""}});
    // The show comes first in the handler's order, so it still sees the old switches.
    EXPECT_EQ(r.out, plain("mg disable\ngx disable\nmg x=112\nmg y=16\n\nmg width=160\n mg height=96\n\n"
                           "gx x=16\ngx y=16\n\ngx width=160\n gx height=96\n"
                           "mg enable\ngx enable\nset w=16,h=0\n"));
    EXPECT_EQ(root.read("/mnt/m.ini"), "1 112 16 160 96 1 16 16 32 16");
    r = post({{"mg_wh", ""}, {"mg_w", ""}, {"mg_h", "5"}});
    EXPECT_EQ(r.out, plain("input empty"));
    r = post({{"mg_wh", ""}, {"mg_w", std::string(1500, '1')}});
    EXPECT_EQ(r.out, plain("error len"));
    std::filesystem::remove(root.path("/mnt/m.ini"));
    r = post({{"mg_xy", ""}, {"mg_x", "1"}, {"mg_y", "2"}});
    EXPECT_EQ(r.out, plain("Can't open file /mnt/m.ini\n"));
    EXPECT_FALSE(root.exists("/mnt/m.ini"));
}

TEST_F(SettingsCgi, Subtitle)
{
    CgiResponse r = post({{"sub_submit", ""}, {"sub_text", "A B"}});
    EXPECT_EQ(r.out, plain("set sub:A B\nset ok\n"));
    EXPECT_EQ(root.read("/mnt/zk.ini"), "0 32 32 \xA3\xC1\xA3\xA0\xA3\xC2");
    r = multipart({{"sub_a_submit", ""}, {"sub_a", "female"}, {"sub_z_submit", ""}, {"sub_z", "female"},
                   {"s_x_submit", ""}, {"s_x", "64"}, {"s_y_submit", ""}, {"s_y", "100"}, {"sub_v", ""}});
    EXPECT_EQ(r.out, plain("subtitle enable\nset ok\nchoose the big font \nset x:64\nset ok\nset y:100\nset ok\n"
                           "subtitle:enable\nfont:big\nx:64\ny:100\nsubtitle value:\xEF\xBC\xA1 \xEF\xBC\xA2\n"));
    EXPECT_EQ(root.read("/mnt/zk.ini"), "1 64 100 \xA3\xC1\xA3\xA0\xA3\xC2");
    EXPECT_EQ(root.read("/mnt/zhiti.ini"), "0");

    // 中文 in GB2312; a text GB2312 cannot hold is not stored.
    r = post({{"sub_submit", ""}, {"sub_text", "\xE4\xB8\xAD\xE6\x96\x87"}});
    EXPECT_EQ(root.read("/mnt/zk.ini"), "1 64 100 \xD6\xD0\xCE\xC4");
    r = post({{"sub_submit", ""}, {"sub_text", "\xF0\x9F\x98\x80"}});
    EXPECT_EQ(r.out, plain("erro=-1\n"));
    EXPECT_EQ(root.read("/mnt/zk.ini"), "1 64 100 \xD6\xD0\xCE\xC4");
    r = post({{"sub_submit", ""}, {"sub_text", std::string(200, 'x')}});
    EXPECT_EQ(r.out, plain("refused sub_text: too long for /mnt/zk.ini\n"));
    r = post({{"sub_submit", ""}, {"sub_text", ""}, {"sub_z_submit", ""}, {"sub_z", "male"}});
    EXPECT_EQ(r.out, plain("choose the small font\ninput empty"));
    EXPECT_EQ(root.read("/mnt/zhiti.ini"), "1");
}

TEST_F(SettingsCgi, MacAddress)
{
    CgiResponse r = post({{"mac_submit", ""}, {"mac", "02:1A:2b:3C:4d:5E"}});
    EXPECT_EQ(r.out, plain("set mac=02:1A:2b:3C:4d:5E\nmac check pass...set ok"));
    EXPECT_EQ(root.read("/mnt/mac.sh"), "ifconfig eth0 hw ether 02:1A:2b:3C:4d:5E\n");
    Files before = files();
    r = post({{"mac_submit", ""}, {"mac", "02:1A:2b:3C:4d:5G"}});
    EXPECT_EQ(r.out, plain("set mac=02:1A:2b:3C:4d:5G\nset failed, please check your typed mac address and try again!"));
    r = post({{"mac_submit", ""}, {"mac", "02:1A:2b:3C:4d:5"}});
    EXPECT_EQ(r.out, plain("set mac=02:1A:2b:3C:4d:5\nmac's length is illegalset failed, please check your typed mac "
                           "address and try again!"));
    r = post({{"mac_submit", ""}, {"mac", "021A:2b:3C:4d:5E:0"}});
    EXPECT_NE(r.out.find("set failed"), std::string::npos);
    r = post({{"mac_submit", ""}, {"mac", "02:1A:2b;reboot;:"}});
    EXPECT_NE(r.out.find("set failed"), std::string::npos);
    EXPECT_EQ(changed(before, files()), Paths{});
}

TEST_F(SettingsCgi, RawTextsLevelAndMaximumDelay)
{
    CgiResponse r = post({{"ttl_submit", ""}, {"ttl", "32"}, {"nameidr_submit", ""}, {"idr", "90"}});
    EXPECT_EQ(r.out, plain("set ttl:32\nset idr frame num:90\n"));
    EXPECT_EQ(root.read("/mnt/ttl.ini"), "32");
    EXPECT_EQ(root.read("/mnt/idr.ini"), "90");

    r = post({{"encst_submit", ""}, {"menu_encst", "31"}});
    EXPECT_EQ(r.out, plain("H264 encode standard: Level 3.1\n\nset ok"));
    EXPECT_EQ(root.read("/mnt/kavex_encLevel.ini"), "31\n");
    // A level the list does not hold is refused, never stored as the list's first.
    r = post({{"encst_submit", ""}, {"menu_encst", "77"}});
    EXPECT_EQ(r.out, plain("refused menu_encst: not one of the offered choices\n"));
    EXPECT_EQ(root.read("/mnt/kavex_encLevel.ini"), "31\n");
    r = post({{"encst_submit", ""}, {"menu_encst", "9"}});
    EXPECT_EQ(r.out, plain("H264 encode standard: Level 1.b\n\nset ok"));

    r = post({{"cvbr_submit", ""}, {"cvbr", "300"}});
    EXPECT_EQ(r.out, plain("set :300\nset H264 Max Delay: 30000ms\nset ok\n"));
    EXPECT_EQ(root.read("/mnt/kavex_maxdelay.ini"), "300\n");
    for (const char *bad : {"301", "0", "12abc"}) {
        r = post({{"cvbr_submit", ""}, {"cvbr", bad}});
        EXPECT_EQ(r.out, plain(std::string("set :") + bad + "\nThe value is invalid or out of range."));
    }
    EXPECT_EQ(root.read("/mnt/kavex_maxdelay.ini"), "300\n");

    r = get({{"name44_submit", ""}});
    EXPECT_NE(r.out.find("ttl=32\n"), std::string::npos);
    EXPECT_NE(r.out.find("I frame num=30,IDR frame num=90\nH264 Max Delay: 30000ms\n"), std::string::npos);
    EXPECT_NE(r.out.find("H264 encode standard: Level 1.b\n\n"), std::string::npos);

    // A store file that cannot be created ends the request there.
    std::filesystem::remove(root.path("/mnt/ttl.ini"));
    std::filesystem::create_directory(root.path("/mnt/ttl.ini"));
    r = post({{"ttl_submit", ""}, {"ttl", "1"}, {"name5_submit", ""}});
    EXPECT_EQ(r.out, plain("Can't open file"));
    EXPECT_EQ(shellLog().find("reboot"), std::string::npos);
}

TEST_F(SettingsCgi, FormatAndInputSelects)
{
    CgiResponse r = post({{"name29_submit", ""}, {"menu_set_vga_mode", "36"}});
    EXPECT_EQ(r.out, plain("36\n\nRead: detect format\nFormat: 720P,50HZ,PAL\n\n"));
    EXPECT_EQ(root.read("/mnt/format.ini"), "0 36");
    for (const char *unknown : {"30", "", "36 "}) {
        r = post({{"name29_submit", ""}, {"menu_set_vga_mode", unknown}, {"name129_submit", ""},
                  {"menu_set_signal_mode", unknown}});
        EXPECT_EQ(r.out, plain("refused menu_set_vga_mode: not one of the offered choices\n"
                               "refused menu_set_signal_mode: not one of the offered choices\n"))
            << unknown;
        EXPECT_EQ(root.read("/mnt/format.ini"), "0 36") << unknown;
        EXPECT_EQ(root.exists("/mnt/ra101.ini"), false) << unknown;
    }
    // Without the select its button has nothing to apply.
    r = post({{"name29_submit", ""}, {"name129_submit", ""}, {"encst_submit", ""}});
    EXPECT_EQ(r.out, plain(""));
    r = post({{"name29_submit", ""}, {"menu_set_vga_mode", "1"}});
    EXPECT_EQ(root.read("/mnt/format.ini"), "0 1");

    r = post({{"name129_submit", ""}, {"menu_set_signal_mode", "3"}});
    EXPECT_EQ(r.out, plain("set signal format:3\n\nRead: detect format\nset_signal_mode=3\nset vga format=1 ok\n"));
    EXPECT_EQ(root.read("/mnt/ra101.ini"), "3");
    r = get({{"name44_submit", ""}});
    EXPECT_NE(r.out.find("\n>>>>>>BNC input\nRead: detect format\nautodetect: sdk control\nFormat: VGA,640x480,60HZ\n\n"),
              std::string::npos);
    // On the ra202 board the input name is left out.
    root.write("/mnt/ra202.ini", "1");
    r = get({{"name44_submit", ""}});
    EXPECT_NE(r.out.find("\n\nRead: detect format\nautodetect: sdk control\nFormat: VGA,640x480,60HZ\n\n"),
              std::string::npos);
    EXPECT_EQ(r.out.find("BNC"), std::string::npos);
}

TEST_F(SettingsCgi, VolumeEditsTheMixerState)
{
    std::string state = root.read("/mnt/asound.state");
    CgiResponse r = post({{"name_volume_submit", ""}, {"volume", "100"}});
    EXPECT_EQ(r.out, plain("set volume:100\n"));
    std::string now = root.read("/mnt/asound.state");
    EXPECT_EQ(now.size(), state.size() + 2);
    EXPECT_NE(now.find("\t\tvalue.0 100\n\t\tvalue.1 100\n"), std::string::npos);
    r = get({{"name44_submit", ""}});
    EXPECT_NE(r.out.find("3.5 audio volume+:100\n"), std::string::npos);
    std::filesystem::remove(root.path("/mnt/asound.state"));
    r = post({{"name_volume_submit", ""}, {"volume", "5"}});
    EXPECT_EQ(r.out, plain("Can't open file /mnt/asound.state\n"));
    EXPECT_FALSE(root.exists("/mnt/asound.state"));
}

TEST_F(SettingsCgi, RebootIsRequestedLast)
{
    CgiResponse r = post({{"name5_submit", ""}, {"ttl_submit", ""}, {"ttl", "5"}});
    EXPECT_EQ(r.out, plain("set ttl:5\nreboot now\n"));
    std::string log = shellLog();
    EXPECT_EQ(log.substr(log.size() - 7), "reboot\n");
}

TEST_F(SettingsCgi, ActionsRunInTheHandlersOrder)
{
    // Sent in reverse order, applied in the fixed order: mask show, width, ip, ttl.
    CgiResponse r = post({{"ttl_submit", ""}, {"ttl", "9"}, {"name1_submit", ""}, {"ip", "10.0.0.2"},
                          {"vs_width_submit", ""}, {"vs_width", "640"}, {"mg_gx", ""}});
    size_t mask = r.out.find("mg disable\n");
    size_t width = r.out.find("set video scaling width=640\n");
    size_t ip = r.out.find("set ip:10.0.0.2\n");
    size_t ttl = r.out.find("set ttl:9\n");
    ASSERT_NE(mask, std::string::npos);
    ASSERT_NE(width, std::string::npos);
    ASSERT_NE(ip, std::string::npos);
    ASSERT_NE(ttl, std::string::npos);
    EXPECT_LT(mask, width);
    EXPECT_LT(width, ip);
    EXPECT_LT(ip, ttl);
    std::string script = withLine(withLine(factoryScript, "width=", "width=640"), "ip=", "ip=10.0.0.2");
    EXPECT_EQ(root.read("/mnt/autorun.sh"), script);
    EXPECT_EQ(root.read("/mnt/autorun.sh.swp"), withLine(factoryScript, "width=", "width=640"));
}

TEST_F(SettingsCgi, TextRuleMessages)
{
    CgiResponse r = post({{"name1_submit", ""}, {"ip", ""}, {"name3_submit", ""}, {"bitrate", std::string(1100, '1')},
                          {"name4_submit", ""}});
    EXPECT_EQ(r.out, plain("input emptyerror len"));
    EXPECT_EQ(root.read("/mnt/autorun.sh"), factoryScript);
}

// The page's answer panel on this program's real answers: every way it refuses or fails to store a
// change must head the panel "refused", and no report or confirmation may.
TEST_F(SettingsCgi, AnswerPanelTellsChangesFromRefusals)
{
    if (!pageScriptRunnable()) {
        GTEST_SKIP() << "node is not installed";
    }
    auto expect = [this](const std::vector<CgiField> &form, const std::string &outcome) {
        CgiResponse r = post(form);
        EXPECT_EQ(panelOutcome(r), outcome) << r.out;
    };
    root.write("/mnt/wifi/ifwifi", "0\n"); // the report then holds the Wi-Fi settings as well
    for (const std::vector<CgiField> &form : std::vector<std::vector<CgiField>>{
             {{"name44_submit", "show"}},
             {{"name1_submit", "Set"}, {"ip", "10.0.0.5"}},
             {{"ssid_submit", "Set"}, {"ssid", "my net"}},
             {{"codec_submit", ""}, {"ctrlaz", "amale"}, {"ctrlbz", "female"}, {"audioin", "female"}},
             {{"codec_submit", ""}, {"ctrlau", "female"}, {"ctrlax", "female"}},
             {{"mg_gx", ""}, {"mg_xy", ""}, {"mg_x", "100"}},
             {{"sub_submit", ""}, {"sub_text", "A B"}, {"sub_v", ""}},
             {{"mac_submit", ""}, {"mac", "02:1A:2b:3C:4d:5E"}},
             {{"name29_submit", ""}, {"menu_set_vga_mode", "36"}},
             {{"name129_submit", ""}, {"menu_set_signal_mode", "3"}},
             {{"encst_submit", ""}, {"menu_encst", "31"}},
             {{"cvbr_submit", ""}, {"cvbr", "300"}},
             {{"name_volume_submit", ""}, {"volume", "100"}},
             {{"name5_submit", ""}},
         }) {
        expect(form, "done");
    }
    expect({{"ctrlaz", "male"}}, "empty");

    for (const std::vector<CgiField> &form : std::vector<std::vector<CgiField>>{
             {{"mg_wh", ""}, {"mg_w", ""}, {"mg_h", "5"}},
             {{"mg_wh", ""}, {"mg_w", std::string(1500, '1')}},
             {{"name1_submit", "Set"}, {"ip", "1.2.3.4;reboot"}},
             {{"passkey_submit", "Set"}, {"passkey", "short"}},
             {{"mac_submit", ""}, {"mac", "02:1A:2b:3C:4d:5"}},
             {{"mac_submit", ""}, {"mac", "02:1A:2b:3C:4d:5G"}},
             {{"cvbr_submit", ""}, {"cvbr", "301"}},
             {{"sub_submit", ""}, {"sub_text", "\xF0\x9F\x98\x80"}},
             {{"sub_submit", ""}, {"sub_text", std::string(200, 'x')}},
             {{"rtmpurl_submit", "Set"}, {"rtmpurl", "rtmp://a.rtmp.example.com/live2/" + std::string(60, 'k')}},
             {{"codec_submit", ""}, {"ctrlcz", "x"}},
             {{"encst_submit", ""}, {"menu_encst", "77"}},
             // One refusal among changes still heads the whole answer.
             {{"ttl_submit", ""}, {"ttl", "5"}, {"mg_wh", ""}, {"mg_w", ""}},
         }) {
        expect(form, "refused");
    }

    // Store files that are missing, damaged or cannot be written, one at a time.
    root.write("/mnt/wifi/ifwifi", "");
    expect({{"name44_submit", ""}}, "refused");
    root.write("/mnt/wifi/ifwifi", "1\n");
    root.write("/mnt/autorun.sh", factoryScript + std::string(2000, '#') + "\n");
    expect({{"name3_submit", "Set"}, {"bitrate", "100"}}, "refused");
    std::filesystem::remove(root.path("/mnt/autorun.sh"));
    expect({{"name3_submit", "Set"}, {"bitrate", "100"}}, "refused");
    std::filesystem::remove(root.path("/mnt/autorun.sh.h264.aac.org"));
    expect({{"codec_submit", ""}, {"ctrlts", "male"}}, "refused");
    std::filesystem::remove(root.path("/mnt/m.ini"));
    expect({{"mg_xy", ""}, {"mg_x", "1"}, {"mg_y", "2"}}, "refused");
    root.write("/mnt/asound.state", "state.other {\n}\n");
    expect({{"name_volume_submit", ""}, {"volume", "5"}}, "refused");
    std::filesystem::remove(root.path("/mnt/asound.state"));
    expect({{"name_volume_submit", ""}, {"volume", "5"}}, "refused");
    for (const char *file : {"/mnt/kavex_maxdelay.ini", "/mnt/ttl.ini"}) {
        std::filesystem::remove(root.path(file));
        std::filesystem::create_directory(root.path(file));
    }
    expect({{"cvbr_submit", ""}, {"cvbr", "5"}}, "refused");
    expect({{"ttl_submit", ""}, {"ttl", "1"}}, "refused");
    std::filesystem::remove(root.path("/mnt/format.ini"));
    expect({{"codec_submit", ""}, {"ctrlau", "female"}}, "refused");
}

// Destinations 2 to 4 are the lines of rtmpx.ini: set, changed and removed by number, the whole file
// written each time with the one before kept as .swp, a removed line's number kept while a later one
// is set; the settings report lists them, without their stream keys.
TEST_F(SettingsCgi, RtmpDestinationLines)
{
    const std::string keyed = "rtmp://a/live/k?x=1&y=2";
    auto shown = [](const std::string &app) { return app + "/\u2026, stream key set"; };
    struct Step {
        std::vector<CgiField> form;
        std::string answer;
        std::string file;
    };
    const Step steps[] = {
        {{{"rtmpx3_submit", "Set"}, {"rtmpx3", "rtmp://b/live/two"}},
         "set rtmp destination 3:" + shown("rtmp://b/live") + "\n", "\nrtmp://b/live/two\n"},
        {{{"rtmpx2_submit", "Set"}, {"rtmpx2", keyed}}, "set rtmp destination 2:" + shown("rtmp://a/live") + "\n",
         "'" + keyed + "'\nrtmp://b/live/two\n"},
        {{{"rtmpx4_submit", "Set"}, {"rtmpx4", "rtmps://d/app/four"}},
         "set rtmp destination 4:" + shown("rtmps://d/app") + "\n", "'" + keyed + "'\nrtmp://b/live/two\nrtmps://d/app/four\n"},
        {{{"rtmpx3_submit", "Set"}, {"rtmpx3", "rtmp://c/live/three"}},
         "set rtmp destination 3:" + shown("rtmp://c/live") + "\n",
         "'" + keyed + "'\nrtmp://c/live/three\nrtmps://d/app/four\n"},
        {{{"rtmpx3_remove", "Remove"}}, "removed rtmp destination 3\n", "'" + keyed + "'\n\nrtmps://d/app/four\n"},
        {{{"rtmpx4_remove", "Remove"}}, "removed rtmp destination 4\n", "'" + keyed + "'\n"},
    };
    for (const Step &s : steps) {
        std::string before = root.read("/mnt/rtmpx.ini");
        CgiResponse r = post(s.form);
        EXPECT_EQ(r.out, plain(s.answer));
        EXPECT_EQ(root.read("/mnt/rtmpx.ini"), s.file) << s.answer;
        EXPECT_EQ(root.read("/mnt/rtmpx.ini.swp"), before) << s.answer;
    }
    root.write("/mnt/rtsp.ini", "1\n");
    post({{"rtmpx4_submit", "Set"}, {"rtmpx4", "rtmp://d/live/4"}});
    for (const char *rtmp : {"1\n", "2\n"}) { // RTMP alone, and beside the RTSP server
        root.write("/mnt/rtsporrtmp.ini", rtmp);
        CgiResponse r = get({{"name44_submit", "show"}});
        EXPECT_NE(r.out.find("rtmp live url: " + shown("rtmp://192.168.1.200/live") + "\nrtmp live url 2: " +
                             shown("rtmp://a/live") + "\nrtmp live url 4: " + shown("rtmp://d/live") + "\n"),
                  std::string::npos)
            << rtmp << r.out;
    }
    EXPECT_EQ(shellLog().find("rtmp://"), std::string::npos);
}

TEST_F(SettingsCgi, RtmpDestinationRefusalsChangeNothing)
{
    root.write("/mnt/rtmpx.ini", "rtmp://a/live/one\n");
    const char *kChars = "refused rtmpx3: no blank, quote, backslash, control or non-ASCII character allowed\n";
    const char *kMarker = "refused rtmpx3: \"/\u2026\" stands for the stored stream key and may only follow "
                          "rtmp://host/application\n";
    const struct {
        std::string typed;
        std::string line;
    } cases[] = {
        {"rtmp://h/x';reboot;'", kChars},
        {"rtmp://h/x y", kChars},
        {"rtmp://h/x\"y", kChars},
        {"rtmp://h/x\ty", kChars},
        {"http://h/x", "refused rtmpx3: it must start with rtmp:// or rtmps://\n"},
        {"rtmp://h/" + std::string(260, 'k'), "refused rtmpx3: longer than 255 characters as stored\n"},
        {"", "input empty"},
        // The page's "/…" stands for a stored key: there must be one, and only a host and an
        // application may stand before it.
        {"rtmp://h/live/\u2026", "refused rtmpx3: no stream key is stored here to keep; type the whole URL\n"},
        {"rtmp://h/\u2026", kMarker},
        {"rtmp://h\u2026", kChars},
        {"rtmp://u:p@h/live/\u2026", kMarker},
        {"rtmp://h/live/x/\u2026", kMarker},
        {"rtmp://h/live?k=1/\u2026", kMarker},
        {"rtmp://h/live/\u2026x", kChars},
        {"rtmps://h/\u2026", kMarker},
        {"rtmps://u:p@h:443/live/\u2026", kMarker},
        {"rtmps://h:443/live/\u2026", "refused rtmpx3: no stream key is stored here to keep; type the whole URL\n"},
    };
    Files before = files();
    for (const auto &c : cases) {
        CgiResponse r = post({{"rtmpx3_submit", "Set"}, {"rtmpx3", c.typed}});
        EXPECT_EQ(r.out, plain(c.line)) << c.typed;
        EXPECT_EQ(changed(before, files()), Paths{}) << c.typed;
    }
    // A line break typed into the field is dropped; the rest is still judged.
    CgiResponse r = multipart({{"rtmpx3_submit", "Set"}, {"rtmpx3", "rtmp://h/x\r\nrtmp://evil/x y"}});
    EXPECT_EQ(r.out, plain(kChars));
    EXPECT_EQ(changed(before, files()), Paths{});
}

// A URL sent back as the page shows it ("/…" for the stream key) keeps the stored key, with the host
// and application as sent; the user part, hidden like the key, stays too. A URL typed whole replaces
// the stored one, key and all. The same at destination 1 (the start script) and 2 (rtmpx.ini).
TEST_F(SettingsCgi, HiddenStreamKeyIsKept)
{
    const std::string key = "Wq7Zk2Lp9Xv4";
    struct Case {
        std::string stored; // typed whole first
        std::string sent;
        std::string kept; // as stored: bare, or in single quotes
    };
    const Case cases[] = {
        {"rtmp://a/live/" + key, "rtmp://a/live/\u2026", "rtmp://a/live/" + key},
        {"rtmp://a/live/" + key, "rtmp://b:1936/app2/\u2026", "rtmp://b:1936/app2/" + key},
        // Moving a destination to TLS keeps its key.
        {"rtmp://a/live/" + key, "rtmps://a:443/live/\u2026", "rtmps://a:443/live/" + key},
        {"rtmp://a/live/" + key, "rtmp://a/live", "rtmp://a/live"},
        {"rtmp://a/live/" + key, "rtmp://a/live/new-key", "rtmp://a/live/new-key"},
        {"rtmp://a/live?key=" + key + "&x=1", "rtmp://c/other/\u2026", "'rtmp://c/other?key=" + key + "&x=1'"},
        {"rtmps://user:Zp4Tr8@a/live/k/" + key, "rtmps://a/live/\u2026", "rtmps://user:Zp4Tr8@a/live/k/" + key},
        {"rtmps://user:Zp4Tr8@a/live/" + key, "rtmps://b/live/\u2026", "rtmps://user:Zp4Tr8@b/live/" + key},
        {"rtmps://user:Zp4Tr8@a/live", "rtmps://a/live", "rtmps://user:Zp4Tr8@a/live"},
    };
    for (const Case &c : cases) {
        root.write("/mnt/autorun.sh", factoryScript);
        root.write("/mnt/rtmpx.ini", "");
        post({{"rtmpurl_submit", "Set"}, {"rtmpurl", c.stored}});
        post({{"rtmpx2_submit", "Set"}, {"rtmpx2", c.stored}});
        ASSERT_NE(root.read("/mnt/autorun.sh"), factoryScript) << c.stored;
        ASSERT_NE(root.read("/mnt/rtmpx.ini"), "") << c.stored;
        CgiResponse one = post({{"rtmpurl_submit", "Set"}, {"rtmpurl", c.sent}});
        CgiResponse two = post({{"rtmpx2_submit", "Set"}, {"rtmpx2", c.sent}});
        EXPECT_EQ(root.read("/mnt/autorun.sh"), scriptWith("url=", "url=" + c.kept)) << c.sent << one.out;
        EXPECT_EQ(root.read("/mnt/rtmpx.ini"), c.kept + "\n") << c.sent << two.out;
        for (const CgiResponse *r : {&one, &two}) {
            EXPECT_EQ(r->out.find(key), std::string::npos) << c.sent << r->out;
            EXPECT_EQ(r->out.find("Zp4Tr8"), std::string::npos) << c.sent << r->out;
        }
    }
}

// No answer holds a secret of the store, nor one just typed: with every secret set (the Wi-Fi key,
// the SRT passphrase, stream keys and a user part at destinations 1 and 2, a TURN server's password,
// the WHIP token, an HLS push URL's password) and every output on, no 8
// characters of any of them appear in the read answer, the reports or the answers of the forms.
TEST_F(SettingsCgi, NoAnswerHoldsASecret)
{
    const std::vector<std::string> secrets = {"Wq7Zk2Lp9Xv4", "Hy3Tn8Rb6Mc1Ds5F", "Jm4Qx9Vg2Ke7Pz0A",
                                              "Cu6Fw1Yh8Nq3Lt5B", "Rx2Gd7Sm4Vb9Zc0E", "Pn5Kt3Wy8Hq1Jf6G",
                                              "Bv8Nc2Xm5Lq7Tw3R", "Kd4Hs9Fj1Gz6Yp2U"};
    auto store = [&] {
        root.write("/mnt/wifi/ifwifi", "0\n");
        root.write("/mnt/rtsp.ini", "1\n");
        root.write("/mnt/rtsporrtmp.ini", "2\n");
        root.write("/mnt/wifi/wpa.conf", "network={\nssid=\"video\"\npsk=\"" + secrets[0] +
                                             "\"\nkey_mgmt=WPA-PSK\nproto=WPA WPA2\n}");
        root.write("/mnt/srt.ini", "enable=1\nmode=listener\nport=9000\nlatency=120\npassphrase=" + secrets[1] + "\n");
        root.write("/mnt/autorun.sh", scriptWith("url=", "url='rtmp://a/live/" + secrets[2] + "?x=1&y=2'"));
        root.write("/mnt/rtmpx.ini", "rtmps://user:" + secrets[3] + "@b/app/" + secrets[4] + "\n");
        root.write("/mnt/webrtc.ini", "enable=1\nstun=turn://box:" + secrets[6] + "@turn.example:3478\n");
        root.write("/mnt/whip.ini", "enable=1\nurl=https://ingest.example/whip\ntoken=" + secrets[7] + "\n");
        root.write("/mnt/hls.ini", "enable=1\npush_url=https://box:" + secrets[6] + "@cdn.example/in\n");
    };
    const std::vector<std::vector<CgiField>> requests = {
        {{"get", "1"}},
        {{"name44_submit", "show"}},
        {{"name3_submit", "Set"}, {"bitrate", "2500000"}}, // the report with the Wi-Fi rewrites
        {{"ssid_submit", "Set"}, {"ssid", "other"}},
        {{"passkey_submit", "Set"}, {"passkey", secrets[5]}},
        {{"passkey_submit", "Set"}, {"passkey", secrets[5] + "\""}},
        {{"passkey_submit", "Set"}, {"passkey", ""}},
        {{"wifi_ip_submit", "Set"}, {"wifi_ip", "10.9.8.7"}},
        {{"srt_submit", "Set"}, {"srt_latency", "200"}},
        {{"srt_submit", "Set"}, {"srt_passphrase", secrets[5]}},
        {{"srt_submit", "Set"}, {"srt_passphrase", secrets[5] + " x"}},
        {{"srt_submit", "Set"}, {"srt_mode", "male"}}, // refused: a caller needs an address
        {{"srt_passphrase_clear", ""}},
        {{"rtmpurl_submit", "Set"}, {"rtmpurl", "rtmp://a/live/\u2026"}},
        {{"rtmpurl_submit", "Set"}, {"rtmpurl", "rtmp://c/app/" + secrets[5]}},
        {{"rtmpurl_submit", "Set"}, {"rtmpurl", "rtmp://c/app/" + secrets[5] + "'"}},
        {{"rtmpx2_submit", "Set"}, {"rtmpx2", "rtmps://d/app/\u2026"}},
        {{"rtmpx3_submit", "Set"}, {"rtmpx3", "rtmp://e/live?key=" + secrets[5]}},
        {{"rtmpx2_remove", "Remove"}},
        {{"codec_submit", "Apply"}, {"ctrlez", "amale"}},
        {{"webrtc_submit", "Set"}, {"webrtc_viewers", "8"}, {"webrtc_stun", ""}},
        {{"webrtc_submit", "Set"}, {"webrtc_stun", "turn://u:" + secrets[5] + "@t.example"}},
        {{"webrtc_submit", "Set"}, {"webrtc_stun", "turn://u:" + secrets[5] + " @t.example"}},
        {{"whip_submit", "Set"}, {"whip_token", secrets[5]}},
        {{"whip_submit", "Set"}, {"whip_token", secrets[5] + " x"}},
        {{"whip_submit", "Set"}, {"whip_url", "ftp://x"}, {"whip_token", secrets[5]}},
        {{"whip_token_clear", ""}},
        {{"hls_submit", "Set"}, {"hls_segments", "8"}},
        {{"hls_submit", "Set"}, {"hls_push_url", "https://box:***@cdn.example/other"}},
        {{"hls_submit", "Set"}, {"hls_push_url", "https://box:***@elsewhere.example/in"}},
        {{"hls_submit", "Set"}, {"hls_push_url", "https://u:" + secrets[5] + "@cdn.example/in"}},
        {{"hls_submit", "Set"}, {"hls_push_url", "https://u:" + secrets[5] + "@cdn.example/in x"}},
    };
    for (bool badStore : {false, true}) {
        for (const std::vector<CgiField> &form : requests) {
            store();
            if (badStore) { // a passphrase the encoder refuses: its reader's line names the value
                root.write("/mnt/srt.ini", "enable=1\nport=9000\npassphrase=" + secrets[1].substr(0, 9) + "\n");
                // and files the WebRTC server refuses over a secret of theirs
                root.write("/mnt/webrtc.ini", "stun=turn://box:" + secrets[6] + "@\n");
                root.write("/mnt/whip.ini", "token=" + secrets[7] + " x\n");
                root.write("/mnt/hls.ini", "push_url=https://box:" + secrets[6] + "@cdn.example/a b\n");
            }
            CgiResponse r = form[0].first == "get" ? get(form) : post(form);
            ASSERT_EQ(r.status, 0);
            for (const std::string &secret : secrets) {
                for (size_t at = 0; at + 8 <= (badStore && secret == secrets[1] ? 9 : secret.size()); at++) {
                    EXPECT_EQ(r.out.find(secret.substr(at, 8)), std::string::npos)
                        << form[0].first << (badStore ? " (bad srt.ini)" : "") << ": " << r.out;
                }
            }
        }
    }
}

// SRT: the form's fields are stored together, the file written whole beside the one it replaces; a
// value the encoder would refuse, or a passphrase or stream id with a quote, a blank or a control
// character, prints one refusal line and changes nothing.
TEST_F(SettingsCgi, SrtFieldsStoredWholeOrNotAtAll)
{
    const std::string factory = root.read("/mnt/srt.ini");
    std::vector<CgiField> good = {{"srt_submit", "Set"},         {"srt_enable", "female"},
                                  {"srt_mode", "male"},          {"srt_host", "10.0.0.9"},
                                  {"srt_port", "9001"},          {"srt_latency", "300"},
                                  {"srt_passphrase", "tencharsok"},
                                  {"srt_pbkeylen", "32"},        {"srt_streamid", "#!::r=live/a,m=publish"}};
    CgiResponse r = post(good);
    EXPECT_EQ(r.out, plain("set srt: on, caller to 10.0.0.9:9001, latency 300 ms, passphrase set, AES-256, "
                           "stream id set\n"));
    const std::string stored = "enable=1\nmode=caller\nhost=10.0.0.9\nport=9001\nlatency=300\npassphrase=tencharsok\n"
                               "pbkeylen=32\nstreamid=#!::r=live/a,m=publish\n";
    EXPECT_EQ(root.read("/mnt/srt.ini"), stored);
    EXPECT_EQ(root.read("/mnt/srt.ini.swp"), factory);

    // The page never shows the passphrase, so its field comes back empty: the stored one is kept. The
    // page's second button stores the form without one, whatever the field holds.
    const struct {
        std::vector<CgiField> form;
        const char *answer;
        const char *passphrase; // as stored after it
    } secretSteps[] = {
        {{{"srt_submit", "Set"}, {"srt_passphrase", ""}, {"srt_latency", "400"}},
         "set srt: on, caller to 10.0.0.9:9001, latency 400 ms, passphrase set, AES-256, stream id set\n", "tencharsok"},
        {{{"srt_submit", "Set"}, {"srt_passphrase", "0123456789abcdef"}},
         "set srt: on, caller to 10.0.0.9:9001, latency 400 ms, passphrase set (\u2026cdef), AES-256, stream id set\n",
         "0123456789abcdef"},
        {{{"srt_passphrase_clear", "Set without passphrase"}, {"srt_passphrase", "bad one"}},
         "set srt: on, caller to 10.0.0.9:9001, latency 400 ms, no passphrase, stream id set\n", ""},
    };
    for (const auto &step : secretSteps) {
        r = post(step.form);
        EXPECT_EQ(r.out, plain(step.answer));
        EXPECT_NE(root.read("/mnt/srt.ini").find(std::string("\npassphrase=") + step.passphrase + "\n"), std::string::npos)
            << step.answer;
    }

    struct Refused {
        std::vector<CgiField> fields;
        const char *line;
    };
    const Refused cases[] = {
        {{{"srt_passphrase", "has a blank"}}, "refused srt_passphrase: a quote, a blank or a control character"},
        {{{"srt_passphrase", "quote\"inside"}}, "refused srt_passphrase: a quote, a blank or a control character"},
        {{{"srt_passphrase", "newline\ninside"}}, "refused srt_passphrase: a quote, a blank or a control character"},
        {{{"srt_streamid", "it's"}}, "refused srt_streamid: a quote, a blank or a control character"},
        {{{"srt_streamid", "tab\there"}}, "refused srt_streamid: a quote, a blank or a control character"},
        {{{"srt_passphrase", "short"}}, "refused srt_passphrase: not empty or 10..79 printable characters"},
        {{{"srt_port", "70000"}}, "refused srt_port: not a port 1..65535"},
        {{{"srt_latency", "10"}}, "refused srt_latency: not 20..8000 ms"},
        {{{"srt_host", "box.local"}}, "refused srt_host: not an IPv4 address"},
        {{{"srt_pbkeylen", "20"}}, "refused srt_pbkeylen: not 16, 24 or 32"},
        {{{"srt_host", ""}}, "refused srt: srt.ini: bad host= (a caller needs the address to call)"},
    };
    for (const Refused &c : cases) {
        std::vector<CgiField> fields = {{"srt_submit", "Set"}};
        fields.insert(fields.end(), c.fields.begin(), c.fields.end());
        Files before = files();
        r = post(fields);
        EXPECT_EQ(r.out, plain(std::string(c.line) + "; nothing changed\n")) << c.fields[0].second;
        EXPECT_EQ(changed(before, files()), Paths{}) << c.fields[0].second;
    }
}

// WebRTC and WHIP: each form's fields are stored together in their file, written whole beside the one
// it replaces; a TURN server and the token are kept when their field comes back empty, as the page
// sends it, and taken away by the form's second button; a value the server would refuse prints one
// refusal line and changes nothing.
TEST_F(SettingsCgi, WebrtcAndWhipStoredWholeOrNotAtAll)
{
    const std::string factory = root.read("/mnt/webrtc.ini");
    const struct {
        std::vector<CgiField> form;
        const char *answer;
        const char *path;
        const char *stored;
    } steps[] = {
        {{{"webrtc_submit", "Set"}, {"webrtc_enable", "female"}, {"webrtc_viewers", "6"},
          {"webrtc_stun", "stun://stun.example:3478"}},
         "set webrtc: on, up to 6 viewers, ICE server stun://stun.example:3478\n", "/mnt/webrtc.ini",
         "enable=1\nviewers=6\nstun=stun://stun.example:3478\n"},
        // A STUN address is shown in its field: emptied, it goes.
        {{{"webrtc_submit", "Set"}, {"webrtc_stun", ""}}, "set webrtc: on, up to 6 viewers, ICE server none\n",
         "/mnt/webrtc.ini", "enable=1\nviewers=6\nstun=\n"},
        {{{"webrtc_submit", "Set"}, {"webrtc_stun", "turn://box:pw0123456789@turn.example:3478"}},
         "set webrtc: on, up to 6 viewers, ICE server TURN server turn.example:3478, credentials set (\u20266789)\n",
         "/mnt/webrtc.ini", "enable=1\nviewers=6\nstun=turn://box:pw0123456789@turn.example:3478\n"},
        // A TURN server is not shown: its empty field keeps it.
        {{{"webrtc_submit", "Set"}, {"webrtc_stun", ""}, {"webrtc_enable", "male"}},
         "set webrtc: off, up to 6 viewers, ICE server TURN server turn.example:3478, credentials set (\u20266789)\n",
         "/mnt/webrtc.ini", "enable=0\nviewers=6\nstun=turn://box:pw0123456789@turn.example:3478\n"},
        {{{"webrtc_stun_clear", "Set without ICE server"}, {"webrtc_stun", "stun://x"}},
         "set webrtc: off, up to 6 viewers, ICE server none\n", "/mnt/webrtc.ini", "enable=0\nviewers=6\nstun=\n"},
        {{{"whip_submit", "Set"}, {"whip_enable", "female"}, {"whip_url", "https://ingest.example/whip/a"},
          {"whip_token", "tok-0123456789"}},
         "set whip: on, https://ingest.example/whip/a, token set (\u20266789)\n", "/mnt/whip.ini",
         "enable=1\nurl=https://ingest.example/whip/a\ntoken=tok-0123456789\n"},
        {{{"whip_submit", "Set"}, {"whip_token", ""}},
         "set whip: on, https://ingest.example/whip/a, token set (\u20266789)\n",
         "/mnt/whip.ini", "enable=1\nurl=https://ingest.example/whip/a\ntoken=tok-0123456789\n"},
        {{{"whip_token_clear", "Set without token"}}, "set whip: on, https://ingest.example/whip/a, token not set\n",
         "/mnt/whip.ini", "enable=1\nurl=https://ingest.example/whip/a\ntoken=\n"},
    };
    for (const auto &step : steps) {
        CgiResponse r = post(step.form);
        EXPECT_EQ(r.out, plain(step.answer)) << step.form[0].first;
        EXPECT_EQ(root.read(step.path), step.stored) << step.answer;
    }
    EXPECT_EQ(root.read("/mnt/webrtc.ini.swp"),
              "enable=0\nviewers=6\nstun=turn://box:pw0123456789@turn.example:3478\n");
    EXPECT_NE(factory, root.read("/mnt/webrtc.ini"));

    struct Refused {
        std::vector<CgiField> fields;
        const char *line;
    };
    const Refused cases[] = {
        {{{"webrtc_submit", "Set"}, {"webrtc_viewers", "17"}}, "refused webrtc_viewers: not 1..16"},
        {{{"webrtc_submit", "Set"}, {"webrtc_viewers", "0"}}, "refused webrtc_viewers: not 1..16"},
        {{{"webrtc_submit", "Set"}, {"webrtc_viewers", ""}}, "refused webrtc_viewers: not 1..16"},
        {{{"webrtc_submit", "Set"}, {"webrtc_stun", "turn://nopassword@t.example"}},
         "refused webrtc_stun: not stun://HOST[:PORT] or turn://USER:PASSWORD@HOST[:PORT]"},
        {{{"webrtc_submit", "Set"}, {"webrtc_stun", "stun://a\nviewers=16"}},
         "refused webrtc_stun: not up to 255 printable characters without blank, quote or backslash"},
        {{{"whip_submit", "Set"}, {"whip_url", "rtmp://h/app"}}, "refused whip_url: not an http:// or https:// URL"},
        {{{"whip_submit", "Set"}, {"whip_token", "a b"}},
         "refused whip_token: not up to 1024 printable characters without blank"},
        {{{"whip_submit", "Set"}, {"whip_token", std::string(1025, 't')}},
         "refused whip_token: not up to 1024 printable characters without blank"},
        {{{"whip_submit", "Set"}, {"whip_token", std::string(4096, 't')}}, "refused whip_token: too long"},
        {{{"whip_submit", "Set"}, {"whip_url", ""}}, "refused whip: whip.ini: bad url= (a URL is needed)"},
    };
    for (const Refused &c : cases) {
        Files before = files();
        CgiResponse r = post(c.fields);
        EXPECT_EQ(r.out, plain(std::string(c.line) + "; nothing changed\n")) << c.fields[1].second;
        EXPECT_EQ(changed(before, files()), Paths{}) << c.fields[1].second;
    }
}

// HLS: the form's fields are stored together, the file written whole beside the one it replaces. The
// push URL's password is shown as ***: sent back so, it is kept (under a path typed anew too), but
// never carried to another user or host; a value the encoder would refuse changes nothing.
TEST_F(SettingsCgi, HlsStoredWholeOrNotAtAll)
{
    root.write("/mnt/hls.ini", "enable=0\n");
    const struct {
        std::vector<CgiField> form;
        const char *answer;
        const char *stored;
    } steps[] = {
        {{{"hls_submit", "Set"}, {"hls_enable", "female"}, {"hls_segment", "2"}, {"hls_segments", "5"},
          {"hls_public", "female"}, {"hls_push_url", "https://box:pw-0123@cdn.example:8443/in"}},
         "set hls: on, segments of 2 s, 5 in the playlist, /hls/ open to all, push to https://box:***@cdn.example:8443/in\n",
         "enable=1\nsegment=2\nsegments=5\npublic=1\npush_url=https://box:pw-0123@cdn.example:8443/in\n"},
        {{{"hls_submit", "Set"}, {"hls_public", "male"}, {"hls_push_url", "https://box:***@cdn.example:8443/in"}},
         "set hls: on, segments of 2 s, 5 in the playlist, /hls/ behind the login, push to https://box:***@cdn.example:8443/in\n",
         "enable=1\nsegment=2\nsegments=5\npublic=0\npush_url=https://box:pw-0123@cdn.example:8443/in\n"},
        {{{"hls_submit", "Set"}, {"hls_push_url", "https://box:***@cdn.example:8443/b?x=1"}},
         "set hls: on, segments of 2 s, 5 in the playlist, /hls/ behind the login, push to https://box:***@cdn.example:8443/b?x=1\n",
         "enable=1\nsegment=2\nsegments=5\npublic=0\npush_url=https://box:pw-0123@cdn.example:8443/b?x=1\n"},
        {{{"hls_submit", "Set"}, {"hls_push_url", ""}, {"hls_enable", "male"}},
         "set hls: off, segments of 2 s, 5 in the playlist, /hls/ behind the login, no push\n",
         "enable=0\nsegment=2\nsegments=5\npublic=0\npush_url=\n"},
    };
    for (const auto &step : steps) {
        CgiResponse r = post(step.form);
        EXPECT_EQ(r.out, plain(step.answer)) << step.answer;
        EXPECT_EQ(root.read("/mnt/hls.ini"), step.stored) << step.answer;
    }
    EXPECT_EQ(root.read("/mnt/hls.ini.swp"),
              "enable=1\nsegment=2\nsegments=5\npublic=0\npush_url=https://box:pw-0123@cdn.example:8443/b?x=1\n");

    root.write("/mnt/hls.ini", "enable=1\npush_url=http://box:pw-0123@cdn.example/in\n");
    struct Refused {
        std::vector<CgiField> fields;
        const char *line;
    };
    const Refused cases[] = {
        {{{"hls_segment", "0"}}, "refused hls_segment: not 1..10 s"},
        {{{"hls_segment", ""}}, "refused hls_segment: not 1..10 s"},
        {{{"hls_segments", "31"}}, "refused hls_segments: not 3..30"},
        {{{"hls_push_url", "rtmp://h/app"}}, "refused hls_push_url: not an http:// or https:// URL"},
        {{{"hls_push_url", "http://h/a\nenable=0"}},
         "refused hls_push_url: not a URL of up to 1024 printable characters without blank, quote or backslash"},
        {{{"hls_push_url", "http://h/" + std::string(1016, 'a')}},
         "refused hls_push_url: not a URL of up to 1024 printable characters without blank, quote or backslash"},
        {{{"hls_push_url", "http://h/" + std::string(4096, 'a')}}, "refused hls_push_url: too long"},
        {{{"hls_push_url", "http://box:***@other.example/in"}},
         "refused hls_push_url: the password shown as *** belongs to the stored user and host: type it again"},
        {{{"hls_push_url", "http://eve:***@cdn.example/in"}},
         "refused hls_push_url: the password shown as *** belongs to the stored user and host: type it again"},
    };
    for (const Refused &c : cases) {
        std::vector<CgiField> fields = {{"hls_submit", "Set"}};
        fields.insert(fields.end(), c.fields.begin(), c.fields.end());
        Files before = files();
        CgiResponse r = post(fields);
        EXPECT_EQ(r.out, plain(std::string(c.line) + "; nothing changed\n")) << c.line;
        EXPECT_EQ(changed(before, files()), Paths{}) << c.line;
    }
}
