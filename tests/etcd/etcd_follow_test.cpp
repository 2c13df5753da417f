// `skarn etcd` against real etcd members (started by each test on loopback
// ports) and real mounts. The deadlines only guard against hangs; how fast a
// change arrives is measured by bench/etcd, not here.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <signal.h>
#include <unistd.h>

#include <nlohmann/json.hpp>

#include <chrono>
#include <fstream>
#include <memory>
#include <regex>
#include <set>
#include <sstream>
#include <thread>

#include "etcd_cluster.hpp"
#include "harness.hpp"

namespace {

using namespace std::chrono_literals;
using etcdtest::EtcdCluster;
using nlohmann::json;
using testing::HasSubstr;
using Clock = std::chrono::steady_clock;

// Hang guards: far above what a change takes even on a loaded machine.
constexpr auto kSeen = 30s;

// One `skarn etcd` process.
class Follower {
public:
    // The process starts as soon as a Follower is constructed, so whatever must be in place
    // beforehand, such as keys for the start-up read, has to be set up above its declaration.
    Follower(const std::string& mountpoint, const std::vector<std::string>& args)
        : child_(launch(mountpoint, args)) {}
    e2e::Child& child() { return child_; }
    // What the process has written to stderr up to now. Tests poll it while the process runs, so
    // two calls can return different texts.
    std::string log() const { return child_.err(); }
    // The revisions of the "I: etcd revision N: K keys" lines, in order.
    std::vector<long long> revisions() const {
        std::vector<long long> out;
        // regex_match has to match the whole line, so "I: etcd revision 7: 3 keys" yields 7, while
        // a warning such as "W: etcd revision 8 has been compacted" is not counted as applied.
        static const std::regex re("^I: etcd revision ([0-9]+): [0-9]+ keys$");
        for (const auto& line : e2e::lines(log())) {
            std::smatch m;
            if (std::regex_match(line, m, re)) out.push_back(std::stoll(m[1]));
        }
        return out;
    }

private:
    // The mount point comes right after the subcommand and the test's own arguments follow it.
    // argv[0] is the plain name "skarn"; the binary that runs is SKARN_BINARY.
    static e2e::Child::Launch launch(const std::string& mountpoint, const std::vector<std::string>& args) {
        e2e::Child::Launch l{.program = SKARN_BINARY, .argv = {"skarn", "etcd", mountpoint}};
        l.argv.insert(l.argv.end(), args.begin(), args.end());
        return l;
    }
    e2e::Child child_;
};

// Polls ok() every 20 ms until it holds or the deadline has passed. The condition is tested before
// the clock, so it runs at least once, and false is returned only after a failed try. A slow ok()
// can overrun the deadline, because the clock is not looked at while it runs.
template <class F>
bool eventually(F ok, std::chrono::milliseconds deadline = kSeen) {
    const auto end = Clock::now() + deadline;
    while (!ok()) {
        if (Clock::now() > end) return false;
        std::this_thread::sleep_for(20ms);
    }
    return true;
}

// Reads through a separate cat process, so a read that hangs on the mount blocks that process, for
// at most the 10 s timeout, and not the test itself. A failure comes back as marker text that
// equals no expected content, which lets polling simply go on.
std::string readFile(const std::string& path) {
    auto r = e2e::runProgram({"cat", path}, {.timeout = 10s});
    return r.status == e2e::Exited(0) ? r.out : "<unreadable: " + r.err + ">";
}

// With exceptions off, text that is not JSON, including the marker of a failed read, parses to a
// discarded value. That compares unequal to every wanted object, so a poll retries instead of
// throwing.
json readJson(const std::string& path) { return json::parse(readFile(path), nullptr, false); }

// The endpoints stand before the caller's arguments, which may therefore begin with further global
// flags, such as --user, ahead of the subcommand.
e2e::RunResult etcdctl(const EtcdCluster& c, std::vector<std::string> args) {
    std::vector<std::string> argv = {"etcdctl", "--endpoints", c.endpoints()};
    argv.insert(argv.end(), args.begin(), args.end());
    return e2e::runProgram(argv, {.timeout = 20s});
}

// Renders the whole option table, so comparing opt.json also catches options left over or lost.
// The option "keep" belongs to the site file: it shows that the follower leaves alone what etcd
// does not set.
const char* const kOptSite = R"LUA(sk.opt.keep = "mine"
sk.addString("opt.json", "<% sk.toJSON(opt) %>\n")
)LUA";

