// What the page costs: the sizes of its bundle and style sheet (raw, gzip,
// Brotli as embedded), and the time from navigation start to the page's
// "react.first_frame" in a WebKitGTK window beside a floor page, the same
// document without the bundle, loaded in the same view from the same scheme,
// and a second floor whose script is grown to the bundle's size by a comment,
// which parts the bytes' way through the scheme from the bundle's evaluation
// and first render, and a third floor whose script is React and its DOM
// renderer rendering one element, which parts React's own cost from the
// page's, and a fourth whose script is the same React rendering the elements
// of the page's own first frame (read from the page in the same run), which
// parts what React and the first screen's elements cost from what the page's
// own code adds. Loads alternate, caches are off, so every load of the page fetches
// and decodes its bundle as a window's first load does.
//
//   bench_page_cost REACT_FLOOR_SCRIPT
//
// pkg-config: gtk+-3.0 webkit2gtk-4.1 zlib

#include "app/context/application_config.h"
#include "app/context/asset_response.h"
#include "app/context/embedded_assets.h"
#include "common/scheme_reply.h"

#include <gtk/gtk.h>
#include <libsoup/soup.h>
#include <webkit2/webkit2.h>
#include <zlib.h>

#include <nlohmann/json.hpp>

#include <algorithm>
#include <array>
#include <cstdio>
#include <fstream>
#include <iterator>
#include <sstream>
#include <regex>
#include <string>
#include <vector>

#include <unistd.h>

namespace {

constexpr int ROUNDS = 15;
constexpr int WARM_UP_ROUNDS = 2;
constexpr guint LOAD_TIMEOUT_S = 60;

constexpr std::string_view FLOOR_PATH = "/floor.html";
constexpr std::string_view FLOOR_SCRIPT_PATH = "/floor.js";
constexpr std::string_view SIZED_PATH = "/sized.html";
constexpr std::string_view SIZED_SCRIPT_PATH = "/sized.js";
constexpr std::string_view BLANK_PATH = "/blank.html";
constexpr std::string_view REACT_PATH = "/react.html";
constexpr std::string_view REACT_SCRIPT_PATH = "/react.js";
constexpr std::string_view SCREEN_PATH = "/screen.html";
constexpr std::string_view SCREEN_SCRIPT_PATH = "/screen.js";
// floor, floor with a script of the bundle's size, React floor, page, React
// rendering the page's first screen; the last follows the page, which gives
// it its elements
constexpr int KINDS = 5;

// The floor is the application's own document as the shell serves it (its
// policy, nonces, inline start-up script and style sheet) with the bundle
// swapped for a module that only reports its first frame: what lies between
// the two is the bundle's fetching, evaluation and first render.
constexpr std::string_view FLOOR_SCRIPT =
    "requestAnimationFrame(function () { window.__ORVEX_REPORT_STARTUP__('react.first_frame'); });\n";

// The floor's script grown to the bundle's size by a comment: what it costs
// beyond the floor is the bytes' way through the scheme and the parser, and
// what the page costs beyond it is evaluation and first render.
std::string sized_script()
{
    std::size_t const bundle = [] {
        for (auto const& asset : app_context::embedded_frontend().assets) {
            if (asset.key.starts_with("/assets/index-") && asset.key.ends_with(".js"))
                return app_context::lookup_asset(app_context::embedded_frontend(), asset.key).value_or("").size();
        }
        return std::size_t(0);
    }();
    std::string script(FLOOR_SCRIPT);
    script += "/*";
    script.append(bundle > script.size() + 4 ? bundle - script.size() - 4 : 0, 'x');
    script += "*/\n";
    return script;
}

// Posts the moment of the first frame and the moment the document was
// parsed, both in ms since navigation start; what lies between is the
// scripts' fetching, evaluation and first render.
constexpr char const* REPORTER = R"js(
var phases = {};
window.__ORVEX_REPORT_STARTUP__ = function (phase) {
  phases[phase] = performance.now();
  if (phase !== 'react.first_frame') return;
  var timing = performance.timing;
  var root = document.getElementById('root');
  var tree = function (node) {
    if (node.nodeType === 3) return node.data;
    if (node.nodeType !== 1) return null;
    var attributes = {};
    for (var i = 0; i < node.attributes.length; i++) attributes[node.attributes[i].name] = node.attributes[i].value;
    var out = [node.localName, attributes];
    for (var child = node.firstChild; child; child = child.nextSibling) {
      var part = tree(child);
      if (part !== null) out.push(part);
    }
    return out;
  };
  var screen = /^\/(index|screen)\.html$/.test(location.pathname) && root ? Array.prototype.map.call(root.childNodes, tree).filter(function (part) { return part !== null; }) : null;
  var bundle = performance.getEntriesByType('resource').filter(function (entry) { return /\/assets\/index-/.test(entry.name); })[0];
  window.webkit.messageHandlers.report.postMessage(JSON.stringify({
    now: performance.now(), parsed: timing.domInteractive - timing.navigationStart,
    fetched: bundle ? bundle.responseEnd : (window.__ORVEX_SCRIPT_STARTED__ || 0), evaluated: phases['react.module_evaluated'] || 0,
    rendered: phases['react.commit_scheduled'] || 0, drawn: root !== null && root.childElementCount > 0, screen: screen }));
};
)js";

