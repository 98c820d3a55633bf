/*
 * Gives download tests an UpdateSeam whose HTTP, sleep, environment and log calls end in one
 * in-memory object. Each request is recorded, offered to the rule, and answered from the image if
 * the rule declines. The seam's callbacks hold a pointer to the server, so it must outlive every
 * use of the seam. The image, rule, environment and line callback are read without the lock and
 * should be set before workers start.
 */
#pragma once

// An update image served from memory for the download tests, as a server
// that knows ranges answers: 206 with Content-Range and Accept-Ranges to
// "bytes=<s>-[<e>]", 416 from the end on, 200 without a Range. A rule may
// answer a request instead (by its Range and how often that Range was
// asked). Requests, sleeps and lines are kept under one lock, since segment
// workers call in from their own threads.

#include "updates/update_state.h"

#include <algorithm>
#include <charconv>
#include <functional>
#include <map>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

namespace updates::testing {

// Status 0 stands for no response at all: send turns it into a connection error with the body as
// its message.
struct RangeReply {
    std::uint16_t status = 206;
    net_http::Headers headers;
    std::string body;
};

struct RangeServer {
    std::string image;
    // The range is the whole header value, such as "bytes=0-99", or empty without one. nth starts
    // at 1, and nullopt leaves the answer to serve.
    std::function<std::optional<RangeReply>(std::string const& range, int nth)> rule;
    std::map<std::string, std::string> env;
    std::function<void(std::string_view)> on_line;

    std::mutex lock;
    std::vector<std::string> ranges;
    std::map<std::string, int> asked;
    std::vector<std::chrono::milliseconds> sleeps;
    std::vector<std::string> lines;

    explicit RangeServer(std::uint64_t bytes)
    {
        image.resize(bytes);
        // A fixed seed gives the same image on every run, and varied bytes let a misplaced segment
        // show up in a comparison. The seed must not be zero, because shifts and xors would keep
        // it at zero.
        std::uint64_t x = 88172645463325252ull;
        for (char& c : image) {
            x ^= x << 13;
            x ^= x >> 7;
            x ^= x << 17;
            c = static_cast<char>(x);
        }
    }

    RangeReply serve(std::string const& range) const
    {
        std::uint64_t const total = image.size();
        if (range.empty())
            return { 200, { { "Content-Length", std::to_string(total) }, { "Accept-Ranges", "bytes" } }, image };
        // Skips the 6 characters of "bytes=". With 100 bytes, "10-19" gives 10 bytes and "bytes
        // 10-19/100", while "10-" keeps the preset end of 99.
        std::string_view asked_for = std::string_view(range).substr(6);
        auto const dash = asked_for.find('-');
        std::uint64_t start = 0;
        std::uint64_t end = total - 1;
        std::from_chars(asked_for.data(), asked_for.data() + dash, start);
        if (dash + 1 < asked_for.size())
            std::from_chars(asked_for.data() + dash + 1, asked_for.data() + asked_for.size(), end);
        if (start >= total)
            return { 416, { { "Content-Range", "bytes */" + std::to_string(total) } }, "" };
        // An end past the image is cut back: "90-200" of 100 bytes is answered as 90-99.
        end = std::min(end, total - 1);
        return { 206,
            { { "Content-Range", "bytes " + std::to_string(start) + "-" + std::to_string(end) + "/" + std::to_string(total) },
                { "Accept-Ranges", "bytes" }, { "Content-Length", std::to_string(end - start + 1) } },
            image.substr(start, end - start + 1) };
    }

    UpdateSeam seam()
    {
        // Starts from the real seam, so whatever is not replaced below keeps its real behaviour.
        UpdateSeam seam = real_update_seam();
        seam.build_client = [](std::uint64_t, bool) -> std::expected<std::shared_ptr<net_http::Client const>, std::string> {
            return std::make_shared<net_http::Client const>();
        };
        seam.send = [this](net_http::Client const&, net_http::Request request) -> std::expected<net_http::Response, net_http::TransportError> {
            std::string range(net_http::find_header(request.headers, "Range").value_or(""));
            int nth = 0;
            {
                // Released before the rule runs, so a rule may call asked_ranges or has_line
                // without deadlocking on this non-recursive mutex.
                std::lock_guard hold(lock);
                ranges.push_back(range);
                nth = ++asked[range];
            }
            std::optional<RangeReply> reply = rule ? rule(range, nth) : std::nullopt;
            if (!reply)
                reply = serve(range);
            if (reply->status == 0)
                return std::unexpected(net_http::TransportError { .message = reply->body, .connect = true });
            return net_http::Response::for_test(reply->status, std::move(reply->headers), std::move(reply->body));
        };
        seam.sleep = [this](std::chrono::milliseconds delay) {
            std::lock_guard hold(lock);
            sleeps.push_back(delay);
        };
        seam.env = [this](char const* name) -> std::optional<std::string> {
            auto found = env.find(name);
            return found == env.end() ? std::nullopt : std::optional(found->second);
        };
        seam.log = [this](logging::NativeLevel, std::string_view line) {
            // Called before the lock is taken, so the callback may use the server too, but the
            // line is not yet stored at that point.
            if (on_line)
                on_line(line);
            std::lock_guard hold(lock);
            lines.emplace_back(line);
        };
        return seam;
    }

    bool has_line(std::string_view start)
    {
        std::lock_guard hold(lock);
        return std::any_of(lines.begin(), lines.end(), [&](std::string const& line) { return line.starts_with(start); });
    }

    std::vector<std::string> asked_ranges()
    {
        std::lock_guard hold(lock);
        // Returns a copy, which the test can walk while workers go on adding ranges.
        return ranges;
    }
};

} // namespace updates::testing
