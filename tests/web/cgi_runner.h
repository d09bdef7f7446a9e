// Runs a CGI program the way a web server does: a fresh environment with the CGI/1.1 variables, the
// request body on standard input, the response read from standard output, the exit status returned.
#pragma once

#include <fcntl.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <csignal>
#include <cstdlib>
#include <string>
#include <utility>
#include <vector>

struct CgiResponse {
    int status = -1; // exit status, or -1 when the program did not exit normally
    std::string out; // everything written to standard output
};

// A form field for the request builders.
using CgiField = std::pair<std::string, std::string>;

inline std::string cgiUrlEncode(const std::string &s)
{
    static const char *hex = "0123456789ABCDEF";
    std::string out;
    for (unsigned char c : s) {
        if ((c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '-' || c == '_' ||
            c == '.' || c == '~') {
            out += static_cast<char>(c);
        } else if (c == ' ') {
            out += '+';
        } else {
            out += '%';
            out += hex[c >> 4];
            out += hex[c & 15];
        }
    }
    return out;
}

inline std::string cgiUrlEncoded(const std::vector<CgiField> &fields)
{
    std::string body;
    for (const CgiField &f : fields) {
        if (!body.empty()) {
            body += '&';
        }
        body += cgiUrlEncode(f.first) + "=" + cgiUrlEncode(f.second);
    }
    return body;
}

inline std::string cgiMultipart(const std::vector<CgiField> &fields, const std::string &boundary)
{
    std::string body;
    for (const CgiField &f : fields) {
        body += "--" + boundary + "\r\n";
        body += "Content-Disposition: form-data; name=\"" + f.first + "\"\r\n\r\n";
        body += f.second + "\r\n";
    }
    body += "--" + boundary + "--\r\n";
    return body;
}

// Runs `program` with exactly `env` ("NAME=value" strings) and `body` on standard input.
inline CgiResponse cgiExec(const std::string &program, const std::vector<std::string> &env, const std::string &body)
{
    std::signal(SIGPIPE, SIG_IGN);
    CgiResponse res;
    // The body goes through a file so that a program that stops reading early never blocks the test.
    char inPath[] = "/tmp/cgi-body-XXXXXX";
    int inFd = mkstemp(inPath);
    if (inFd < 0) {
        return res;
    }
    unlink(inPath);
    if (!body.empty() && write(inFd, body.data(), body.size()) != static_cast<ssize_t>(body.size())) {
        close(inFd);
        return res;
    }
    lseek(inFd, 0, SEEK_SET);
    int outPipe[2];
    if (pipe(outPipe) != 0) {
        close(inFd);
        return res;
    }
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    posix_spawn_file_actions_adddup2(&actions, inFd, 0);
    posix_spawn_file_actions_adddup2(&actions, outPipe[1], 1);
    posix_spawn_file_actions_addclose(&actions, outPipe[0]);
    std::vector<char *> envp;
    for (const std::string &e : env) {
        envp.push_back(const_cast<char *>(e.c_str()));
    }
    // Under the sanitizers the tests run these programs hundreds of times: the exit-time leak scan
    // would double each run, and the code it would scan is the libraries the unit tests check for
    // leaks in their own process. Memory errors are still caught in every run.
    static char noLeakScan[] = "ASAN_OPTIONS=detect_leaks=0";
    envp.push_back(noLeakScan);
    envp.push_back(nullptr);
    char *argv[] = {const_cast<char *>(program.c_str()), nullptr};
    pid_t pid = 0;
    int rc = posix_spawn(&pid, program.c_str(), &actions, nullptr, argv, envp.data());
    posix_spawn_file_actions_destroy(&actions);
    close(inFd);
    close(outPipe[1]);
    if (rc != 0) {
        close(outPipe[0]);
        return res;
    }
    char buf[4096];
    for (;;) {
        ssize_t n = read(outPipe[0], buf, sizeof buf);
        if (n < 0 && errno == EINTR) {
            continue;
        }
        if (n <= 0) {
            break;
        }
        res.out.append(buf, static_cast<size_t>(n));
    }
    close(outPipe[0]);
    int status = 0;
    while (waitpid(pid, &status, 0) < 0 && errno == EINTR) {
    }
    res.status = WIFEXITED(status) ? WEXITSTATUS(status) : -1;
    return res;
}

// The environment a web server gives a CGI for a request to the box's own address (as curl sends
// it: a Host, no Origin, the factory login as Basic credentials), plus ENCODE_ROOT and the sanitizer
// settings of the test.
inline std::vector<std::string> cgiBaseEnv(const std::string &root, const std::string &method)
{
    std::vector<std::string> env = {
        "GATEWAY_INTERFACE=CGI/1.1", "SERVER_PROTOCOL=HTTP/1.1", "SERVER_SOFTWARE=test", "SERVER_NAME=127.0.0.1",
        "SERVER_PORT=8080",          "REMOTE_ADDR=127.0.0.1",    "SCRIPT_NAME=/cgi-bin/test.cgi",
        "REQUEST_METHOD=" + method,  "PATH=/usr/bin:/bin",       "HTTP_HOST=127.0.0.1:8080",
        "HTTP_AUTHORIZATION=Basic YWRtaW46Y2hhbmdlbWU=", // admin:changeme
    };
    if (!root.empty()) {
        env.push_back("ENCODE_ROOT=" + root);
    }
    for (const char *keep : {"ASAN_OPTIONS", "UBSAN_OPTIONS", "LSAN_OPTIONS"}) {
        if (const char *v = std::getenv(keep)) {
            env.push_back(std::string(keep) + "=" + v);
        }
    }
    return env;
}

// Sets "NAME=value" in `env` in place of any NAME there; a bare "NAME" removes it.
inline void cgiEnvSet(std::vector<std::string> &env, const std::string &assignment)
{
    std::string name = assignment.substr(0, assignment.find('='));
    std::erase_if(env, [&name](const std::string &e) { return e.compare(0, name.size() + 1, name + "=") == 0; });
    if (assignment.find('=') != std::string::npos) {
        env.push_back(assignment);
    }
}

inline CgiResponse cgiGet(const std::string &program, const std::string &root, const std::string &query)
{
    std::vector<std::string> env = cgiBaseEnv(root, "GET");
    env.push_back("QUERY_STRING=" + query);
    return cgiExec(program, env, "");
}

inline CgiResponse cgiPostBody(const std::string &program, const std::string &root, const std::string &contentType,
                               const std::string &body)
{
    std::vector<std::string> env = cgiBaseEnv(root, "POST");
    env.push_back("CONTENT_TYPE=" + contentType);
    env.push_back("CONTENT_LENGTH=" + std::to_string(body.size()));
    return cgiExec(program, env, body);
}

inline CgiResponse cgiPostUrl(const std::string &program, const std::string &root, const std::vector<CgiField> &fields)
{
    return cgiPostBody(program, root, "application/x-www-form-urlencoded", cgiUrlEncoded(fields));
}

inline CgiResponse cgiPostMultipart(const std::string &program, const std::string &root,
                                    const std::vector<CgiField> &fields)
{
    const std::string boundary = "----formBoundary7MA4YWxkTrZu0gW";
    return cgiPostBody(program, root, "multipart/form-data; boundary=" + boundary, cgiMultipart(fields, boundary));
}

// The headers every answer of every program carries, in the order the form layer writes them, and
// the end of a plain-text answer's header.
#define CGI_ANSWER_HEADERS \
    "X-Frame-Options: DENY\r\n" \
    "Content-Security-Policy: default-src 'self'; frame-ancestors 'none'\r\n" \
    "X-Content-Type-Options: nosniff\r\n" \
    "Referrer-Policy: same-origin\r\n" \
    "Cache-Control: no-store\r\n"
inline const char *kAnswerHeaders = CGI_ANSWER_HEADERS;
inline const char *kTextPlain = CGI_ANSWER_HEADERS "Content-type: text/plain\r\n\r\n";