std::string const POLICY = app_context::content_security_policy();

struct Sample {
    double first_frame_ms;
    double parsed_ms;
    bool drawn; // the root held elements when the frame was reported
    // the page's own phases, in ms since navigation start (0 where unknown):
    // the bundle fetched and parsed (its first statement), its modules
    // evaluated, the first render committed
    double fetched_ms = 0;
    double evaluated_ms = 0;
    double rendered_ms = 0;
    // the web processes' main threads' CPU time over the load, which a
    // loaded machine stretches far less than the wall-clock figures
    double cpu_ms = 0;
};

struct Run {
    WebKitWebView* view = nullptr;
    int load = 0; // even: floor, odd: page
    std::vector<Sample> floor;
    std::vector<Sample> sized;
    std::vector<Sample> react;
    std::vector<Sample> page;
    std::vector<Sample> screen;
    std::string react_script;
    // the elements of the page's first frame as JSON, for the React floor
    // that renders them
    std::string first_screen;
    // loads of that floor whose frame held another number of elements
    int unlike_screens = 0;
    guint timeout = 0;
    bool failed = false;
    double cpu_at_start_ms = 0;
};

Run RUN;

std::size_t gzip_size(std::string const& bytes)
{
    z_stream stream {};
    if (deflateInit2(&stream, 9, Z_DEFLATED, 15 + 16, 8, Z_DEFAULT_STRATEGY) != Z_OK)
        return 0;
    std::vector<unsigned char> out(deflateBound(&stream, bytes.size()));
    stream.next_in = reinterpret_cast<Bytef*>(const_cast<char*>(bytes.data()));
    stream.avail_in = static_cast<uInt>(bytes.size());
    stream.next_out = out.data();
    stream.avail_out = static_cast<uInt>(out.size());
    int const result = deflate(&stream, Z_FINISH);
    std::size_t const size = stream.total_out;
    deflateEnd(&stream);
    return result == Z_STREAM_END ? size : 0;
}

void print_sizes()
{
    std::printf("%-34s %12s %12s %12s %7s\n", "asset", "raw", "gzip -9", "brotli", "ratio");
    for (auto const& asset : app_context::embedded_frontend().assets) {
        if (!asset.key.ends_with(".js") && !asset.key.ends_with(".css") && asset.key != "/index.html")
            continue;
        auto const raw = app_context::lookup_asset(app_context::embedded_frontend(), asset.key).value_or("");
        std::printf("%-34.*s %12zu %12zu %12zu %6.1f%%\n", static_cast<int>(asset.key.size()), asset.key.data(),
            raw.size(), gzip_size(raw), asset.size, raw.empty() ? 0.0 : 100.0 * static_cast<double>(asset.size) / static_cast<double>(raw.size()));
    }
}

// The document with its bundle's address turned to the floor's script.
std::string floor_document(std::string document, std::string_view script_path = FLOOR_SCRIPT_PATH)
{
    static std::regex const BUNDLE(R"re(src="[^"]*/assets/index-[^"]*\.js")re");
    return std::regex_replace(document, BUNDLE, "src=\"." + std::string(script_path) + "\"");
}

