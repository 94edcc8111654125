// SPDX-License-Identifier: Apache-2.0
// One companion application per user: the lock, the "show" request over the local
// socket, what the socket refuses, its clients side by side and its time limits, the
// peers it talks to, and the folder it lives in.
#include "companion/QXSingleInstance.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <poll.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstring>
#include <filesystem>
#include <functional>
#include <future>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "CompanionTestSupport.h"

namespace qx_single_instance_test {

using qx::companion::QXSingleInstance;
using Role = QXSingleInstance::Role;

namespace {

using qxtest::addressOf;
using qxtest::connectTo;
using qxtest::exchange;

// True when the other end closes the connection within `seconds` (what it sent
// before goes to `answer`).
bool closedWithin(int fd, double seconds, std::string* answer = nullptr) {
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::duration<double>(seconds);
    for (;;) {
        const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
        pollfd p{fd, POLLIN, 0};
        if (left.count() <= 0 || ::poll(&p, 1, static_cast<int>(left.count())) <= 0) return false;
        char buffer[64];
        const ssize_t n = ::read(fd, buffer, sizeof buffer);
        if (n <= 0) return true;
        if (answer) answer->append(buffer, static_cast<std::size_t>(n));
    }
}

// True when the other end has closed the connection already (nothing waits to be
// read from it but its end).
bool closedNow(int fd) {
    pollfd p{fd, POLLIN, 0};
    if (::poll(&p, 1, 0) <= 0) return false;
    char byte = 0;
    return ::recv(fd, &byte, 1, MSG_DONTWAIT | MSG_PEEK) <= 0;
}

// An unconnected local socket, made before descriptors run out.
int unconnectedSocket() { return ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0); }

bool connectSocket(int fd, const std::string& path) {
    const sockaddr_un address = addressOf(path);
    return ::connect(fd, reinterpret_cast<const sockaddr*>(&address), sizeof address) == 0;
}

// A clock for the listener that stands still until the test moves it on: a client's
// second never ends by itself, and a rest ends only when the test says so.
class StandingClock {
public:
    QXSingleInstance::ListenerClock clock() const {
        return [state = m_state] { return state->start + std::chrono::nanoseconds(state->offset.load()); };
    }
    void advance(double seconds) {
        const auto step = std::chrono::duration_cast<std::chrono::nanoseconds>(std::chrono::duration<double>(seconds));
        m_state->offset += step.count();
    }

private:
    struct State {
        std::chrono::steady_clock::time_point start = std::chrono::steady_clock::now();
        std::atomic<std::int64_t> offset{0};
    };
    std::shared_ptr<State> m_state = std::make_shared<State>();
};

// Waits until the listener's counts satisfy `reached`; the 10 s only end a hang.
bool countsReach(const QXSingleInstance& first,
                 const std::function<bool(const QXSingleInstance::ListenerCounts&)>& reached) {
    for (int i = 0; i < 10000 && !reached(first.listenerCounts()); ++i)
        std::this_thread::sleep_for(std::chrono::milliseconds(1));
    return reached(first.listenerCounts());
}

// While it lives, this process (the listener's thread included) has no descriptor
// left: its soft limit is lowered to 256 and every free number below it is taken.
class OutOfDescriptors {
public:
    OutOfDescriptors() {
        ::getrlimit(RLIMIT_NOFILE, &m_saved);
        rlimit lowered = m_saved;
        lowered.rlim_cur = std::min<rlim_t>(m_saved.rlim_cur, 256);
        ::setrlimit(RLIMIT_NOFILE, &lowered);
        for (int fd; (fd = ::open("/dev/null", O_RDONLY | O_CLOEXEC)) >= 0;) m_taken.push_back(fd);
        m_full = errno == EMFILE;
    }
    ~OutOfDescriptors() { release(); }
    bool full() const { return m_full; }
    // Gives one descriptor back: the next the process takes is its last.
    void freeOne() {
        ::close(m_taken.back());
        m_taken.pop_back();
    }
    void release() {
        for (int fd : m_taken) ::close(fd);
        m_taken.clear();
        ::setrlimit(RLIMIT_NOFILE, &m_saved);
    }

private:
    rlimit m_saved{};
    std::vector<int> m_taken;
    bool m_full = false;
};

// In a forked process, runs `before`, becomes another user (nobody) and runs `after`;
// the exit status `after` returns, or -1. The child makes system calls only (the test
// process has threads).
int asAnotherUser(const std::function<int()>& before, const std::function<int()>& after) {
    const pid_t pid = ::fork();
    if (pid == 0) {
        ::alarm(10);
        if (before() != 0) ::_exit(2);
        if (::setresgid(65534, 65534, 65534) != 0 || ::setresuid(65534, 65534, 65534) != 0) ::_exit(3);
        ::_exit(after());
    }
    int status = 0;
    if (pid < 0 || ::waitpid(pid, &status, 0) != pid || !WIFEXITED(status)) return -1;
    return WEXITSTATUS(status);
}

// A socket in the instance folder that a first process would listen on, with a queue
// of length 0, taking no connections by itself; -1 when it cannot be made.
int takingNoConnections(const std::string& folder) {
    if (!ns::preparePrivateDirectory(folder, nullptr)) return -1;
    const int fd = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
    const sockaddr_un address = addressOf(QXSingleInstance(folder).socketPath());
    if (::bind(fd, reinterpret_cast<const sockaddr*>(&address), sizeof address) == 0 && ::listen(fd, 0) == 0) return fd;
    ::close(fd);
    return -1;
}

// A later launch's request on a thread of its own: whether it showed the window, and
// its error.
std::future<std::pair<bool, qx::Error>> requestInBackground(const std::string& folder, double wait) {
    return std::async(std::launch::async, [folder, wait] {
        qx::Error error;
        const bool shown = QXSingleInstance(folder).requestShow(wait, &error);
        return std::make_pair(shown, error);
    });
}

mode_t modeOf(const std::string& path) {
    struct stat st {};
    return ::lstat(path.c_str(), &st) == 0 ? st.st_mode & 07777 : 0;
}

}  // namespace

