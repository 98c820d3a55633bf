// The clipboard plugin's page-side interface.
(function () {
  'use strict';
  var bridge = window.__ORVEX_BRIDGE__;
  if (!bridge || bridge.clipboard) return;
  Object.defineProperty(bridge, 'clipboard', {
    enumerable: true,
    value: Object.freeze({
      readText: function () {
        return bridge.platform('clipboard.read_text');
      },
      writeText: function (text) {
        return bridge.platform('clipboard.write_text', { text: String(text) });
      },
    }),
  });
})();