// Fixture for the tests that need both a FUSE mount and etcd. Usually a test starts the cluster,
// then the mount, then the follower; locals are destroyed in reverse, so the follower goes before
// what it depends on.
class EtcdFollow : public e2e::FuseTest {
protected:
    void SetUp() override {
        // GTEST_SKIP returns from SetUp at once, so the base set-up does not run, and a skip
        // raised in SetUp keeps the test body from running too.
        if (auto why = etcdtest::etcdUnavailableReason()) GTEST_SKIP() << *why;
        e2e::FuseTest::SetUp();
    }
    static e2e::MountOptions site(const std::string& lua) { return {.files = {{"site.lua", {lua}}}}; }
};

// The values, a delete, a nested key and two prefixes, through etcdctl as a
// user would write them, each seen in the mounted file.
TEST_F(EtcdFollow, KeysOfTwoPrefixesBecomeOptions) {
    EtcdCluster etcd(1);
    e2e::Mount m(site(kOptSite));
    ASSERT_TRUE(m.waitMounted());
    Follower f(m.mountpoint(), {"--endpoints", etcd.endpoints(), "--prefix", "/app/common/", "--prefix", "/app/host/"});
    // The start-up read must be logged before the first put. Otherwise it could already contain
    // that put, and the count of revision lines at the end would be one short.
    ASSERT_TRUE(eventually([&] { return !f.revisions().empty(); })) << f.log();

    struct Step {
        std::vector<std::string> etcdctl;
        const char* opt;
    };
    // The steps build on each other, and each opt is the complete table after its step. The later
    // prefix wins: /app/host/port turns port from 8080 into 9090, and deleting it brings the 8080
    // of /app/common/ back. The comparison is between parsed objects, so the order of the keys
    // does not matter.
    const Step steps[] = {
        {{"put", "/app/common/port", "8080"}, R"({"keep":"mine","port":8080})"},
        {{"put", "/app/common/name", "a plain \"string\""}, R"({"keep":"mine","port":8080,"name":"a plain \"string\""})"},
        {{"put", "/app/common/name", "\"json string\""}, R"({"keep":"mine","port":8080,"name":"json string"})"},
        {{"put", "/app/common/tls", "{\"on\": true, \"ciphers\": [\"a\", \"b\"]}"},
         R"({"keep":"mine","port":8080,"name":"json string","tls":{"on":true,"ciphers":["a","b"]}})"},
        {{"del", "/app/common/tls"}, R"({"keep":"mine","port":8080,"name":"json string"})"},
        {{"put", "/app/common/db/primary/host", "db1"},
         R"({"keep":"mine","port":8080,"name":"json string","db":{"primary":{"host":"db1"}}})"},
        {{"put", "/app/host/db/primary/host", "db2"},
         R"({"keep":"mine","port":8080,"name":"json string","db":{"primary":{"host":"db2"}}})"},
        {{"put", "/app/host/port", "9090"},
         R"({"keep":"mine","port":9090,"name":"json string","db":{"primary":{"host":"db2"}}})"},
        {{"del", "/app/host/port"}, R"({"keep":"mine","port":8080,"name":"json string","db":{"primary":{"host":"db2"}}})"},
        {{"del", "/app/host/db/primary/host"},
         R"({"keep":"mine","port":8080,"name":"json string","db":{"primary":{"host":"db1"}}})"},
        {{"del", "--prefix", "/app/common/db/"}, R"({"keep":"mine","port":8080,"name":"json string"})"},
        // Not JSON (the string is not closed): the bytes as stored.
        {{"put", "/app/common/code", "\"]] os.exit(3) --[[ \\\" end"},
         R"({"keep":"mine","port":8080,"name":"json string","code":"\"]] os.exit(3) --[[ \\\" end"})"},
        {{"put", "/app/common/code", "null"}, R"({"keep":"mine","port":8080,"name":"json string"})"},
    };
    for (const auto& s : steps) {
        SCOPED_TRACE(testing::PrintToString(s.etcdctl));
        auto r = etcdctl(etcd, s.etcdctl);
        ASSERT_EQ(r.status, e2e::Exited(0)) << r.err;
        const json want = json::parse(s.opt);
        // Each step's table differs from the one before, so a stale file cannot pass. Waiting here
        // before the next command also keeps the changes apart, which the count of revision lines
        // below relies on.
        EXPECT_TRUE(eventually([&] { return readJson(m.path("opt.json")) == want; }))
            << readFile(m.path("opt.json")) << "\n" << f.log();
    }
    EXPECT_FALSE(f.child().poll()) << f.log();
    const auto revs = f.revisions();
    EXPECT_TRUE(std::is_sorted(revs.begin(), revs.end())) << f.log();
    // The start-up read, then one line for each change that touched a key.
    EXPECT_EQ(revs.size(), 1 + std::size(steps)) << f.log();
}