// The first claims the lock and listens; a second finds it taken and asks the first
// to show its window, which happens on the first's main queue. When the first goes,
// the next claim is the first again and answers on the socket it binds afresh.
TEST(QXSingleInstance, ASecondLaunchAsksTheFirstToShowItsWindow) {
    qxtest::TemporaryFolder root("qx-instance");
    const std::string folder = root / "run";
    int shown = 0;
    {
        QXSingleInstance first(folder);
        ASSERT_EQ(first.claim(), Role::First);
        EXPECT_EQ(modeOf(folder), 0700u);
        ASSERT_TRUE(first.listen([&] { ++shown; }));
        EXPECT_EQ(modeOf(first.socketPath()) & 0777, 0600u);

        QXSingleInstance second(folder);
        EXPECT_EQ(second.claim(), Role::Second);
        qx::Error error;
        EXPECT_TRUE(second.requestShow(3.0, &error)) << error.localizedDescription;
        EXPECT_EQ(shown, 0);  // carried out on the main queue, not on the socket's thread
        ASSERT_TRUE(qxtest::runMainUntil([&] { return shown == 1; }));
    }
    EXPECT_FALSE(std::filesystem::exists(root / "run/quilo-color.socket"));
    QXSingleInstance next(folder);
    ASSERT_EQ(next.claim(), Role::First);
    ASSERT_TRUE(next.listen([&] { ++shown; }));
    EXPECT_TRUE(QXSingleInstance(folder).requestShow());
    ASSERT_TRUE(qxtest::runMainUntil([&] { return shown == 2; }));
}

