// The pages against their programs: every choice and typed value a page sends comes back in the read
// answer as the page would show it, every field of a page is answered, every action that restores
// factory settings asks first; and the pages' own script (under node): filling the fields, the
// dashboard made from a status file, and the test that a restart has come back.
#include "tests/support/temp_root.h"
#include "tests/web/cgi_answer.h"
#include "tests/web/page_script.h"

#include <fstream>
#include <regex>
#include <set>
#include <sstream>
#include <string>
#include <vector>

namespace {

std::string page(const std::string &name)
{
    std::ifstream in(std::string(ENCODE_SOURCE_DIR) + "/web/www/" + name);
    std::stringstream ss;
    ss << in.rdbuf();
    return ss.str();
}

struct Form {
    std::string action; // the program it is posted to
    std::string button; // the first submit button's name
    std::vector<std::pair<std::string, std::string>> choices; // radio or option: field, value
    std::set<std::string> fields;                             // every field name
    std::string html;
};

std::vector<Form> forms(const std::string &html)
{
    std::vector<Form> out;
    static const std::regex formRe("<form\\b[^>]*>([\\s\\S]*?)</form>");
    static const std::regex buttonRe("<button[^>]*\\bname=\"([^\"]+)\"");
    static const std::regex radioRe("type=\"radio\" name=\"([^\"]+)\" value=\"([^\"]+)\"");
    static const std::regex selectRe("<select name=\"([^\"]+)\"[^>]*>([\\s\\S]*?)</select>");
    static const std::regex optionRe("<option value=\"([^\"]+)\"");
    static const std::regex fieldRe("<(?:input|select|output)[^>]*\\bname=\"([^\"]+)\"");
    static const std::regex actionRe("^<form\\b[^>]*\\baction=\"([^\"]+)\"");
    for (auto f = std::sregex_iterator(html.begin(), html.end(), formRe); f != std::sregex_iterator(); ++f) {
        Form form;
        form.html = (*f)[0];
        std::smatch m;
        if (std::regex_search(form.html, m, buttonRe)) {
            form.button = m[1];
        }
        if (std::regex_search(form.html, m, actionRe)) {
            form.action = m[1];
        }
        for (auto r = std::sregex_iterator(form.html.begin(), form.html.end(), radioRe); r != std::sregex_iterator(); ++r) {
            form.choices.emplace_back((*r)[1], (*r)[2]);
        }
        for (auto s = std::sregex_iterator(form.html.begin(), form.html.end(), selectRe); s != std::sregex_iterator();
             ++s) {
            std::string options = (*s)[2];
            for (auto o = std::sregex_iterator(options.begin(), options.end(), optionRe); o != std::sregex_iterator();
                 ++o) {
                form.choices.emplace_back((*s)[1], (*o)[1]);
            }
        }
        for (auto n = std::sregex_iterator(form.html.begin(), form.html.end(), fieldRe); n != std::sregex_iterator(); ++n) {
            form.fields.insert((*n)[1]);
        }
        out.push_back(form);
    }
    return out;
}

struct Page {
    const char *file;
    const char *program;
    const char *action; // the forms of the page that its program answers; the others have tests of their own
};

const Page kPages[] = {
    {"index.html", SETTINGS_CGI_BINARY, "/cgi-bin/settings.cgi"},
    {"stream2.html", STREAM2_CGI_BINARY, "/cgi-bin/stream2.cgi"},
    {"timing.html", TIMING_CGI_BINARY, "/cgi-bin/timing.cgi"},
};

// The forms of `p` that its program answers.
std::vector<Form> formsOf(const Page &p)
{
    std::vector<Form> out = forms(page(p.file));
    std::erase_if(out, [&p](const Form &f) { return f.action != p.action; });
    return out;
}

} // namespace

