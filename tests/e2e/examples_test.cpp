// The set-ups in examples/, each mounted and read by the program it is
// written for (nginx, jq and Python's json module, git and bash), and the
// tutorial of doc/tutorial.md, whose console transcripts are replayed against
// examples/tutorial.
//
// Every example is copied into the test's temporary directory and mounted
// from there as its README says, `skarnfs site.lua mnt`.
#include "fault_helpers.hpp"
#include "harness.hpp"
#include "os_probe.hpp"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <unistd.h>

#include <chrono>
#include <cstdint>
#include <filesystem>
#include <fstream>
#include <memory>
#include <optional>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

namespace {

namespace fs = std::filesystem;
using e2e::Exited;
using ::testing::HasSubstr;
using ::testing::Not;

const std::string kSource = SKARNFS_SOURCE_DIR;

// Every regular file below examples/<name>, with its permission bits.
e2e::Files exampleFiles(const std::string& name) {
    e2e::Files files;
    const fs::path root = kSource + "/examples/" + name;
    for (const auto& entry : fs::recursive_directory_iterator(root)) {
        if (!entry.is_regular_file()) continue;
        // What sk.keepOptions saved when the example ran in place.
        if (const auto f = entry.path().filename(); f == "options.json" || f == "options.json.tmp") continue;
        const auto perms = static_cast<mode_t>(entry.status().permissions() & fs::perms::mask);
        files[fs::relative(entry.path(), root).string()] = {e2e::fileText(entry.path().string()), perms};
    }
    return files;
}

// A program looked up in PATH and then in the sbin directories, which a
// user's PATH may lack (nginx lives in /usr/sbin); empty when absent.
std::string findProgram(const std::string& name) {
    if (e2e::haveProgram(name)) return name;
    for (const char* dir : {"/usr/sbin/", "/sbin/", "/usr/local/sbin/"})
        if (::access((dir + name).c_str(), X_OK) == 0) return dir + name;
    return {};
}

// One example mounted at mnt/ inside a copy of its directory.
class Example : public e2e::FuseTest {
protected:
    void mountExample(const std::string& name) {
        m_ = std::make_unique<e2e::Mount>(e2e::MountOptions{.files = exampleFiles(name), .skarnfileArg = "site.lua"});
        ASSERT_TRUE(m_->waitMounted());
    }
    void TearDown() override {
        if (m_ && m_->isMounted()) {
            EXPECT_EQ(m_->unmount(), Exited(0)) << m_->stderrText();
        }
    }
    e2e::Mount& m() { return *m_; }
    std::string ws(const std::string& rel) { return m().workspace().path(rel); }

    // Runs Lua code through the eval file as a user would, with echo.
    void eval(const std::string& code) {
        auto r = m().sh("echo " + e2e::shellQuoted(code) + " > mnt/_skfs/eval");
        ASSERT_EQ(r.status, Exited(0)) << r.err;
        ASSERT_THAT(m().stderrText(), Not(HasSubstr("eval code"))) << code;
    }
    // `sh -c` in the example's directory, in the C locale.
    e2e::RunResult sh(const std::string& command, e2e::Millis timeout = e2e::kRunTimeout) {
        return m().run({"env", "LC_ALL=C", "sh", "-c", command}, timeout);
    }

