#include "net/http/http.h"

#include <gtest/gtest.h>

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <future>
#include <string>
#include <thread>

namespace net_http {
namespace {

using namespace std::chrono_literals;

// A server on the loopback whose every write is a step of the test, so an
// answer can be split into segments at exactly the places a test names.
class LoopbackPeer {
public:
    LoopbackPeer()
    {
        m_listener = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
        sockaddr_in address {};
        address.sin_family = AF_INET;
        address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        socklen_t length = sizeof address;
        if (m_listener < 0 || ::bind(m_listener, reinterpret_cast<sockaddr*>(&address), sizeof address) != 0
            || ::listen(m_listener, 8) != 0 || ::getsockname(m_listener, reinterpret_cast<sockaddr*>(&address), &length) != 0)
            return;
        m_port = ntohs(address.sin_port);
    }
    ~LoopbackPeer()
    {
        if (m_listener >= 0)
            ::close(m_listener);
    }

    std::string url(std::string_view path) const { return "http://127.0.0.1:" + std::to_string(m_port) + std::string(path); }
    bool listening() const { return m_port != 0; }

    // -1 when no connection comes; the wait only keeps a broken client from
    // hanging the test.
    int accept_one() const
    {
        if (!readable(m_listener))
            return -1;
        return ::accept4(m_listener, nullptr, nullptr, SOCK_CLOEXEC);
    }

    // One request head; false when the connection ends or stays silent.
    static bool read_request(int fd)
    {
        std::string head;
        char buffer[4096];
        while (head.find("\r\n\r\n") == std::string::npos) {
            if (!readable(fd))
                return false;
            ssize_t const got = ::recv(fd, buffer, sizeof buffer, 0);
            if (got <= 0)
                return false;
            head.append(buffer, static_cast<std::size_t>(got));
        }
        return true;
    }

    // On the loopback a sent segment is in the client's socket once this returns.
    static void write(int fd, std::string_view bytes) { (void)::send(fd, bytes.data(), bytes.size(), MSG_NOSIGNAL); }

private:
    static bool readable(int fd)
    {
        pollfd wait { fd, POLLIN, 0 };
        return ::poll(&wait, 1, 20'000) == 1;
    }

    int m_listener = -1;
    std::uint16_t m_port = 0;
};

std::shared_ptr<Client const> reuse_test_client()
{
    return *make_client({ .timeout = 30s });
}

TEST(ConnectionReuse, a_chunked_body_whose_last_chunk_comes_after_the_head_ends_cleanly_and_keeps_its_connection)
{
    for (bool streamed : { false, true }) {
        SCOPED_TRACE(streamed ? "streamed" : "whole");
        LoopbackPeer peer;
        ASSERT_TRUE(peer.listening());
        std::promise<void> head_seen;
        std::promise<bool> reused;
        std::jthread server([&] {
            int fd = peer.accept_one();
            if (fd < 0 || !LoopbackPeer::read_request(fd)) {
                reused.set_value(false);
                return;
            }
            LoopbackPeer::write(fd, "HTTP/1.1 200 OK\r\nTransfer-Encoding: chunked\r\n\r\n");
            head_seen.get_future().wait();
            LoopbackPeer::write(fd, "0\r\n\r\n");
            bool const again = LoopbackPeer::read_request(fd);
            if (again)
                LoopbackPeer::write(fd, "HTTP/1.1 200 OK\r\nContent-Length: 4\r\n\r\nnext");
            reused.set_value(again);
            ::close(fd);
        });
        auto empty = send(*reuse_test_client(), { .url = peer.url("/empty"), .stream_body = streamed });
        head_seen.set_value();
        ASSERT_TRUE(empty) << empty.error().message;
        EXPECT_EQ(empty->status(), 200);
        auto body = empty->read_body();
        ASSERT_TRUE(body) << body.error().message;
        EXPECT_EQ(*body, "");
        // Streamed and whole bodies run on different multi handles, each
        // with connections of its own.
        auto next = send(*reuse_test_client(), { .url = peer.url("/next"), .stream_body = streamed });
        ASSERT_TRUE(next) << next.error().message;
        EXPECT_EQ(next->read_body(), "next");
        EXPECT_TRUE(reused.get_future().get()) << "the second request did not come on the first connection";
    }
}

// A server that sends more than its answer declared, after the answer was
// complete: those bytes must never be read as the next request's answer.
TEST(ConnectionReuse, bytes_after_a_complete_answer_keep_its_connection_from_the_next_request)
{
    struct Row {
        std::string_view what;
        std::string_view answer;
        std::string_view body;
        bool close_after;
        bool streamed;
    } const rows[] = {
        { "a length of 0, then bytes and the end", "HTTP/1.1 200 OK\r\nContent-Length: 0\r\n\r\n", "", true, true },
        { "a length of 0, then bytes", "HTTP/1.1 200 OK\r\nContent-Length: 0\r\n\r\n", "", false, false },
        { "a whole body, then more", "HTTP/1.1 200 OK\r\nContent-Length: 2\r\n\r\nok", "ok", true, false },
        { "a chunked body, then more", "HTTP/1.1 200 OK\r\nTransfer-Encoding: chunked\r\n\r\n2\r\nok\r\n0\r\n\r\n", "ok", false, true },
    };
    for (Row const& row : rows) {
        SCOPED_TRACE(row.what);
        LoopbackPeer peer;
        ASSERT_TRUE(peer.listening());
        std::promise<void> answered;
        std::promise<void> overrun;
        std::jthread server([&] {
            int first = peer.accept_one();
            if (first >= 0 && LoopbackPeer::read_request(first)) {
                LoopbackPeer::write(first, row.answer);
                answered.get_future().wait();
                LoopbackPeer::write(first, "xxxxxxxxxx");
                if (row.close_after)
                    ::shutdown(first, SHUT_WR);
            }
            overrun.set_value();
            int second = peer.accept_one();
            if (second >= 0 && LoopbackPeer::read_request(second))
                LoopbackPeer::write(second, "HTTP/1.1 200 OK\r\nContent-Length: 4\r\n\r\nfine");
            if (second >= 0)
                ::close(second);
            if (first >= 0)
                ::close(first);
        });
        {
            auto response = send(*reuse_test_client(), { .url = peer.url("/first"), .stream_body = row.streamed });
            auto body = response ? response->read_body() : std::unexpected(response.error());
            answered.set_value();
            ASSERT_TRUE(body) << body.error().message;
            EXPECT_EQ(*body, row.body);
        }
        overrun.get_future().wait();
        // Of the same kind, so that it could be offered the first connection.
        auto next = send(*reuse_test_client(), { .url = peer.url("/next"), .stream_body = row.streamed });
        ASSERT_TRUE(next) << next.error().message;
        EXPECT_EQ(next->status(), 200);
        EXPECT_EQ(next->read_body(), "fine");
    }
}

} // namespace
} // namespace net_http