// Every radio choice and select option of a page, sent with its form's button, is read back as that
// choice: the page shows what it stored, through the same store files.
TEST(Pages, EveryChoiceSentIsReadBack)
{
    TempRoot root{true};
    // The WHIP output is on only with an endpoint to publish to.
    root.write("/mnt/whip.ini", "enable=0\nurl=https://10.0.0.4/whip\ntoken=\n");
    int checked = 0;
    for (const Page &p : kPages) {
        for (const Form &f : formsOf(p)) {
            for (const auto &[field, value] : f.choices) {
                cgiPostUrl(p.program, root.dir(), {{f.button, "Apply"}, {field, value}});
                nlohmann::json doc = pageValues(p.program, root.dir());
                ASSERT_FALSE(doc.is_discarded()) << p.file << " " << field;
                EXPECT_EQ(doc["values"][field], value) << p.file << ": " << field << " " << doc["notes"].value(field, "");
                checked++;
            }
        }
    }
    EXPECT_GT(checked, 100);
}

// A typed value is read back as stored (the mask grid and the full-width subtitle as the CGI stores
// them, a URL the start script has to quote without its stream key, a secret as whether one is set).
TEST(Pages, TypedValuesAreReadBackAsStored)
{
    struct Typed {
        const char *program;
        const char *button;
        const char *field;
        const char *typed;
        const char *shown;
        const char *answered = nullptr; // the field the value is read back from, when not `field`
    };
    const Typed cases[] = {
        {SETTINGS_CGI_BINARY, "name1_submit", "ip", "10.0.0.5", "10.0.0.5"},
        {SETTINGS_CGI_BINARY, "mac_submit", "mac", "0a:1B:2c:3D:4e:5F", "0a:1B:2c:3D:4e:5F"},
        {SETTINGS_CGI_BINARY, "namec_submit", "tc", "5000", "5000"},
        {SETTINGS_CGI_BINARY, "ttl_submit", "ttl", "32", "32"},
        {SETTINGS_CGI_BINARY, "rtmpurl_submit", "rtmpurl", "rtmp://10.0.0.9/live/a?key=bcd&x=1",
         "rtmp://10.0.0.9/live/\u2026"},
        {SETTINGS_CGI_BINARY, "rtmpurl_submit", "rtmpurl", "rtmp://10.0.0.9/live/a?key=bcd&x=1", "set (\u2026&x=1)",
         "rtmpurl_secret"},
        {SETTINGS_CGI_BINARY, "rtmpx3_submit", "rtmpx3", "rtmp://10.0.0.9/live", "rtmp://10.0.0.9/live"},
        {SETTINGS_CGI_BINARY, "rtmpx3_submit", "rtmpx3", "rtmp://10.0.0.9/live", "not set", "rtmpx3_secret"},
        {SETTINGS_CGI_BINARY, "name3_submit", "bitrate", "2500000", "2500000"},
        {SETTINGS_CGI_BINARY, "nameidr_submit", "idr", "60", "60"},
        {SETTINGS_CGI_BINARY, "cvbr_submit", "cvbr", "300", "300"},
        {SETTINGS_CGI_BINARY, "vs_height_submit", "vs_height", "480", "480"},
        {SETTINGS_CGI_BINARY, "namelr_submit", "lr", "200", "200"},
        {SETTINGS_CGI_BINARY, "name_volume_submit", "volume", "40", "40"},
        {SETTINGS_CGI_BINARY, "ssid_submit", "ssid", "shop floor", "shop floor"},
        {SETTINGS_CGI_BINARY, "passkey_submit", "passkey", "eight chars!", "", "passkey"},
        {SETTINGS_CGI_BINARY, "passkey_submit", "passkey", "eight chars!", "set (\u2026ars!)", "passkey_secret"},
        {SETTINGS_CGI_BINARY, "wifi_ip_submit", "wifi_ip", "10.1.0.7", "10.1.0.7"},
        {SETTINGS_CGI_BINARY, "sub_submit", "sub_text", "AB\xE4\xB8\xAD", "\xEF\xBC\xA1\xEF\xBC\xA2\xE4\xB8\xAD"},
        {SETTINGS_CGI_BINARY, "s_y_submit", "s_y", "100", "100"},
        {SETTINGS_CGI_BINARY, "mg_xy", "mg_x", "100", "112"},
        {SETTINGS_CGI_BINARY, "gx_wh", "gx_h", "0", "16"},
        {SETTINGS_CGI_BINARY, "srt_submit", "srt_host", "10.0.0.8", "10.0.0.8"},
        {SETTINGS_CGI_BINARY, "srt_submit", "srt_passphrase", "0123456789abc", "", "srt_passphrase"},
        {SETTINGS_CGI_BINARY, "srt_submit", "srt_passphrase", "0123456789abc", "set (\u20269abc)",
         "srt_passphrase_secret"},
        {SETTINGS_CGI_BINARY, "srt_submit", "srt_streamid", "#!::r=live", "#!::r=live"},
        {SETTINGS_CGI_BINARY, "webrtc_submit", "webrtc_viewers", "9", "9"},
        {SETTINGS_CGI_BINARY, "webrtc_submit", "webrtc_stun", "stun://10.0.0.3:3478", "stun://10.0.0.3:3478"},
        {SETTINGS_CGI_BINARY, "webrtc_submit", "webrtc_stun", "turn://u:p4ssw0rd-long@10.0.0.3", "", "webrtc_stun"},
        {SETTINGS_CGI_BINARY, "webrtc_submit", "webrtc_stun", "turn://u:p4ssw0rd-long@10.0.0.3",
         "TURN server 10.0.0.3, credentials set (\u2026long)", "webrtc_stun_secret"},
        {SETTINGS_CGI_BINARY, "whip_submit", "whip_url", "https://10.0.0.4/whip", "https://10.0.0.4/whip"},
        {SETTINGS_CGI_BINARY, "whip_submit", "whip_token", "0123456789abc", "", "whip_token"},
        {SETTINGS_CGI_BINARY, "whip_submit", "whip_token", "0123456789abc", "set (\u20269abc)", "whip_token_secret"},
        {SETTINGS_CGI_BINARY, "hls_submit", "hls_segments", "12", "12"},
        {SETTINGS_CGI_BINARY, "hls_submit", "hls_push_url", "https://u:p4ssw0rd-long@10.0.0.6/in",
         "https://u:***@10.0.0.6/in"},
        {STREAM2_CGI_BINARY, "l_submit", "l", "352", "352"},
        {STREAM2_CGI_BINARY, "s_cvbr_submit", "s_cvbr", "5", "5"},
    };
    TempRoot root{true};
    for (const Typed &t : cases) {
        cgiPostUrl(t.program, root.dir(), {{t.button, "Set"}, {t.field, t.typed}});
        nlohmann::json doc = pageValues(t.program, root.dir());
        ASSERT_FALSE(doc.is_discarded()) << t.field;
        const char *answered = t.answered != nullptr ? t.answered : t.field;
        EXPECT_EQ(doc["values"][answered], t.shown) << answered << " " << doc["notes"].value(answered, "");
    }
}