// The socket knows one request. Anything else (another word, a line longer than a
// request, bytes without a line end, nothing) is closed without an answer and shows
// nothing, and the socket answers the next "show" as before. A line that passes the
// 16-byte limit is closed as soon as it does, not at the end of its second.
TEST(QXSingleInstance, TheSocketAnswersOnlyShow) {
    qxtest::TemporaryFolder root("qx-instance");
    QXSingleInstance first(root / "run");
    ASSERT_EQ(first.claim(), Role::First);
    int shown = 0;
    ASSERT_TRUE(first.listen([&] { ++shown; }));
    struct Case {
        const char* name;
        std::string bytes;
    };
    const Case cases[] = {
        {"another request", "hide\n"},
        {"show with more", "show now\n"},
        {"a long line", std::string(4096, 's') + "\n"},
        {"no line end", "show"},
        {"a NUL inside", std::string("sh\0w\n", 5)},
        {"nothing", ""},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        EXPECT_EQ(exchange(first.socketPath(), c.bytes), "");
    }
    ns::RunLoop::main().runUntil(ns::uptime() + 0.05);
    EXPECT_EQ(shown, 0);
    EXPECT_EQ(exchange(first.socketPath(), "show\n"), "ok\n");
    ASSERT_TRUE(qxtest::runMainUntil([&] { return shown == 1; }));

    const int talker = connectTo(first.socketPath());
    ASSERT_GE(talker, 0);
    const std::string seventeen(17, 's');
    ASSERT_EQ(::send(talker, seventeen.data(), seventeen.size(), MSG_NOSIGNAL), 17);
    std::string answer;
    EXPECT_TRUE(closedWithin(talker, 0.7, &answer));
    EXPECT_EQ(answer, "");
    ::close(talker);
}

// Clients are served side by side, each line within one second of its connection in
// all: idle clients hold up no request, and a client dripping "show" a byte at a time
// is dropped at its second without an answer. Going away waits for no client.
TEST(QXSingleInstance, EachClientHasOneSecondAndHoldsUpNobody) {
    qxtest::TemporaryFolder root("qx-instance");
    auto first = std::make_unique<QXSingleInstance>(root / "run");
    ASSERT_EQ(first->claim(), Role::First);
    int shown = 0;
    ASSERT_TRUE(first->listen([&] { ++shown; }));
    const std::string path = first->socketPath();

    std::vector<int> idle;
    for (int i = 0; i < 8; ++i) idle.push_back(connectTo(path));
    qx::Error error;
    EXPECT_TRUE(QXSingleInstance(root / "run").requestShow(0.5, &error)) << error.localizedDescription;
    ASSERT_TRUE(qxtest::runMainUntil([&] { return shown == 1; }));

    // "show" a byte every 0.4 s: its second is over before the line end is sent.
    const int dripping = connectTo(path);
    ASSERT_GE(dripping, 0);
    const std::string line = "show\n";
    std::size_t sent = 0;
    std::string answer;
    while (sent < line.size() && ::send(dripping, &line[sent], 1, MSG_NOSIGNAL) == 1) {
        ++sent;
        if (closedWithin(dripping, 0.4, &answer)) break;
    }
    EXPECT_LT(sent, line.size()) << "a line taking 2 s was taken whole";
    EXPECT_EQ(answer, "");
    ::close(dripping);

    // A client in the middle of its line when the first process goes (taken up by
    // the socket before the request that follows it).
    const int talking = connectTo(path);
    ASSERT_EQ(::send(talking, "sh", 2, MSG_NOSIGNAL), 2);
    EXPECT_TRUE(QXSingleInstance(root / "run").requestShow(0.5));
    ASSERT_TRUE(qxtest::runMainUntil([&] { return shown == 2; }));
    const auto start = std::chrono::steady_clock::now();
    first.reset();
    EXPECT_LT(std::chrono::steady_clock::now() - start, std::chrono::milliseconds(500));
    EXPECT_TRUE(closedWithin(talking, 0.1));
    ::close(talking);
    for (int fd : idle) ::close(fd);
    ns::RunLoop::main().runUntil(ns::uptime() + 0.05);
    EXPECT_EQ(shown, 2);
}

// At most 16 connections wait for their line. The 17th drops the oldest at once,
// not at the end of its second, and the 16 newest wait on; a launch behind them all
// is answered.
TEST(QXSingleInstance, SixteenConnectionsWaitAndTheOldestMakesRoom) {
    qxtest::TemporaryFolder root("qx-instance");
    QXSingleInstance first(root / "run");
    ASSERT_EQ(first.claim(), Role::First);
    int shown = 0;
    ASSERT_TRUE(first.listen([&] { ++shown; }));
    std::vector<int> idle;
    for (int i = 0; i < 17; ++i) idle.push_back(connectTo(first.socketPath()));
    ASSERT_EQ(std::count(idle.begin(), idle.end(), -1), 0);
    // Taken in order: once the launch is answered, all 17 were taken before it.
    EXPECT_EQ(qxtest::exchange(first.socketPath(), "show\n"), "ok\n");
    EXPECT_TRUE(closedNow(idle[0])) << "the oldest still waits";
    for (std::size_t i = 1; i < idle.size(); ++i) EXPECT_FALSE(closedNow(idle[i])) << "connection " << i;
    for (int fd : idle) ::close(fd);
    ASSERT_TRUE(qxtest::runMainUntil([&] { return shown == 1; }));
}

