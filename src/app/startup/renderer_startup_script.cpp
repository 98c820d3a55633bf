/*
 * Holds the page script as one raw literal and answers a view of it. In the page, a report takes a
 * snapshot of the location, ready state and root element, lays the phase's own fields over it and
 * calls the bridge's invoke. A timer and event listeners feed that one function, which is also put
 * on window, so a script that runs later can call or wrap it.
 */
#include "app/startup/renderer_startup_script.h"

namespace startup {

namespace {

// The bridge's invoke is looked up once, as the script runs, so the bridge must already be there;
// otherwise the reports, the one 100 ms later included, return without sending. Thrown and
// rejected failures of a report are both swallowed, because a rejected one would otherwise raise
// unhandledrejection and so cause another report.
constexpr std::string_view SCRIPT = R"js(
(function () {
  'use strict';
  window.__ORVEX_INIT_MARKER__ = 'renderer-startup-diagnostic-v1';
  var bridge = window.__ORVEX_BRIDGE__;
  var invoke = bridge && typeof bridge.invoke === 'function' ? bridge.invoke : null;

  function text(value) {
    return value === undefined || value === null ? '' : String(value);
  }

  function basePayload() {
    var root = document.getElementById('root');
    return {
      href: text(window.location && window.location.href),
      baseURI: text(document.baseURI),
      readyState: text(document.readyState),
      rootPresent: !!root,
      rootChildCount: root ? root.childElementCount : 0,
    };
  }

  function report(phase, payload) {
    if (!invoke) return;
    try {
      var data = basePayload();
      var own = payload || {};
      Object.keys(own).forEach(function (key) {
        data[key] = own[key];
      });
      Promise.resolve(invoke('renderer_startup_diagnostic', { phase: String(phase), payload: data })).catch(function () {});
    } catch (ignored) {}
  }

  window.__ORVEX_REPORT_STARTUP__ = report;
  report('renderer.initialization_script');
  setTimeout(function () {
    report('renderer.initialization_retry');
  }, 100);
  document.addEventListener('DOMContentLoaded', function () {
    report('renderer.dom_content_loaded');
  }, { once: true });
  window.addEventListener('load', function () {
    var resources = [];
    try {
      resources = performance.getEntriesByType('resource').slice(-12).map(function (entry) {
        return { name: text(entry.name), initiatorType: text(entry.initiatorType), duration: Math.round(entry.duration || 0) };
      });
    } catch (ignored) {}
    report('renderer.window_load', { resources: resources });
  }, { once: true });
  window.addEventListener('error', function (event) {
    report('renderer.window_error', {
      message: text(event.message),
      filename: text(event.filename),
      lineno: event.lineno || 0,
      colno: event.colno || 0,
    });
  });
  window.addEventListener('unhandledrejection', function (event) {
    var reason = event.reason;
    var message = reason && reason.stack ? reason.stack : reason && reason.message ? reason.message : reason;
    report('renderer.unhandled_rejection', { message: text(message) });
  });
})();
)js";

} // namespace

std::string_view renderer_startup_script()
{
    return SCRIPT;
}

} // namespace startup