// Every field a page has is in its read answer, and can be found by an id equal to its name (a radio
// group by its fieldset).
TEST(Pages, EveryFieldIsAnsweredAndFoundByItsName)
{
    TempRoot root{true};
    for (const Page &p : kPages) {
        std::string html = page(p.file);
        nlohmann::json doc = pageValues(p.program, root.dir());
        ASSERT_FALSE(doc.is_discarded()) << p.file;
        for (const Form &f : formsOf(p)) {
            for (const std::string &field : f.fields) {
                // The amounts a change moves by, and the files the certificate form uploads.
                bool typedIn = field == "chang" || field == "hang" || field == "cert_file" || field == "key_file";
                EXPECT_TRUE(typedIn || doc["values"].contains(field)) << p.file << ": " << field << " is not answered";
                EXPECT_NE(html.find("id=\"" + field + "\""), std::string::npos) << p.file << ": no id " << field;
            }
        }
    }
}

// The API token form: each scope it offers makes a token of that scope, listed with it; every field
// has an id of its name.
TEST(Pages, TheTokenFormsChoicesAreTheOnesItsProgramTakes)
{
    TempRoot root{true};
    const std::string html = page("index.html");
    int made = 0;
    for (const Form &f : forms(html)) {
        if (f.action != "/cgi-bin/tokens.cgi") {
            continue;
        }
        for (const std::string &field : f.fields) {
            EXPECT_NE(html.find("id=\"" + field + "\""), std::string::npos) << "no id " << field;
        }
        for (const auto &[field, value] : f.choices) {
            const std::string name = "page " + value;
            CgiAnswer a = cgiAnswer(cgiPostUrl(TOKENS_CGI_BINARY, root.dir(),
                                               {{f.button, "Make token"}, {"token_name", name}, {field, value}}));
            EXPECT_EQ(a.body.rfind("made token " + name + " (" + value + "): enc_", 0), 0u) << a.body;
            nlohmann::json doc = nlohmann::json::parse(cgiAnswer(cgiGet(TOKENS_CGI_BINARY, root.dir(), "get=1")).body);
            ASSERT_EQ(doc["tokens"].size(), static_cast<size_t>(++made));
            EXPECT_EQ(doc["tokens"].back()["scope"], value);
        }
    }
    EXPECT_EQ(made, 2);
}