// A first process out of descriptors (the whole process at its limit), its listener
// on a clock that stands still until the test moves it on: a client's second never
// ends by itself, and a rest ends only when the test says so. What the listener does
// is counted, not timed.
namespace {

class QXSingleInstanceOutOfDescriptors : public ::testing::Test {
protected:
    void SetUp() override {
        first.setListenerClock(clock.clock());
        ASSERT_EQ(first.claim(), Role::First);
        ASSERT_TRUE(first.listen([this] { ++shown; }));
        path = first.socketPath();
        launch = unconnectedSocket();  // made while descriptors are free
        ASSERT_GE(launch, 0);
    }
    void TearDown() override {
        for (const int fd : {launch, idle})
            if (fd >= 0) ::close(fd);
        // The requests may share a show: one waits on the main queue at a time.
        EXPECT_TRUE(qxtest::runMainUntil([&] { return shown >= 1; }));
    }
    // A client the listener has taken that sends nothing.
    void takeIdleClient() {
        idle = connectTo(path);
        ASSERT_GE(idle, 0);
        ASSERT_EQ(qxtest::exchange(path, "show\n"), "ok\n");  // taken in order: the idle client first
    }
    // Connects the launch and waits until the listener has taken it; the counts from
    // before it connected.
    QXSingleInstance::ListenerCounts launchTaken() {
        const QXSingleInstance::ListenerCounts before = first.listenerCounts();
        EXPECT_TRUE(connectSocket(launch, path));
        EXPECT_TRUE(countsReach(first, [&](const auto& c) { return c.accepted > before.accepted; }));
        return before;
    }

