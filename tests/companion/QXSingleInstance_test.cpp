// SPDX-License-Identifier: Apache-2.0
// One companion application per user: the lock, the "show" request over the local
// socket, what the socket refuses, and the folder it lives in.
#include "companion/QXSingleInstance.h"

#include <gtest/gtest.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>

#include <chrono>
#include <cstring>
#include <filesystem>
#include <string>

#include "CompanionTestSupport.h"

namespace qx_single_instance_test {

using qx::companion::QXSingleInstance;
using Role = QXSingleInstance::Role;

namespace {

// Sends raw bytes to the socket and returns what came back before it closed.
std::string exchange(const std::string& path, const std::string& bytes) {
    const int fd = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_un address{};
    address.sun_family = AF_UNIX;
    std::memcpy(address.sun_path, path.c_str(), path.size() + 1);
    if (::connect(fd, reinterpret_cast<const sockaddr*>(&address), sizeof address) != 0) {
        ::close(fd);
        return "(no connection)";
    }
    if (!bytes.empty()) [[maybe_unused]] const ssize_t sent = ::send(fd, bytes.data(), bytes.size(), MSG_NOSIGNAL);
    ::shutdown(fd, SHUT_WR);
    std::string answer;
    char buffer[64];
    for (ssize_t n; (n = ::read(fd, buffer, sizeof buffer)) > 0;) answer.append(buffer, static_cast<std::size_t>(n));
    ::close(fd);
    return answer;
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
// request, bytes without a line end, a silent client) is closed without an answer
// and shows nothing, and the socket answers the next "show" as before.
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

    // A client that connects and says nothing holds the socket a second at most.
    const int silent = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_un address{};
    address.sun_family = AF_UNIX;
    std::strcpy(address.sun_path, first.socketPath().c_str());
    ASSERT_EQ(::connect(silent, reinterpret_cast<const sockaddr*>(&address), sizeof address), 0);
    const auto start = std::chrono::steady_clock::now();
    EXPECT_TRUE(QXSingleInstance(root / "run").requestShow(3.0));
    EXPECT_LT(std::chrono::steady_clock::now() - start, std::chrono::seconds(3));
    ::close(silent);
    ASSERT_TRUE(qxtest::runMainUntil([&] { return shown == 2; }));
}

// Without a first process a request fails once its wait is over.
TEST(QXSingleInstance, NobodyListeningIsAFailure) {
    qxtest::TemporaryFolder root("qx-instance");
    qx::Error error;
    EXPECT_FALSE(QXSingleInstance(root / "run").requestShow(0.2, &error));
    EXPECT_EQ(error.domain, qx::kPOSIXErrorDomain);
    EXPECT_NE(error.localizedDescription.find("quilo-color.socket"), std::string::npos);
}

// The folder: the runtime folder's "quilo-color", or the user's own folder under
// /tmp; an existing folder others may enter is closed to them, a link or a folder of
// another user is refused.
TEST(QXSingleInstance, TheFolderIsThisUsersAlone) {
    qxtest::TemporaryFolder root("qx-instance");
    {
        qxtest::EnvironmentOverride runtime("XDG_RUNTIME_DIR", root.path());
        EXPECT_EQ(QXSingleInstance::defaultFolder(), root / "quilo-color");
    }
    {
        const char* saved = std::getenv("XDG_RUNTIME_DIR");
        const std::string kept = saved ? saved : "";
        ::unsetenv("XDG_RUNTIME_DIR");
        EXPECT_EQ(QXSingleInstance::defaultFolder(), "/tmp/quilo-color-" + std::to_string(::getuid()));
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

    if (::getuid() == 0) {
        const std::string foreign = root / "foreign";
        std::filesystem::create_directory(foreign);
        ASSERT_EQ(::chown(foreign.c_str(), 65534, 65534), 0);
        EXPECT_EQ(QXSingleInstance(foreign).claim(), Role::Unavailable);
    }
}

}  // namespace qx_single_instance_test