// Each secret's marker (the output "<field>_secret") stands in the form of its field. The field of a
// passphrase is a password field the browser does not fill in and the read answer leaves empty; an
// RTMP URL's field is answered up to its application, "/…" standing for the stream key.
TEST(Pages, SecretFieldsShowNoSecret)
{
    TempRoot root{true};
    root.write("/mnt/rtmpx.ini", "rtmp://h/l/Cu6Fw1Yh8Nq3Lt5B\n");
    nlohmann::json doc = pageValues(SETTINGS_CGI_BINARY, root.dir());
    ASSERT_FALSE(doc.is_discarded());
    static const std::regex markerRe("<output name=\"([^\"]+)_secret\"");
    int markers = 0;
    for (const Form &f : forms(page("index.html"))) {
        for (auto m = std::sregex_iterator(f.html.begin(), f.html.end(), markerRe); m != std::sregex_iterator(); ++m) {
            const std::string field = (*m)[1];
            markers++;
            std::smatch input;
            ASSERT_TRUE(std::regex_search(f.html, input, std::regex("<input type=\"([a-z]+)\" name=\"" + field + "\"[^>]*>")))
                << field << " is not in the form of its marker";
            ASSERT_TRUE(doc["values"][field].is_string()) << field;
            const std::string shown = doc["values"][field];
            if (input[1] == "password") {
                EXPECT_NE(input[0].str().find(" autocomplete=\"off\""), std::string::npos) << field;
                EXPECT_EQ(shown, "") << field;
            } else {
                EXPECT_TRUE(shown.empty() || shown.substr(shown.size() - 4) == "/\u2026") << field << ": " << shown;
            }
        }
    }
    EXPECT_EQ(markers, 8);
}

// An action that restores factory settings asks before it is sent.
TEST(Pages, FactoryRestoresAskFirst)
{
    int restores = 0;
    for (const Page &p : kPages) {
        for (const Form &f : forms(page(p.file))) {
            bool restoresFactory = f.fields.count("ctrlts") > 0 || f.button == "s_resetencst" || f.button == "resethc";
            if (restoresFactory) {
                restores++;
                EXPECT_NE(f.html.find("data-confirm=\""), std::string::npos) << p.file << ": " << f.button;
            }
        }
    }
    EXPECT_EQ(restores, 3);
}

// --- The pages' script under node ---

