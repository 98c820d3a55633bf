"""The X server as a user and a window manager reach it, through libX11 and
libXtst: the top-level windows of a process, their titles, places and
whether they are shown, the stacking order, the close request a window
manager sends for the close button, key presses and pointer clicks, and a
plain window of the test's own that notes the clicks it gets."""

import ctypes
import ctypes.util

_x11 = ctypes.CDLL(ctypes.util.find_library("X11") or "libX11.so.6")
_xtst = ctypes.CDLL(ctypes.util.find_library("Xtst") or "libXtst.so.6")

Window = ctypes.c_ulong
Atom = ctypes.c_ulong

_x11.XOpenDisplay.restype = ctypes.c_void_p
_x11.XOpenDisplay.argtypes = [ctypes.c_char_p]
_x11.XCloseDisplay.argtypes = [ctypes.c_void_p]
_x11.XDefaultRootWindow.restype = Window
_x11.XDefaultRootWindow.argtypes = [ctypes.c_void_p]
_x11.XInternAtom.restype = Atom
_x11.XInternAtom.argtypes = [ctypes.c_void_p, ctypes.c_char_p, ctypes.c_int]
_x11.XQueryTree.argtypes = [ctypes.c_void_p, Window, ctypes.POINTER(Window), ctypes.POINTER(Window),
                            ctypes.POINTER(ctypes.POINTER(Window)), ctypes.POINTER(ctypes.c_uint)]
_x11.XFree.argtypes = [ctypes.c_void_p]
_x11.XGetWindowProperty.argtypes = [ctypes.c_void_p, Window, Atom, ctypes.c_long, ctypes.c_long, ctypes.c_int, Atom,
                                    ctypes.POINTER(Atom), ctypes.POINTER(ctypes.c_int), ctypes.POINTER(ctypes.c_ulong),
                                    ctypes.POINTER(ctypes.c_ulong), ctypes.POINTER(ctypes.c_void_p)]
_x11.XSendEvent.argtypes = [ctypes.c_void_p, Window, ctypes.c_int, ctypes.c_long, ctypes.c_void_p]
_x11.XFlush.argtypes = [ctypes.c_void_p]
_x11.XSync.argtypes = [ctypes.c_void_p, ctypes.c_int]
_x11.XKeysymToKeycode.restype = ctypes.c_ubyte
_x11.XKeysymToKeycode.argtypes = [ctypes.c_void_p, ctypes.c_ulong]
_x11.XStringToKeysym.restype = ctypes.c_ulong
_x11.XStringToKeysym.argtypes = [ctypes.c_char_p]
_xtst.XTestFakeKeyEvent.argtypes = [ctypes.c_void_p, ctypes.c_uint, ctypes.c_int, ctypes.c_ulong]
_xtst.XTestFakeMotionEvent.argtypes = [ctypes.c_void_p, ctypes.c_int, ctypes.c_int, ctypes.c_int, ctypes.c_ulong]
_xtst.XTestFakeButtonEvent.argtypes = [ctypes.c_void_p, ctypes.c_uint, ctypes.c_int, ctypes.c_ulong]
_x11.XCreateSimpleWindow.restype = Window
_x11.XCreateSimpleWindow.argtypes = [ctypes.c_void_p, Window, ctypes.c_int, ctypes.c_int, ctypes.c_uint, ctypes.c_uint,
                                     ctypes.c_uint, ctypes.c_ulong, ctypes.c_ulong]
_x11.XSelectInput.argtypes = [ctypes.c_void_p, Window, ctypes.c_long]
_x11.XMapRaised.argtypes = [ctypes.c_void_p, Window]
_x11.XDestroyWindow.argtypes = [ctypes.c_void_p, Window]
_x11.XCheckWindowEvent.argtypes = [ctypes.c_void_p, Window, ctypes.c_long, ctypes.c_void_p]
_x11.XTranslateCoordinates.argtypes = [ctypes.c_void_p, Window, Window, ctypes.c_int, ctypes.c_int,
                                       ctypes.POINTER(ctypes.c_int), ctypes.POINTER(ctypes.c_int), ctypes.POINTER(Window)]

# A window listed a moment ago may be gone by the time it is read: Xlib's
# default handler would end the test program on that BadWindow. The calls
# below report the failure by their own return values instead.
_ERROR_HANDLER = ctypes.CFUNCTYPE(ctypes.c_int, ctypes.c_void_p, ctypes.c_void_p)
_x11.XSetErrorHandler.restype = ctypes.c_void_p
_x11.XSetErrorHandler.argtypes = [_ERROR_HANDLER]
_ignore_errors = _ERROR_HANDLER(lambda display, error: 0)
_x11.XSetErrorHandler(_ignore_errors)


