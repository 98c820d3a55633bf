// The dialog plugin's page-side interface. Every call shows a native dialog
// over the calling window and settles when the user answers it.
(function () {
  'use strict';
  var bridge = window.__ORVEX_BRIDGE__;
  if (!bridge || bridge.dialog) return;

  function box(buttons) {
    return function (message, options) {
      options = typeof options === 'string' ? { title: options } : options || {};
      return bridge.platform('plugin:dialog|message', {
        message: String(message),
        title: options.title === undefined ? null : options.title,
        kind: options.kind === undefined ? null : options.kind,
        buttons: buttons,
      });
    };
  }

  function picker(operation, options) {
    return bridge.platform('plugin:dialog|' + operation, Object.assign({}, options || {}));
  }

  Object.defineProperty(bridge, 'dialog', {
    enumerable: true,
    value: Object.freeze({
      message: box('ok'),
      ask: box('yes-no'),
      confirm: box('ok-cancel'),
      // {title, multiple, directory, defaultPath, filters: [{name, extensions}]}
      open: function (options) {
        return picker('open', options);
      },
      // {title, defaultPath, filters}
      save: function (options) {
        return picker('save', options);
      },
    }),
  });
})();
