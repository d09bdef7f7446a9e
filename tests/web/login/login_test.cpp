// The login: the throttle's rule as a table over time, then the login program run as the web server
// runs it, over a factory store: a session from the password, the session in use, idle and ended,
// Basic credentials from a script, and an address that keeps guessing.
#include "tests/web/cgi_runner.h"
#include "tests/support/temp_root.h"
#include "web/form/session.h"

#include <gtest/gtest.h>

#include <sys/stat.h>
#include <time.h>

#include <chrono>
#include <filesystem>
#include <string>
#include <vector>

// The form layer's entry point names a program; the rule tested here needs none.
int cgiMain()
{
    return 0;
}

namespace {

// Ten failures within a minute hold the address back: one try a second from then on, the delays
// growing meanwhile; a success or a quiet minute starts again.
TEST(LoginThrottle, TenFailuresInAMinuteLeaveOneTryASecond)
{
    struct Step {
        int64_t atMs;
        bool passed;      // the try's password, when it is looked at
        bool heldBack;    // refused without looking
        int64_t delayMs;  // how long a failure's answer waits
    };
    std::vector<Step> steps;
    for (int i = 0; i < 10; i++) {
        steps.push_back({i * 10, false, false, std::min<int64_t>(2000, int64_t{100} << i)});
    }
    const Step later[] = {
        {95, false, true, 0},      // 0.005 s after the tenth: held back
        {500, false, true, 0},     // still within its second
        {1091, false, false, 2000}, // a second on: looked at again, and failed
        {1500, false, true, 0},
        {2100, true, false, 0},    // the right one, a second on: the record starts again
        {2110, false, false, 100},
        {70000, false, false, 100}, // a new minute: the old failures are forgotten
    };
    steps.insert(steps.end(), std::begin(later), std::end(later));
    SessionThrottle t;
    int holdsStarted = 0;
    for (const Step &s : steps) {
        SCOPED_TRACE(s.atMs);
        ASSERT_EQ(t.holdsBack(s.atMs), s.heldBack);
        if (!s.heldBack) {
            bool starts = false;
            EXPECT_EQ(t.tried(s.atMs, s.passed, &starts), s.delayMs);
            holdsStarted += starts ? 1 : 0;
        }
    }
    EXPECT_EQ(holdsStarted, 1) << "the start of holding back is said once";
}

struct Answer {
    std::string head;
    std::string body;
    std::string cookie; // the Set-Cookie value
};

Answer split(const CgiResponse &r)
{
    Answer a;
    size_t end = r.out.find("\r\n\r\n");
    a.head = r.out.substr(0, end);
    a.body = end == std::string::npos ? "" : r.out.substr(end + 4);
    size_t at = a.head.find("Set-Cookie: ");
    if (at != std::string::npos) {
        a.cookie = a.head.substr(at + 12, a.head.find("\r\n", at) - at - 12);
    }
    return a;
}

// The base environment without its login, and `extra` in place of its variables of the same names.
std::vector<std::string> with(std::vector<std::string> env, const std::vector<std::string> &extra)
{
    cgiEnvSet(env, "HTTP_AUTHORIZATION");
    for (const std::string &e : extra) {
        std::string name = e.substr(0, e.find('=') + 1);
        std::erase_if(env, [&](const std::string &v) { return v.rfind(name, 0) == 0; });
        env.push_back(e);
    }
    return env;
}

class LoginProgram : public ::testing::Test {
protected:
    Answer post(const std::vector<CgiField> &fields, const std::vector<std::string> &extra = {})
    {
        std::string body = cgiUrlEncoded(fields);
        std::vector<std::string> env = cgiBaseEnv(root.dir(), "POST");
        env.push_back("CONTENT_TYPE=application/x-www-form-urlencoded");
        env.push_back("CONTENT_LENGTH=" + std::to_string(body.size()));
        return split(cgiExec(LOGIN_CGI_BINARY, with(env, extra), body));
    }
    Answer state(const std::vector<std::string> &extra)
    {
        std::vector<std::string> env = cgiBaseEnv(root.dir(), "GET");
        env.push_back("QUERY_STRING=state=1");
        return split(cgiExec(LOGIN_CGI_BINARY, with(env, extra), ""));
    }
    static std::string token(const std::string &cookie) { return cookie.substr(0, cookie.find(';')); }

