// The metrics: status documents made into Prometheus text, every answer passed through promtool's
// own check and its figures read back against the document; metrics_cgi run as a CGI behind the login.
#include "web/metrics/metrics_text.h"

#include "tests/support/process.h"
#include "tests/support/temp_root.h"
#include "tests/web/cgi_answer.h"

#include <sys/time.h>

#include <cstdlib>
#include <map>
#include <string>
#include <vector>

namespace {

using nlohmann::json;

constexpr double kNow = 1765250001.75;

// What promtool says of the text (nothing when it is clean) and whether it passed.
bool promtoolPasses(const std::string &text, std::string &said)
{
    TempRoot scratch;
    scratch.write("/tmp/metrics.txt", text);
    int status = -1;
    said = runCommand("promtool check metrics < '" + scratch.path("/tmp/metrics.txt") + "' 2>&1", &status);
    return status == 0;
}

// Series (name with its labels, as written) to value.
std::map<std::string, double> samples(const std::string &text)
{
    std::map<std::string, double> out;
    size_t at = 0;
    while (at < text.size()) {
        size_t end = text.find('\n', at);
        std::string line = text.substr(at, end - at);
        at = end == std::string::npos ? text.size() : end + 1;
        if (!line.empty() && line[0] != '#') {
            size_t space = line.rfind(' ');
            out[line.substr(0, space)] = std::strtod(line.c_str() + space + 1, nullptr);
        }
    }
    return out;
}

json fullDocument()
{
    return json::parse(R"({
 "version": "1.0.0", "pid": 4711, "time": 1765250000.25, "uptime_s": 3723.4, "cpu_percent": 25.3, "cpu_s": 941.25,
 "input": {"signal": true, "standard": 25, "width": 1280, "height": 720, "fps": 30.0},
 "streams": {"main": {"on": true, "width": 1280, "height": 720, "captured": 111690, "encoded": 111688, "dropped": 2,
                      "bytes": 1862000000, "fps": 30.0, "kbps": 3990.5, "idr_age_s": 0.4},
             "second": {"on": true, "captured": 111690, "encoded": 111000, "dropped": 2, "bytes": 9000, "kbps": 800.0,
                        "idr_age_s": null}},
 "audio": {"on": true, "codec": "aac", "rate": 44100, "frames": 160350, "bytes": 5000000, "kbps": 128.0,
           "levels": [{"peak_dbfs": -6.0, "rms_dbfs": -9.1}, {"peak_dbfs": -12.5, "rms_dbfs": -18.0}]},
 "outputs": [
  {"kind": "udp", "name": "UDP 1", "target": "127.0.0.1:1234", "state": "ok", "bytes": 1858000000, "packets": 1411854,
   "dropped": 0, "kbps": 4100.0, "error": "", "error_time": 0},
  {"kind": "http", "name": "HTTP TS", "target": ":10000", "state": "waiting", "clients": 0, "bytes": 0, "dropped": 0},
  {"kind": "tcp", "name": "TCP 8888", "target": ":8888", "state": "ok", "bytes": 52428800, "dropped": 14,
   "clients_dropped": 1},
  {"kind": "rtmp", "name": "RTMP", "target": "rtmp://user:hunter2@192.168.1.200/live", "state": "waiting",
   "reconnects": 3, "retry_in_s": 2.5, "bytes": 1200000, "frames": 5400, "dropped": 120,
   "error": "connect failed: Connection refused", "error_time": 1765249990.0},
  {"kind": "recorder", "name": "Recording", "target": "/mnt/usb/record/rec0001.ts", "state": "ok",
   "file_bytes": 734003200, "free_bytes": 15032385536, "bytes": 734003200, "dropped": 4096},
  {"kind": "srt", "name": "SRT listener", "target": "0.0.0.0:9000", "state": "ok", "clients": 2, "bytes": 1048576,
   "packets": 800, "dropped": 3, "retransmitted": 21, "connections": [{"peer": "10.0.0.5:4000", "bytes": 524288}]},
  {"kind": "hls", "name": "main", "target": "/hls/main.m3u8", "state": "ok", "segments": 61, "bytes": 30000000},
  {"kind": "whip", "name": "WHIP", "target": "https://h/x", "state": "connecting", "bytes": 10}
 ]})");
}

