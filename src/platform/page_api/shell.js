// The running-programs plugin's page-side interface: opening a URL or a path
// with the system's default handler. Running programs is not offered.
(function () {
  'use strict';
  var bridge = window.__ORVEX_BRIDGE__;
  if (!bridge || bridge.shell) return;
  Object.defineProperty(bridge, 'shell', {
    enumerable: true,
    value: Object.freeze({
      open: function (target) {
        return bridge.platform('plugin:shell|open', { target: String(target) });
      },
    }),
  });
})();
