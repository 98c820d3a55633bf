// The clipboard plugin's page-side interface. Pictures travel as image
// resources of the core bridge.
(function () {
  'use strict';
  var bridge = window.__ORVEX_BRIDGE__;
  if (!bridge || bridge.clipboard) return;
  function call(operation, args) {
    return bridge.platform('plugin:clipboard|' + operation, args);
  }
  Object.defineProperty(bridge, 'clipboard', {
    enumerable: true,
    value: Object.freeze({
      readText: function () {
        return call('read_text');
      },
      writeText: function (text) {
        return call('write_text', { text: String(text) });
      },
      writeHtml: function (html, altText) {
        return call('write_html', { html: String(html), altText: altText === undefined ? null : String(altText) });
      },
      readImage: function () {
        return call('read_image');
      },
      writeImage: function (imageRid) {
        return call('write_image', { image: imageRid });
      },
      clear: function () {
        return call('clear');
      },
    }),
  });
})();
