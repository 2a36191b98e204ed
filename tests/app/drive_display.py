#!/usr/bin/env python3
"""Drives the X display in $DISPLAY as a user would, through the XTest
extension (libXtst by ctypes, nothing to install), and saves pictures of it.

    drive_display.py STEP...

Steps run in order:
    click X Y        left click at a point of the screen
    key NAME         press and release a key (an X keysym name: Return, Tab, F5)
    type TEXT        type ASCII text
    wait SECONDS     let the program work
    shot FILE.png    save the whole screen
"""
import ctypes
import ctypes.util
import struct
import sys
import time
import zlib

x11 = ctypes.CDLL(ctypes.util.find_library("X11") or "libX11.so.6")
xtst = ctypes.CDLL(ctypes.util.find_library("Xtst") or "libXtst.so.6")

x11.XOpenDisplay.restype = ctypes.c_void_p
x11.XOpenDisplay.argtypes = [ctypes.c_char_p]
x11.XDefaultRootWindow.restype = ctypes.c_ulong
x11.XDefaultRootWindow.argtypes = [ctypes.c_void_p]
x11.XDisplayWidth.argtypes = [ctypes.c_void_p, ctypes.c_int]
x11.XDisplayHeight.argtypes = [ctypes.c_void_p, ctypes.c_int]
x11.XStringToKeysym.restype = ctypes.c_ulong
x11.XStringToKeysym.argtypes = [ctypes.c_char_p]
x11.XKeysymToKeycode.restype = ctypes.c_ubyte
x11.XKeysymToKeycode.argtypes = [ctypes.c_void_p, ctypes.c_ulong]
x11.XkbKeycodeToKeysym.restype = ctypes.c_ulong
x11.XkbKeycodeToKeysym.argtypes = [ctypes.c_void_p, ctypes.c_ubyte, ctypes.c_int, ctypes.c_int]
x11.XFlush.argtypes = [ctypes.c_void_p]
x11.XSync.argtypes = [ctypes.c_void_p, ctypes.c_int]
x11.XGetImage.restype = ctypes.c_void_p
x11.XGetImage.argtypes = [ctypes.c_void_p, ctypes.c_ulong, ctypes.c_int, ctypes.c_int,
                          ctypes.c_uint, ctypes.c_uint, ctypes.c_ulong, ctypes.c_int]
xtst.XTestFakeMotionEvent.argtypes = [ctypes.c_void_p, ctypes.c_int, ctypes.c_int,
                                      ctypes.c_int, ctypes.c_ulong]
xtst.XTestFakeButtonEvent.argtypes = [ctypes.c_void_p, ctypes.c_uint, ctypes.c_int,
                                      ctypes.c_ulong]
xtst.XTestFakeKeyEvent.argtypes = [ctypes.c_void_p, ctypes.c_uint, ctypes.c_int, ctypes.c_ulong]


class XImage(ctypes.Structure):
    # The leading fields of Xlib's XImage, up to the pixel data and layout.
    _fields_ = [("width", ctypes.c_int), ("height", ctypes.c_int),
                ("xoffset", ctypes.c_int), ("format", ctypes.c_int),
                ("data", ctypes.POINTER(ctypes.c_ubyte)),
                ("byte_order", ctypes.c_int), ("bitmap_unit", ctypes.c_int),
                ("bitmap_bit_order", ctypes.c_int), ("bitmap_pad", ctypes.c_int),
                ("depth", ctypes.c_int), ("bytes_per_line", ctypes.c_int),
                ("bits_per_pixel", ctypes.c_int)]


ALL_PLANES = 0xFFFFFFFF
Z_PIXMAP = 2

display = x11.XOpenDisplay(None)
if not display:
    sys.exit("drive_display: no X display in $DISPLAY")


def sync():
    x11.XSync(display, 0)


def click(x, y):
    xtst.XTestFakeMotionEvent(display, -1, x, y, 0)
    sync()
    time.sleep(0.1)
    xtst.XTestFakeButtonEvent(display, 1, 1, 0)
    xtst.XTestFakeButtonEvent(display, 1, 0, 0)
    sync()


def press(keysym, shift=False):
    code = x11.XKeysymToKeycode(display, keysym)
    if not code:
        sys.exit("drive_display: no key for keysym %#x" % keysym)
    shift_code = x11.XKeysymToKeycode(display, x11.XStringToKeysym(b"Shift_L"))
    if shift:
        xtst.XTestFakeKeyEvent(display, shift_code, 1, 0)
    xtst.XTestFakeKeyEvent(display, code, 1, 0)
    xtst.XTestFakeKeyEvent(display, code, 0, 0)
    if shift:
        xtst.XTestFakeKeyEvent(display, shift_code, 0, 0)
    sync()
    time.sleep(0.03)


def key(name):
    keysym = x11.XStringToKeysym(name.encode())
    if not keysym:
        sys.exit("drive_display: unknown key " + name)
    press(keysym)


def type_text(text):
    for char in text:
        # Latin-1 characters have their code point as keysym.
        keysym = ord(char)
        code = x11.XKeysymToKeycode(display, keysym)
        # A character that is not the key's first level needs Shift.
        shift = bool(code) and x11.XkbKeycodeToKeysym(display, code, 0, 0) != keysym
        press(keysym, shift)


def shot(path):
    screen = 0
    width = x11.XDisplayWidth(display, screen)
    height = x11.XDisplayHeight(display, screen)
    root = x11.XDefaultRootWindow(display)
    pointer = x11.XGetImage(display, root, 0, 0, width, height, ALL_PLANES, Z_PIXMAP)
    if not pointer:
        sys.exit("drive_display: could not read the screen")
    image = ctypes.cast(pointer, ctypes.POINTER(XImage)).contents
    if image.bits_per_pixel != 32:
        sys.exit("drive_display: only 32-bit screens are read")
    stride = image.bytes_per_line
    data = ctypes.string_at(image.data, stride * height)
    rows = bytearray()
    for y in range(height):
        row = data[y * stride:y * stride + width * 4]
        rgb = bytearray(width * 3)
        # Little-endian 32-bit pixels are B, G, R, X in memory.
        rgb[0::3] = row[2::4]
        rgb[1::3] = row[1::4]
        rgb[2::3] = row[0::4]
        rows += b"\0" + rgb

    def chunk(kind, body):
        return (struct.pack(">I", len(body)) + kind + body +
                struct.pack(">I", zlib.crc32(kind + body) & 0xFFFFFFFF))

    png = (b"\x89PNG\r\n\x1a\n" +
           chunk(b"IHDR", struct.pack(">IIBBBBB", width, height, 8, 2, 0, 0, 0)) +
           chunk(b"IDAT", zlib.compress(bytes(rows), 6)) + chunk(b"IEND", b""))
    with open(path, "wb") as out:
        out.write(png)
    print("drive_display: saved " + path)


def main(steps):
    i = 0
    while i < len(steps):
        step = steps[i]
        if step == "click":
            click(int(steps[i + 1]), int(steps[i + 2]))
            i += 3
        elif step == "key":
            key(steps[i + 1])
            i += 2
        elif step == "type":
            type_text(steps[i + 1])
            i += 2
        elif step == "wait":
            time.sleep(float(steps[i + 1]))
            i += 2
        elif step == "shot":
            shot(steps[i + 1])
            i += 2
        else:
            sys.exit("drive_display: unknown step " + step)


if __name__ == "__main__":
    main(sys.argv[1:])
