#pragma once

// The configuration the application is built with. Every value is a constant
// of this build; nothing is read from files or the environment for it.

#include <cstdint>
#include <expected>
#include <string>
#include <string_view>
#include <vector>

namespace app_context {

struct SemanticVersion {
    std::uint64_t major = 0;
    std::uint64_t minor = 0;
    std::uint64_t patch = 0;
    std::string pre_release;
    std::string build;
};

// "MAJOR.MINOR.PATCH[-PRE][+BUILD]" with no leading zeros in the numbers.
std::expected<SemanticVersion, std::string> parse_semantic_version(std::string_view text);

struct LogicalSize {
    double width = 0;
    double height = 0;
};

struct LogicalPosition {
    double x = 0;
    double y = 0;
};

struct MainWindowConfig {
    std::string label;
    std::string page;
    std::string title;
    LogicalSize inner_size;
    LogicalSize min_inner_size;
    bool overlay_title_bar = false;
    bool hidden_title = false;
    LogicalPosition window_button_inset;
    bool transparent = false;
    bool accept_first_mouse = false;
};

// The development server the page is loaded from in development builds.
struct DevServerUrl {
    std::string scheme;
    std::string host;
    std::uint16_t port = 0;
    std::string path;
};

std::expected<DevServerUrl, std::string> parse_dev_server_url(std::string_view text);

struct BuildSettings {
    DevServerUrl dev_server;
    std::string frontend_dist;
    std::vector<std::string> bundle_icons;
};

struct FsPluginSettings {
    // When false, "*" and "**" in path scopes also match names that begin
    // with a dot.
    bool require_literal_leading_dot = false;
};

struct ApplicationConfig {
    std::string product_name;
    std::string version;
    std::string identifier;
    MainWindowConfig main_window;
    std::string content_security_policy;
    BuildSettings build;
    FsPluginSettings fs_plugin;
};

struct PackageInformation {
    std::string name;
    SemanticVersion version;
    std::string authors;
    std::string description;
    std::string crate_name;
};

// The policy text: eight directives joined by "; ".
std::string content_security_policy();

// Assembles the configuration and the package information in their fixed
// order; fails only if a constant does not parse.
std::expected<ApplicationConfig, std::string> application_config();
std::expected<PackageInformation, std::string> package_information();

} // namespace app_context