struct Case {
    const char *what;
    json doc;                                 // dumped as the status text; null for `text` instead
    std::map<std::string, double> want;       // series that must be there with these values
    std::vector<std::string> absent = {};     // texts no line may hold
    size_t count = 0;                         // the number of series, when the case fixes it
    std::string text = {};
};

json with(json doc, const json::json_pointer &at, const json &value)
{
    if (value.is_null()) {
        doc.erase(at.back()); // only top-level members are taken away by the cases
    } else {
        doc[at] = value;
    }
    return doc;
}

} // namespace

TEST(MetricsText, StatusDocumentsAsPrometheusText)
{
    const json full = fullDocument();
    json odd = json::parse(R"({"version": "1.0.0", "time": 1765250000.25, "outputs": [
        {"kind": "udp", "name": "say \"hi\" \\ then\nnext", "state": "ok", "bytes": 5},
        {"kind": "udp", "name": "say \"hi\" \\ then\nnext", "state": "error", "bytes": 7},
        {"name": "no kind", "bytes": 9}]})");
    const std::vector<std::string> down = {"encoder_stream", "encoder_output", "encoder_audio", "encoder_build_info"};
    const std::vector<Case> cases = {
        {"the full document", full,
         {{"encoder_up", 1}, {"encoder_status_age_seconds", 1.5}, {"encoder_build_info{version=\"1.0.0\"}", 1},
          {"encoder_uptime_seconds", 3723.4}, {"encoder_cpu_seconds_total", 941.25}, {"encoder_input_signal", 1},
          {"encoder_stream_on{stream=\"main\"}", 1},
          {"encoder_stream_frames_captured_total{stream=\"main\"}", 111690},
          {"encoder_stream_frames_coded_total{stream=\"main\"}", 111688},
          {"encoder_stream_frames_dropped_total{stream=\"main\"}", 2},
          {"encoder_stream_bytes_total{stream=\"main\"}", 1862000000},
          {"encoder_stream_rate_bytes_per_second{stream=\"main\"}", 498812.5},
          {"encoder_stream_idr_age_seconds{stream=\"main\"}", 0.4},
          {"encoder_stream_frames_coded_total{stream=\"second\"}", 111000},
          {"encoder_stream_rate_bytes_per_second{stream=\"second\"}", 100000},
          {"encoder_audio_on", 1}, {"encoder_audio_frames_coded_total", 160350}, {"encoder_audio_bytes_total", 5000000},
          {"encoder_audio_peak_dbfs{channel=\"1\"}", -6}, {"encoder_audio_rms_dbfs{channel=\"1\"}", -9.1},
          {"encoder_audio_peak_dbfs{channel=\"2\"}", -12.5}, {"encoder_audio_rms_dbfs{channel=\"2\"}", -18},
          {"encoder_output_state{kind=\"udp\",name=\"UDP 1\",state=\"ok\"}", 1},
          {"encoder_output_state{kind=\"udp\",name=\"UDP 1\",state=\"waiting\"}", 0},
          {"encoder_output_state{kind=\"udp\",name=\"UDP 1\",state=\"error\"}", 0},
          {"encoder_output_state{kind=\"udp\",name=\"UDP 1\",state=\"off\"}", 0},
          {"encoder_output_bytes_total{kind=\"udp\",name=\"UDP 1\"}", 1858000000},
          {"encoder_output_packets_total{kind=\"udp\",name=\"UDP 1\"}", 1411854},
          {"encoder_output_drops_total{kind=\"udp\",name=\"UDP 1\"}", 0},
          {"encoder_output_clients{kind=\"http\",name=\"HTTP TS\"}", 0},
          {"encoder_output_state{kind=\"http\",name=\"HTTP TS\",state=\"waiting\"}", 1},
          {"encoder_output_drops_total{kind=\"tcp\",name=\"TCP 8888\"}", 14},
          {"encoder_output_clients_dropped_total{kind=\"tcp\",name=\"TCP 8888\"}", 1},
          {"encoder_output_reconnects_total{kind=\"rtmp\",name=\"RTMP\"}", 3},
          {"encoder_output_frames_total{kind=\"rtmp\",name=\"RTMP\"}", 5400},
          {"encoder_output_drops_total{kind=\"rtmp\",name=\"RTMP\"}", 120},
          {"encoder_output_dropped_bytes_total{kind=\"recorder\",name=\"Recording\"}", 4096},
          {"encoder_output_clients{kind=\"srt\",name=\"SRT listener\"}", 2},
          {"encoder_output_packets_total{kind=\"srt\",name=\"SRT listener\"}", 800},
          {"encoder_output_retransmitted_packets_total{kind=\"srt\",name=\"SRT listener\"}", 21},
          {"encoder_output_segments_total{kind=\"hls\",name=\"main\"}", 61},
          // A state outside the usual ones is shown beside them, not lost.
          {"encoder_output_state{kind=\"whip\",name=\"WHIP\",state=\"connecting\"}", 1},
          {"encoder_output_state{kind=\"whip\",name=\"WHIP\",state=\"ok\"}", 0}},
         // No target reaches a label (a URL's password least of all); no IDR yet is no figure; the
         // recorder's drops are bytes, not units.
         {"hunter2", "target", "192.168.1.200", "idr_age_seconds{stream=\"second\"}",
          "encoder_output_drops_total{kind=\"recorder\""}},
        {"sections missing",
         json{{"version", "1.0.0"}, {"time", 1765250000.25}, {"streams", {{"main", {{"on", false}}}}}},
         {{"encoder_up", 1}, {"encoder_stream_on{stream=\"main\"}", 0}},
         // What the document does not say is left out, never given as 0.
         {"encoder_cpu", "encoder_uptime", "encoder_input", "encoder_audio", "encoder_output", "frames"}, 4},
        {"an older encoder without the CPU total", with(full, "/cpu_s"_json_pointer, nullptr),
         {{"encoder_up", 1}, {"encoder_uptime_seconds", 3723.4}}, {"encoder_cpu"}},
        {"odd characters in a name, twice", odd,
         {{"encoder_output_bytes_total{kind=\"udp\",name=\"say \\\"hi\\\" \\\\ then\\nnext\"}", 5},
          {"encoder_output_state{kind=\"udp\",name=\"say \\\"hi\\\" \\\\ then\\nnext\",state=\"ok\"}", 1}},
         {"no kind", " 7\n", " 9\n"}},
        {"4.9 s old is still fresh", with(full, "/time"_json_pointer, kNow - 4.9), {{"encoder_up", 1}}},
        {"a stale document", with(full, "/time"_json_pointer, kNow - 6), {{"encoder_up", 0}}, down, 1},
        {"a document from ahead of the clock", with(full, "/time"_json_pointer, kNow + 60), {{"encoder_up", 0}}, down,
         1},
        {"no time in it", with(full, "/time"_json_pointer, nullptr), {{"encoder_up", 0}}, down, 1},
        {"not JSON", nullptr, {{"encoder_up", 0}}, down, 1, R"({"time": 1765250000.25, "outputs": [)"},
        {"not an object", nullptr, {{"encoder_up", 0}}, down, 1, "[1765250000.25]"},
    };
    for (const Case &c : cases) {
        std::string text = Metrics_format(c.doc.is_null() ? c.text : c.doc.dump(), kNow);
        std::string said;
        EXPECT_TRUE(promtoolPasses(text, said)) << c.what << ": " << said << "\n" << text;
        EXPECT_EQ(said, "") << c.what << "\n" << text;
        std::map<std::string, double> got = samples(text);
        for (const auto &[series, value] : c.want) {
            ASSERT_EQ(got.count(series), 1u) << c.what << ": no " << series << "\n" << text;
            EXPECT_DOUBLE_EQ(got[series], value) << c.what << ": " << series;
        }
        for (const std::string &never : c.absent) {
            EXPECT_EQ(text.find(never), std::string::npos) << c.what << ": " << never << "\n" << text;
        }
        if (c.count > 0) {
            EXPECT_EQ(got.size(), c.count) << c.what << "\n" << text;
        }
    }
}

