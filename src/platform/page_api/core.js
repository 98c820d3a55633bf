// The shell's page bridge: commands, events, the calling window and the
// application. Installed at document start in top frames only; the key it
// carries never leaves this closure.
(function () {
  'use strict';
  if (window.__ORVEX_BRIDGE__) return;

  var KEY = '__ORVEX_IPC_KEY__';
  var handlers = window.webkit && window.webkit.messageHandlers;
  var channel = handlers && handlers.ipc;
  var post = channel ? channel.postMessage.bind(channel) : null;

  function send(kind, name, args) {
    if (!post) return Promise.reject('the desktop bridge is unavailable');
    var message;
    try {
      message = JSON.stringify({
        kind: kind,
        name: String(name),
        args: args === undefined ? {} : args,
        key: KEY,
        origin: window.location.origin,
        top: window === window.top,
      });
    } catch (error) {
      return Promise.reject('the arguments of ' + name + ' are not JSON: ' + error);
    }
    return post(message).then(function (reply) {
      if (reply && reply.ok === true) return reply.value;
      throw reply ? reply.error : 'the desktop shell gave no reply';
    });
  }

  function platform(operation, args) {
    return send('platform', operation, args);
  }

  var listeners = new Map();
  var nextListenerId = 1;

  function listen(event, handler) {
    event = String(event);
    var first = !listeners.has(event) || listeners.get(event).size === 0;
    var ready = first ? platform('event.listen', { event: event }) : Promise.resolve();
    return ready.then(function () {
      if (!listeners.has(event)) listeners.set(event, new Map());
      var id = nextListenerId++;
      listeners.get(event).set(id, handler);
      return function unlisten() {
        var forEvent = listeners.get(event);
        if (!forEvent || !forEvent.delete(id) || forEvent.size !== 0) return Promise.resolve();
        listeners.delete(event);
        return platform('event.unlisten', { event: event });
      };
    });
  }

  function once(event, handler) {
    var stop = null;
    return listen(event, function (message) {
      if (stop) stop();
      handler(message);
    }).then(function (unlisten) {
      stop = unlisten;
      return unlisten;
    });
  }

  function dispatch(event, payload) {
    var forEvent = listeners.get(event);
    if (!forEvent) return;
    Array.from(forEvent.values()).forEach(function (handler) {
      try {
        handler({ event: event, payload: payload });
      } catch (error) {
        console.error(error);
      }
    });
  }

  function op(name) {
    return function (args) {
      return platform(name, args);
    };
  }

  var bridge = {};
  function define(target, name, value) {
    Object.defineProperty(target, name, { value: value, enumerable: true });
  }
  define(bridge, 'invoke', function (command, args) {
    return send('command', command, args);
  });
  define(bridge, 'platform', platform);
  define(bridge, 'listen', listen);
  define(bridge, 'once', once);
  define(bridge, 'emit', function (event, payload) {
    return platform('event.emit', { event: String(event), payload: payload === undefined ? null : payload });
  });
  define(bridge, 'emitTo', function (target, event, payload) {
    return platform('event.emit_to', { target: String(target), event: String(event), payload: payload === undefined ? null : payload });
  });
  define(bridge, '__dispatch', dispatch);
  define(bridge, 'app', Object.freeze({
    name: op('app.name'),
    version: op('app.version'),
    identifier: op('app.identifier'),
  }));
  define(bridge, 'window', Object.freeze({
    label: op('window.label'),
    title: op('window.title'),
    isVisible: op('window.is_visible'),
    isFocused: op('window.is_focused'),
    isFullscreen: op('window.is_fullscreen'),
    isMaximized: op('window.is_maximized'),
    isMinimized: op('window.is_minimized'),
    innerSize: op('window.inner_size'),
    show: op('window.show'),
    hide: op('window.hide'),
    minimize: op('window.minimize'),
    unminimize: op('window.unminimize'),
    setFocus: op('window.set_focus'),
    center: op('window.center'),
    toggleMaximize: op('window.toggle_maximize'),
    startDragging: op('window.start_dragging'),
    close: op('window.close'),
    setSize: function (width, height) {
      return platform('window.set_size', { width: width, height: height });
    },
    setMinSize: function (width, height) {
      return platform('window.set_min_size', { width: width, height: height });
    },
  }));
  Object.defineProperty(window, '__ORVEX_BRIDGE__', { value: bridge });

  // A press on an element that carries the drag-region attribute moves the
  // window; a double press toggles maximised.
  document.addEventListener('mousedown', function (event) {
    var target = event.target;
    if (event.button !== 0 || !target || !target.hasAttribute || !target.hasAttribute('data-orvex-drag-region')) return;
    event.preventDefault();
    var request = event.detail === 2 ? 'window.toggle_maximize' : 'window.start_dragging';
    platform(request).catch(function () {});
  }, true);
})();
