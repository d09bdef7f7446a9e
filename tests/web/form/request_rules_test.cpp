// The request rules, run in each of the three CGI programs with a request that changes its store:
// whether the change is applied, refused with its line and status, or answered 405, and that a
// refused request leaves every file of the root as it was.
#include "tests/support/temp_root.h"
#include "tests/web/cgi_runner.h"

#include <cstring>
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

enum class Outcome { Applied, Foreign, NotPost };

struct Case {
    const char *what;
    const char *method;
    std::vector<std::string> headers; // HTTP_* variables of the request
    Outcome outcome;
};

const char kForeignLine[] = "refused: the request came from a page of another site; nothing changed\n";
const char kNotPostLine[] = "refused: settings are changed with a POST request only; nothing changed\n";

CgiResponse send(const Program &p, const TempRoot &root, const Case &c)
{
    std::vector<std::string> env = cgiBaseEnv(root.dir(), c.method);
    env.insert(env.end(), c.headers.begin(), c.headers.end());
    std::string form = cgiUrlEncoded(p.change);
    if (std::string(c.method) == "GET") {
        env.push_back("QUERY_STRING=" + form);
        return cgiExec(p.binary, env, "");
    }
    env.push_back("CONTENT_TYPE=application/x-www-form-urlencoded");
    env.push_back("CONTENT_LENGTH=" + std::to_string(form.size()));
    return cgiExec(p.binary, env, form);
}

} // namespace

TEST(RequestRules, ChangesComeByPostFromTheBoxsOwnPages)
{
    const std::string host = "HTTP_HOST=127.0.0.1:8080";
    const std::vector<Case> cases = {
        {"no Origin, no Referer (a script, curl)", "POST", {host}, Outcome::Applied},
        {"same origin", "POST", {host, "HTTP_ORIGIN=http://127.0.0.1:8080"}, Outcome::Applied},
        {"same origin, host in capitals and the scheme's port", "POST", {"HTTP_HOST=box", "HTTP_ORIGIN=http://BOX:80"},
         Outcome::Applied},
        {"foreign origin", "POST", {host, "HTTP_ORIGIN=http://evil.example"}, Outcome::Foreign},
        {"same host, other port", "POST", {host, "HTTP_ORIGIN=http://127.0.0.1:8081"}, Outcome::Foreign},
        {"opaque origin", "POST", {host, "HTTP_ORIGIN=null"}, Outcome::Foreign},
        {"foreign origin wins over a same-site referer", "POST",
         {host, "HTTP_ORIGIN=http://evil.example", "HTTP_REFERER=http://127.0.0.1:8080/index.html"}, Outcome::Foreign},
        {"referer of the same site", "POST", {host, "HTTP_REFERER=http://127.0.0.1:8080/index.html?x=1"},
         Outcome::Applied},
        {"referer of another site", "POST", {host, "HTTP_REFERER=http://evil.example:8080/127.0.0.1:8080"},
         Outcome::Foreign},
        {"referer with a login naming the box", "POST", {host, "HTTP_REFERER=http://127.0.0.1:8080@evil.example/"},
         Outcome::Foreign},
        {"no Host: the server's own name and port", "POST", {"HTTP_ORIGIN=http://127.0.0.1:8080"}, Outcome::Applied},
        {"a change by GET", "GET", {host}, Outcome::NotPost},
        {"a change by GET from the same origin", "GET", {host, "HTTP_ORIGIN=http://127.0.0.1:8080"}, Outcome::NotPost},
    };
    for (const Program &p : programs()) {
        TempRoot root(true);
        root.write("/mnt/config.ini", "junk"); // what the timing program's restore replaces
        const Files before = snapshot(root);
        for (const Case &c : cases) {
            restore(root, before);
            CgiResponse r = send(p, root, c);
            Files after = snapshot(root);
            std::string what = std::string(p.name) + ": " + c.what;
            EXPECT_EQ(r.status, 0) << what;
            switch (c.outcome) {
            case Outcome::Applied:
                EXPECT_EQ(r.out.compare(0, std::strlen(kTextPlain), kTextPlain), 0) << what << "\n" << r.out;
                EXPECT_NE(after, before) << what;
                break;
            case Outcome::Foreign:
                EXPECT_EQ(r.out, std::string("Status: 403 Forbidden\r\n") + kTextPlain + kForeignLine) << what;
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

// A GET that only asks for a report is answered as before, from any page.
TEST(RequestRules, ReportsStillAnswerAGet)
{
    for (const Program &p : programs()) {
        TempRoot root(true);
        root.write("/mnt/format.ini", "0 9");
        Files before = snapshot(root);
        std::vector<std::string> env = cgiBaseEnv(root.dir(), "GET");
        env.push_back("QUERY_STRING=" + std::string(p.report) + "=1");
        env.push_back("HTTP_ORIGIN=http://evil.example");
        CgiResponse r = cgiExec(p.binary, env, "");
        EXPECT_EQ(r.status, 0) << p.name;
        EXPECT_EQ(r.out.compare(0, std::strlen(kTextPlain), kTextPlain), 0) << p.name << "\n" << r.out;
        EXPECT_GT(r.out.size(), std::strlen(kTextPlain)) << p.name;
        EXPECT_EQ(snapshot(root), before) << p.name;
    }
}