// The keys /cfg/a and /cfg/a/b want the option a to be a value and a table at once. The value
// stays and the nested key is skipped with a warning, until deleting /cfg/a makes room for the
// table. With --into, everything lands under opt.remote.
TEST_F(EtcdFollow, IntoANamedOptionAndConflictsSkipped) {
    EtcdCluster etcd(1);
    e2e::Mount m(site(kOptSite));
    ASSERT_TRUE(m.waitMounted());
    // put, del and txn return a revision, and 0 is taken as failure. Both keys are stored before
    // the follower starts, so it meets the conflict in its first read.
    ASSERT_NE(etcd.put("/cfg/a", "5"), 0);
    ASSERT_NE(etcd.put("/cfg/a/b", "1"), 0);
    Follower f(m.mountpoint(), {"--endpoints", etcd.endpoints(), "--prefix", "/cfg/", "--into", "remote"});
    EXPECT_TRUE(eventually([&] { return readJson(m.path("opt.json")) == json::parse(R"({"keep":"mine","remote":{"a":5}})"); }))
        << readFile(m.path("opt.json")) << "\n" << f.log();
    // Checked once, without polling: the warning has to be in the log by the time the option is
    // visible in the mount.
    EXPECT_THAT(f.log(), HasSubstr("W: etcd key '/cfg/a/b' is skipped: the option a is a value set by the key '/cfg/a', "
                                   "not a table"));
    ASSERT_NE(etcd.del("/cfg/a"), 0);
    EXPECT_TRUE(eventually([&] {
        return readJson(m.path("opt.json")) == json::parse(R"({"keep":"mine","remote":{"a":{"b":1}}})");
    })) << readFile(m.path("opt.json")) << "\n" << f.log();
    EXPECT_FALSE(f.child().poll()) << f.log();
}

// A transaction's keys arrive in one eval: a reader never sees two of three.
TEST_F(EtcdFollow, ATransactionIsSeenWhole) {
    EtcdCluster etcd(1);
    e2e::Mount m(site("sk.addString('abc.txt', '<% opt.a %> <% opt.b %> <% opt.c %>\\n')"));
    ASSERT_TRUE(m.waitMounted());
    // All three keys exist before the follower starts, so the file is known to read "0 0 0" before
    // the reader begins; unset options would not give three numbers.
    ASSERT_NE(etcd.txn({{"/t/a", "0"}, {"/t/b", "0"}, {"/t/c", "0"}}), 0);
    Follower f(m.mountpoint(), {"--endpoints", etcd.endpoints(), "--prefix", "/t/"});
    ASSERT_TRUE(eventually([&] { return readFile(m.path("abc.txt")) == "0 0 0\n"; })) << f.log();

    const std::string reads = m.workspace().path("reads.txt"), stop = m.workspace().path("STOP");
    // The loop reads the file back to back until the STOP file exists. The redirection covers the
    // whole loop, so all reads land in one file in the order they were made, and a failed cat
    // leaves a FAILED line that the check below rejects.
    e2e::Child reader({.program = "sh",
                       .argv = {"sh", "-c", "while [ ! -e '" + stop + "' ]; do cat '" + m.path("abc.txt") +
                                                "' || echo FAILED; done > '" + reads + "'"}});
    auto readsText = [&] {
        std::ifstream in(reads);
        return std::string(std::istreambuf_iterator<char>(in), {});
    };
    // The reader must be running before the transactions start, or it might see only the final
    // state.
    ASSERT_TRUE(eventually([&] { return !readsText().empty(); }));
    for (int i = 1; i <= 200; ++i) {
        const std::string v = std::to_string(i);
        ASSERT_NE(etcd.txn({{"/t/a", v}, {"/t/b", v}, {"/t/c", v}}), 0) << i;
    }
    // Stopping the reader earlier could cut it off before the last state reached the mount. The
    // line break in the searched text makes sure that the line was written completely.
    EXPECT_TRUE(eventually([&] { return readsText().find("200 200 200\n") != std::string::npos; })) << f.log();
    { std::ofstream(stop).put('\n'); }
    // Only after the reader has exited is reads.txt complete, so the lines are evaluated after
    // this wait.
    EXPECT_EQ(reader.wait(20s), e2e::Exited(0));

    std::set<int> seen;
    int last = -1;
    const auto lines = e2e::lines(readsText());
    for (const auto& line : lines) {
        std::istringstream ls(line);
        // Three different start values make a short line fail the comparison: "5 5" leaves c at
        // -3, and on FAILED the first extraction sets a to 0 while b stays -2.
        int a = -1, b = -2, c = -3;
        ls >> a >> b >> c;
        ASSERT_TRUE(a == b && b == c) << "a torn read: '" << line << "'";
        // Equal is allowed because the reader often sees the same state several times in a row; a
        // smaller number would mean that an older state came back.
        ASSERT_GE(a, last) << "went back in time: '" << line << "'";
        last = a;
        seen.insert(a);
    }
    // The reader may miss states between two reads, so only two different ones are required: 0
    // from before the loop and 200 from its end.
    EXPECT_GE(seen.size(), 2u);
    std::cout << lines.size() << " reads saw " << seen.size() << " of the 201 states\n";
    // One eval, and one log line, for each transaction's revision.
    const auto revs = f.revisions();
    // One line for the start-up read of the zeros and one for each of the 200 transactions. A
    // transaction applied in pieces would add lines.
    EXPECT_EQ(revs.size(), 201u) << f.log();
    // The colon and space in front matter: ": 21 keys" contains "1 keys" but not ": 1 keys".
    EXPECT_THAT(f.log(), Not(HasSubstr(": 1 keys"))) << f.log();
}