class _WindowAttributes(ctypes.Structure):
    _fields_ = [("x", ctypes.c_int), ("y", ctypes.c_int), ("width", ctypes.c_int), ("height", ctypes.c_int),
                ("border_width", ctypes.c_int), ("depth", ctypes.c_int), ("visual", ctypes.c_void_p),
                ("root", Window), ("class_", ctypes.c_int), ("bit_gravity", ctypes.c_int),
                ("win_gravity", ctypes.c_int), ("backing_store", ctypes.c_int), ("backing_planes", ctypes.c_ulong),
                ("backing_pixel", ctypes.c_ulong), ("save_under", ctypes.c_int), ("colormap", ctypes.c_ulong),
                ("map_installed", ctypes.c_int), ("map_state", ctypes.c_int), ("all_event_masks", ctypes.c_long),
                ("your_event_mask", ctypes.c_long), ("do_not_propagate_mask", ctypes.c_long),
                ("override_redirect", ctypes.c_int), ("screen", ctypes.c_void_p)]


class _ClientMessage(ctypes.Structure):
    _fields_ = [("type", ctypes.c_int), ("serial", ctypes.c_ulong), ("send_event", ctypes.c_int),
                ("display", ctypes.c_void_p), ("window", Window), ("message_type", Atom), ("format", ctypes.c_int),
                ("data", ctypes.c_long * 5)]


class _ButtonEvent(ctypes.Structure):
    _fields_ = [("type", ctypes.c_int), ("serial", ctypes.c_ulong), ("send_event", ctypes.c_int),
                ("display", ctypes.c_void_p), ("window", Window), ("root", Window), ("subwindow", Window),
                ("time", ctypes.c_ulong), ("x", ctypes.c_int), ("y", ctypes.c_int), ("x_root", ctypes.c_int),
                ("y_root", ctypes.c_int), ("state", ctypes.c_uint), ("button", ctypes.c_uint),
                ("same_screen", ctypes.c_int)]


class _Event(ctypes.Union):
    _fields_ = [("client", _ClientMessage), ("button", _ButtonEvent), ("pad", ctypes.c_long * 24)]


_x11.XGetWindowAttributes.argtypes = [ctypes.c_void_p, Window, ctypes.POINTER(_WindowAttributes)]

CLIENT_MESSAGE = 33
IS_VIEWABLE = 2
BUTTON_PRESS_MASK = 1 << 2