TEST(PageScript, FillingTheFields)
{
    if (!pageScriptRunnable()) {
        GTEST_SKIP() << "node is not installed";
    }
    // Plain objects stand in for the elements; each case prints the fields' state and the notes.
    const std::string script = R"js(const { fillValues } = require(process.argv[2] + '/values.js');
const opts = (vals) => vals.map((v) => ({ value: v }));
const els = {
  radio: [{ type: 'radio', value: 'male', checked: true }, { type: 'radio', value: 'female', checked: false }],
  sel: [{ tagName: 'SELECT', options: opts(['9', '40']), value: '9', selectedIndex: 0 }],
  text: [{ tagName: 'INPUT', type: 'text', value: 'typed' }],
};
const state = () => [els.radio.map((r) => (r.checked ? 1 : 0)).join(''), els.sel[0].selectedIndex < 0 ? '-' : els.sel[0].value,
  els.text[0].value].join(' ');
const run = (doc, keep) => {
  const notes = fillValues(doc, (n) => els[n] || [], keep || (() => true));
  console.log(state() + ' | ' + notes.map((n) => n.name + ':' + n.text).join(','));
};
run({ values: { radio: 'female', sel: '40', text: '10.0.0.1' }, notes: {} });
run({ values: { radio: null, sel: null, text: null }, notes: { radio: 'r missing', sel: 's missing', text: 't missing' } });
run({ values: { radio: 'amale', sel: '51', text: 'x', other: '1' } });
run({ values: { radio: 'male', text: 'kept?' } }, (n) => n !== 'text');
run(null);
)js";
    EXPECT_EQ(pageScriptRun(script, ""),
              "01 40 10.0.0.1 | radio:,sel:,text:\n"
              "00 -  | radio:r missing,sel:s missing,text:t missing\n"
              "00 - x | radio:The box holds \xE2\x80\x9C" "amale\xE2\x80\x9D, which this page does not offer.,"
              "sel:The box holds \xE2\x80\x9C" "51\xE2\x80\x9D, which this page does not offer.,text:\n"
              "10 - x | radio:\n"
              "10 - x | \n");
}

TEST(PageScript, DashboardFromAStatusFile)
{
    if (!pageScriptRunnable()) {
        GTEST_SKIP() << "node is not installed";
    }
    // The sample status of every output kind, one output of a kind the page does not know, then
    // documents with parts missing or of the wrong type: the page shows what there is.
    const std::string script = R"js(const { dashModel } = require(process.argv[2] + '/dash.js');
const fs = require('fs');
const show = (m) => console.log([m.input, m.streams, m.audio, m.uptime].join(' | '));
const m = dashModel(JSON.parse(fs.readFileSync(process.argv[3], 'utf8')));
show(m);
for (const o of m.outputs) console.log([o.kind, o.cls, o.name, o.rate, o.details, o.error].join(' | '));
for (const l of m.levels) console.log([l.label, l.peakPct.toFixed(1), l.rmsPct.toFixed(1), l.text].join(' | '));
for (const doc of [{}, { input: { signal: false }, streams: { main: null }, outputs: 'x', audio: { on: false } },
                   { outputs: [null, 7, { state: 7 }], audio: { levels: [{ peak_dbfs: null }, 'x'] } }]) {
  const d = dashModel(doc);
  show(d);
  console.log(d.outputs.length + ' outputs ' + d.outputs.map((o) => o.name + '/' + o.cls).join(',') +
              ', levels ' + d.levels.map((l) => l.text).join(','));
}
)js";
    const std::string sample = std::string(ENCODE_SOURCE_DIR) + "/tests/web/status/encode.status";
    std::ifstream in(sample);
    std::stringstream ss;
    ss << in.rdbuf();
    const std::string dot = " \xC2\xB7 ";
    EXPECT_EQ(pageScriptRun(script, ss.str()),
              "1280\xC3\x97" "720" + dot + "30.0 fps" + dot + "standard 25 | Main 1280\xC3\x97" "720" + dot + "30.0 fps" +
                  dot + "3.99 Mbit/s" + dot + "2 dropped" + dot + "key frame 0.4 s ago; Second off | AAC" + dot +
                  "44100 Hz" + dot + "128 kbit/s | up 1 h 2 min 3 s" + dot + "CPU 25 %" + dot + "version 1.0.0\n"
              "udp | ok | UDP 1 | 4.10 Mbit/s | 1.7 GiB sent | \n"
              "http | waiting | HTTP TS | 0 kbit/s | 0 clients" + dot + "0 B sent | \n"
              "tcp | ok | TCP 8888 | 3.99 Mbit/s | 50.0 MiB sent" + dot + "14 dropped | \n"
              "fifo | waiting | RTSP video | 0 kbit/s | 0 B sent | \n"
              "rtmp | waiting | RTMP | 0 kbit/s | 1.1 MiB sent" + dot + "120 dropped" + dot + "3 reconnects" + dot +
                  "next try in 2.5 s | connect failed: Connection refused (10 s ago)\n"
              "recorder | ok | Recording | 4.10 Mbit/s | 700.0 MiB sent" + dot + "file 700.0 MiB" + dot +
                  "14.0 GiB free | \n"
              "srt | ok | SRT listener | 1.20 Mbit/s | 2 clients" + dot + "1.0 MiB sent" + dot + "3 dropped" + dot +
                  "21 retransmitted" + dot + "10.0.0.5:4000 (RTT 1.3 ms, 600 kbit/s, 21 retransmitted, 3 dropped)" +
                  dot + "10.0.0.6:4001 (RTT 0.5 ms, 600 kbit/s, 0 retransmitted, 0 dropped) | \n"
              "ndi | unknown | NDI |  | latency ms 120 | \n"
              "L | 90.0 | 84.8 | peak -6.0 dBFS, RMS -9.1 dBFS\n"
              "R | 79.2 | 70.0 | peak -12.5 dBFS, RMS -18.0 dBFS\n"
              "unknown |  | unknown | \n"
              "0 outputs , levels \n"
              "no signal | Main unknown | off | \n"
              "0 outputs , levels \n"
              "unknown |  | on | \n"
              "1 outputs output/unknown, levels peak \xE2\x80\x93, RMS \xE2\x80\x93,peak \xE2\x80\x93, RMS \xE2\x80\x93\n");
}