// During a thousand writes the leader stops and comes back: the last value
// arrives, and the applied revisions never go back or repeat.
TEST_F(EtcdFollow, ALeaderStoppedAndStartedDuringAThousandPuts) {
    // Three members, so that with one stopped the other two still form a majority and the cluster
    // keeps accepting writes.
    EtcdCluster etcd(3);
    e2e::Mount m(site("sk.addString('n.txt', '<% tostring(opt.counter) %>\\n')"));
    ASSERT_TRUE(m.waitMounted());
    // The leader comes first, so that the watch stands there when it stops.
    const int leader = etcd.leader();
    ASSERT_GE(leader, 0) << etcd.logs();
    std::string endpoints = etcd.endpoint(leader);
    for (int i = 0; i < etcd.size(); ++i) {
        if (i != leader) endpoints += "," + etcd.endpoint(i);
    }
    Follower f(m.mountpoint(), {"--endpoints", endpoints, "--prefix", "/t/"});
    ASSERT_TRUE(eventually([&] { return !f.revisions().empty(); })) << f.log();
    // -1 can never equal leader, which was checked to be at least 0, so the comparison at the end
    // holds only for a real stop of that member.
    int stopped = -1;
    for (int i = 0; i < 1000; ++i) {
        if (i == 300) {
            // On a loaded machine the cluster may have elected another one.
            stopped = etcd.leader();
            ASSERT_GE(stopped, 0) << etcd.logs();
            etcd.stopMember(stopped);
        }
        if (i == 600) {
            ASSERT_TRUE(etcd.start());
        }
        // The long deadline leaves room for the election that follows when the leader stops. Each
        // put must succeed before the next is sent, so the counter ends at 999.
        ASSERT_NE(etcd.put("/t/counter", std::to_string(i), 60s), 0) << i << "\n" << etcd.logs();
    }
    EXPECT_EQ(etcd.get("/t/counter"), "999");
    EXPECT_TRUE(eventually([&] { return readFile(m.path("n.txt")) == "999\n"; }, 60s))
        << readFile(m.path("n.txt")) << "\n" << f.log();
    const auto revs = f.revisions();
    ASSERT_FALSE(revs.empty());
    // Strictly increasing, so a revision applied twice after the reconnect fails as well. The
    // number of lines is not checked, unlike in the transaction test.
    for (std::size_t i = 1; i < revs.size(); ++i) ASSERT_LT(revs[i - 1], revs[i]) << f.log();
    // The counter is the only key written here, so the cluster's latest revision is a change under
    // the prefix and must be the last one applied.
    EXPECT_EQ(revs.back(), etcd.revision());
    EXPECT_FALSE(f.child().poll()) << f.log();
    // It lost the stopped member, where its watch stood, and went on at the
    // next one.
    if (stopped == leader) {
        // The endpoint list is the leader followed by the others in ascending order, so the next
        // one is member 0, or member 1 when the leader is 0. With leader 2 the list is 2, 0, 1 and
        // the follower goes on at 0.
        EXPECT_THAT(f.log(), HasSubstr("; retrying in 100 ms at " + etcd.endpoint(leader == 0 ? 1 : 0)));
    } else {
        std::cout << "the leader changed before the stop: the watch may not have moved\n";
    }
}