// metrics_cgi as the web server runs it: the Host rule, then the login, then GET or HEAD only; the
// document is the one under ENCODE_ROOT, judged by this machine's clock.
TEST(MetricsCgi, AnswersBehindTheLogin)
{
    timeval tv{};
    gettimeofday(&tv, nullptr);
    json fresh = fullDocument();
    fresh["time"] = static_cast<double>(tv.tv_sec) + tv.tv_usec / 1e6;
    const std::string type = "Content-type: text/plain; version=0.0.4; charset=utf-8";
    struct Case {
        const char *what;
        std::string status; // the document; "" for none
        std::string method;
        std::vector<std::string> env;
        const char *answer; // its Status, "" for 200
        const char *body;   // a text the body holds
    };
    const std::vector<Case> cases = {
        {"a running encoder", fresh.dump(), "GET", {}, "", "\nencoder_up 1\n"},
        {"HEAD", fresh.dump(), "HEAD", {}, "", "\nencoder_up 1\n"},
        {"no encoder", "", "GET", {}, "", "# encoder status: /tmp/encode.status is missing"},
        {"no login", fresh.dump(), "GET", {"HTTP_AUTHORIZATION"}, "401 Unauthorized", "refused: log in first\n"},
        {"another host", fresh.dump(), "GET", {"HTTP_HOST=evil.example"}, "403 Forbidden", "refused:"},
        {"a POST", fresh.dump(), "POST", {"CONTENT_TYPE=application/x-www-form-urlencoded", "CONTENT_LENGTH=5"},
         "405 Method Not Allowed", "the metrics are read with GET\n"},
    };
    for (const Case &c : cases) {
        TempRoot root(true); // the factory login, which the runner's requests carry
        if (!c.status.empty()) {
            root.write("/tmp/encode.status", c.status);
        }
        auto before = treeSnapshot(root.dir());
        std::vector<std::string> env = cgiBaseEnv(root.dir(), c.method);
        for (const std::string &e : c.env) {
            cgiEnvSet(env, e);
        }
        CgiResponse r = cgiExec(METRICS_CGI_BINARY, env, c.method == "POST" ? "a=b&c" : "");
        CgiAnswer a = cgiAnswer(r);
        EXPECT_EQ(r.status, 0) << c.what;
        EXPECT_EQ(a.hasHeader(std::string("Status: ") + c.answer), *c.answer != '\0') << c.what << "\n" << a.head;
        EXPECT_NE(a.head.find(kAnswerHeaders), std::string::npos) << c.what << "\n" << a.head;
        EXPECT_NE(a.body.find(c.body), std::string::npos) << c.what << "\n" << a.body;
        if (*c.answer == '\0') {
            EXPECT_TRUE(a.hasHeader(type)) << c.what << "\n" << a.head;
            std::string said;
            EXPECT_TRUE(promtoolPasses(a.body, said)) << c.what << ": " << said;
        } else {
            EXPECT_EQ(a.body.find("encoder_"), std::string::npos) << c.what << "\n" << a.body;
        }
        if (c.method == "POST") {
            EXPECT_TRUE(a.hasHeader("Allow: GET, HEAD")) << a.head;
        }
        EXPECT_EQ(treeSnapshot(root.dir()), before) << c.what;
    }
}