TEST(PageScript, StatusAgeAndTheEndOfARestart)
{
    if (!pageScriptRunnable()) {
        GTEST_SKIP() << "node is not installed";
    }
    // Each line: age by the server's Date header, and whether a restart asked 30 s ago is over.
    const std::string script = R"js(const { statusAge, restartDone } = require(process.argv[2] + '/dash.js');
const date = 'Tue, 09 Dec 2025 03:13:30 GMT'; // 1765250010
const cases = [
  [{ time: 1765250009.5, uptime_s: 12, streams: { main: { fps: 30 } } }, date],  // restarted and streaming
  [{ time: 1765250009.5, uptime_s: 3600, streams: { main: { fps: 30 } } }, date], // the old encoder still runs
  [{ time: 1765250009.5, uptime_s: 12, streams: { main: { fps: 0 } } }, date],   // restarted, no picture yet
  [{ time: 1765250001, uptime_s: 12, streams: { main: { fps: 30 } } }, date],    // its status is 9 s old
  [{ time: 1765250009.5, uptime_s: 12, streams: {} }, date],                     // no main stream reported
  [{ time: 1765250009.5, uptime_s: 12, streams: { main: { fps: 30 } } }, null],  // no Date: age unknown
  [null, date],
];
for (const [s, d] of cases) {
  const age = statusAge(s, d);
  console.log((age === null ? 'null' : age.toFixed(1)) + ' ' + restartDone(s, age, 30));
}
)js";
    EXPECT_EQ(pageScriptRun(script, ""), "0.5 true\n0.5 false\n0.5 false\n9.0 false\n0.5 false\nnull true\nnull false\n");
}

