// The WebRTC settings files: two tables of keys over the one key=value reader. Stateless.
#include "encode/core/webrtc_settings.h"

#include "encode/core/config_store.h"
#include "encode/core/console.h"
#include "encode/core/key_value_file.h"

namespace {

constexpr size_t kStunMax = 255;
constexpr size_t kUrlMax = 1024;
constexpr size_t kTokenMax = 1024;
constexpr int kViewersMax = 16;

template <class S> struct Key {
    const char *name;
    bool secret; // never echoed in a refusal
    std::string (*check)(std::string_view v);
    void (*store)(S &s, std::string_view v);
};

std::string flag(std::string_view v)
{
    return v == "0" || v == "1" ? std::string() : "not 0 or 1";
}

bool startsWith(std::string_view v, std::string_view prefix)
{
    return v.substr(0, prefix.size()) == prefix;
}

// Printable, no blank, quote or backslash: what may stand in a URL handed to a library as it is.
bool urlCharacters(std::string_view v)
{
    if (!KeyValue_printable(v)) {
        return false;
    }
    for (char c : v) {
        if (c == ' ' || c == '"' || c == '\'' || c == '\\') {
            return false;
        }
    }
    return true;
}

// A host (and port) after the scheme: something before any colon, a port 1..65535 after one.
bool hostPort(std::string_view v)
{
    size_t colon = v.rfind(':');
    std::string_view host = v.substr(0, colon);
    if (host.empty() || host.find('/') != std::string_view::npos) {
        return false;
    }
    if (colon == std::string_view::npos) {
        return true;
    }
    long long port = 0;
    return Config_parseDecimal(v.substr(colon + 1), false, 5, port) && port >= 1 && port <= 65535;
}

std::string stun(std::string_view v)
{
    if (v.empty()) {
        return {};
    }
    if (v.size() > kStunMax || !urlCharacters(v)) {
        return "not up to 255 printable characters without blank, quote or backslash";
    }
    if (startsWith(v, "stun://")) {
        return hostPort(v.substr(7)) ? std::string() : "not stun://HOST[:PORT]";
    }
    std::string_view rest = startsWith(v, "turn://") ? v.substr(7) : startsWith(v, "turns://") ? v.substr(8) : "";
    size_t at = rest.rfind('@');
    if (rest.empty() || at == std::string_view::npos || rest.substr(0, at).find(':') == std::string_view::npos ||
        !hostPort(rest.substr(at + 1))) {
        return "not stun://HOST[:PORT] or turn://USER:PASSWORD@HOST[:PORT]";
    }
    return {};
}

std::string viewers(std::string_view v)
{
    long long n = 0;
    return Config_parseDecimal(v, false, 2, n) && n >= 1 && n <= kViewersMax ? std::string() : "not 1..16";
}

std::string url(std::string_view v)
{
    if (v.empty()) {
        return {};
    }
    if (!startsWith(v, "http://") && !startsWith(v, "https://")) {
        return "not an http:// or https:// URL";
    }
    std::string_view rest = v.substr(v.find("//") + 2);
    if (v.size() > kUrlMax || !urlCharacters(v) || rest.empty() || rest.front() == '/') {
        return "not a URL of up to 1024 printable characters without blank, quote or backslash";
    }
    return {};
}

std::string token(std::string_view v)
{
    return v.size() <= kTokenMax && urlCharacters(v) ? std::string()
                                                     : "not up to 1024 printable characters without blank";
}

const Key<WebrtcSettings> kWebrtcKeys[] = {
    {"enable", false, flag, [](WebrtcSettings &s, std::string_view v) { s.enable = v == "1"; }},
    {"viewers", false, viewers, [](WebrtcSettings &s, std::string_view v) { s.viewers = std::stoi(std::string(v)); }},
    {"stun", true, stun, [](WebrtcSettings &s, std::string_view v) { s.stun.assign(v); }},
};

const Key<WhipSettings> kWhipKeys[] = {
    {"enable", false, flag, [](WhipSettings &s, std::string_view v) { s.enable = v == "1"; }},
    {"url", false, url, [](WhipSettings &s, std::string_view v) { s.url.assign(v); }},
    {"token", true, token, [](WhipSettings &s, std::string_view v) { s.token.assign(v); }},
};

template <class S, size_t N> const Key<S> *find(const Key<S> (&keys)[N], std::string_view name)
{
    for (const Key<S> &k : keys) {
        if (name == k.name) {
            return &k;
        }
    }
    return nullptr;
}

std::string refusal(const char *file, const char *what, std::string_view key, std::string_view value, bool secret,
                    const std::string &why)
{
    std::string shown = secret                      ? "(" + std::to_string(value.size()) + " characters)"
                        : KeyValue_printable(value) ? std::string(value)
                                                    : "(unprintable)";
    if (shown.size() > 80) {
        shown = shown.substr(0, 80) + "...";
    }
    return std::string(file) + ": bad " + std::string(key) + "=" + shown + " (" + why + "), " + what + " off";
}

template <class S, size_t N>
int parse(std::string_view text, const Key<S> (&keys)[N], const char *file, const char *what, S &out,
          std::string &why)
{
    out = S{};
    if (text.size() > static_cast<size_t>(WEBRTC_SETTINGS_FILE_BYTES)) {
        why = std::string(file) + ": longer than " + std::to_string(WEBRTC_SETTINGS_FILE_BYTES) + " bytes, " + what +
              " off";
        return WebrtcSettings_EINVAL;
    }
    bool clean = KeyValue_forEach(text, [&](std::string_view key, std::string_view value, bool hasEquals) {
        const Key<S> *k = hasEquals ? find(keys, key) : nullptr;
        std::string bad = k == nullptr ? "no such key" : k->check(value);
        if (!bad.empty()) {
            why = refusal(file, what, key, value, k != nullptr && k->secret, bad);
            return false;
        }
        k->store(out, value);
        return true;
    });
    if (!clean) {
        out = S{};
        return WebrtcSettings_EINVAL;
    }
    return WebrtcSettings_EOK;
}

template <class S, size_t N> std::string check(const Key<S> (&keys)[N], std::string_view key, std::string_view value)
{
    const Key<S> *k = find(keys, key);
    return k == nullptr ? "no such key" : k->check(value);
}

template <class S, size_t N>
int read(const char *path, const Key<S> (&keys)[N], const char *file, const char *what, S &out)
{
    out = S{};
    std::string text;
    if (!Config_readText(path, text, WEBRTC_SETTINGS_FILE_BYTES + 1)) {
        return WebrtcSettings_EMISSING;
    }
    std::string why;
    int r = parse(text, keys, file, what, out, why);
    if (r != WebrtcSettings_EOK) {
        Console_say("%s\n", why.c_str());
    }
    return r;
}

} // namespace

