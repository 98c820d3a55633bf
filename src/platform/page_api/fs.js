// The file-system plugin's page-side interface. Bytes travel as arrays of
// numbers; every path is checked by the native side against the window's
// grants.
(function () {
  'use strict';
  var bridge = window.__ORVEX_BRIDGE__;
  if (!bridge || bridge.fs) return;

  function call(operation, args) {
    return bridge.platform('plugin:fs|' + operation, args);
  }

  function path(operation) {
    return function (target, options) {
      var args = Object.assign({}, options || {});
      args.path = String(target);
      return call(operation, args);
    };
  }

  function pair(operation) {
    return function (from, to) {
      return call(operation, { from: String(from), to: String(to) });
    };
  }

  function bytes(data) {
    return Array.from(data instanceof ArrayBuffer ? new Uint8Array(data) : data);
  }

  Object.defineProperty(bridge, 'fs', {
    enumerable: true,
    value: Object.freeze({
      readFile: function (target) {
        return call('read_file', { path: String(target) }).then(function (data) {
          return new Uint8Array(data);
        });
      },
      readTextFile: path('read_text_file'),
      // An async iterator of the file's lines.
      readTextFileLines: function (target) {
        return call('read_text_file_lines', { path: String(target) }).then(function (rid) {
          var iterator = {
            next: function () {
              return call('read_text_file_lines_next', { rid: rid }).then(function (line) {
                if (line !== null) return { value: line, done: false };
                return bridge.resources.close({ rid: rid }).then(function () {
                  return { value: undefined, done: true };
                });
              });
            },
          };
          iterator[Symbol.asyncIterator] = function () {
            return iterator;
          };
          return iterator;
        });
      },
      writeFile: function (target, data, options) {
        return call('write_file', Object.assign({}, options || {}, { path: String(target), data: bytes(data) }));
      },
      writeTextFile: function (target, text, options) {
        return call('write_text_file', Object.assign({}, options || {}, { path: String(target), text: String(text) }));
      },
      // {read, write, append, truncate, create, createNew}: a handle that
      // takes writes until it is closed.
      open: function (target, options) {
        return path('open')(target, options).then(function (rid) {
          return Object.freeze({
            rid: rid,
            write: function (data) {
              return call('write', { rid: rid, data: bytes(data) });
            },
            close: function () {
              return bridge.resources.close({ rid: rid });
            },
          });
        });
      },
      exists: path('exists'),
      readDir: path('read_dir'),
      mkdir: path('mkdir'),
      remove: path('remove'),
      stat: path('stat'),
      lstat: path('lstat'),
      rename: pair('rename'),
      copyFile: pair('copy_file'),
    }),
  });
})();