// Outputs of one kind that all wait or are off fold into one row; a kind with any output streaming,
// or in error, shows its rows; the WebRTC server's viewers and WHIP output are rows of their kinds.
TEST(PageScript, IdleOutputsFoldByKind)
{
    if (!pageScriptRunnable()) {
        GTEST_SKIP() << "node is not installed";
    }
    const std::string script = R"js(const { dashModel } = require(process.argv[2] + '/dash.js');
const out = (kind, state) => ({ kind: kind, name: kind + ' ' + state, state: state });
const tcp = (n, streaming) => Array.from({ length: n }, (_, i) => out('tcp', i === 0 && streaming ? 'ok' : 'waiting'));
const cases = [
  ['eleven idle TCP slots', { outputs: tcp(11, false) }],
  ['one of them streaming', { outputs: tcp(11, true) }],
  ['a single idle output', { outputs: [out('rtmp', 'waiting')] }],
  ['idle and off together', { outputs: [out('udp', 'off'), out('udp', 'waiting'), out('http', 'ok')] }],
  ['an error among idle ones', { outputs: [out('rtmp', 'waiting'), out('rtmp', 'error')] }],
  ['kinds keep their first order', { outputs: [out('srt', 'waiting'), out('udp', 'ok'), out('srt', 'off')] }],
  ['viewers and WHIP', { webrtc: { state: 'ok', viewers: [
      { id: 'a1', stream: 'main', address: '192.0.2.7', state: 'connected', rtt_ms: 3.2, bitrate_kbps: 2100,
        packets_lost: 0, connected_s: 75 },
      { id: 'b2', stream: 'second', address: '192.0.2.8', state: 'connecting' }, null],
    whip: { kind: 'whip', name: 'WHIP', target: 'https://host/path', state: 'waiting', reconnects: 2,
            retry_in_s: 1.5, error: 'connect failed' } } }],
  ['a WebRTC server in error', { webrtc: { state: 'error', error: 'no encoder FIFO', viewers: [] } }],
  ['the WebRTC server off', { webrtc: { state: 'off' } }],
];
for (const [what, doc] of cases) {
  const m = dashModel(doc);
  console.log(what + ': ' + m.groups.map((g) => g.folded ? '[' + g.summary + ']' : g.rows.map((r) =>
    [r.kind, r.cls, r.name, r.target, r.rate, r.details, r.error].filter((x) => x).join('/')).join(', ')).join('; '));
}
)js";
    const std::string dot = " \xC2\xB7 ";
    EXPECT_EQ(pageScriptRun(script, ""),
              "eleven idle TCP slots: [TCP slots: 0 of 11 in use]\n"
              "one of them streaming: tcp/ok/tcp ok" + [] {
                  std::string s;
                  for (int i = 0; i < 10; i++) {
                      s += ", tcp/waiting/tcp waiting";
                  }
                  return s;
              }() + "\n"
              "a single idle output: rtmp/waiting/rtmp waiting\n"
              "idle and off together: [UDP outputs: 0 of 2 in use]; http/ok/http ok\n"
              "an error among idle ones: rtmp/waiting/rtmp waiting, rtmp/error/rtmp error\n"
              "kinds keep their first order: [SRT outputs: 0 of 2 in use]; udp/ok/udp ok\n"
              "viewers and WHIP: webrtc/ok/WebRTC viewer/192.0.2.7/2.10 Mbit/s/RTT 3.2 ms" + dot + "0 packets lost" +
                  dot + "connected for 1 min 15 s, webrtc/waiting/WebRTC viewer (second)/192.0.2.8; "
              "whip/waiting/WHIP/https://host/path/2 reconnects" + dot + "next try in 1.5 s/connect failed\n"
              "a WebRTC server in error: webrtc/error/WebRTC server/no encoder FIFO\n"
              "the WebRTC server off: \n");
}

