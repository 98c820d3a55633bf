// The file-system plugin's page-side interface. Bytes travel as arrays of
// numbers; every path is checked by the native side against the window's
// grants.
(function () {
  'use strict';
  var bridge = window.__ORVEX_BRIDGE__;
  if (!bridge || bridge.fs) return;

  function path(operation) {
    return function (target, options) {
      var args = Object.assign({}, options || {});
      args.path = String(target);
      return bridge.platform(operation, args);
    };
  }

  function pair(operation) {
    return function (from, to) {
      return bridge.platform(operation, { from: String(from), to: String(to) });
    };
  }

  Object.defineProperty(bridge, 'fs', {
    enumerable: true,
    value: Object.freeze({
      readFile: function (target) {
        return bridge.platform('fs.read_file', { path: String(target) }).then(function (bytes) {
          return new Uint8Array(bytes);
        });
      },
      readTextFile: path('fs.read_text_file'),
      writeFile: function (target, bytes) {
        return bridge.platform('fs.write_file', { path: String(target), data: Array.from(bytes) });
      },
      writeTextFile: function (target, text) {
        return bridge.platform('fs.write_text_file', { path: String(target), text: String(text) });
      },
      exists: path('fs.exists'),
      readDir: path('fs.read_dir'),
      mkdir: path('fs.mkdir'),
      remove: path('fs.remove'),
      stat: path('fs.stat'),
      lstat: path('fs.lstat'),
      rename: pair('fs.rename'),
      copyFile: pair('fs.copy_file'),
    }),
  });
})();