void on_request(WebKitURISchemeRequest* request, gpointer)
{
    std::string_view path = webkit_uri_scheme_request_get_path(request);
    if (path == FLOOR_PATH) {
        auto document = app_context::serve_asset(app_context::embedded_frontend(), POLICY, "/index.html", app_context::random_nonce);
        document.body = floor_document(document.body);
        bench::reply_with_asset(request, std::move(document));
        return;
    }
    if (path == SIZED_PATH) {
        auto document = app_context::serve_asset(app_context::embedded_frontend(), POLICY, "/index.html", app_context::random_nonce);
        document.body = floor_document(document.body, SIZED_SCRIPT_PATH);
        bench::reply_with_asset(request, std::move(document));
        return;
    }
    if (path == BLANK_PATH) {
        bench::reply_with_asset(request, { 200, "text/html", "<!DOCTYPE html><title>blank</title>", std::nullopt });
        return;
    }
    if (path == REACT_PATH) {
        auto document = app_context::serve_asset(app_context::embedded_frontend(), POLICY, "/index.html", app_context::random_nonce);
        document.body = floor_document(document.body, REACT_SCRIPT_PATH);
        bench::reply_with_asset(request, std::move(document));
        return;
    }
    if (path == SCREEN_PATH) {
        auto document = app_context::serve_asset(app_context::embedded_frontend(), POLICY, "/index.html", app_context::random_nonce);
        document.body = floor_document(document.body, SCREEN_SCRIPT_PATH);
        bench::reply_with_asset(request, std::move(document));
        return;
    }
    if (path == SCREEN_SCRIPT_PATH) {
        // The tree as one JSON.parse of a string, as the page carries its texts.
        std::string script = "window.__ORVEX_FIRST_SCREEN__=JSON.parse(" + nlohmann::json(RUN.first_screen).dump() + ");\n";
        bench::reply_with_asset(request, { 200, "text/javascript", script + RUN.react_script, std::nullopt });
        return;
    }
    if (path == REACT_SCRIPT_PATH) {
        bench::reply_with_asset(request, { 200, "text/javascript", RUN.react_script, std::nullopt });
        return;
    }
    if (path == SIZED_SCRIPT_PATH) {
        static std::string const SCRIPT = sized_script();
        bench::reply_with_asset(request, { 200, "text/javascript", SCRIPT, std::nullopt });
        return;
    }
    if (path == FLOOR_SCRIPT_PATH) {
        bench::reply_with_asset(request, { 200, "text/javascript", std::string(FLOOR_SCRIPT), std::nullopt });
        return;
    }
    auto reply = app_context::serve_asset(app_context::embedded_frontend(), POLICY, path, app_context::random_nonce);
    // The bundle's first statement marks when its bytes have been fetched,
    // parsed and linked, and its evaluation begins.
    if (path.starts_with("/assets/index-") && path.ends_with(".js") && reply.status == 200)
        reply.body.insert(0, "window.__ORVEX_SCRIPT_STARTED__=performance.now();");
    bench::reply_with_asset(request, std::move(reply));
}

gboolean on_timeout(gpointer)
{
    std::fprintf(stderr, "load %d never reported its first frame\n", RUN.load);
    RUN.failed = true;
    RUN.timeout = 0;
    gtk_main_quit();
    return G_SOURCE_REMOVE;
}

// The CPU time the main threads of this process's web processes have run,
// in ms: the page's scripts, style, layout and painting run there.
double web_main_threads_cpu_ms()
{
    double total = 0;
    GDir* dir = g_dir_open("/proc", 0, nullptr);
    if (!dir)
        return 0;
    std::string const parent = std::to_string(getpid());
    while (char const* name = g_dir_read_name(dir)) {
        if (!g_ascii_isdigit(name[0]))
            continue;
        std::ifstream stat_file(std::string("/proc/") + name + "/stat");
        std::string stat((std::istreambuf_iterator<char>(stat_file)), std::istreambuf_iterator<char>());
        // pid (comm) state ppid ...
        auto const close = stat.rfind(')');
        if (close == std::string::npos || stat.find("(WebKitWebProces") == std::string::npos)
            continue;
        std::istringstream rest(stat.substr(close + 2));
        std::string state;
        std::string ppid;
        rest >> state >> ppid;
        if (ppid != parent)
            continue;
        std::ifstream schedstat(std::string("/proc/") + name + "/task/" + name + "/schedstat");
        double run_ns = 0;
        if (schedstat >> run_ns)
            total += run_ns / 1e6;
    }
    g_dir_close(dir);
    return total;
}

