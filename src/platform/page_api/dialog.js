// The dialog plugin's page-side interface. Every call shows a native dialog
// over the calling window and settles when the user answers it.
(function () {
  'use strict';
  var bridge = window.__ORVEX_BRIDGE__;
  if (!bridge || bridge.dialog) return;

  function box(buttons) {
    return function (message, options) {
      options = typeof options === 'string' ? { title: options } : options || {};
      return bridge.platform('dialog.message', {
        message: String(message),
        title: options.title || '',
        kind: options.kind || 'info',
        buttons: buttons,
      });
    };
  }

  Object.defineProperty(bridge, 'dialog', {
    enumerable: true,
    value: Object.freeze({
      message: box('ok'),
      ask: box('yes-no'),
      confirm: box('ok-cancel'),
      open: function (options) {
        options = options || {};
        return bridge.platform('dialog.open', {
          title: options.title || '',
          multiple: !!options.multiple,
          directory: !!options.directory,
          defaultPath: options.defaultPath || '',
          filters: options.filters || [],
        });
      },
      save: function (options) {
        options = options || {};
        return bridge.platform('dialog.save', {
          title: options.title || '',
          defaultPath: options.defaultPath || '',
          filters: options.filters || [],
        });
      },
    }),
  });
})();