    qxtest::TemporaryFolder root{"qx-instance"};
    StandingClock clock;
    QXSingleInstance first{root / "run"};
    int shown = 0;
    std::string path;
    int launch = -1, idle = -1;
};

// The socket drops its oldest client to take a launch, and keeps the launch until
// its line comes. The idle client goes only to make room, once.
TEST_F(QXSingleInstanceOutOfDescriptors, TheOldestClientMakesRoomForALaunch) {
    takeIdleClient();
    std::string answer;
    QXSingleInstance::ListenerCounts before, after;
    {
        OutOfDescriptors exhausted;
        ASSERT_TRUE(exhausted.full());
        before = launchTaken();
        EXPECT_TRUE(closedNow(idle)) << "the idle client still waits";
        ASSERT_EQ(::send(launch, "show\n", 5, MSG_NOSIGNAL), 5) << std::strerror(errno);
        EXPECT_TRUE(closedWithin(launch, 3, &answer));
        after = first.listenerCounts();
    }
    EXPECT_EQ(answer, "ok\n");
    EXPECT_EQ(after.accepted - before.accepted, 1u);
    EXPECT_EQ(after.dropped - before.dropped, 1u);
}

// With no client to drop, a waiting launch cannot be taken: the socket rests between
// tries instead of being polled again at once. Over the listener's turns while its
// clock stands still: one try, however many turns; each time the clock passes the
// rest, one try more; once descriptors are free the launch is answered.
TEST_F(QXSingleInstanceOutOfDescriptors, WithNoClientToDropTheSocketRests) {
    {
        OutOfDescriptors exhausted;
        ASSERT_TRUE(exhausted.full());
        const QXSingleInstance::ListenerCounts before = first.listenerCounts();
        ASSERT_TRUE(connectSocket(launch, path));
        ASSERT_EQ(::send(launch, "show\n", 5, MSG_NOSIGNAL), 5);
        // No SCOPED_TRACE here: a trace's stream is made at once, and with no descriptor
        // left the undefined-behaviour checker cannot read the stream's type (it probes
        // memory through a pipe) and reports it as invalid. A failure's message is made
        // only when the check fails.
        for (std::uint64_t rest = 0; rest < 3; ++rest) {
            if (rest > 0) {
                clock.advance(1.0);
                ASSERT_TRUE(countsReach(first, [&](const auto& c) {
                    return c.acceptAttempts > before.acceptAttempts + rest;
                })) << "rest " << rest;
            }
            const std::uint64_t waits = first.listenerCounts().waits;
            ASSERT_TRUE(countsReach(first, [&](const auto& c) { return c.waits >= waits + 4; })) << "rest " << rest;
            const QXSingleInstance::ListenerCounts now = first.listenerCounts();
            EXPECT_EQ(now.acceptAttempts - before.acceptAttempts, rest + 1)
                << "rest " << rest << ": tries over " << now.waits - before.waits << " turns";
            EXPECT_EQ(now.accepted, before.accepted) << "rest " << rest;
            EXPECT_EQ(now.dropped, before.dropped) << "rest " << rest;
        }
    }
    clock.advance(1.0);
    std::string answer;
    EXPECT_TRUE(closedWithin(launch, 3, &answer));
    EXPECT_EQ(answer, "ok\n");
}

// At the limit the kernel fails an accept for want of a descriptor whether or not a
// connection waits. A launch that takes the last descriptor is followed by such a
// failure with nobody waiting: neither it nor the idle client is dropped for it, and
// its line, sent once it has been taken, is answered.
TEST_F(QXSingleInstanceOutOfDescriptors, AClientIsDroppedOnlyForAWaitingConnection) {
    takeIdleClient();
    std::string answer;
    QXSingleInstance::ListenerCounts before, after;
    {
        OutOfDescriptors exhausted;
        ASSERT_TRUE(exhausted.full());
        exhausted.freeOne();
        before = launchTaken();
        // A launch dropped meanwhile fails here or is closed without an answer.
        ::send(launch, "show\n", 5, MSG_NOSIGNAL);
        EXPECT_TRUE(closedWithin(launch, 3, &answer));
        after = first.listenerCounts();
        EXPECT_FALSE(closedNow(idle)) << "the idle client was dropped";
    }
    EXPECT_EQ(answer, "ok\n");
    EXPECT_EQ(after.accepted - before.accepted, 1u);
    EXPECT_EQ(after.dropped, before.dropped);
    EXPECT_GT(after.acceptAttempts - before.acceptAttempts, 1u) << "no accept met the limit";
}

}  // namespace

// However many requests come while the main queue is busy, one show waits there:
// every request is answered, the window is shown once, and the quit that follows
// waits behind no more. A request after that show gets a show of its own.
TEST(QXSingleInstance, ManyRequestsLeaveOneShowWaiting) {
    qxtest::TemporaryFolder root("qx-instance");
    QXSingleInstance first(root / "run");
    ASSERT_EQ(first.claim(), Role::First);
    int shown = 0;
    ASSERT_TRUE(first.listen([&] { ++shown; }));
    for (int i = 0; i < 100; ++i) ASSERT_EQ(exchange(first.socketPath(), "show\n"), "ok\n") << "request " << i;
    ASSERT_TRUE(qxtest::runMainUntil([&] { return shown > 0; }));
    ns::RunLoop::main().runUntil(ns::uptime() + 0.05);
    EXPECT_EQ(shown, 1);
    EXPECT_EQ(exchange(first.socketPath(), "show\n"), "ok\n");
    ASSERT_TRUE(qxtest::runMainUntil([&] { return shown == 2; }));
}

// A first process without a display answers that it cannot show a window: the later
// launch learns so at once instead of taking the answer for a shown window.
TEST(QXSingleInstance, AFirstProcessWithoutADisplaySaysItCannotShowItsWindow) {
    qxtest::TemporaryFolder root("qx-instance");
    QXSingleInstance first(root / "run");
    ASSERT_EQ(first.claim(), Role::First);
    ASSERT_TRUE(first.listen({}));
    qx::Error error;
    EXPECT_FALSE(QXSingleInstance(root / "run").requestShow(3.0, &error));
    EXPECT_EQ(error.code, ENXIO);
    EXPECT_NE(error.localizedDescription.find("no display"), std::string::npos) << error.localizedDescription;
}

