// The endpoint's HTTP behaviour against a client that misbehaves: wrong paths and
// methods, a client that sends nothing, a 1 MB request line, a taken port, an
// address that is not this one; none of them may keep the next scrape waiting.
#include <gtest/gtest.h>

#include <atomic>
#include <mutex>
#include <netinet/in.h>
#include <sys/syscall.h>
#include <unistd.h>

#include "tests/support/recording_ui_channel.h"
#include "items/item_table.h"
#include "metrics/metrics_server.h"
#include "probe/engine.h"
#include "tests/metrics/bcrypt_hash.h"
#include "tests/support/http_client.h"
#include "tests/support/process.h"

using namespace varnell;
using namespace std::chrono_literals;
using namespace varnell::test;

namespace {

class MetricsServer : public ::testing::Test {
protected:
    void SetUp() override
    {
        InitItemTable();
        SetUiChannel(&desktop);
        Engine().eventWindow = desktop.RegisterWindow([this](const WindowMessage& m) {
            std::lock_guard lock(mutex);
            rows.push_back(m.text);
        });
    }
    void TearDown() override
    {
        StopMetricsServer();
        desktop.ReleaseWaiters();
        SetUiChannel(nullptr);
    }
    std::vector<std::string> Rows()
    {
        desktop.Drain();
        std::lock_guard lock(mutex);
        return rows;
    }

    RecordingUiChannel desktop;
    std::mutex mutex;
    std::vector<std::string> rows;
};

std::string Listen(const char* addr, std::uint16_t port) { return std::string(addr) + ":" + std::to_string(port); }

// The descriptor listening on 127.0.0.1:port in this process, or -1.
int ListeningSocket(std::uint16_t port)
{
    for (int fd = 0; fd < 1024; ++fd) {
        sockaddr_in a{};
        socklen_t length = sizeof a;
        int listening = 0;
        socklen_t size = sizeof listening;
        if (getsockname(fd, reinterpret_cast<sockaddr*>(&a), &length) == 0 && a.sin_family == AF_INET &&
            ntohs(a.sin_port) == port && getsockopt(fd, SOL_SOCKET, SO_ACCEPTCONN, &listening, &size) == 0 &&
            listening != 0)
            return fd;
    }
    return -1;
}

std::atomic<int> g_watchedFd{-1};
std::atomic<int> g_watchedCloses{0};

} // namespace

// Every close() of this program and of the HTTP library passes here, so that a
// test can count how often one descriptor number is closed.
extern "C" int close(int fd)
{
    if (fd >= 0 && fd == g_watchedFd.load())
        ++g_watchedCloses;
    return static_cast<int>(syscall(SYS_close, fd));
}

