// The shell's page bridge: commands, events and the core areas of platform
// operations (application, window, web view, images, menus, tray, paths). Installed at document start in top frames only; the key it
// carries never leaves this closure.
(function () {
  'use strict';
  if (window.__ORVEX_BRIDGE__) return;

  var KEY = '__ORVEX_IPC_KEY__';
  var handlers = window.webkit && window.webkit.messageHandlers;
  var channel = handlers && handlers.ipc;
  var post = channel ? channel.postMessage.bind(channel) : null;

  function buffer(base64) {
    var text = atob(base64);
    var bytes = new Uint8Array(text.length);
    for (var i = 0; i < text.length; i++) bytes[i] = text.charCodeAt(i);
    return bytes.buffer;
  }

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
      // JSON text, so the keys keep the order the native side wrote them in;
      // a binary answer holds its bytes in Base64.
      if (typeof reply === 'string') reply = JSON.parse(reply);
      if (reply && reply.ok === true) return typeof reply.bytes === 'string' ? buffer(reply.bytes) : reply.value;
      throw reply ? reply.error : 'the desktop shell gave no reply';
    });
  }

  // Operation names are "plugin:<area>|<operation>", e.g. "plugin:window|minimize".
  function platform(operation, args) {
    return send('platform', operation, args);
  }

  function camel(name) {
    return name.replace(/_([a-z])/g, function (_, letter) {
      return letter.toUpperCase();
    });
  }

  // One function per operation of an area, each taking the operation's
  // arguments as one object. Window and web-view operations act on the
  // calling window unless "label" names another; resources (images, menus,
  // tray icons, open files) are numbers the page closes with
  // resources.close({rid}).
  function area(name, operations, extra) {
    var api = {};
    operations.forEach(function (operation) {
      api[camel(operation)] = function (args) {
        return platform('plugin:' + name + '|' + operation, args);
      };
    });
    Object.keys(extra || {}).forEach(function (key) {
      api[key] = extra[key];
    });
    return Object.freeze(api);
  }

  var listeners = new Map();
  var nextListenerId = 1;

  // The handler joins its event's table at once: were it added only once the
  // native side had answered, another handler's unlisten in between would
  // find the table empty, stop the event natively, and leave this one deaf.
  function listen(event, handler) {
    event = String(event);
    if (!listeners.has(event)) listeners.set(event, new Map());
    var forEvent = listeners.get(event);
    var first = forEvent.size === 0;
    var id = nextListenerId++;
    forEvent.set(id, handler);
    function unlisten() {
      var current = listeners.get(event);
      if (!current || !current.delete(id) || current.size !== 0) return Promise.resolve();
      listeners.delete(event);
      return platform('plugin:event|unlisten', { event: event });
    }
    var ready = first ? platform('plugin:event|listen', { event: event }) : Promise.resolve();
    return ready.then(function () {
      return unlisten;
    }, function (error) {
      var current = listeners.get(event);
      if (current && current.delete(id) && current.size === 0) listeners.delete(event);
      throw error;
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
  // The payload goes as its JSON text, which keeps its keys in order.
  function payloadJson(payload) {
    return JSON.stringify(payload === undefined ? null : payload);
  }
  define(bridge, 'emit', function (event, payload) {
    return platform('plugin:event|emit', { event: String(event), payloadJson: payloadJson(payload) });
  });
  define(bridge, 'emitTo', function (target, event, payload) {
    return platform('plugin:event|emit_to', { target: String(target), event: String(event), payloadJson: payloadJson(payload) });
  });
  // The native side's events, a batch of [event, payload] entries at a time.
  define(bridge, '__dispatch', function (entries) {
    for (var i = 0; i < entries.length; i++) dispatch(entries[i][0], entries[i][1]);
  });
  define(bridge, 'app', area('app', ['name', 'version', 'shell_version', 'identifier', 'bundle_type', 'supports_multiple_windows',
    'register_listener', 'remove_listener']));
  define(bridge, 'window', area('window', ['get_all_windows', 'scale_factor', 'inner_position', 'outer_position', 'inner_size',
    'outer_size', 'is_fullscreen', 'is_minimized', 'is_maximized', 'is_focused', 'is_decorated', 'is_resizable', 'is_maximizable',
    'is_minimizable', 'is_closable', 'is_visible', 'is_enabled', 'is_always_on_top', 'title', 'theme', 'current_monitor',
    'primary_monitor', 'monitor_from_point', 'available_monitors', 'cursor_position', 'activity_name', 'scene_identifier',
    'internal_toggle_maximize', 'center', 'minimize', 'unminimize', 'show', 'set_focus', 'start_dragging'], {
    setSize: function (width, height) {
      return platform('plugin:window|set_size', { width: width, height: height });
    },
    setMinSize: function (width, height) {
      return platform('plugin:window|set_min_size', { width: width, height: height });
    },
    setTheme: function (theme) {
      return platform('plugin:window|set_theme', { theme: theme === undefined ? null : theme });
    },
  }));
  define(bridge, 'webview', area('webview', ['get_all_webviews', 'webview_position', 'webview_size', 'internal_toggle_devtools']));
  define(bridge, 'image', area('image', ['new', 'from_bytes', 'from_path', 'rgba', 'size']));
  define(bridge, 'menu', area('menu', ['new', 'create_default', 'append', 'prepend', 'insert', 'remove', 'remove_at', 'items', 'get',
    'popup', 'set_as_app_menu', 'set_as_window_menu', 'set_as_windows_menu_for_nsapp', 'set_as_help_menu_for_nsapp', 'is_enabled',
    'set_enabled', 'text', 'set_text', 'set_accelerator', 'is_checked', 'set_checked', 'set_icon']));
  define(bridge, 'tray', area('tray', ['new', 'get_by_id', 'remove_by_id', 'set_icon', 'set_icon_as_template',
    'set_icon_with_as_template', 'set_menu', 'set_show_menu_on_left_click', 'set_temp_dir_path', 'set_title', 'set_tooltip',
    'set_visible']));
  define(bridge, 'path', area('path', ['resolve_directory', 'resolve', 'normalize', 'join', 'dirname', 'extname', 'basename',
    'is_absolute']));
  define(bridge, 'resources', area('resources', ['close']));
  Object.defineProperty(window, '__ORVEX_BRIDGE__', { value: bridge });

  // A press on an element that carries the drag-region attribute moves the
  // window; a double press toggles maximised.
  document.addEventListener('mousedown', function (event) {
    var target = event.target;
    if (event.button !== 0 || !target || !target.hasAttribute || !target.hasAttribute('data-orvex-drag-region')) return;
    event.preventDefault();
    var request = event.detail === 2 ? 'plugin:window|internal_toggle_maximize' : 'plugin:window|start_dragging';
    platform(request).catch(function () {});
  }, true);
})();