    TempRoot root{true};
};

const char kIn[] = "{\"logged_in\":true}\n";
const char kOut[] = "{\"logged_in\":false}\n";

TEST_F(LoginProgram, SessionFromThePasswordUntilLoggedOutOrIdle)
{
    Answer wrong = post({{"login_submit", "Log in"}, {"user", "admin"}, {"password", "guess"}});
    EXPECT_NE(wrong.head.find("Status: 401"), std::string::npos) << wrong.head;
    EXPECT_EQ(wrong.body, "refused: wrong user or password\n");
    EXPECT_EQ(wrong.cookie, "");

    Answer in = post({{"login_submit", "Log in"}, {"user", "admin"}, {"password", "changeme"}}, {"HTTPS=on"});
    EXPECT_EQ(in.body, "logged in\n");
    ASSERT_EQ(in.cookie.rfind("encoder_session=", 0), 0u) << in.cookie;
    EXPECT_NE(in.cookie.find("; HttpOnly; SameSite=Strict; Secure"), std::string::npos) << in.cookie;
    const std::string cookie = "HTTP_COOKIE=other=1; " + token(in.cookie);
    EXPECT_EQ(state({cookie}).body, kIn);
    EXPECT_EQ(state({}).body, kOut);
    EXPECT_EQ(state({"HTTP_COOKIE=encoder_session=" + std::string(64, 'a')}).body, kOut);
    // A script's Basic login, right and wrong.
    EXPECT_EQ(state({"HTTP_AUTHORIZATION=Basic YWRtaW46Y2hhbmdlbWU="}).body, kIn);
    EXPECT_EQ(state({"HTTP_AUTHORIZATION=Basic YWRtaW46d3Jvbmc="}).body, kOut);

    // Idle for longer than the limit: the session is gone. The store holds no token, only its hash.
    std::string dir = root.path("/tmp/web/sessions");
    std::string file;
    for (const auto &e : std::filesystem::directory_iterator(dir)) {
        file = e.path();
    }
    ASSERT_FALSE(file.empty());
    EXPECT_EQ(file.find(token(in.cookie).substr(16)), std::string::npos);
    timespec old[2] = {{std::time(nullptr) - SESSION_IDLE_S - 5, 0}, {std::time(nullptr) - SESSION_IDLE_S - 5, 0}};
    ASSERT_EQ(::utimensat(AT_FDCWD, file.c_str(), old, 0), 0);
    EXPECT_EQ(state({cookie}).body, kOut);

    // One nobody came back to (made 13 hours ago) goes at the next login.
    root.write("/tmp/web/sessions/" + std::string(64, 'b'), std::to_string(std::time(nullptr) - 13 * 3600) + "\n");
    Answer again = post({{"login_submit", "Log in"}, {"user", "admin"}, {"password", "changeme"}});
    EXPECT_EQ(again.cookie.find("Secure"), std::string::npos) << "no Secure cookie over plain HTTP";
    EXPECT_FALSE(root.exists("/tmp/web/sessions/" + std::string(64, 'b')));
    const std::string second = "HTTP_COOKIE=" + token(again.cookie);
    EXPECT_EQ(state({second}).body, kIn);
    Answer out = post({{"logout_submit", "Log out"}}, {second});
    EXPECT_EQ(out.body, "logged out\n");
    EXPECT_NE(out.cookie.find("Max-Age=0"), std::string::npos) << out.cookie;
    EXPECT_EQ(state({second}).body, kOut);
}

// An address that keeps guessing is held back (and said once), another address is not, and the
// right password from the held address waits for its second too.
TEST_F(LoginProgram, AGuessingAddressIsHeldBackAndOthersAreNot)
{
    auto guess = [&](const char *addr, const char *password) {
        return post({{"login_submit", "Log in"}, {"user", "admin"}, {"password", password}},
                    {std::string("REMOTE_ADDR=") + addr});
    };
    // Ten failures take their growing delays (12 s); a record that says they came just now stands for them.
    // Milliseconds of the clock: whole seconds would leave anything up to the whole held second behind.
    std::string now = std::to_string(std::chrono::duration_cast<std::chrono::milliseconds>(
                                         std::chrono::system_clock::now().time_since_epoch())
                                         .count());
    root.write("/tmp/web/throttle/192.0.2.7", "10 " + now + " " + now + "\n");
    Answer held = guess("192.0.2.7", "changeme");
    EXPECT_NE(held.head.find("Status: 429"), std::string::npos) << held.head;
    EXPECT_EQ(held.body, "refused: too many failed logins from this address; try again in a second\n");
    EXPECT_EQ(guess("192.0.2.8", "changeme").body, "logged in\n");
    auto until = std::chrono::steady_clock::now() + std::chrono::seconds(5);
    Answer later;
    do {
        later = guess("192.0.2.7", "changeme");
    } while (later.body != "logged in\n" && std::chrono::steady_clock::now() < until);
    EXPECT_EQ(later.body, "logged in\n");
}

} // namespace