// Two ways to miss history that etcd no longer has: a new process that starts after the
// compaction, and a running one that is frozen across it. In both cases the options must end up
// matching etcd exactly, with deleted keys gone.
TEST_F(EtcdFollow, CompactionWhileTheFollowerIsAway) {
    EtcdCluster etcd(1);
    e2e::Mount m(site(kOptSite));
    ASSERT_TRUE(m.waitMounted());
    // Both followers get the same arguments, so the second one takes over the mapping that the
    // first left in the mount.
    const std::vector<std::string> args = {"--endpoints", etcd.endpoints(), "--prefix", "/t/"};
    ASSERT_NE(etcd.put("/t/a", "1"), 0);
    ASSERT_NE(etcd.put("/t/b", "2"), 0);
    ASSERT_NE(etcd.put("/t/c/d", "3"), 0);
    {
        Follower f(m.mountpoint(), args);
        ASSERT_TRUE(eventually([&] {
            return readJson(m.path("opt.json")) == json::parse(R"({"keep":"mine","a":1,"b":2,"c":{"d":3}})");
        })) << f.log();
        f.child().signal(SIGTERM);
        // The process dies of the signal itself instead of exiting normally, and the options it
        // set are still in the mount. The second follower has to remove b and c although no key in
        // etcd mentions them any more.
        ASSERT_EQ(f.child().wait(10s), e2e::KilledBy(SIGTERM));
    }
    // Stopped: keys change and go, and the history is compacted away.
    ASSERT_NE(etcd.put("/t/a", "10"), 0);
    ASSERT_NE(etcd.del("/t/b"), 0);
    ASSERT_NE(etcd.del("/t/c/d"), 0);
    // Compacting at the revision of the newest put drops the history of the two deletes before it,
    // so they cannot be learned from a watch.
    ASSERT_TRUE(etcd.compact(etcd.put("/t/e", "5")));
    Follower f(m.mountpoint(), args);
    EXPECT_TRUE(eventually([&] { return readJson(m.path("opt.json")) == json::parse(R"({"keep":"mine","a":10,"e":5})"); }))
        << readFile(m.path("opt.json")) << "\n" << f.log();

    // Frozen while its member restarts and the revisions it would resume
    // from are compacted: it reads everything again.
    const long long before = f.revisions().back();
    // Frozen before the member stops, so it cannot reconnect or see any of the changes until the
    // compaction is done.
    f.child().signal(SIGSTOP);
    etcd.stopMember(0);
    ASSERT_TRUE(etcd.start());
    ASSERT_NE(etcd.put("/t/a", "20"), 0);
    ASSERT_NE(etcd.del("/t/e"), 0);
    // /other lies outside the prefix; writing it only yields a newer revision to compact at, one
    // that lies past both the put of /t/a and the delete of /t/e.
    ASSERT_TRUE(etcd.compact(etcd.put("/other", "x")));
    f.child().signal(SIGCONT);
    EXPECT_TRUE(eventually([&] { return readJson(m.path("opt.json")) == json::parse(R"({"keep":"mine","a":20})"); }))
        << readFile(m.path("opt.json")) << "\n" << f.log();
    EXPECT_THAT(f.log(), HasSubstr("W: etcd revision " + std::to_string(before + 1) + " has been compacted"));
    EXPECT_THAT(f.log(), HasSubstr(": reading every prefix again"));
}

// Each mount has a follower of its own, and all of them watch the same key on a single member.
TEST_F(EtcdFollow, TwentyMountsFollowOnePut) {
    EtcdCluster etcd(1);
    ASSERT_NE(etcd.put("/t/v", "1"), 0);
    std::vector<std::unique_ptr<e2e::Mount>> mounts;
    std::vector<std::unique_ptr<Follower>> followers;
    // All mounts are launched before the first wait, so they start up side by side.
    for (int i = 0; i < 20; ++i) {
        mounts.push_back(std::make_unique<e2e::Mount>(site("sk.addString('v.txt', '<% tostring(opt.v) %>\\n')")));
    }
    for (auto& m : mounts) {
        ASSERT_TRUE(m->waitMounted());
        followers.push_back(
            std::make_unique<Follower>(m->mountpoint(), std::vector<std::string>{"--endpoints", etcd.endpoints(), "--prefix", "/t/"}));
    }
    // Every follower must have applied the first value before the second is put. From then on "2"
    // can only arrive through its watch, not through a start-up read.
    for (std::size_t i = 0; i < mounts.size(); ++i) {
        ASSERT_TRUE(eventually([&] { return readFile(mounts[i]->path("v.txt")) == "1\n"; })) << followers[i]->log();
    }
    ASSERT_NE(etcd.put("/t/v", "2"), 0);
    for (std::size_t i = 0; i < mounts.size(); ++i) {
        EXPECT_TRUE(eventually([&] { return readFile(mounts[i]->path("v.txt")) == "2\n"; })) << followers[i]->log();
    }
}