// A first process that takes no connections (stopped, or busy) bounds the request in
// all: with room in its queue the connection is made and no answer comes, with its
// queue full the connection itself is not made; either way the request fails when
// its time is up.
TEST(QXSingleInstance, ARequestToAFirstProcessThatTakesNoConnectionsEndsInTime) {
    qxtest::TemporaryFolder root("qx-instance");
    const std::string folder = root / "run";
    int stopped = takingNoConnections(folder);
    ASSERT_GE(stopped, 0);
    const sockaddr_un address = addressOf(QXSingleInstance(folder).socketPath());

    std::vector<int> queued;
    for (const char* queue : {"with room", "full"}) {
        SCOPED_TRACE(std::string("its queue ") + queue);
        auto request = requestInBackground(folder, 0.3);
        const bool ended = request.wait_for(std::chrono::seconds(5)) == std::future_status::ready;
        EXPECT_TRUE(ended) << "the request still waits";
        if (!ended) {
            // Closing the socket turns the waiting connection away.
            ::close(stopped);
            stopped = -1;
        }
        const auto [shown, error] = request.get();
        EXPECT_FALSE(shown);
        EXPECT_EQ(error.code, ETIMEDOUT) << error.localizedDescription;
        EXPECT_NE(error.localizedDescription.find("did not answer within 0.3 s"), std::string::npos)
            << error.localizedDescription;
        if (!ended) break;
        // One connection waiting to be taken fills a queue of length 0.
        queued.push_back(::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0));
        [[maybe_unused]] const int filled =
            ::connect(queued.back(), reinterpret_cast<const sockaddr*>(&address), sizeof address);
    }
    for (int fd : queued) ::close(fd);
    if (stopped >= 0) ::close(stopped);
}

// A request that finds the first process's queue of connections full tries again, as
// it does while the first is starting: once the first takes its connections, the
// request is answered.
TEST(QXSingleInstance, ARequestWaitsForRoomInAFullQueue) {
    qxtest::TemporaryFolder root("qx-instance");
    const std::string folder = root / "run";
    const int busy = takingNoConnections(folder);
    ASSERT_GE(busy, 0);
    // One connection waiting to be taken fills a queue of length 0.
    const int queued = connectTo(QXSingleInstance(folder).socketPath());
    ASSERT_GE(queued, 0);

    auto request = requestInBackground(folder, 3.0);
    const bool waiting = request.wait_for(std::chrono::milliseconds(300)) == std::future_status::timeout;
    EXPECT_TRUE(waiting) << "the request gave up on a full queue";
    if (waiting) {
        ::close(::accept(busy, nullptr, nullptr));  // room for one
        pollfd p{busy, POLLIN, 0};
        ASSERT_EQ(::poll(&p, 1, 3000), 1) << "the request did not connect again";
        const int fd = ::accept(busy, nullptr, nullptr);
        std::string line;
        char c = 0;
        while (line.size() < 16 && ::read(fd, &c, 1) == 1 && (line += c, c != '\n')) {}
        EXPECT_EQ(line, "show\n");
        ASSERT_EQ(::send(fd, "ok\n", 3, MSG_NOSIGNAL), 3);
        ::close(fd);
    }
    const auto [shown, error] = request.get();
    EXPECT_TRUE(shown) << error.localizedDescription;
    ::close(queued);
    ::close(busy);
}