TEST_F(MetricsServer, ReadOnlyAndUndisturbedByIdleOrHugeRequests)
{
    EXPECT_EQ(StartMetricsServer(""), kMetricsOff);
    EXPECT_EQ(MetricsPort(), 0);
    const std::uint16_t port = FreePort(false);
    ASSERT_EQ(StartMetricsServer(Listen("127.0.0.1", port), 1), kMetricsListening);
    EXPECT_EQ(MetricsPort(), port);

    // Two scrapes on one connection: a scraper need not connect every time.
    const std::string twice = HttpExchange(port, "GET /metrics HTTP/1.1\r\nHost: localhost\r\n\r\n"
                                                 "GET /metrics HTTP/1.1\r\nHost: localhost\r\nConnection: close\r\n\r\n");
    EXPECT_NE(twice.find("HTTP/1.1 200", twice.find("\nvarnell_items 0\n")), std::string::npos) << twice.size();
    const std::string ok = HttpRequest(port, "GET", "/metrics");
    EXPECT_EQ(ok.rfind("HTTP/1.1 200", 0), 0u) << ok;
    EXPECT_NE(ok.find("Content-Type: text/plain; version=0.0.4; charset=utf-8\r\n"), std::string::npos);
    EXPECT_NE(ok.find("\nvarnell_items 0\n"), std::string::npos);
    const std::string head = HttpRequest(port, "HEAD", "/metrics");
    EXPECT_EQ(head.rfind("HTTP/1.1 200", 0), 0u);
    EXPECT_EQ(head.find("varnell_items"), std::string::npos);
    EXPECT_EQ(HttpRequest(port, "GET", "/").rfind("HTTP/1.1 404", 0), 0u);
    EXPECT_EQ(HttpRequest(port, "GET", "/metrics/../x").rfind("HTTP/1.1 404", 0), 0u);
    for (const char* method : {"POST", "PUT", "DELETE"}) {
        const std::string refused = HttpRequest(port, method, "/metrics");
        EXPECT_EQ(refused.rfind("HTTP/1.1 405", 0), 0u) << method;
        EXPECT_NE(refused.find("Allow: GET, HEAD\r\n"), std::string::npos);
    }

    // A client that connects and says nothing holds no scrape up, and is let go
    // after the idle time.
    const int silent = ConnectTcp(port);
    ASSERT_GE(silent, 0);
    EXPECT_FALSE(HttpGetBody(port, "/metrics").empty());
    char byte = 0;
    EXPECT_EQ(recv(silent, &byte, 1, 0), 0); // closed by the server within the 5 s receive limit
    close(silent);

    // A 1 MB request line is refused without reading it all, and the next scrape works.
    const std::string huge = HttpExchange(port, "GET /" + std::string(1 << 20, 'a') + " HTTP/1.1\r\n\r\n");
    EXPECT_TRUE(huge.empty() || huge.rfind("HTTP/1.1 414", 0) == 0 || huge.rfind("HTTP/1.1 431", 0) == 0) << huge;
    EXPECT_FALSE(HttpGetBody(port, "/metrics").empty());

    // The same setting again keeps the server as it is.
    EXPECT_EQ(ApplyMetricsSetting(Listen("127.0.0.1", port)), kMetricsListening);
    EXPECT_EQ(MetricsPort(), port);
    EXPECT_TRUE(Rows().empty());
}

TEST_F(MetricsServer, BindsOnlyWhereToldAndReportsWhatItCannotBind)
{
    const std::uint16_t port = FreePort(false);
    ASSERT_EQ(StartMetricsServer(Listen("127.0.0.2", port)), kMetricsListening);
    EXPECT_FALSE(HttpGetBody(port, "/metrics", "127.0.0.2").empty());
    EXPECT_LT(ConnectTcp(port, "127.0.0.1"), 0);

    // The port taken by another program (or a second instance): an event-list
    // row, nothing listening, no crash.
    const int other = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_port = htons(port);
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    ASSERT_EQ(bind(other, reinterpret_cast<sockaddr*>(&a), sizeof a), 0);
    ASSERT_EQ(listen(other, 1), 0);
    EXPECT_EQ(StartMetricsServer(Listen("127.0.0.1", port)), kMetricsBindFailed);
    EXPECT_EQ(MetricsPort(), 0);
    EXPECT_EQ(StartMetricsServer("localhost:9353"), kMetricsBadAddress);
    EXPECT_EQ(StartMetricsServer("127.0.0.1:65536"), kMetricsBadAddress);
    ListenAddress parsed;
    ASSERT_TRUE(ParseListenAddress("[::1]:9353", parsed));
    EXPECT_EQ(parsed.address.ss_family, AF_INET6);
    for (const char* bad : {"::1:9353", "[127.0.0.1]:9353", "127.0.0.1:", "127.0.0.1:+80", ":9353", "127.1:80"})
        EXPECT_FALSE(ParseListenAddress(bad, parsed)) << bad;
    EXPECT_EQ(Rows(), (std::vector<std::string>{
                          "Metrics: cannot listen on " + Listen("127.0.0.1", port) + ": Address already in use",
                          "Metrics: \"localhost:9353\" is not ADDRESS:PORT; metrics are not served",
                          "Metrics: \"127.0.0.1:65536\" is not ADDRESS:PORT; metrics are not served"}));

    // Once the port is free, confirming the same setting again starts the server.
    close(other);
    EXPECT_EQ(StartMetricsServer(""), kMetricsOff);
    EXPECT_EQ(ApplyMetricsSetting(Listen("127.0.0.1", port)), kMetricsListening);
    EXPECT_FALSE(HttpGetBody(port, "/metrics").empty());
}