// It waits for the mount, and ends with 0 when the mount goes away.
TEST_F(EtcdFollow, WaitsForTheMountAndEndsWithIt) {
    EtcdCluster etcd(1);
    ASSERT_NE(etcd.put("/t/v", "1"), 0);
    e2e::Workspace later;
    // Nothing exists at this path yet. It becomes a symbolic link to a mount that is already up,
    // so for the follower the path goes from missing to mounted in one step.
    const std::string link = later.path("mnt");
    Follower f(link, {"--endpoints", etcd.endpoints(), "--prefix", "/t/"});
    ASSERT_TRUE(eventually([&] { return f.log().find("I: waiting for the mount at " + link) != std::string::npos; }))
        << f.log();
    e2e::Mount m(site(kOptSite));
    ASSERT_TRUE(m.waitMounted());
    ASSERT_EQ(::symlink(m.mountpoint().c_str(), link.c_str()), 0);
    EXPECT_TRUE(eventually([&] { return readJson(m.path("opt.json")) == json::parse(R"({"keep":"mine","v":1})"); }))
        << f.log();
    EXPECT_EQ(m.unmount(), e2e::Exited(0));
    EXPECT_EQ(f.child().wait(20s), e2e::Exited(0)) << f.log();
    // The message names the path given on the command line, the link, and not the directory it
    // points to.
    EXPECT_THAT(e2e::lines(f.log()), testing::Contains("I: the mount at " + link + " went away"));
}

// A skarnfs that died leaves a dead mount behind ("Transport endpoint is not
// connected"): gone as well.
TEST_F(EtcdFollow, EndsWhenItsSkarnfsDies) {
    EtcdCluster etcd(1);
    e2e::Mount m(site(kOptSite));
    ASSERT_TRUE(m.waitMounted());
    Follower f(m.mountpoint(), {"--endpoints", etcd.endpoints(), "--prefix", "/t/"});
    // Waits until the follower has applied a revision, so that it loses a mount in use rather than
    // one it is still waiting for.
    ASSERT_TRUE(eventually([&] { return !f.revisions().empty(); })) << f.log();
    // SIGKILL leaves skarnfs no chance to unmount, which is what makes the mount a dead one.
    m.signal(SIGKILL);
    ASSERT_EQ(m.waitExit(), e2e::KilledBy(SIGKILL));
    EXPECT_EQ(f.child().wait(20s), e2e::Exited(0)) << f.log();
    EXPECT_THAT(e2e::lines(f.log()), testing::Contains("I: the mount at " + m.mountpoint() + " went away"));
}

// Nothing answers at first: it retries with a growing pause, then serves.
TEST_F(EtcdFollow, EtcdUnreachableAtStart) {
    // The cluster knows its endpoints without having started, so the follower can be pointed at
    // ports where nothing listens yet.
    EtcdCluster etcd(1, /*start=*/false);
    e2e::Mount m(site(kOptSite));
    ASSERT_TRUE(m.waitMounted());
    Follower f(m.mountpoint(), {"--endpoints", etcd.endpoints(), "--prefix", "/t/"});
    ASSERT_TRUE(eventually([&] { return f.log().find("retrying in 400 ms") != std::string::npos; })) << f.log();
    // One copy of the log, so that both positions refer to the same text. The pause doubles from
    // 100 to 200 to 400 ms; if the 100 ms line were missing, find would return npos and the
    // comparison would fail.
    const auto log = f.log();
    EXPECT_LT(log.find("retrying in 100 ms"), log.find("retrying in 200 ms")) << log;
    EXPECT_FALSE(f.child().poll()) << log;
    ASSERT_TRUE(etcd.start());
    ASSERT_NE(etcd.put("/t/v", "\"up\""), 0);
    EXPECT_TRUE(eventually([&] { return readJson(m.path("opt.json")) == json::parse(R"({"keep":"mine","v":"up"})"); }))
        << f.log();
}

