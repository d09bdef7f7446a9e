// The WebRTC side's settings: /mnt/webrtc.ini (the live picture served to browsers by WHEP) and
// /mnt/whip.ini (the main stream published to a WHIP endpoint). Both are key=value lines, read by the
// WebRTC server and the encoder at start and written whole by the settings page through the _format
// functions after each value passed the same check, so that the page never stores a file a program
// would refuse.
//
// webrtc.ini (the factory store has it with enable=1; a missing file is off):
//   enable   0 or 1
//   viewers  1..16 browsers at once (4 when not given)
//   stun     empty, or the ICE server for viewers beyond the LAN: stun://HOST[:PORT], or
//            turn://USER:PASSWORD@HOST[:PORT] (turns:// likewise), printable, no blank, up to 255
// whip.ini (missing: off):
//   enable   0 or 1
//   url      http:// or https://, printable ASCII without blank, quote or backslash, up to 1024
//   token    empty, or the bearer token the endpoint wants: up to 1024 printable characters, no blank
#pragma once

#include <string>
#include <string_view>

struct WebrtcSettings {
    bool enable = false;
    int viewers = 4;
    std::string stun;
};

struct WhipSettings {
    bool enable = false;
    std::string url;
    std::string token;
};

inline constexpr int WEBRTC_SETTINGS_FILE_BYTES = 4096; // a longer file is refused, not cut

enum WebrtcSettingsStatus : int {
    WebrtcSettings_EOK = 0,
    WebrtcSettings_EMISSING = -1, // no file: off
    WebrtcSettings_EINVAL = -2,   // a bad value, named in the refusal line: off
};

// Parse a file's text (defaults for what is not given). WebrtcSettings_EINVAL with `why` the one line
// naming the key and its value (a secret only by its length), without a line end.
int WebrtcSettings_parse(std::string_view text, WebrtcSettings &out, std::string &why);
int WhipSettings_parse(std::string_view text, WhipSettings &out, std::string &why);

// One value of `key` checked as the parser does: "" when good, else the reason ("no such key" for a
// key the file does not have).
std::string WebrtcSettings_checkValue(std::string_view key, std::string_view value);
std::string WhipSettings_checkValue(std::string_view key, std::string_view value);

// The file's text, every key on its own line.
std::string WebrtcSettings_format(const WebrtcSettings &s);
std::string WhipSettings_format(const WhipSettings &s);

// Read the store's file. Missing: off, without a word; bad: its refusal line printed, off.
int WebrtcSettings_read(WebrtcSettings &out);
int WhipSettings_read(WhipSettings &out);

// Whether the stun value carries credentials (a TURN server's), so that a page holds it back.
bool WebrtcSettings_stunIsSecret(std::string_view stun);