void start_load()
{
    static char const* const URIS[KINDS] = { "orvex://localhost/floor.html", "orvex://localhost/sized.html",
        "orvex://localhost/react.html", "orvex://localhost/index.html", "orvex://localhost/screen.html" };
    char const* uri = URIS[RUN.load % KINDS];
    RUN.timeout = g_timeout_add_seconds(LOAD_TIMEOUT_S, on_timeout, nullptr);
    RUN.cpu_at_start_ms = web_main_threads_cpu_ms();
    webkit_web_view_load_uri(RUN.view, uri);
}

// Every measured load follows an empty document, so none of them pays for
// tearing down a heavier one before it.
bool BLANK_SHOWN = false;

gboolean show_blank(gpointer)
{
    BLANK_SHOWN = false;
    webkit_web_view_load_uri(RUN.view, "orvex://localhost/blank.html");
    return G_SOURCE_REMOVE;
}

void on_load_changed(WebKitWebView* view, WebKitLoadEvent event, gpointer)
{
    std::string_view const uri = webkit_web_view_get_uri(view) ? webkit_web_view_get_uri(view) : "";
    if (event != WEBKIT_LOAD_FINISHED || !uri.ends_with(BLANK_PATH) || BLANK_SHOWN)
        return;
    BLANK_SHOWN = true;
    start_load();
}

// Elements in a tree of [tag, attributes, ...children], a child a tree or a text.
int element_count(nlohmann::json const& node)
{
    if (!node.is_array())
        return 0;
    int count = !node.empty() && node[0].is_string() ? 1 : 0;
    for (std::size_t i = count; i < node.size(); ++i)
        count += element_count(node[i]);
    return count;
}

double median(std::vector<double> values)
{
    std::sort(values.begin(), values.end());
    return values.empty() ? 0.0 : values[values.size() / 2];
}

// One figure of each load, in the order they ran.
std::vector<double> each(std::vector<Sample> const& samples, double Sample::*figure)
{
    std::vector<double> values;
    for (auto const& sample : samples)
        values.push_back(sample.*figure);
    return values;
}

