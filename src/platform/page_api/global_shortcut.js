// The global-shortcut plugin's page-side interface. Presses and releases of a
// shortcut this page registered arrive as the "orvex://global-shortcut" event.
(function () {
  'use strict';
  var bridge = window.__ORVEX_BRIDGE__;
  if (!bridge || bridge.globalShortcut) return;

  var handlers = new Map();
  var subscribed = null;

  function subscribe() {
    if (!subscribed) {
      subscribed = bridge.listen('orvex://global-shortcut', function (message) {
        var handler = handlers.get(message.payload.shortcut);
        if (handler) handler(message.payload);
      });
    }
    return subscribed;
  }

  Object.defineProperty(bridge, 'globalShortcut', {
    enumerable: true,
    value: Object.freeze({
      register: function (shortcut, handler) {
        shortcut = String(shortcut);
        return subscribe()
          .then(function () {
            return bridge.platform('plugin:global-shortcut|register', { shortcut: shortcut });
          })
          .then(function () {
            handlers.set(shortcut, handler);
          });
      },
      unregister: function (shortcut) {
        shortcut = String(shortcut);
        return bridge.platform('plugin:global-shortcut|unregister', { shortcut: shortcut }).then(function () {
          handlers.delete(shortcut);
        });
      },
      isRegistered: function (shortcut) {
        return bridge.platform('plugin:global-shortcut|is_registered', { shortcut: String(shortcut) });
      },
    }),
  });
})();
