#!/usr/bin/env python3
"""The composer's attachments in the real window with the stand-in Gateway:
files copied elsewhere (a URI list owned by xclip) pasted with Ctrl+V become
chips, a TIFF with its PNG thumbnail and documents with their parse state;
file data pasted into the page is written into a clipboard batch; a
confirmed screenshot arrives in the composer. In English and Chinese, with
screenshots."""

import base64
import os
import shutil
import struct
import subprocess
import sys
import tempfile
import urllib.parse

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
import harness  # noqa: E402
import xwindows  # noqa: E402
from harness import expect, wait_until  # noqa: E402

LANGUAGE = """
const stored = JSON.parse(localStorage.getItem('orvex-ui') || '{}');
if (stored.language === arguments[0]) return false;
localStorage.setItem('orvex-ui', JSON.stringify({...stored, language: arguments[0]}));
""" + harness.RELOAD + """
return true;
"""

CHIPS = """
return [...document.querySelectorAll('.composer .attachment')].map(chip => ({
  path: chip.getAttribute('title'),
  thumbnail: chip.querySelector('img')?.getAttribute('src') ?? null,
  drawn: Boolean(chip.querySelector('img')?.complete && chip.querySelector('img').naturalWidth > 0),
  parse: chip.querySelector('.attachment-parse')?.textContent ?? null}));
"""

# A paste of file data, as a page that copied an image gives it.
PASTE_DATA = """
const field = document.querySelector('.composer-input');
const data = new DataTransfer();
data.items.add(new File([Uint8Array.from(atob(arguments[0]), c => c.charCodeAt(0))], 'pasted.png', {type: 'image/png'}));
field.focus();
field.dispatchEvent(new ClipboardEvent('paste', {clipboardData: data, bubbles: true, cancelable: true}));
return true;
"""

REMOVE_ALL = """
for (const button of [...document.querySelectorAll('.composer .attachment button')]) button.click();
return true;
"""