// The socket and its client both talk only to this user, whatever the files' modes
// let through: a client of another user gets no answer and shows nothing, and a
// socket listened on by another user gets no request.
TEST(QXSingleInstance, OnlyThisUsersPeersAreTalkedTo) {
    if (::getuid() != 0) GTEST_SKIP() << "another user's process needs root to be made";
    qxtest::TemporaryFolder root("qx-instance");
    QXSingleInstance first(root / "run");
    ASSERT_EQ(first.claim(), Role::First);
    int shown = 0;
    ASSERT_TRUE(first.listen([&] { ++shown; }));
    const std::string path = first.socketPath();
    ASSERT_EQ(::chmod(root.path().c_str(), 0711), 0);
    ASSERT_EQ(::chmod((root / "run").c_str(), 0711), 0);
    ASSERT_EQ(::chmod(path.c_str(), 0666), 0);
    const sockaddr_un address = addressOf(path);
    // The child's exit status: 0 no answer, 1 answered, 4 not connected.
    const int client = asAnotherUser([] { return 0; },
                                     [&] {
                                         const int fd = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
                                         if (::connect(fd, reinterpret_cast<const sockaddr*>(&address),
                                                       sizeof address) != 0)
                                             return 4;
                                         if (::send(fd, "show\n", 5, MSG_NOSIGNAL) != 5) return 0;
                                         char buffer[8];
                                         return ::read(fd, buffer, sizeof buffer) > 0 ? 1 : 0;
                                     });
    EXPECT_EQ(client, 0);
    ns::RunLoop::main().runUntil(ns::uptime() + 0.05);
    EXPECT_EQ(shown, 0);

    const std::string foreign = root / "foreign";
    ASSERT_TRUE(ns::preparePrivateDirectory(foreign, nullptr));
    const std::string foreignPath = QXSingleInstance(foreign).socketPath();
    const sockaddr_un foreignAddress = addressOf(foreignPath);
    int listening = -1;
    std::atomic<bool> requested{false};
    // The request waits for the socket to appear; the child answers "ok" to anything.
    std::thread request([&] { requested = QXSingleInstance(foreign).requestShow(3.0); });
    // The child's exit status: 0 nothing read, 1 a request read.
    const int server = asAnotherUser(
        [&] {
            listening = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
            return ::bind(listening, reinterpret_cast<const sockaddr*>(&foreignAddress), sizeof foreignAddress);
        },
        [&] {
            if (::listen(listening, 4) != 0) return 5;
            const int fd = ::accept(listening, nullptr, nullptr);
            char buffer[16];
            const ssize_t n = ::read(fd, buffer, sizeof buffer);
            [[maybe_unused]] const ssize_t sent = ::send(fd, "ok\n", 3, MSG_NOSIGNAL);
            return n > 0 ? 1 : 0;
        });
    request.join();
    EXPECT_EQ(server, 0);
    EXPECT_FALSE(requested.load());
}

// Without a first process a request fails once its wait is over.
TEST(QXSingleInstance, NobodyListeningIsAFailure) {
    qxtest::TemporaryFolder root("qx-instance");
    qx::Error error;
    EXPECT_FALSE(QXSingleInstance(root / "run").requestShow(0.2, &error));
    EXPECT_EQ(error.domain, qx::kPOSIXErrorDomain);
    EXPECT_NE(error.localizedDescription.find("quilo-color.socket"), std::string::npos);
}

// A folder whose path is too long for a socket's address (a long home folder) still
// takes requests, through a descriptor of the folder; the socket is in the folder as
// ever, and a link to the folder is refused as ever.
TEST(QXSingleInstance, AFolderTooLongForASocketAddressStillTakesRequests) {
    qxtest::TemporaryFolder root("qx-instance");
    const std::string folder = root / (std::string(160, 'h') + "/com.quilo.color/Instance");
    ASSERT_GT(folder.size() + std::strlen("/quilo-color.socket"), sizeof(sockaddr_un::sun_path));
    QXSingleInstance first(folder);
    ASSERT_EQ(first.claim(), Role::First);
    int shown = 0;
    qx::Error error;
    ASSERT_TRUE(first.listen([&] { ++shown; }, &error)) << error.localizedDescription;
    EXPECT_EQ(modeOf(first.socketPath()) & 0777, 0600u);
    QXSingleInstance second(folder);
    EXPECT_EQ(second.claim(), Role::Second);
    EXPECT_TRUE(second.requestShow(3.0, &error)) << error.localizedDescription;
    ASSERT_TRUE(qxtest::runMainUntil([&] { return shown == 1; }));

    const std::string link = root / (std::string(160, 'l'));
    std::filesystem::create_directory_symlink(folder, link);
    EXPECT_EQ(QXSingleInstance(link).claim(), Role::Unavailable);
    EXPECT_FALSE(QXSingleInstance(link).requestShow(0.2));
    // A long folder of another user is refused before any connection is tried (as
    // root, one given to nobody; otherwise a system folder reached by a long path).
    std::string foreign = root / (std::string(160, 'f'));
    if (::getuid() == 0) {
        std::filesystem::create_directory(foreign);
        ASSERT_EQ(::chown(foreign.c_str(), 65534, 65534), 0);
    } else {
        foreign.clear();
        for (int i = 0; i < 60; ++i) foreign += "/.";
        foreign += "/usr";
    }
    EXPECT_FALSE(QXSingleInstance(foreign).requestShow(0.2, &error));
    EXPECT_EQ(error.code, EPERM) << error.localizedDescription;
    EXPECT_NE(error.localizedDescription.find("not a folder of this user"), std::string::npos)
        << error.localizedDescription;
    ns::RunLoop::main().runUntil(ns::uptime() + 0.05);
    EXPECT_EQ(shown, 1);
}