// The live picture's choices: when it is tried (else the line that says why the preview is shown),
// the line of a refusal, and the latency: the median of the last second, or that the browser gives none.
TEST(PageScript, LivePictureChoices)
{
    if (!pageScriptRunnable()) {
        GTEST_SKIP() << "node is not installed";
    }
    const std::string script = R"js(const w = require(process.argv[2] + '/whep.js');
for (const [status, off] of [[{ webrtc: { state: 'ok' } }, false], [{ webrtc: { state: 'ok' } }, true],
                             [{ webrtc: { state: 'off' } }, false], [{}, false], [null, false],
                             [{ webrtc: { state: 'error', error: 'no encoder FIFO' } }, false],
                             [{ webrtc: { state: 'starting' } }, false]]) {
  console.log(w.liveOff(status, off) || 'try');
}
console.log(w.refusedLine(503, 'refused: all 4 viewers are in use\n'));
console.log(w.refusedLine(502, ''));
const at = (t, ms) => ({ t: t, ms: ms });
const samples = [at(100, 900), at(1200, 80), at(1500, 120), at(1900, 100), at(2000, 60)];
for (const now of [2000, 2250, 3500]) console.log(w.latencyLine(w.medianLatency(samples, now), true));
console.log(w.latencyLine(w.medianLatency(samples.slice(1, 4), 1900), true));
console.log(w.latencyLine(null, false));
// The capture mark: the virtual capture's row of blocks, drawn here as the picture carries it.
const bs = w.markBlock(1280), stride = 32 + 36 * bs, rows = 32 + 2 * bs;
const mark = (value, grey) => {
  const px = new Uint8ClampedArray(stride * rows * 4).fill(128);
  const blocks = [1, 0].concat([...Array(32)].map((_, i) => (value >>> (31 - i)) & 1), [0, 1]);
  blocks.forEach((on, i) => {
    for (let y = 32 + bs; y < 32 + 2 * bs; y++) for (let x = 16 + i * bs; x < 16 + (i + 1) * bs; x++)
      px.fill(i === grey ? 128 : on ? 235 : 16, (y * stride + x) * 4, (y * stride + x) * 4 + 3);
  });
  return w.captureMark(px, stride, bs);
};
console.log(bs, w.markBlock(600), mark(0xDEADBEEF), mark(1), mark(77, 5), mark(77, 0));
console.log(w.sinceMark(4294967200, 4294967296 * 400 + 100), w.sinceMark(1000, 4294967296 + 1120));
// Where WebRTC is not playing: HLS, while the HLS output writes the main stream.
const h = require(process.argv[2] + '/hlsplay.js');
const hls = (name, state) => ({ kind: 'hls', name: name, state: state });
for (const outputs of [[hls('main', 'ok'), hls('second', 'ok')], [hls('main', 'waiting')], [hls('second', 'ok')], [],
                       'x']) {
  console.log(h.hlsSource({ outputs: outputs }) || 'none');
}
console.log(h.hlsSource(null) || 'none');
console.log(h.hlsLine(w.liveOff({}, false)));
console.log(h.hlsLine(''));
)js";
    EXPECT_EQ(pageScriptRun(script, ""),
              "try\n"
              "Live picture off in the settings: the preview picture is shown.\n"
              "Live picture off (the WebRTC server is not running): the preview picture is shown.\n"
              "Live picture off (the WebRTC server is not running): the preview picture is shown.\n"
              "Live picture off (the WebRTC server is not running): the preview picture is shown.\n"
              "Live picture unavailable (no encoder FIFO): the preview picture is shown.\n"
              "Live picture unavailable (WebRTC server starting): the preview picture is shown.\n"
              "Live picture refused (refused: all 4 viewers are in use): the preview picture is shown.\n"
              "Live picture refused (HTTP 502): the preview picture is shown.\n"
              "latency 90 ms\n"
              "latency 100 ms\n"
              "latency \xE2\x80\xA6\n"
              "latency 100 ms\n"
              "latency: not measured (no capture time from this browser or in the picture)\n"
              "16 8 3735928559 1 null null\n"
              "196 120\n"
              "/hls/main.m3u8\nnone\nnone\nnone\nnone\nnone\n"
              "Live picture off (the WebRTC server is not running); HLS plays instead (/hls/main.m3u8).\n"
              "HLS plays instead (/hls/main.m3u8).\n");
}