    std::unique_ptr<e2e::Mount> m_;
};

// ---- nginx ---------------------------------------------------------------

class Nginx : public Example {
protected:
    void SetUp() override {
        Example::SetUp();
        if (IsSkipped()) return;
        nginx_ = findProgram("nginx");
        if (nginx_.empty()) GTEST_SKIP() << "nginx is not installed (scripts/setup-deps installs it)";
        mountExample("nginx");
        if (HasFatalFailure()) return;
        // Keep nginx's pid file, logs and temporary files in the test's
        // directory.
        run_ = ws("run");
        m().workspace().mkdir("run");
        eval("sk.opt.run_dir = '" + run_ + "'; sk.opt.nginx = '" + nginx_ + "'");
    }
    // nginx on the mounted file itself (the example reports true sizes).
    e2e::RunResult nginx(const std::string& args) {
        return sh(nginx_ + " " + args + " -e stderr -p " + run_ + "/ -c " + m().path("nginx.conf"));
    }
    e2e::RunResult check() { return nginx("-t -q"); }
    std::string nginx_;
    std::string run_;
};

TEST_F(Nginx, RenderedConfigPassesNginxCheck) {
    auto conf = e2e::probe([&] { return e2e::readAll(m().path("nginx.conf")); });
    EXPECT_THAT(conf, HasSubstr("    upstream backend {\n"
                                "        server 127.0.0.1:9001;\n"
                                "        server 127.0.0.1:9002;\n"
                                "    }\n"));
    EXPECT_THAT(conf, HasSubstr("listen 127.0.0.1:8080;\n"));
    EXPECT_THAT(conf, HasSubstr("error_log " + run_ + "/error.log;\n"));

    auto ok = check();
    EXPECT_EQ(ok.status, Exited(0)) << ok.err;
    EXPECT_EQ(ok.err, "");

    // The included file is read whole too: -T prints every file it read.
    const std::string proxy = e2e::probe([&] { return e2e::readAll(m().path("proxy.conf")); });
    EXPECT_THAT(proxy, HasSubstr("proxy_connect_timeout 5s;\n"));
    auto dump = nginx("-T");
    EXPECT_EQ(dump.status, Exited(0)) << dump.err;
    EXPECT_THAT(dump.out, HasSubstr("# configuration file " + m().path("proxy.conf") + ":\n" + proxy));

    // The check sees what the options make: no upstreams is an error, and
    // a longer timeout is read whole at once.
    eval("sk.opt.upstreams = {}");
    auto empty = check();
    EXPECT_EQ(empty.status, Exited(1));
    EXPECT_THAT(empty.err, HasSubstr("no servers are inside upstream"));
    eval("sk.opt.upstreams = { '127.0.0.1:9001' }; sk.opt.connect_timeout = 1234567");
    auto longer = nginx("-T");
    EXPECT_EQ(longer.status, Exited(0)) << longer.err;
    EXPECT_THAT(longer.out, HasSubstr("proxy_connect_timeout 1234567s;\n"));
}

// True when something accepts connections on 127.0.0.1:`port`.
bool listening(int port) {
    const int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    if (fd < 0) return false;
    struct sockaddr_in sa = {};
    sa.sin_family = AF_INET;
    sa.sin_port = htons(static_cast<std::uint16_t>(port));
    sa.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    const bool ok = ::connect(fd, reinterpret_cast<const sockaddr*>(&sa), sizeof sa) == 0;
    ::close(fd);
    return ok;
}

// nginx started on the rendered configuration answers on its port and
// proxies to the upstream that an eval chose.
TEST_F(Nginx, ServesTheRenderedConfig) {
    if (!e2e::haveProgram("python3")) GTEST_SKIP() << "python3 is not available";
    // The backend binds a port of the kernel's choosing and says which.
    m().workspace().write({{"www/index.html", {"from the backend\n"}}});
    e2e::Child backend({.program = "python3",
                        .argv = {"python3", "-u", "-m", "http.server", "--bind", "127.0.0.1", "-d", ws("www"), "0"},
                        .cwd = m().workspace().root()});
    int back = 0;
    ASSERT_TRUE(e2e::eventually(
        [&] {
            const std::string said = backend.out();
            const auto at = said.find(" port ");
            back = at == std::string::npos ? 0 : std::atoi(said.c_str() + at + 6);
            return back > 0 || backend.poll();
        },
        std::chrono::seconds(10)));
    ASSERT_GT(back, 0) << "the backend did not say its port: " << backend.out() << backend.err();

    // nginx takes its port from the configuration: a free one is picked,
    // and another when something took it in between (nginx then ends with
    // "Address already in use").
    int front = 0;
    std::optional<e2e::Child> server;
    for (int attempt = 0; attempt < 5; ++attempt) {
        SCOPED_TRACE("attempt " + std::to_string(attempt));
        auto port = sh("python3 -c 'import socket\n"
                       "s = socket.socket()\n"
                       "s.bind((\"127.0.0.1\", 0))\n"
                       "print(s.getsockname()[1])'");
        ASSERT_EQ(port.status, Exited(0)) << port.err;
        front = std::atoi(port.out.c_str());
        ASSERT_GT(front, 0);
        eval("sk.opt.port = " + std::to_string(front) + "; sk.opt.upstreams = { '127.0.0.1:" + std::to_string(back) +
             "' }");
        auto ok = check();
        ASSERT_EQ(ok.status, Exited(0)) << ok.err;
        server.emplace(e2e::Child::Launch{
            .program = nginx_,
            .argv = {nginx_, "-e", "stderr", "-p", run_ + "/", "-c", m().path("nginx.conf"), "-g", "daemon off;"},
            .cwd = m().workspace().root()});
        // Listening, or ended (because the port was taken, or otherwise).
        ASSERT_TRUE(e2e::eventually([&] { return listening(front) || server->poll(); }, std::chrono::seconds(10)))
            << server->err();
        if (!server->poll() || server->err().find("Address already in use") == std::string::npos) break;
        server.reset();
    }
    ASSERT_TRUE(server) << "every port picked was taken";
    // Polls until both servers answer, for at most five seconds.
    auto fetch =
        sh("python3 -c 'import sys, time, urllib.request\n"
           "def get(path):\n"
           "    end = time.time() + 5\n"
           "    while True:\n"
           "        try:\n"
           "            return urllib.request.urlopen(\"http://127.0.0.1:" +
               std::to_string(front) +
               "\" + path, timeout=2).read().decode()\n"
               "        except Exception:\n"
               "            if time.time() > end: raise\n"
               "            time.sleep(0.05)\n"
               "sys.stdout.write(get(\"/healthz\") + get(\"/\"))'",
           e2e::Millis(15000));
    EXPECT_EQ(fetch.status, Exited(0)) << fetch.err << "\nnginx:\n" << server->err() << "\nbackend:\n" << backend.err();
    EXPECT_EQ(fetch.out, "ok app.example.org\nfrom the backend\n");
}

// Polls http://127.0.0.1:PORT/healthz until it answers `want` or `seconds`
// pass; prints what it last got.
e2e::RunResult pollHealth(e2e::Mount& m, int port, const std::string& want, int seconds) {
    return m.run({"python3", "-c",
                  "import sys, time, urllib.request\n"
                  "port, want, end = sys.argv[1], sys.argv[2], time.time() + float(sys.argv[3])\n"
                  "got = ''\n"
                  "while time.time() < end:\n"
                  "    try:\n"
                  "        got = urllib.request.urlopen('http://127.0.0.1:%s/healthz' % port, timeout=2).read().decode()\n"
                  "    except Exception as e:\n"
                  "        got = repr(e)\n"
                  "    if got == want: break\n"
                  "    time.sleep(0.05)\n"
                  "sys.stdout.write(got)\n",
                  std::to_string(port), want, std::to_string(seconds)},
                 e2e::Millis((seconds + 5) * 1000));
}

// The example's onEval hook checks and reloads a running nginx by itself:
// after an eval, and no other step, nginx serves what the eval changed.
TEST_F(Nginx, ReloadsByItselfAfterAnEval) {
    using namespace std::chrono_literals;
    if (!e2e::haveProgram("python3")) GTEST_SKIP() << "python3 is not available";
    std::unique_ptr<e2e::Child> server;
    int port = 0;
    // A port free a moment ago may be taken before nginx binds it: then
    // another one.
    for (int attempt = 0; attempt < 5 && !server; ++attempt) {
        auto free = sh("python3 -c 'import socket\ns = socket.socket()\ns.bind((\"127.0.0.1\", 0))\n"
                       "print(s.getsockname()[1])'");
        ASSERT_EQ(free.status, Exited(0)) << free.err;
        port = std::stoi(free.out);
        eval("sk.opt.port = " + std::to_string(port));
        auto started = std::make_unique<e2e::Child>(e2e::Child::Launch{
            .program = nginx_,
            .argv = {nginx_, "-e", "stderr", "-p", run_ + "/", "-c", m().path("nginx.conf"), "-g", "daemon off;"},
            .cwd = m().workspace().root()});
        auto up = pollHealth(m(), port, "ok app.example.org\n", 10);
        if (up.out == "ok app.example.org\n") {
            server = std::move(started);
        } else if (started->wait(5s) == e2e::StillRunning() ||
                   started->err().find("Address already in use") == std::string::npos) {
            FAIL() << "nginx did not come up: " << up.out << "\n" << started->err();
        }
    }
    ASSERT_TRUE(server) << "no free port for nginx";

    eval("sk.opt.server_name = 'live.example.org'");
    auto after = pollHealth(m(), port, "ok live.example.org\n", 20);
    EXPECT_EQ(after.out, "ok live.example.org\n") << m().stderrText() << "\nnginx:\n" << server->err();
    const std::string log = e2e::probe([&] { return e2e::readAll(m().path("_skfs/log")); });
    EXPECT_THAT(log, testing::ContainsRegex("I: nginx-reload\\[[0-9]+\\]: reloaded\n"));
    EXPECT_THAT(log, testing::ContainsRegex("I: nginx-reload\\[[0-9]+\\] exited with status 0\n"));

    // A change that nginx refuses is not reloaded: nginx keeps serving, and
    // the log says why.
    eval("sk.opt.upstreams = {}");
    std::string refused;
    for (auto end = std::chrono::steady_clock::now() + 20s; std::chrono::steady_clock::now() < end;) {
        refused = e2e::probe([&] { return e2e::readAll(m().path("_skfs/log")); });
        if (refused.find("no servers are inside upstream") != std::string::npos &&
            refused.find("] exited with status 1\n") != std::string::npos)
            break;
        std::this_thread::sleep_for(20ms);
    }
    EXPECT_THAT(refused, HasSubstr("no servers are inside upstream"));
    EXPECT_THAT(refused, testing::ContainsRegex("E: nginx-reload\\[[0-9]+\\] exited with status 1\n"));
    EXPECT_EQ(pollHealth(m(), port, "ok live.example.org\n", 5).out, "ok live.example.org\n");
}

// ---- JSON ----------------------------------------------------------------

class Json : public Example {
protected:
    void SetUp() override {
        Example::SetUp();
        if (IsSkipped()) return;
        if (!e2e::haveProgram("jq")) GTEST_SKIP() << "jq is not installed (scripts/setup-deps installs it)";
        if (!e2e::haveProgram("python3")) GTEST_SKIP() << "python3 is not available";
        mountExample("json");
    }
    // Python's json module with NaN and Infinity refused, so that only
    // standard JSON passes. Prints the value of `expr` over `data`.
    e2e::RunResult strictPython(const std::string& expr) {
        return sh("python3 -c " + e2e::shellQuoted("import json, sys\n"
                                      "def refuse(c): raise ValueError('not JSON: ' + c)\n"
                                      "load = lambda p: json.load(open(p), parse_constant=refuse)\n"
                                      "data, small = load('mnt/service.json'), load('mnt/service.min.json')\n"
                                      "print(" +
                                      expr + ")"));
    }
};

TEST_F(Json, StrictReadersAcceptItAndSeeLiveChanges) {
    auto jq =
        sh("jq -e '.service == {name: \"billing\", port: 8443} and .log.level == \"info\" and "
           ".sample_rate == 0.25 and .replicas == [\"db1.internal\", \"db2.internal\"] and "
           ".limits.body_bytes == 1048576 and .debug == false' mnt/service.json");
    EXPECT_EQ(jq.status, Exited(0)) << jq.err;
    EXPECT_EQ(jq.out, "true\n");
    auto py = strictPython("data == small, data['sample_rate']");
    EXPECT_EQ(py.status, Exited(0)) << py.err;
    EXPECT_EQ(py.out, "True 0.25\n");
    EXPECT_EQ(sh("wc -l < mnt/service.min.json").out, "1\n");

    // The next read after an eval sees the change; an empty list and a NaN
    // still give standard JSON.
    eval("sk.opt.log.level = 'debug'; sk.opt.replicas = {}; sk.opt.sample_rate = 0/0");
    auto after = sh("jq -c '[.log.level, .debug, has(\"replicas\"), (.sample_rate | type)]' mnt/service.json");
    EXPECT_EQ(after.status, Exited(0)) << after.err;
    EXPECT_EQ(after.out, "[\"debug\",true,false,\"string\"]\n");
    auto strict = strictPython("data == small, data['log']['level']");
    EXPECT_EQ(strict.status, Exited(0)) << strict.err;
    EXPECT_EQ(strict.out, "True debug\n");
}

// ---- dotfiles ----------------------------------------------------------

class Dotfiles : public Example {
protected:
    void SetUp() override {
        Example::SetUp();
        if (IsSkipped()) return;
        mountExample("dotfiles");
    }
};

TEST_F(Dotfiles, GitReadsTheRenderedConfig) {
    if (!e2e::haveProgram("git")) GTEST_SKIP() << "git is not installed (scripts/setup-deps installs it)";
    auto list = sh("git config -f mnt/.gitconfig --list");
    EXPECT_EQ(list.status, Exited(0)) << list.err;
    EXPECT_EQ(list.out,
              "user.name=Ada Lovelace\n"
              "user.email=ada@example.org\n"
              "core.editor=vim\n"
              "core.excludesfile=~/.gitignore_global\n"
              "init.defaultbranch=main\n"
              "alias.gs=status --short\n");
    // As ~/.gitconfig through a link into the mount, after switching the
    // identity live.
    eval("sk.opt.work = true");
    auto global =
        sh("mkdir user && ln -s ../mnt/.gitconfig user/.gitconfig && "
           "HOME=$PWD/user XDG_CONFIG_HOME=$PWD/user/.config GIT_CONFIG_NOSYSTEM=1 "
           "git config --global --get user.email");
    EXPECT_EQ(global.status, Exited(0)) << global.err;
    EXPECT_EQ(global.out, "ada@corp.example\n");
}

// The options an eval set are saved beside site.lua and come back at the
// next mount of the same directory.
TEST_F(Dotfiles, EvaldOptionsAreKeptForTheNextMount) {
    eval("sk.opt.editor = 'nano'");
    // The shell's redirection runs the eval when its last copy is closed,
    // which may come after echo has returned: wait for the save.
    const std::string kept = ws("options.json");
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(10);
    while (e2e::fileText(kept).find("\"editor\": \"nano\"") == std::string::npos &&
           std::chrono::steady_clock::now() < deadline)
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
    ASSERT_THAT(e2e::fileText(kept), HasSubstr("\"editor\": \"nano\"")) << m().stderrText();
    EXPECT_EQ(m().unmount(), Exited(0)) << m().stderrText();

    e2e::Files files = exampleFiles("dotfiles");
    files["options.json"] = {e2e::fileText(kept), 0600};
    e2e::Mount again({.files = files, .skarnfileArg = "site.lua"});
    ASSERT_TRUE(again.waitMounted());
    auto sourced = again.run({"env", "LC_ALL=C", "bash", "-c", ". mnt/.bashrc; echo \"$EDITOR\""});
    EXPECT_EQ(sourced.status, Exited(0)) << sourced.err;
    EXPECT_EQ(sourced.out, "nano\n");
    EXPECT_EQ(again.unmount(), Exited(0)) << again.stderrText();
}

TEST_F(Dotfiles, BashrcParsesAndIsSourced) {
    auto check = sh("bash -n mnt/.bashrc");
    EXPECT_EQ(check.status, Exited(0)) << check.err;
    EXPECT_EQ(check.err, "");
    // bash's "." reads a file only up to its reported size: the true one.
    auto sourced = sh("bash -c '. mnt/.bashrc; alias ll gs; echo \"$EDITOR\"'");
    EXPECT_EQ(sourced.status, Exited(0)) << sourced.err;
    EXPECT_EQ(sourced.out, "alias ll='ls -l'\nalias gs='git status --short'\nvim\n");
    // As ~/.bashrc through a link, after an eval that changed it.
    eval("sk.opt.editor = 'nano'");
    auto home = sh("mkdir user && ln -s ../mnt/.bashrc user/.bashrc && HOME=$PWD/user bash -i -c 'echo \"$EDITOR\"'");
    EXPECT_EQ(home.status, Exited(0)) << home.err;
    EXPECT_EQ(home.out, "nano\n");
}

TEST_F(Dotfiles, ScriptRunsFromTheMount) {
    const std::string script = e2e::probe([&] { return e2e::readAll(m().path("bin/sysinfo")); });
    EXPECT_EQ(e2e::probe([&] { return e2e::statLine(m().path("bin/sysinfo")); }),
              "file 555 nlink=1 size=" + std::to_string(script.size()));
    auto run = m().run({m().path("bin/sysinfo")});
    EXPECT_EQ(run.status, Exited(0)) << run.err;
    EXPECT_THAT(run.out, HasSubstr("user:   Ada Lovelace <ada@example.org>\neditor: vim\nkernel: Linux "));
}

// ---- the tutorial, doc/tutorial.md ---------------------------------------

struct Step {
    std::string command;
    std::string expected;  // standard output
};

// The console transcripts of the tutorial page: every "$ " line is a
// command, the lines up to the next command its output.
std::vector<Step> tutorialTranscript() {
    std::vector<Step> steps;
    std::istringstream in(e2e::fileText(kSource + "/doc/tutorial.md"));
    std::string line;
    bool inConsole = false;
    while (std::getline(in, line)) {
        if (line.starts_with("```")) {
            inConsole = !inConsole && line == "```console";
            continue;
        }
        if (!inConsole) continue;
        if (line.starts_with("$ ")) {
            steps.push_back({line.substr(2), ""});
        } else if (!steps.empty()) {
            steps.back().expected += line + "\n";
        }
    }
    return steps;
}

class Tutorial : public Example {};

TEST_F(Tutorial, ReadmeTranscriptsMatchTheExample) {
    if (!e2e::haveProgram("jq")) GTEST_SKIP() << "jq is not installed (scripts/setup-deps installs it)";
    const auto steps = tutorialTranscript();
    ASSERT_FALSE(steps.empty()) << "no console blocks in doc/tutorial.md";
    mountExample("tutorial");
    for (const auto& step : steps) {
        SCOPED_TRACE(step.command);
        auto r = sh(step.command);
        EXPECT_EQ(r.status, Exited(0)) << r.err;
        EXPECT_EQ(r.out, step.expected);
    }
    EXPECT_THAT(m().stderrText(), Not(HasSubstr("E: ")));
}

}  // namespace