// The folder: the runtime folder's "quilo-color", or the user's own folder under
// /tmp; an existing folder others may enter is closed to them, a link or a folder of
// another user is refused.
TEST(QXSingleInstance, TheFolderIsThisUsersAlone) {
    qxtest::TemporaryFolder root("qx-instance");
    {
        qxtest::EnvironmentOverride runtime("XDG_RUNTIME_DIR", root.path());
        qxtest::EnvironmentOverride cache("XDG_CACHE_HOME", root / "cache");
        const std::vector<std::string> expected{root / "quilo-color", root / "cache/com.quilo.color/Instance"};
        EXPECT_EQ(QXSingleInstance::defaultFolders(), expected);
    }
    {
        const char* saved = std::getenv("XDG_RUNTIME_DIR");
        const std::string kept = saved ? saved : "";
        ::unsetenv("XDG_RUNTIME_DIR");
        EXPECT_EQ(QXSingleInstance::defaultFolders().front(), "/tmp/quilo-color-" + std::to_string(::getuid()));
        if (saved) ::setenv("XDG_RUNTIME_DIR", kept.c_str(), 1);
    }

    const std::string open = root / "open";
    std::filesystem::create_directory(open);
    ::chmod(open.c_str(), 0777);
    EXPECT_EQ(QXSingleInstance(open).claim(), Role::First);
    EXPECT_EQ(modeOf(open), 0700u);

    const std::string link = root / "link";
    std::filesystem::create_directory_symlink(open, link);
    qx::Error error;
    EXPECT_EQ(QXSingleInstance(link).claim(&error), Role::Unavailable);
    EXPECT_NE(error.localizedDescription.find("not a folder of this user"), std::string::npos);

    std::vector<std::string> refusedFirst{link};
    if (::getuid() == 0) {
        const std::string foreign = root / "foreign";
        std::filesystem::create_directory(foreign);
        ASSERT_EQ(::chown(foreign.c_str(), 65534, 65534), 0);
        EXPECT_EQ(QXSingleInstance(foreign).claim(), Role::Unavailable);
        refusedFirst.push_back(foreign);
    }

    // A refused folder is passed over for the next, and said so; a later launch
    // passes it over the same way and finds the first in the next folder.
    for (const std::string& refused : refusedFirst) {
        SCOPED_TRACE(refused);
        const std::vector<std::string> folders{refused, root / "own"};
        QXSingleInstance first(folders);
        ASSERT_EQ(first.claim(), Role::First);
        EXPECT_EQ(first.folder(), root / "own");
        ASSERT_EQ(first.refusedFolders().size(), 1u);
        EXPECT_NE(first.refusedFolders()[0].localizedDescription.find(refused), std::string::npos);
        int shown = 0;
        ASSERT_TRUE(first.listen([&] { ++shown; }));
        QXSingleInstance second(folders);
        EXPECT_EQ(second.claim(), Role::Second);
        EXPECT_EQ(second.folder(), root / "own");
        EXPECT_TRUE(second.requestShow());
        ASSERT_TRUE(qxtest::runMainUntil([&] { return shown == 1; }));
    }
}

}  // namespace qx_single_instance_test
