#pragma once

// Browser sign-in and sign-out through loopback listeners. One sign-in flow
// at a time: its listener waits on its own thread until the browser comes
// back, the page cancels, or accepting fails; it has no time limit. Each
// sign-out listener lives at most 75 seconds. The application's side (events
// to the page, the main window, the system opener) comes in as a peer.

#include "identity/sign_in/loopback_listener.h"

#include <nlohmann/json.hpp>

#include <chrono>
#include <expected>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

namespace auth_nemora {

struct LoginFlowPeer {
    std::function<void(std::string_view event, nlohmann::json payload)> emit;
    std::function<void()> activate_main_window;
    std::function<std::expected<void, std::string>(std::string_view url)> open_url;
    // Where a sign-out listener's time limit starts; the steady clock when empty.
    std::function<runtime::Clock::time_point()> now;
};

struct LoginFlowArgs {
    std::optional<std::string> cloud_web_url;
    std::optional<std::string> env_key;
    std::optional<std::string> locale;
    std::optional<std::string> auth_backend;
    std::optional<std::string> auth_flavor;
    std::optional<std::string> login_path;
    std::optional<std::string> trace_id;
    std::optional<std::string> device_id;
};

inline constexpr std::chrono::seconds LOGOUT_LISTENER_LIMIT { 75 };
// How long one connection may take to send its request.
inline constexpr std::chrono::seconds LOOPBACK_REQUEST_READ_LIMIT { 10 };

// Null once the login page was handed to the opener; the texts of the
// failures are the page's.
std::expected<void, std::string> start_login_flow(LoginFlowArgs const& args, std::shared_ptr<LoginFlowPeer const> peer);
void abort_active_login_flow(std::string_view reason);
bool login_flow_active();

std::expected<void, std::string> start_logout_flow(std::string_view logout_url, std::shared_ptr<LoginFlowPeer const> peer);

// The remembered port first, else a fresh one, which is then remembered.
std::expected<LoopbackListener, std::string> bind_login_callback_listener();

// The flow's secret: 128 random bits in decimal digits.
std::string random_trace_id();

// Ends with nothing once "/auth/activate-app" was served, or when `deadline`
// passed or `token` was cancelled. Error: "activate app accept failed: <error>".
std::expected<void, std::string> serve_activate_app_listener(LoopbackListener const& listener, LoginFlowPeer const& peer,
    runtime::CancellationToken const& token, runtime::Clock::time_point deadline);

} // namespace auth_nemora