int WebrtcSettings_parse(std::string_view text, WebrtcSettings &out, std::string &why)
{
    return parse(text, kWebrtcKeys, "webrtc.ini", "webrtc", out, why);
}

int WhipSettings_parse(std::string_view text, WhipSettings &out, std::string &why)
{
    int r = parse(text, kWhipKeys, "whip.ini", "whip output", out, why);
    if (r == WebrtcSettings_EOK && out.enable && out.url.empty()) {
        why = refusal("whip.ini", "whip output", "url", "", false, "a URL is needed");
        out = WhipSettings{};
        return WebrtcSettings_EINVAL;
    }
    return r;
}

std::string WebrtcSettings_checkValue(std::string_view key, std::string_view value)
{
    return check(kWebrtcKeys, key, value);
}

std::string WhipSettings_checkValue(std::string_view key, std::string_view value)
{
    return check(kWhipKeys, key, value);
}

std::string WebrtcSettings_format(const WebrtcSettings &s)
{
    return std::string("enable=") + (s.enable ? "1" : "0") + "\nviewers=" + std::to_string(s.viewers) +
           "\nstun=" + s.stun + "\n";
}

std::string WhipSettings_format(const WhipSettings &s)
{
    return std::string("enable=") + (s.enable ? "1" : "0") + "\nurl=" + s.url + "\ntoken=" + s.token + "\n";
}

int WebrtcSettings_read(WebrtcSettings &out)
{
    return read("/mnt/webrtc.ini", kWebrtcKeys, "webrtc.ini", "webrtc", out);
}

int WhipSettings_read(WhipSettings &out)
{
    return read("/mnt/whip.ini", kWhipKeys, "whip.ini", "whip output", out);
}

bool WebrtcSettings_stunIsSecret(std::string_view s)
{
    return s.find('@') != std::string_view::npos;
}
