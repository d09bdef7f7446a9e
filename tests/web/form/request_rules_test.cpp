// The request rules, run in each of the three CGI programs: hostile requests (another Host, another
// site, a header that vouches for nothing) and a read-only token's changes are refused with their status
// and line and leave every file of the root as it was, while the box's own pages, scripts with the
// login or a token, and reports still work.
#include "tests/support/temp_root.h"
#include "tests/web/cgi_runner.h"
#include "web/form/api_token.h"

#include <arpa/inet.h>
#include <ifaddrs.h>
#include <netinet/in.h>
#include <unistd.h>

#include <climits>
#include <filesystem>
#include <map>
#include <string>
#include <vector>

namespace {

using Files = std::map<std::string, std::string>;

Files snapshot(const TempRoot &root)
{
    Files f;
    for (const auto &e : std::filesystem::recursive_directory_iterator(root.dir())) {
        if (e.is_regular_file()) {
            std::string rel = e.path().string().substr(root.dir().size());
            f[rel] = root.read(rel);
        }
    }
    return f;
}

// Puts the root back as the snapshot has it.
void restore(const TempRoot &root, const Files &files)
{
    for (const auto &[path, content] : snapshot(root)) {
        auto it = files.find(path);
        if (it == files.end()) {
            std::filesystem::remove(root.path(path));
        } else if (it->second != content) {
            root.write(path, it->second);
        }
    }
}

struct Program {
    const char *name;
    const char *binary;
    std::vector<CgiField> change; // a request that changes the store
    const char *report;           // a field that only reports
};

const std::vector<Program> &programs()
{
    static const std::vector<Program> p = {
        {"settings", SETTINGS_CGI_BINARY, {{"ttl_submit", ""}, {"ttl", "7"}, {"name5_submit", ""}}, "name44_submit"},
        {"stream2", STREAM2_CGI_BINARY, {{"l_submit", ""}, {"l", "352"}}, "view_s"},
        {"timing", TIMING_CGI_BINARY, {{"resethc", ""}}, "viewhc"},
    };
    return p;
}

// What a request sends: a change, a report button, or the page's read of its current values.
enum class Form { Change, Report, Values };
enum class Outcome { Applied, Reported, OtherHost, Foreign, NotPost, ReadOnly };

struct Case {
    std::string what;
    const char *method;
    Form form;
    std::vector<std::string> env; // set over the runner's defaults (Host 127.0.0.1:8080); "NAME" removes
    Outcome outcome;
};

const char kOtherHostLine[] = "refused: the request named another host than this box; nothing changed\n";
const char kForeignLine[] = "refused: the request came from a page of another site; nothing changed\n";
const char kNotPostLine[] = "refused: settings are changed with a POST request only; nothing changed\n";
const char kReadOnlyLine[] = "refused: this token may only read\n";
// Stand for the secrets of the tokens each root is given.
const char kReadToken[] = "HTTP_AUTHORIZATION=Bearer READ";
const char kWriteToken[] = "HTTP_AUTHORIZATION=Bearer WRITE";

// A token of `scope`, used once, so that its record of last use is part of the root from then on.
std::string tokenFor(TokenScope scope)
{
    std::string secret;
    std::string why;
    ApiTokenInfo info{};
    EXPECT_TRUE(ApiToken_make(TokenScope_name(scope), scope, &secret, &info, &why)) << why;
    EXPECT_TRUE(ApiToken_check(secret).has_value());
    return "HTTP_AUTHORIZATION=Bearer " + secret;
}

CgiResponse send(const Program &p, const TempRoot &root, const Case &c, const std::string &read,
                 const std::string &write)
{
    std::vector<std::string> env = cgiBaseEnv(root.dir(), c.method);
    for (const std::string &e : c.env) {
        cgiEnvSet(env, e == kReadToken ? read : e == kWriteToken ? write : e);
    }
    std::string form = c.form == Form::Change   ? cgiUrlEncoded(p.change)
                       : c.form == Form::Report ? std::string(p.report) + "=1"
                                                : "get=1";
    if (std::string(c.method) == "GET") {
        env.push_back("QUERY_STRING=" + form);
        return cgiExec(p.binary, env, "");
    }
    env.push_back("CONTENT_TYPE=application/x-www-form-urlencoded");
    env.push_back("CONTENT_LENGTH=" + std::to_string(form.size()));
    return cgiExec(p.binary, env, form);
}

std::string hostName()
{
    char name[HOST_NAME_MAX + 1] = "";
    gethostname(name, sizeof name);
    return name;
}

// An address of one of the machine's interfaces other than loopback; loopback when it has none.
std::string interfaceAddress()
{
    std::string found = "127.0.0.1";
    ifaddrs *all = nullptr;
    if (getifaddrs(&all) != 0) {
        return found;
    }
    for (const ifaddrs *i = all; i != nullptr; i = i->ifa_next) {
        if (i->ifa_addr != nullptr && i->ifa_addr->sa_family == AF_INET) {
            char text[INET_ADDRSTRLEN] = "";
            inet_ntop(AF_INET, &reinterpret_cast<const sockaddr_in *>(i->ifa_addr)->sin_addr, text, sizeof text);
            if (std::string(text).rfind("127.", 0) != 0) {
                found = text;
                break;
            }
        }
    }
    freeifaddrs(all);
    return found;
}

} // namespace