class Display:
    def __init__(self, name):
        self._display = _x11.XOpenDisplay(name.encode())
        if not self._display:
            raise RuntimeError(f"cannot open display {name}")

    def close(self):
        if self._display:
            _x11.XCloseDisplay(self._display)
            self._display = None

    def _atom(self, name):
        return _x11.XInternAtom(self._display, name.encode(), 0)

    def _property(self, window, name, kind):
        actual_type, actual_format = Atom(), ctypes.c_int()
        count, remaining, data = ctypes.c_ulong(), ctypes.c_ulong(), ctypes.c_void_p()
        status = _x11.XGetWindowProperty(self._display, window, self._atom(name), 0, 1 << 16, 0, self._atom(kind),
                                         ctypes.byref(actual_type), ctypes.byref(actual_format), ctypes.byref(count),
                                         ctypes.byref(remaining), ctypes.byref(data))
        if status != 0 or not data.value:
            return None
        try:
            if actual_format.value == 32:
                return list(ctypes.cast(data, ctypes.POINTER(ctypes.c_long))[:count.value])
            return ctypes.string_at(data, count.value)
        finally:
            _x11.XFree(data)

    def _children(self, window):
        root, parent = Window(), Window()
        children, count = ctypes.POINTER(Window)(), ctypes.c_uint()
        if not _x11.XQueryTree(self._display, window, ctypes.byref(root), ctypes.byref(parent), ctypes.byref(children),
                               ctypes.byref(count)):
            return []
        try:
            return [children[i] for i in range(count.value)]
        finally:
            if children:
                _x11.XFree(children)

    def windows_of(self, pid):
        """Top-level windows that name `pid` as their process, larger than an icon."""
        found = []
        for window in self._children(_x11.XDefaultRootWindow(self._display)):
            if self._property(window, "_NET_WM_PID", "CARDINAL") != [pid]:
                continue
            attributes = _WindowAttributes()
            if not _x11.XGetWindowAttributes(self._display, window, ctypes.byref(attributes)):
                continue
            if attributes.width > 100 and attributes.height > 100:
                found.append(window)
        return found

    def is_shown(self, window):
        attributes = _WindowAttributes()
        if not _x11.XGetWindowAttributes(self._display, window, ctypes.byref(attributes)):
            return False
        return attributes.map_state == IS_VIEWABLE

    def geometry(self, window):
        """(x, y, width, height) on the root window, in X pixels."""
        attributes = _WindowAttributes()
        _x11.XGetWindowAttributes(self._display, window, ctypes.byref(attributes))
        x, y, child = ctypes.c_int(), ctypes.c_int(), Window()
        _x11.XTranslateCoordinates(self._display, window, _x11.XDefaultRootWindow(self._display), 0, 0,
                                   ctypes.byref(x), ctypes.byref(y), ctypes.byref(child))
        return x.value, y.value, attributes.width, attributes.height

    def stacking(self):
        """The top-level windows, bottom to top."""
        return self._children(_x11.XDefaultRootWindow(self._display))

    def open_window(self, x, y, width, height):
        """A shown window of this connection that hears button presses."""
        window = _x11.XCreateSimpleWindow(self._display, _x11.XDefaultRootWindow(self._display), x, y, width, height,
                                          0, 0, 0xffffff)
        _x11.XSelectInput(self._display, window, BUTTON_PRESS_MASK)
        _x11.XMapRaised(self._display, window)
        _x11.XSync(self._display, 0)
        return window

    def close_window(self, window):
        _x11.XDestroyWindow(self._display, window)
        _x11.XSync(self._display, 0)

    def click(self, x, y):
        """A press and release of the first button at (x, y) of the screen, as the pointer makes them."""
        _xtst.XTestFakeMotionEvent(self._display, -1, x, y, 0)
        _xtst.XTestFakeButtonEvent(self._display, 1, 1, 0)
        _xtst.XTestFakeButtonEvent(self._display, 1, 0, 0)
        _x11.XSync(self._display, 0)

    def move_pointer(self, x, y):
        _xtst.XTestFakeMotionEvent(self._display, -1, x, y, 0)
        _x11.XSync(self._display, 0)

    def drag(self, start, end, steps=12):
        """The first button held from `start` to `end` (screen points), moved in steps as a hand moves it."""
        _xtst.XTestFakeMotionEvent(self._display, -1, start[0], start[1], 0)
        _xtst.XTestFakeButtonEvent(self._display, 1, 1, 0)
        _x11.XSync(self._display, 0)
        for step in range(1, steps + 1):
            x = start[0] + (end[0] - start[0]) * step // steps
            y = start[1] + (end[1] - start[1]) * step // steps
            _xtst.XTestFakeMotionEvent(self._display, -1, x, y, 10)
            _x11.XSync(self._display, 0)
        _xtst.XTestFakeButtonEvent(self._display, 1, 0, 10)
        _x11.XSync(self._display, 0)

    def button_presses(self, window):
        """The button presses the window heard since the last call, as (x, y) on the root."""
        _x11.XSync(self._display, 0)
        presses = []
        event = _Event()
        while _x11.XCheckWindowEvent(self._display, window, BUTTON_PRESS_MASK, ctypes.byref(event)):
            presses.append((event.button.x_root, event.button.y_root))
        return presses

    def title(self, window):
        name = self._property(window, "_NET_WM_NAME", "UTF8_STRING")
        return name.decode() if name is not None else None

    def request_close(self, window):
        """What a window manager sends when the user clicks the close button."""
        event = _Event()
        event.client.type = CLIENT_MESSAGE
        event.client.window = window
        event.client.message_type = self._atom("WM_PROTOCOLS")
        event.client.format = 32
        event.client.data[0] = self._atom("WM_DELETE_WINDOW")
        _x11.XSendEvent(self._display, window, 0, 0, ctypes.byref(event))
        _x11.XSync(self._display, 0)

    def press_keys(self, *names):
        """Presses the keys in order, then releases them in reverse."""
        codes = [_x11.XKeysymToKeycode(self._display, _x11.XStringToKeysym(name.encode())) for name in names]
        for code in codes:
            _xtst.XTestFakeKeyEvent(self._display, code, 1, 0)
        for code in reversed(codes):
            _xtst.XTestFakeKeyEvent(self._display, code, 0, 0)
        _x11.XSync(self._display, 0)