void print_times()
{
    std::vector<double> floor;
    std::vector<double> page;
    std::vector<double> floor_scripts;
    std::vector<double> page_scripts;
    for (auto const& sample : RUN.floor) {
        floor.push_back(sample.first_frame_ms);
        floor_scripts.push_back(sample.first_frame_ms - sample.parsed_ms);
    }
    int blank = 0;
    for (auto const& sample : RUN.page) {
        page.push_back(sample.first_frame_ms);
        page_scripts.push_back(sample.first_frame_ms - sample.parsed_ms);
        blank += sample.drawn ? 0 : 1;
    }
    double const floor_ms = median(floor);
    double const page_ms = median(page);
    std::printf("\nnavigation start to react.first_frame, median of %d loads each (caches off):\n", ROUNDS);
    std::printf("  floor page %.1f ms, application page %.1f ms, ratio %.2f (aim 1.30 or less)\n", floor_ms, page_ms,
        floor_ms > 0 ? page_ms / floor_ms : 0.0);
    std::printf("  document parsed to first frame (scripts fetched and evaluated, first render): floor %.1f ms, page %.1f ms\n",
        median(floor_scripts), median(page_scripts));
    double const sized_ms = median(each(RUN.sized, &Sample::first_frame_ms));
    // Where the page's time goes beyond the floor.
    std::printf("  floor with a script of the bundle's size (a comment): %.1f ms: the bytes through the scheme and parser %.1f ms,\n"
                "  the bundle's evaluation and first render %.1f ms\n",
        sized_ms, sized_ms - floor_ms, page_ms - sized_ms);
    double const react_ms = median(each(RUN.react, &Sample::first_frame_ms));
    // React's own start beside what the page adds to it.
    std::printf("  floor with React and its DOM renderer rendering one element (%zu B): %.1f ms = %.2f of the floor:\n"
                "  React's own %.1f ms, the page's work beyond React %.1f ms (page vs React floor %.2f)\n",
        RUN.react_script.size(), react_ms, floor_ms > 0 ? react_ms / floor_ms : 0.0, react_ms - floor_ms, page_ms - react_ms,
        react_ms > 0 ? page_ms / react_ms : 0.0);
    double const screen_ms = median(each(RUN.screen, &Sample::first_frame_ms));
    // What the page's own code costs beyond React putting up the same
    // elements: the floor the page cannot pass while it is drawn by React.
    std::printf("  floor with React rendering the elements of the page's first frame (%d elements): %.1f ms = %.2f of the floor:\n"
                "  those elements %.1f ms beyond React's one, the page's own code %.1f ms (page vs this floor %.2f, aim 1.10 or less)\n",
        element_count(nlohmann::json::parse(RUN.first_screen, nullptr, false)), screen_ms, floor_ms > 0 ? screen_ms / floor_ms : 0.0,
        screen_ms - react_ms, page_ms - screen_ms, screen_ms > 0 ? page_ms / screen_ms : 0.0);
    // The page's own phases: parsed document to the bundle's last byte, to its
    // modules evaluated, to the first render committed, to the first frame.
    std::vector<double> fetch, evaluate, render, draw;
    for (auto const& sample : RUN.page) {
        if (sample.evaluated_ms <= 0 || sample.rendered_ms <= 0)
            continue;
        double const fetched = sample.fetched_ms > 0 ? sample.fetched_ms : sample.parsed_ms;
        fetch.push_back(fetched - sample.parsed_ms);
        evaluate.push_back(sample.evaluated_ms - fetched);
        render.push_back(sample.rendered_ms - sample.evaluated_ms);
        draw.push_back(sample.first_frame_ms - sample.rendered_ms);
    }
    if (!render.empty())
        std::printf("  the page's phases after its document is parsed (medians): bundle fetched and parsed %.1f ms, its modules\n"
                    "  evaluated %.1f ms, first render committed %.1f ms, to the first frame %.1f ms\n",
            median(fetch), median(evaluate), median(render), median(draw));
    std::printf("  floor loads:");
    for (double value : floor)
        std::printf(" %.0f", value);
    std::printf("\n  React floor loads:");
    for (double value : each(RUN.react, &Sample::first_frame_ms))
        std::printf(" %.0f", value);
    std::printf("\n  page loads: ");
    for (double value : page)
        std::printf(" %.0f", value);
    std::printf("\n  first-screen floor loads:");
    for (double value : each(RUN.screen, &Sample::first_frame_ms))
        std::printf(" %.0f", value);
    std::printf("\n");
    // The same loads by the CPU time the web process's main thread spent on
    // them: on a machine shared with other work these ratios hold where the
    // wall-clock ones stretch.
    auto cpu = [](std::vector<Sample> const& samples) { return median(each(samples, &Sample::cpu_ms)); };
    double const floor_cpu = cpu(RUN.floor);
    double const react_cpu = cpu(RUN.react);
    double const screen_cpu = cpu(RUN.screen);
    double const page_cpu = cpu(RUN.page);
    auto ratio = [](double a, double b) { return b > 0 ? a / b : 0.0; };
    std::printf("web process main-thread CPU from navigation start to the first frame, medians: floor %.1f ms, with the\n"
                "  comment %.1f ms, React floor %.1f ms, first-screen floor %.1f ms, page %.1f ms: page vs floor %.2f (aim 1.30\n"
                "  or less), vs React floor %.2f, vs first-screen floor %.2f (aim 1.10 or less)\n",
        floor_cpu, cpu(RUN.sized), react_cpu, screen_cpu, page_cpu, ratio(page_cpu, floor_cpu), ratio(page_cpu, react_cpu),
        ratio(page_cpu, screen_cpu));
    // A frame reported before the first render measures an empty page.
    if (RUN.unlike_screens > 0)
        std::printf("  %d loads of the first-screen floor drew another number of elements than the page\n", RUN.unlike_screens);
    if (blank > 0)
        std::printf("  %d of %d page loads reported their first frame with an empty root\n", blank, ROUNDS);
}

