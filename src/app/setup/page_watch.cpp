#include "app/setup/page_watch.h"

#include "app/commands/shell/renderer_ready.h"
#include "app/dispatch/task_pool.h"
#include "logging/log.h"

#include <cstdio>
#include <thread>

namespace setup {

namespace {

constexpr std::string_view PROBE = R"js(
(function () {
  'use strict';
  function text(value) {
    return value === undefined || value === null ? '' : String(value);
  }
  function count(read) {
    try {
      return read() || 0;
    } catch (ignored) {
      return 0;
    }
  }
  var bridge = window.__ORVEX_BRIDGE__;
  var invoke = bridge && typeof bridge.invoke === 'function' ? bridge.invoke : null;
  var root = document.getElementById('root');
  var payload = {
    href: text(window.location && window.location.href),
    baseURI: text(document.baseURI),
    readyState: text(document.readyState),
    title: text(document.title),
    initMarker: text(window.__ORVEX_INIT_MARKER__),
    hasPageBridge: !!bridge,
    hasInvoke: !!invoke,
    scriptCount: count(function () { return document.scripts.length; }),
    styleSheetCount: count(function () { return document.styleSheets.length; }),
    bodyChildCount: document.body ? document.body.childElementCount : 0,
    rootPresent: !!root,
    rootChildCount: root ? root.childElementCount : 0,
  };
  if (invoke) {
    try {
      Promise.resolve(invoke('renderer_startup_diagnostic', { phase: 'renderer.native_timeout_direct_probe', payload: payload }))
        .catch(function () {});
    } catch (ignored) {}
  }
  document.title = 'Orvex [diag scripts=' + payload.scriptCount + ' init=' + (payload.initMarker ? 'yes' : 'no') + ']';
})();
)js";

} // namespace

std::string page_load_message(std::string_view window_label, std::string_view url, bool finished)
{
    std::string message = "window=";
    message += window_label;
    message += " url=";
    message += url;
    message += finished ? " event=Finished" : " event=Started";
    return message;
}

ReadyTimer task_timer()
{
    return [](std::chrono::milliseconds wait, std::function<void()> work) {
        app::spawn_command_task([wait, work = std::move(work)] {
            std::this_thread::sleep_for(wait);
            work();
        });
    };
}

void on_page_load(std::shared_ptr<app::AppHandle> app, std::string_view window_label, std::string_view url,
    bool finished, ReadyTimer const& timer)
{
    std::string message = page_load_message(window_label, url, finished);
    std::fprintf(stderr, "[desktop-webview] %s\n", message.c_str());
    logging::log_with_level(logging::NativeLevel::Info, "desktop-app", "webview.page_load", message);
    if (!finished)
        return;
    timer(RENDERER_READY_WAIT, [app = std::move(app), label = std::string(window_label)] { check_renderer_ready(*app, label); });
}

void check_renderer_ready(app::AppHandle& app, std::string const& window_label)
{
    if (app::renderer_ready())
        return;
    app::log_renderer_ready_timeout(window_label, app.window_url(window_label).value_or("(unavailable)"));
    if (auto evaluated = app.evaluate_script(window_label, std::string(PROBE)); !evaluated)
        app::log_renderer_probe_failure(window_label, evaluated.error());
}

std::string_view renderer_probe_script()
{
    return PROBE;
}

} // namespace setup