// A descriptor number closed twice can be one another thread opened between the
// two closes: moving the endpoint and stopping it close each socket once.
TEST_F(MetricsServer, ClosesEachListeningSocketOnce)
{
    auto watch = [](std::uint16_t port) {
        g_watchedCloses = 0;
        g_watchedFd = ListeningSocket(port);
        return g_watchedFd.load();
    };
    ASSERT_EQ(StartMetricsServer("127.0.0.1:0"), kMetricsListening);
    ASSERT_GE(watch(MetricsPort()), 0);
    ASSERT_EQ(ApplyMetricsSetting(Listen("127.0.0.1", FreePort(false))), kMetricsListening);
    EXPECT_EQ(g_watchedCloses.load(), 1);
    ASSERT_GE(watch(MetricsPort()), 0);
    StopMetricsServer();
    EXPECT_EQ(g_watchedCloses.load(), 1);
    g_watchedFd = -1;
}

// A page whose name was rebound to this address sends that name as its Host:
// only an address, localhost and this machine's name are answered.
TEST_F(MetricsServer, AnswersOnlyRequestsForThisMachine)
{
    const std::uint16_t port = FreePort(false);
    ASSERT_EQ(StartMetricsServer(Listen("127.0.0.1", port)), kMetricsListening);
    char name[256] = {};
    ASSERT_EQ(gethostname(name, sizeof name - 1), 0);
    const std::string own = name;
    const std::string p = std::to_string(port);
    auto status = [&](const std::string& host, const char* version = "HTTP/1.1") {
        const std::string answer = HttpExchange(port, std::string("GET /metrics ") + version + "\r\n" + host +
                                                          "Connection: close\r\n\r\n");
        return answer.substr(0, answer.find("\r\n"));
    };
    const std::vector<std::string> answered = {"127.0.0.1:" + p, "127.0.0.1",         "localhost:" + p,
                                               "LocalHost.",       "[::1]:" + p,         "[::1]",
                                               own,                own + (":" + p),      "192.0.2.7:" + p};
    for (const std::string& host : answered)
        EXPECT_EQ(status("Host: " + host + "\r\n"), "HTTP/1.1 200 OK") << host;
    const std::vector<std::string> refused = {"rebound.example:" + p, "127.0.0.1.rebound.example",
                                              "localhost.rebound.example", "rebound.localhost", "::1", "[::1",
                                              "[::1]x", "localhost:9353x", "127.1:" + p, ""};
    for (const std::string& host : refused)
        EXPECT_EQ(status("Host: " + host + "\r\n"), "HTTP/1.1 421 Misdirected Request") << host;
    EXPECT_EQ(status("", "HTTP/1.0"), "HTTP/1.1 421 Misdirected Request");
}

// A web configuration that cannot be used leaves the endpoint closed and says
// why in the event list; one with logons answers 401 without the right one.
TEST_F(MetricsServer, WebConfigurationClosesTheEndpointOrAsksForALogon)
{
    TempDir dir;
    const std::uint16_t port = FreePort(false);
    SetMetricsWebConfig(dir.File("web.yml"));
    EXPECT_EQ(StartMetricsServer(Listen("127.0.0.1", port)), kMetricsBadWebConfig);
    EXPECT_FALSE(TcpPortOpen(port));
    const std::vector<std::string> said = Rows();
    ASSERT_EQ(said.size(), 1u);
    EXPECT_NE(said[0].find("web.yml: No such file"), std::string::npos) << said[0];
    EXPECT_NE(said[0].find("metrics are not served"), std::string::npos) << said[0];

    WriteFile(dir.File("web.yml"), "basic_auth_users:\n  scraper: " + BcryptHash("right") + "\n");
    ASSERT_EQ(ReloadMetricsServer(), kMetricsListening);
    const auto get = [&](const std::string& authorization) {
        return HttpExchange(port, "GET /metrics HTTP/1.1\r\nHost: 127.0.0.1\r\nConnection: close\r\n" + authorization +
                                      "\r\n");
    };
    EXPECT_EQ(get("").rfind("HTTP/1.1 401", 0), 0u);
    // "scraper:wrong" and "scraper:right" in Base64.
    EXPECT_EQ(get("Authorization: Basic c2NyYXBlcjp3cm9uZw==\r\n").rfind("HTTP/1.1 401", 0), 0u);
    EXPECT_EQ(get("Authorization: Basic c2NyYXBlcjpyaWdodA==\r\n").rfind("HTTP/1.1 200", 0), 0u);
    SetMetricsWebConfig("");
}