void on_report(WebKitUserContentManager*, WebKitJavascriptResult* result, gpointer)
{
    if (RUN.timeout != 0) {
        g_source_remove(RUN.timeout);
        RUN.timeout = 0;
    }
    char* text = jsc_value_to_string(webkit_javascript_result_get_js_value(result));
    auto const report = nlohmann::json::parse(text, nullptr, false);
    g_free(text);
    Sample sample { 0, 0, false };
    sample.cpu_ms = web_main_threads_cpu_ms() - RUN.cpu_at_start_ms;
    if (report.is_object()) {
        sample.first_frame_ms = report.value("now", 0.0);
        sample.parsed_ms = report.value("parsed", 0.0);
        sample.drawn = report.value("drawn", false);
        sample.fetched_ms = report.value("fetched", 0.0);
        sample.evaluated_ms = report.value("evaluated", 0.0);
        sample.rendered_ms = report.value("rendered", 0.0);
        bool const screen_floor = RUN.load % KINDS == KINDS - 1;
        if (!screen_floor && RUN.first_screen.empty() && report.contains("screen") && report["screen"].is_array() && !report["screen"].empty())
            RUN.first_screen = report["screen"].dump();
        if (screen_floor && !RUN.first_screen.empty()
            && element_count(report.value("screen", nlohmann::json())) != element_count(nlohmann::json::parse(RUN.first_screen, nullptr, false)))
            RUN.unlike_screens += 1;
    }
    // The React floor of the first screen needs the page's elements.
    if (RUN.load % KINDS == KINDS - 1 && RUN.first_screen.empty()) {
        std::fprintf(stderr, "the page's first frame held no elements for the first screen's floor\n");
        RUN.failed = true;
        gtk_main_quit();
        return;
    }

    if (RUN.load >= KINDS * WARM_UP_ROUNDS)
        (std::array { &RUN.floor, &RUN.sized, &RUN.react, &RUN.page, &RUN.screen })[RUN.load % KINDS]->push_back(sample);
    RUN.load += 1;
    if (RUN.load >= KINDS * (WARM_UP_ROUNDS + ROUNDS)) {
        gtk_main_quit();
        return;
    }
    // Leave the frame's callbacks before navigating away.
    g_idle_add(show_blank, nullptr);
}

} // namespace

int main(int argc, char** argv)
{
    if (argc < 2) {
        std::fprintf(stderr, "usage: bench_page_cost REACT_FLOOR_SCRIPT\n");
        return 1;
    }
    std::ifstream react_file(argv[1], std::ios::binary);
    std::stringstream react_bytes;
    react_bytes << react_file.rdbuf();
    RUN.react_script = react_bytes.str();
    if (RUN.react_script.empty()) {
        std::fprintf(stderr, "the React floor's script %s is missing or empty\n", argv[1]);
        return 1;
    }
    print_sizes();
    auto const document = app_context::lookup_asset(app_context::embedded_frontend(), "/index.html").value_or("");
    if (floor_document(document) == document) {
        std::fprintf(stderr, "the document names no bundle for the floor to leave out\n");
        return 1;
    }

    argc = 1;
    gtk_init(&argc, &argv);
    WebKitWebContext* context = webkit_web_context_get_default();
    webkit_web_context_set_cache_model(context, WEBKIT_CACHE_MODEL_DOCUMENT_VIEWER);
    webkit_web_context_register_uri_scheme(context, "orvex", on_request, nullptr, nullptr);
    WebKitSecurityManager* security = webkit_web_context_get_security_manager(context);
    webkit_security_manager_register_uri_scheme_as_secure(security, "orvex");
    webkit_security_manager_register_uri_scheme_as_cors_enabled(security, "orvex");

    WebKitUserContentManager* content = webkit_user_content_manager_new();
    g_signal_connect(content, "script-message-received::report", G_CALLBACK(on_report), nullptr);
    webkit_user_content_manager_register_script_message_handler(content, "report");
    WebKitUserScript* script = webkit_user_script_new(
        REPORTER, WEBKIT_USER_CONTENT_INJECT_TOP_FRAME, WEBKIT_USER_SCRIPT_INJECT_AT_DOCUMENT_START, nullptr, nullptr);
    webkit_user_content_manager_add_script(content, script);
    webkit_user_script_unref(script);

    RUN.view = WEBKIT_WEB_VIEW(webkit_web_view_new_with_user_content_manager(content));
    GtkWidget* window = gtk_window_new(GTK_WINDOW_TOPLEVEL);
    gtk_window_set_default_size(GTK_WINDOW(window), 1280, 900);
    gtk_container_add(GTK_CONTAINER(window), GTK_WIDGET(RUN.view));
    gtk_widget_show_all(window);
    g_signal_connect(RUN.view, "load-changed", G_CALLBACK(on_load_changed), nullptr);
    show_blank(nullptr);
    gtk_main();
    if (RUN.failed)
        return 1;
    print_times();
    return 0;
}