def tiff(width, height):
    """An uncompressed RGB TIFF of a gradient."""
    pixels = bytes(b for y in range(height) for x in range(width)
                   for b in (x * 255 // width, y * 255 // height, 128))
    entries = [(256, 4, 1, width), (257, 4, 1, height), (258, 3, 3, 8 + 2 + 10 * 12 + 4), (259, 3, 1, 1),
               (262, 3, 1, 2), (273, 4, 1, 8 + 2 + 10 * 12 + 4 + 6), (277, 3, 1, 3), (278, 4, 1, height),
               (279, 4, 1, len(pixels)), (284, 3, 1, 1)]
    ifd = struct.pack("<H", len(entries))
    for tag, kind, count, value in entries:
        ifd += struct.pack("<HHII", tag, kind, count, value) if kind == 4 or count > 1 else \
            struct.pack("<HHIHH", tag, kind, count, value, 0)
    return b"II*\x00" + struct.pack("<I", 8) + ifd + struct.pack("<I", 0) + struct.pack("<HHH", 8, 8, 8) + pixels


def png_size(data_url):
    expect(data_url and data_url.startswith("data:image/png;base64,"), f"not a PNG data URL: {str(data_url)[:60]}")
    data = base64.b64decode(data_url.split(",", 1)[1])
    expect(data[:8] == b"\x89PNG\r\n\x1a\n", "not a PNG")
    return struct.unpack(">II", data[16:24])


def main():
    options = harness.parse_options()
    artifacts = os.path.join(options.artifacts, "attachments")
    os.makedirs(artifacts, exist_ok=True)
    for key in [key for key in os.environ if key.startswith(("ORVEX_", "STANDIN_", "ATTACHMENT_"))]:
        del os.environ[key]
    work = tempfile.mkdtemp(prefix="orvex-e2e-attach-")
    temp = os.path.join(work, "tmp")
    os.makedirs(temp, mode=0o700)
    docs = os.path.realpath(os.path.join(work, "docs"))
    os.makedirs(docs)
    files = {"scan.tiff": tiff(640, 480), "quarterly report.pdf": b"%PDF-1.4 stand-in",
             "broken[parse-error].pdf": b"%PDF-1.4 broken"}
    for name, data in files.items():
        with open(os.path.join(docs, name), "wb") as file:
            file.write(data)
    paths = [os.path.join(docs, name) for name in files]
    os.environ.update(ORVEX_GATEWAY_STDIO_PATH=harness.STANDIN, TMPDIR=temp, STANDIN_DELTA_MS="5")
    checks = harness.Checks()
    try:
        english_life(checks, options, work, temp, paths, artifacts)
        chinese_life(checks, options, work, paths, artifacts)
    finally:
        shutil.rmtree(work, ignore_errors=True)
    return checks.finish()


class Life:
    """One run of the application: its window, display and composer."""

    def __init__(self, options, work):
        self.session = harness.Session(os.path.abspath(options.exe), work_dir=work)
        self.display = xwindows.Display(self.session.xvfb.display)
        self.env = dict(os.environ, DISPLAY=self.session.xvfb.display)

    def close(self):
        self.display.close()
        self.session.close()

    def start(self, language):
        session = self.session
        session.wait_for_page()
        if session.execute(LANGUAGE, language):
            session.wait_for_page()
        session.wait_for("return document.querySelector('.composer-input') !== null")
        wait_until(lambda: session.execute_async(harness.GATEWAY_READY), 30, "the Gateway never became ready")

    def chips(self):
        return self.session.execute(CHIPS)

    def paste_copied_files(self, paths):
        uris = "".join("file://" + urllib.parse.quote(path) + "\r\n" for path in paths)
        subprocess.run(["xclip", "-selection", "clipboard", "-t", "text/uri-list", "-i"], input=uris.encode(),
                       env=self.env, check=True, timeout=10)
        self.session.click(".composer-input")
        self.display.press_keys("Control_L", "v")
        settled = ("Reading…", "正在读取…", None)
        wait_until(lambda: len(self.chips()) == len(paths)
                   and all(chip["drawn"] or chip["parse"] not in settled for chip in self.chips()),
                   20, f"chips: {self.chips()}")
        return self.chips()


def chinese_life(checks, options, work, paths, artifacts):
    life = Life(options, work)
    try:
        def copied_files_paste_as_chips_in_chinese():
            life.start("zh")
            shown = life.paste_copied_files(paths)
            expect(shown[1]["parse"] == "已读取", f"parsed: {shown[1]}")
            expect(shown[2]["parse"] == "未能读取：unsupported document broken[parse-error].pdf", f"failed: {shown[2]}")
            life.session.screenshot(os.path.join(artifacts, "copied-files-zh.png"))

        checks.run("copied files paste as chips in Chinese", copied_files_paste_as_chips_in_chinese)
    finally:
        life.close()


def english_life(checks, options, work, temp, paths, artifacts):
    life = Life(options, work)
    session = life.session
    chips = life.chips
    try:
        def copied_files_paste_as_chips():
            life.start("en")
            shown = life.paste_copied_files(paths)
            expect([chip["path"] for chip in shown] == paths, f"paths: {shown}")
            expect(png_size(shown[0]["thumbnail"]) == (160, 120), "the TIFF's thumbnail is a 160x120 PNG")
            expect(shown[1]["parse"] == "Read", f"parsed: {shown[1]}")
            expect(shown[2]["parse"] == "Not read: unsupported document broken[parse-error].pdf", f"failed: {shown[2]}")
            expect(session.execute("return document.querySelector('.composer-input').value") == "", "no text pasted")
            session.screenshot(os.path.join(artifacts, "copied-files-en.png"))
            session.execute(REMOVE_ALL)

        def pasted_data_is_written_into_a_batch():
            png = base64.b64decode("iVBORw0KGgoAAAANSUhEUgAAAAEAAAABCAYAAAAfFcSJAAAADUlEQVR42mP8z8DwHwAFBQIAX8jx0gAAAABJRU5ErkJggg==")
            session.execute(PASTE_DATA, base64.b64encode(png).decode())
            wait_until(lambda: len(chips()) == 1 and chips()[0]["thumbnail"], 20, f"chips: {chips()}")
            path = chips()[0]["path"]
            root = os.path.join(temp, "orvex-clipboard-files")
            expect(os.path.dirname(os.path.dirname(path)) == root and path.endswith("/001-pasted.png"), f"path: {path}")
            with open(path, "rb") as file:
                expect(file.read() == png, "the batch file holds the pasted bytes")
            session.screenshot(os.path.join(artifacts, "pasted-data.png"))
            session.execute(REMOVE_ALL)

        def a_confirmed_screenshot_arrives_in_the_composer():
            reply = session.execute_async(harness.CALL, "start_screenshot_capture", {"hideMainWindow": False})
            expect(reply == {"ok": True, "value": None}, f"start: {reply}")
            reply = session.execute_async(harness.CALL, "finish_screenshot_capture",
                                          {"selection": {"x": 0, "y": 0, "width": 320, "height": 200},
                                           "action": "confirm"})
            expect(reply["ok"], f"finish: {reply}")
            wait_until(lambda: len(chips()) == 1 and chips()[0]["thumbnail"], 20, f"chips: {chips()}")
            expect(chips()[0]["path"] == reply["value"]["path"], f"chip: {chips()}")
            expect(png_size(chips()[0]["thumbnail"]) == (320, 200), "the screenshot's own PNG as its thumbnail")
            session.screenshot(os.path.join(artifacts, "screenshot-attached.png"))

        checks.run("copied files paste as chips", copied_files_paste_as_chips)
        checks.run("pasted data is written into a batch", pasted_data_is_written_into_a_batch)
        checks.run("a confirmed screenshot arrives in the composer", a_confirmed_screenshot_arrives_in_the_composer)
    finally:
        life.close()


if __name__ == "__main__":
    sys.exit(main())