TEST(RequestRules, HostileRequestsAreRefusedAndTheBoxsOwnAreTaken)
{
    const std::string page = "HTTP_ORIGIN=http://127.0.0.1:8080";
    const std::string address = interfaceAddress();
    const std::vector<Case> cases = {
        // DNS rebinding: another site's name on the box's address; every method, reports too.
        {"current values read under another site's name", "GET", Form::Values, {"HTTP_HOST=evil.example"},
         Outcome::OtherHost},
        {"report under another site's name", "GET", Form::Report, {"HTTP_HOST=evil.example:8080"}, Outcome::OtherHost},
        {"change under another site's name, same origin as it", "POST", Form::Change,
         {"HTTP_HOST=evil.example:8080", "HTTP_ORIGIN=http://evil.example:8080"}, Outcome::OtherHost},
        {"a name that only begins with the box's", "POST", Form::Change, {"HTTP_HOST=localhost.evil.example"},
         Outcome::OtherHost},
        {"a name of a comment in the operator's list", "GET", Form::Values, {"HTTP_HOST=old-name"},
         Outcome::OtherHost},
        {"an empty Host", "GET", Form::Values, {"HTTP_HOST="}, Outcome::OtherHost},
        // Cross-site checks that failed open.
        {"empty Origin", "POST", Form::Change, {"HTTP_ORIGIN="}, Outcome::Foreign},
        {"empty Referer", "POST", Form::Change, {"HTTP_REFERER="}, Outcome::Foreign},
        {"Sec-Fetch-Site cross-site without Origin", "POST", Form::Change, {"HTTP_SEC_FETCH_SITE=cross-site"},
         Outcome::Foreign},
        {"Sec-Fetch-Site same-site (another name of the same site)", "POST", Form::Change,
         {"HTTP_SEC_FETCH_SITE=same-site"}, Outcome::Foreign},
        {"same origin by Origin, cross-site by Sec-Fetch-Site", "POST", Form::Change,
         {page, "HTTP_SEC_FETCH_SITE=cross-site"}, Outcome::Foreign},
        {"same Origin, Referer of another site", "POST", Form::Change,
         {page, "HTTP_REFERER=http://evil.example/127.0.0.1:8080"}, Outcome::Foreign},
        {"https Origin of the same host:port over plain http", "POST", Form::Change,
         {"HTTP_ORIGIN=https://127.0.0.1:8080"}, Outcome::Foreign},
        {"http Origin over https", "POST", Form::Change, {"HTTPS=on", page}, Outcome::Foreign},
        {"foreign origin", "POST", Form::Change, {"HTTP_ORIGIN=http://evil.example"}, Outcome::Foreign},
        {"same host, other port", "POST", Form::Change, {"HTTP_ORIGIN=http://127.0.0.1:8081"}, Outcome::Foreign},
        {"opaque origin", "POST", Form::Change, {"HTTP_ORIGIN=null"}, Outcome::Foreign},
        {"foreign origin wins over a same-site referer", "POST", Form::Change,
         {"HTTP_ORIGIN=http://evil.example", "HTTP_REFERER=http://127.0.0.1:8080/index.html"}, Outcome::Foreign},
        {"referer of another site", "POST", Form::Change, {"HTTP_REFERER=http://evil.example:8080/127.0.0.1:8080"},
         Outcome::Foreign},
        {"referer with a login naming the box", "POST", Form::Change,
         {"HTTP_REFERER=http://127.0.0.1:8080@evil.example/"}, Outcome::Foreign},
        {"a change by GET", "GET", Form::Change, {}, Outcome::NotPost},
        {"a change by GET from the same origin", "GET", Form::Change, {page}, Outcome::NotPost},
        // What must still work.
        {"the box's page: Origin, Referer, Sec-Fetch-Site all same origin", "POST", Form::Change,
         {page, "HTTP_REFERER=http://127.0.0.1:8080/index.html?x=1", "HTTP_SEC_FETCH_SITE=same-origin"},
         Outcome::Applied},
        {"a script with the login: none of the three", "POST", Form::Change, {}, Outcome::Applied},
        {"Sec-Fetch-Site none (typed or bookmarked)", "POST", Form::Change, {"HTTP_SEC_FETCH_SITE=none"},
         Outcome::Applied},
        {"referer of the same site", "POST", Form::Change, {"HTTP_REFERER=http://127.0.0.1:8080/index.html"},
         Outcome::Applied},
        {"https by REQUEST_SCHEME, the scheme's port", "POST", Form::Change,
         {"REQUEST_SCHEME=https", "HTTP_HOST=127.0.0.1", "HTTP_ORIGIN=https://127.0.0.1:443"}, Outcome::Applied},
        {"https by HTTPS=on, names in capitals", "POST", Form::Change,
         {"HTTPS=on", "HTTP_HOST=LocalHost:8443", "HTTP_ORIGIN=https://LOCALHOST:8443"}, Outcome::Applied},
        {"a name of the certificate, another case and a port", "POST", Form::Change,
         {"HTTP_HOST=encoder.example.net:8443", "HTTP_ORIGIN=http://Encoder.Example.Net:8443"}, Outcome::Applied},
        {"a name of the operator's list", "GET", Form::Values, {"HTTP_HOST=studio-box:80"}, Outcome::Reported},
        {"an address of the certificate", "GET", Form::Values, {"HTTP_HOST=[fd00::5]:8080"}, Outcome::Reported},
        {"IPv6 loopback", "POST", Form::Change, {"HTTP_HOST=[::1]:8080", "HTTP_ORIGIN=http://[::1]:8080"},
         Outcome::Applied},
        {"the host name", "GET", Form::Values, {"HTTP_HOST=" + hostName()}, Outcome::Reported},
        {"the host name on the local network", "GET", Form::Values, {"HTTP_HOST=" + hostName() + ".local:8080"},
         Outcome::Reported},
        {"an interface's address " + address, "GET", Form::Values, {"HTTP_HOST=" + address + ":8080"},
         Outcome::Reported},
        {"no Host (an HTTP/1.0 script): the server's own name and port", "POST", Form::Change, {"HTTP_HOST", page},
         Outcome::Applied},
        {"report from another site's page", "GET", Form::Report, {"HTTP_ORIGIN=http://evil.example"},
         Outcome::Reported},
        {"current values read", "GET", Form::Values, {}, Outcome::Reported},
        // A read-only token reads and reports; a token that may write changes.
        {"a read token's change", "POST", Form::Change, {kReadToken}, Outcome::ReadOnly},
        {"a read token's report by POST", "POST", Form::Report, {kReadToken}, Outcome::ReadOnly},
        {"a read token's change by GET", "GET", Form::Change, {kReadToken}, Outcome::NotPost},
        {"a read token's report", "GET", Form::Report, {kReadToken}, Outcome::Reported},
        {"a read token's read of the current values", "GET", Form::Values, {kReadToken}, Outcome::Reported},
        {"a write token's change", "POST", Form::Change, {kWriteToken}, Outcome::Applied},
    };
    for (const Program &p : programs()) {
        TempRoot root(true);
        root.write("/mnt/config.ini", "junk"); // what the timing program's restore replaces
        root.write("/mnt/format.ini", "0 9");  // and what its report reads
        root.write("/mnt/web/names", "encoder.example.net\nFD00:0:0::5\n");
        root.write("/mnt/web_hosts.ini", "# the studio's name\n\n  Studio-Box \r\n#old-name\n");
        const std::string read = tokenFor(TokenScope::Read);
        const std::string write = tokenFor(TokenScope::Write);
        const Files before = snapshot(root);
        for (const Case &c : cases) {
            restore(root, before);
            CgiResponse r = send(p, root, c, read, write);
            Files after = snapshot(root);
            std::string what = std::string(p.name) + ": " + c.what;
            EXPECT_EQ(r.status, 0) << what;
            switch (c.outcome) {
            case Outcome::Applied:
                EXPECT_EQ(r.out.rfind(kTextPlain, 0), 0u) << what << "\n" << r.out;
                EXPECT_NE(after, before) << what;
                break;
            case Outcome::Reported:
                EXPECT_EQ(r.out.rfind(std::string(kAnswerHeaders) + "Content-type: ", 0), 0u) << what << "\n" << r.out;
                EXPECT_GT(r.out.size(), std::string(kTextPlain).size()) << what;
                EXPECT_EQ(after, before) << what;
                break;
            case Outcome::OtherHost:
                EXPECT_EQ(r.out, std::string("Status: 403 Forbidden\r\n") + kTextPlain + kOtherHostLine) << what;
                EXPECT_EQ(after, before) << what;
                break;
            case Outcome::Foreign:
                EXPECT_EQ(r.out, std::string("Status: 403 Forbidden\r\n") + kTextPlain + kForeignLine) << what;
                EXPECT_EQ(after, before) << what;
                break;
            case Outcome::ReadOnly:
                EXPECT_EQ(r.out, std::string("Status: 403 Forbidden\r\n") + kTextPlain + kReadOnlyLine) << what;
                EXPECT_EQ(after, before) << what;
                break;
            case Outcome::NotPost:
                EXPECT_EQ(r.out, std::string("Status: 405 Method Not Allowed\r\nAllow: POST\r\n") + kTextPlain +
                                     kNotPostLine)
                    << what;
                EXPECT_EQ(after, before) << what;
                break;
            }
        }
    }
}