// An eval the mount refuses is logged with the reason and sent again, with
// what came since, at the next change.
TEST_F(EtcdFollow, ARefusedEvalIsRetriedAtTheNextChange) {
    EtcdCluster etcd(1);
    e2e::Mount m(site(std::string(kOptSite) + "sk.opt.fixed = 3\n"));
    ASSERT_TRUE(m.waitMounted());
    Follower f(m.mountpoint(), {"--endpoints", etcd.endpoints(), "--prefix", "/t/", "--into", "fixed"});
    ASSERT_NE(etcd.put("/t/x", "1"), 0);
    // A new etcd store stands at revision 1, so the first put makes revision 2.
    ASSERT_TRUE(eventually([&] { return f.log().find("refused the eval of etcd revision 2") != std::string::npos; }))
        << f.log();
    EXPECT_THAT(m.stderrText(), HasSubstr("E: unable to run eval code: skarn etcd: sk.opt.fixed is a number, not a table"));
    // The reason: the lines the mount's log gained, where it has _skfs/log.
    if (f.log().find("its log says:") != std::string::npos) {
        EXPECT_THAT(f.log(), HasSubstr("sk.opt.fixed is a number, not a table"));
    } else {
        EXPECT_THAT(f.log(), HasSubstr("(Input/output error); the reason is in skarnfs's log"));
    }
    EXPECT_FALSE(f.child().poll()) << f.log();
    // Removes the number that stood in the way, through the mount's own eval file. This is not a
    // change in etcd, so it takes the put of /t/y to make the follower send again; x in the result
    // shows that the refused change was kept.
    auto r = m.sh("printf 'sk.opt.fixed = nil' > " + m.path("_skfs/eval"));
    ASSERT_EQ(r.status, e2e::Exited(0)) << r.err;
    ASSERT_NE(etcd.put("/t/y", "2"), 0);
    EXPECT_TRUE(eventually([&] {
        return readJson(m.path("opt.json")) == json::parse(R"({"keep":"mine","fixed":{"x":1,"y":2}})");
    })) << readFile(m.path("opt.json")) << "\n" << f.log();
}

// Errors that trying again cannot cure end the process with status 1, in contrast to an
// unreachable member, which is retried.
TEST_F(EtcdFollow, RefusedCredentialsOrNotEtcdEndWithOne) {
    EtcdCluster etcd(1);
    e2e::Mount plain(site(kOptSite));
    ASSERT_TRUE(plain.waitMounted());
    {
        // The peer port answers HTTP but does not serve the client API, so the follower gets a
        // reply, only the wrong one.
        Follower peer(plain.mountpoint(), {"--endpoints", etcd.peerEndpoint(0), "--prefix", "/t/"});
        EXPECT_EQ(peer.child().wait(20s), e2e::Exited(1)) << peer.log();
        EXPECT_THAT(peer.log(), HasSubstr("HTTP status 404: not an etcd v3 JSON gateway"));
    }
    // The order matters: etcd turns authentication on only once a root user with the root role
    // exists, and afterwards requests without credentials are refused.
    for (const auto& [path, body] : std::vector<std::pair<std::string, std::string>>{
             {"/v3/auth/role/add", R"({"name":"root"})"},
             {"/v3/auth/user/add", R"({"name":"root","password":"secret"})"},
             {"/v3/auth/user/grant", R"({"user":"root","role":"root"})"},
             {"/v3/auth/enable", "{}"}}) {
        ASSERT_TRUE(etcd.post(0, path, body)) << path << "\n" << etcd.logs();
    }
    e2e::Mount m(site(kOptSite));
    ASSERT_TRUE(m.waitMounted());
    {
        Follower wrong(m.mountpoint(), {"--endpoints", etcd.endpoints(), "--prefix", "/t/", "--user", "root:nope"});
        EXPECT_EQ(wrong.child().wait(20s), e2e::Exited(1)) << wrong.log();
        EXPECT_THAT(wrong.log(), HasSubstr("E: authentication as 'root' refused"));
        Follower none(m.mountpoint(), {"--endpoints", etcd.endpoints(), "--prefix", "/t/"});
        EXPECT_EQ(none.child().wait(20s), e2e::Exited(1)) << none.log();
    }
    // The file ends in a line break that is not part of the password set above, so the login works
    // only if the follower leaves it out.
    e2e::Workspace ws(e2e::Files{{"password", {"secret\n"}}});
    Follower f(m.mountpoint(),
               {"--endpoints", etcd.endpoints(), "--prefix", "/t/", "--user", "root", "--password-file", ws.path("password")});
    auto r = etcdctl(etcd, {"--user", "root:secret", "put", "/t/v", "1"});
    ASSERT_EQ(r.status, e2e::Exited(0)) << r.err;
    EXPECT_TRUE(eventually([&] { return readJson(m.path("opt.json")) == json::parse(R"({"keep":"mine","v":1})"); }))
        << f.log();
}

// https endpoints: the CA and a client certificate go to the HTTP client;
// a certificate that does not verify is not retried.
TEST_F(EtcdFollow, TlsWithAClientCertificate) {
    // Checked in addition to the fixture's own test for etcd, since this one also needs what the
    // TLS set-up requires.
    if (auto why = etcdtest::tlsUnavailableReason()) GTEST_SKIP() << *why;
    EtcdCluster etcd(1, /*start=*/true, /*tls=*/true);
    e2e::Mount m(site(kOptSite));
    ASSERT_TRUE(m.waitMounted());
    {
        // Without --cacert the follower cannot verify the member's certificate. The error names
        // the range request, so it fails at its first read and ends instead of retrying.
        Follower unverified(m.mountpoint(), {"--endpoints", etcd.endpoints(), "--prefix", "/t/"});
        EXPECT_EQ(unverified.child().wait(20s), e2e::Exited(1)) << unverified.log();
        EXPECT_THAT(unverified.log(), HasSubstr("E: " + etcd.endpoint(0) + "/v3/kv/range: SSL peer certificate"));
    }
    const auto& tls = etcd.tls();
    Follower f(m.mountpoint(), {"--endpoints", etcd.endpoints(), "--prefix", "/t/", "--cacert", tls.ca, "--cert",
                                tls.cert, "--key", tls.key});
    ASSERT_NE(etcd.put("/t/v", "\"secure\""), 0);
    EXPECT_TRUE(eventually([&] { return readJson(m.path("opt.json")) == json::parse(R"({"keep":"mine","v":"secure"})"); }))
        << f.log();
}

// A plain TEST without the fixture: every case ends before a mount or etcd is needed, so it also
// runs where neither is available.
TEST(EtcdCommandLine, RefusalsAndTheirStatus) {
    struct Case {
        std::vector<std::string> args;
        int status;
        const char* says;
    };
    const Case cases[] = {
        {{"--help"}, 0, ""},
        {{"mnt", "--prefix", "/p/"}, 2, "E: skarn etcd: no --endpoints given"},
        {{"mnt", "--endpoints", "127.0.0.1:1"}, 2, "E: skarn etcd: no --prefix given"},
        {{"--endpoints", "127.0.0.1:1", "--prefix", "/p/"}, 2, "E: skarn etcd: no mount point given"},
        {{"mnt", "--endpoints", "127.0.0.1:1", "--prefix", "/p/", "--bogus"}, 2, "E: skarn etcd: unknown option '--bogus'"},
        {{"mnt", "--endpoints", "127.0.0.1:1", "--prefix"}, 2, "E: skarn etcd: --prefix needs a value"},
        {{"mnt", "--endpoints", "ftp://host:1", "--prefix", "/p/"}, 1, "E: skarn etcd: bad endpoint 'ftp://host:1'"},
        {{"mnt", "--endpoints", "http://a:1,", "--prefix", "/p/"}, 1, "E: skarn etcd: bad endpoint ''"},
        {{"mnt", "--endpoints", "a:1", "--prefix", "/p/", "--user", "u", "--password-file", "/nonexistent/pw"}, 1,
         "E: skarn etcd: cannot read the password file /nonexistent/pw"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(testing::PrintToString(c.args));
        std::vector<std::string> argv = {SKARN_BINARY, "etcd"};
        argv.insert(argv.end(), c.args.begin(), c.args.end());
        auto r = e2e::runProgram(argv);
        EXPECT_EQ(r.status, e2e::Exited(c.status)) << r.err;
        // For --help the expected text is empty, which every stderr contains; its real check is
        // the usage text on stdout below.
        EXPECT_THAT(r.err, HasSubstr(c.says));
        if (c.status == 0) {
            EXPECT_THAT(r.out, HasSubstr("usage: skarn etcd MOUNTPOINT"));
        }
    }
}

}  // namespace
